#pragma once

#include "datacollection/datacollection.h"
#include "o1logcontext.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>

// Collector of the agent's diagnostic traces: the logger hands it every message of a trace
// category, on the thread that logged it and before the log filter. Its collection thread
// is never started: what it keeps is reported through the data-collection channel.
class DiagnosticTracesManager : public DataCollection {
    Q_OBJECT

public:
    explicit DiagnosticTracesManager(AgentModule *module = nullptr,
                                     const QString &payloadType = QStringLiteral("diagnosticTrace"),
                                     const QString &payloadVersion = QStringLiteral("1.0"),
                                     quint32 intervalMs = 10800000, QObject *parent = nullptr);

    // Starts receiving the logger's trace messages.
    void initialize();
    // Stops receiving them.
    void stopDataCollection() override;

    int receivedTraceCount() const { return m_receivedTraces.load(); }
    // Traces of a failed send, waiting for the next one.
    const QJsonArray &pendingTraces() const { return m_pendingTraces; }

public Q_SLOTS:
    // Runs on the logging thread: whatever it keeps must stay safe for concurrent callers.
    void onDiagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg);
    void onHandleDiagnosticTraceFailure(const QJsonObject payLoad);
    void onServiceMaintenanceRestart();

private:
    std::atomic<int> m_receivedTraces{0};
    QJsonArray m_pendingTraces;
};
