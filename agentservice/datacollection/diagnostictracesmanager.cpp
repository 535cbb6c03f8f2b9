#include "datacollection/diagnostictracesmanager.h"

#include "o1log.h"

DiagnosticTracesManager::DiagnosticTracesManager(QObject *parent)
    : QObject(parent)
{
}

void DiagnosticTracesManager::initialize()
{
    // Direct, so each trace is taken on the thread that logged it, while its context is
    // still that of the call site.
    connect(O1Log::instance(), &O1Log::diagnosticLogHandler, this, &DiagnosticTracesManager::onDiagnosticLogHandler,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
}

void DiagnosticTracesManager::stopDataCollection()
{
    disconnect(O1Log::instance(), &O1Log::diagnosticLogHandler, this, &DiagnosticTracesManager::onDiagnosticLogHandler);
}

void DiagnosticTracesManager::onDiagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg)
{
    Q_UNUSED(type)
    Q_UNUSED(context)
    Q_UNUSED(msg)
    m_receivedTraces.fetch_add(1);
}
