#pragma once

#include "datacollection/datacollection.h"
#include "o1logcontext.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QTimer>

// Collector of the agent's diagnostic traces: the warnings of the trace category, kept
// without duplicates and reported every flush interval as the payload "diagnosticTrace".
// Its collection thread is never started: the object, its timer and its arrays live on
// the thread that created it (the main thread); the logger's messages of other threads
// reach it queued.
class DiagnosticTracesManager : public DataCollection {
    Q_OBJECT

public:
    explicit DiagnosticTracesManager(AgentModule *module = nullptr,
                                     const QString &payloadType = QStringLiteral("diagnosticTrace"),
                                     const QString &payloadVersion = QStringLiteral("1.0"),
                                     quint32 intervalMs = 10800000, QObject *parent = nullptr);

    // Takes over the traces a maintenance restart left, starts the flush timer and the
    // capture.
    void initialize();
    // Ends capture and flushing for the rest of the run; saves nothing.
    void stopDataCollection() override;

    // The bound of the file's read: 100 records of one log line each.
    static constexpr qint64 kMaxTracesFileBytes = 4 * 1024 * 1024;

    // Absent only when the platform says the file is not there; Unread when it is there
    // and did not read (logged with the system's error): it holds traces never sent.
    enum class TracesFile { Loaded, Absent, Unread, Damaged };
    TracesFile loadPendingTracesFromFile();
    bool saveTracesToFile(const QJsonArray &traces);
    bool removeTracesFile();
    // Pending records first, then the new ones whose text is not pending, the newest 100.
    void mergePendingTraces(QJsonArray &out) const;
    void sendTraces();

    // "diagnostic.traces" in the Log folder.
    static QString tracesFilePath();

    const QJsonArray &pendingTraces() const { return m_pendingTraces; }
    const QJsonArray &newTraces() const { return m_newTraces; }

public Q_SLOTS:
    void onFlushTraces();
    void onServiceMaintenanceRestart();
    void onDiagnosticLogHandler(QtMsgType type, const O1LogContext &context, const QString &msg);
    void onHandleDiagnosticTraceFailure(const QJsonObject payLoad);

private:
    QJsonArray m_recentTraceTexts;
    QJsonArray m_newTraces;
    QJsonArray m_pendingTraces;
    // The last read of the file met one that is there and did not read.
    bool m_tracesFileUnread = false;
    QTimer m_flushTimer;
    QList<QtMsgType> m_capturedMessageTypes;
    QMap<int, QString> m_levelNames;
    quint32 m_flushIntervalMs;
};
