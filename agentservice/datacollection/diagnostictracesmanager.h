#pragma once

#include "o1logcontext.h"

#include <QObject>
#include <QString>

#include <atomic>

// Collector of the agent's diagnostic traces: the logger hands it every message of a trace
// category, on the thread that logged it and before the log filter.
class DiagnosticTracesManager : public QObject {
    Q_OBJECT

public:
    explicit DiagnosticTracesManager(QObject *parent = nullptr);

    // Starts receiving the logger's trace messages.
    void initialize();
    // Stops receiving them.
    void stopDataCollection();

    int receivedTraceCount() const { return m_receivedTraces.load(); }

public Q_SLOTS:
    // Runs on the logging thread: whatever it keeps must stay safe for concurrent callers.
    void onDiagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg);

private:
    std::atomic<int> m_receivedTraces{0};
};
