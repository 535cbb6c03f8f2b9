#pragma once

#include "vplat/wait.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class AgentModule;
class VLScriptManager;

// The collector of one data-collection payload type. A periodic collection runs its loop
// on its own thread until the agent goes down or stop() ends it; each wake-up starts one
// round on the object's own (main) thread, which runs "VLDataCollection.ps1" on a worker
// thread and sends the file it writes by the send rules. On-demand collections never
// start the loop: their owner fills the payload and starts a round itself.
//
// Everything but the loop runs on the thread that created the object: the payload, the
// send state and the script arguments are touched only there; the loop reads the
// intervals and the stop flag, which are atomic.
class DataCollection : public QThread {
    Q_OBJECT

public:
    // intervalMs: the collection interval; 0 for a collection that is not periodic.
    DataCollection(AgentModule *module, const QString &payloadType, const QString &payloadVersion = QStringLiteral("1.0"),
                   quint32 intervalMs = 0, QObject *parent = nullptr);
    ~DataCollection() override;

    const QString &payloadType() const { return m_payloadType; }
    const QString &payloadVersion() const { return m_payloadVersion; }
    quint32 intervalMs() const { return m_intervalMs.load(); }
    const QStringList &scriptArguments() const { return m_scriptArguments; }
    void appendScriptArguments(const QStringList &arguments);

    // A short wait between full intervals: the loop collects every sub-interval and an
    // unchanged payload goes once per full interval. 0 (the default) is off; set it
    // before the thread starts.
    void setSubIntervalMs(quint32 subIntervalMs) { m_subIntervalMs = subIntervalMs; }
    quint32 subIntervalMs() const { return m_subIntervalMs.load(); }
    // Outside sub-interval mode: send only a payload whose hash changed.
    void setSendOnlyOnChange(bool onlyOnChange) { m_sendOnlyOnChange = onlyOnChange; }

    // The payload being built; the owner of an on-demand collection fills it.
    const QJsonObject &payload() const { return m_payload; }
    void setPayload(const QJsonObject &payload) { m_payload = payload; }

    // Cleared after a failed post of this type, set again by a successful reply: while it is
    // clear the next payload is sent without comparing it with the last one.
    bool lastSendAcknowledged() const { return m_lastSendAcknowledged; }
    void setLastSendAcknowledged(bool acknowledged) { m_lastSendAcknowledged = acknowledged; }

    // A reply's frequency in minutes: positive sets the interval, 0 restores the
    // construction-time one, negative stops the collection. True when the script's
    // frequency argument has to follow.
    bool checkAndUpdateFrequency(int minutes);
    void updateApiFrequencyArgument();

    // The send decision for the payload as it is now.
    bool sendAPI();
    // MD5 of the payload's compact JSON, 32 lower-case hexadecimal digits.
    QString computePayloadHash() const;
    // Puts the principal names the module knows for the session users of a "processData"
    // payload into it.
    void addUpnToProcessDataPayload();

    // On demand: runs the script now, abandoning a run still going.
    void collectDataWithThread();

    bool isStopRequested() const { return m_stopRequested.load(); }
    virtual void stopDataCollection();
    // Ends the worker and the loop and waits for both.
    bool stop();

    // The file the script writes: <VelmoraScriptsOutput>/<type>.json.
    QString outputFilePath() const;

Q_SIGNALS:
    void dataAvailable(const QJsonObject &payLoad, QString payLoadType);

public Q_SLOTS:
    void onVLScriptProcessfinished(QString scriptPath);
    void onVLScriptFinishedWithError(QString scriptPath, int exitCode);
    void checkAndSendApi();

protected:
    void run() override;
    // Starts one script run; false when the round failed at once.
    virtual bool collectData();
    // In sub-interval mode, when a full interval has elapsed.
    virtual void onFullInterval() {}
    virtual void onCollectFailed() {}

    AgentModule *m_module;
    QString m_payloadType;
    QString m_payloadVersion;
    QJsonObject m_payload;

private Q_SLOTS:
    // One round, on the object's thread: afterWait is false for the first one.
    void collectionRound(bool afterWait);
    // Unlinks every signal of the object, on its thread.
    void disconnectAll();

private:
    bool isSubIntervalMode() const;
    void requestRound(bool afterWait);
    // Waits the interval in pieces a wait can take; the result of the last wait.
    quint32 waitInterval(const QList<vplat::WaitHandle> &handles, qint64 intervalMs);
    void stopWorker();
    void emitPayload();
    void unInitialize();

    std::atomic<quint32> m_intervalMs;
    quint32 m_defaultIntervalMs;
    std::atomic<quint32> m_subIntervalMs{0};
    quint32 m_subIntervalCount = 0;
    VLScriptManager *m_scriptRunner = nullptr;
    QThread *m_scriptThread = nullptr;
    std::atomic<bool> m_stopRequested{false};
    bool m_lastSendAcknowledged = true;
    bool m_fullIntervalDue = true;
    bool m_sendOnlyOnChange = false;
    QString m_lastPayloadHash;
    QStringList m_scriptArguments;
    vplat::Event m_stopEvent;
};
