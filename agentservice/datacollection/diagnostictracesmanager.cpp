#include "datacollection/diagnostictracesmanager.h"

#include "o1log.h"

DiagnosticTracesManager::DiagnosticTracesManager(AgentModule *module, const QString &payloadType,
                                                 const QString &payloadVersion, quint32 intervalMs, QObject *parent)
    : DataCollection(module, payloadType, payloadVersion, intervalMs, parent)
{
}

void DiagnosticTracesManager::initialize()
{
    logDebug(0) << "DiagnosticTracesManager::initialize";
    // Direct, so each trace is taken on the thread that logged it, while its context is
    // still that of the call site.
    connect(O1Log::instance(), &O1Log::diagnosticLogHandler, this, &DiagnosticTracesManager::onDiagnosticLogHandler,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
}

void DiagnosticTracesManager::stopDataCollection()
{
    disconnect(O1Log::instance(), &O1Log::diagnosticLogHandler, this, &DiagnosticTracesManager::onDiagnosticLogHandler);
    logDebug(0) << "DataCollection stopped for: " << payloadType();
}

void DiagnosticTracesManager::onDiagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg)
{
    Q_UNUSED(type)
    Q_UNUSED(context)
    Q_UNUSED(msg)
    m_receivedTraces.fetch_add(1);
}

void DiagnosticTracesManager::onHandleDiagnosticTraceFailure(const QJsonObject payLoad)
{
    logDebug(0) << "DiagnosticTracesManager::onHandleDiagnosticTraceFailure";
    m_pendingTraces = payLoad.value(QStringLiteral("traces")).toArray();
}

void DiagnosticTracesManager::onServiceMaintenanceRestart()
{
    logDebug(0) << "DiagnosticTracesManager::onServiceMaintenanceRestart";
}
