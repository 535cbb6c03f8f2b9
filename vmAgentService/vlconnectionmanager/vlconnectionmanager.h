#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

class O1IdleSessionMonitor;
class O1SessionInfo;
class VMAgentModule;

// One user connection to a remote-desktop session; every time is the decimal text of
// milliseconds since the epoch.
struct VLConnectionRecord {
    QString guid;
    QString connectionStartTime;
    QString domain;
    QString userName;
    QString userUPN;
    QString rdpLogonTime;
    QString lastSessionUpdateTime;
    int sessionID = 0;
    QString sessionType;
};

// Follows every user connection to a session of the machine and reports its START (at
// logon, with a new connection id) and its END (at logoff, after the policy's inactivity
// time in a disconnected session, and before a pause). Events go out through the workflow
// in batches, oldest first, one post at a time: an answer sends the next batch at once,
// a failed post gives its batch back to the front, to leave with the next event or, when
// none comes first, after a pause (the evening's last END must not wait for the morning's
// first logon, nor be lost to a shutdown meanwhile). While the module takes the machine for
// one the server no longer knows, no pause sends them: only the next event does.
// Nothing goes while no workflow takes the posts; they wait for the next link.
// Records and undelivered events survive a maintenance restart in the connection-settings
// store; the events stay stored until a post of them is answered.
class VLConnectionManager : public QObject {
    Q_OBJECT

public:
    // Events in one post at most: a post of a whole backlog would grow with every outage
    // and could pass the server's body limit, to be refused whole.
    static constexpr int MaxConnectionsPerPost = 100;
    // Events waiting (posted and unanswered, or not posted yet; the store holds no others)
    // while the server does not take them: past this the oldest are dropped, as an outage
    // must not grow memory, the store and each later post without end.
    static constexpr int MaxWaitingConnections = 1000;
    // How often, at most, the count of events dropped over the bound is logged while they
    // keep being dropped.
    static constexpr int DroppedReportIntervalMs = 3600000;
    // The pause before a batch given back is posted again, on the policy's time line: the
    // first, doubled after each failure in a row up to the longest; an answer makes the next
    // pause the first again. A pause is never shorter than the failure's "Retry-After".
    static constexpr int FirstRetryPauseMs = 60000;
    static constexpr int LongestRetryPauseMs = 900000;

    explicit VLConnectionManager(QObject *parent = nullptr);
    ~VLConnectionManager() override;

    void setAgentModule(VMAgentModule *module) { m_module = module; }
    bool initialize();
    void start(const QJsonObject &policy);
    // Records removed, the monitor and a waiting retry ended; the policy hash and pending
    // events stay.
    void stop();

    QMap<int, VLConnectionRecord> getSessionRecords() const { return m_connectionRecords; }
    QString getConnectionUserName(int sessionID) const;
    // The connection id recorded for a session; empty when none.
    virtual QString getUserConnectionId(int sessionID) const;

    // Events of a post that did not reach the server: those of the post in flight go back
    // to the front, where they were taken from; any other comes after those waiting, once.
    // With no post in flight then, they are posted again after the pause unless an event
    // sends them sooner; retryAfterSeconds (0: none) is what the server asked to wait.
    void addPendingConnections(const QJsonArray &connections, int retryAfterSeconds = 0);
    // The server answered a post of these events: they are no longer kept for it, and no
    // longer handed over to the next start. When they were the post awaited, the next
    // batch goes at once.
    void connectionsDelivered(const QJsonArray &connections);
    // The server read these events and refused them: sent again they would be refused
    // again, so they are dropped as delivered ones are, and the next batch goes likewise.
    void connectionsRefused(const QJsonArray &connections);
    // Events not posted yet.
    QJsonArray pendingConnections() const { return m_pendingConnections; }

    // Tests look at these.
    QString storedHash() const { return m_policyHash; }
    int inactivityTime() const { return m_inactivityTime; }
    O1IdleSessionMonitor *idleMonitor() const { return m_idleMonitor; }
    const QTimer &retryTimer() const { return m_retryTimer; }

Q_SIGNALS:
    void postVLConnectionData(QJsonArray vlConnectionsArray);

public Q_SLOTS:
    void onSessionDisconnectDetected(int sessionID);
    void onSessionLogonDetected(int sessionID);
    void onPerformDisconnectedTimeoutTasks(int sessionID);
    void onServiceMaintenanceRestart();
    void restart(const QJsonObject &jsonPayload);
    void onPauseRequestSent();
    void onUpdateLastSessionUpdateTime(const int &sessionID, const QString &lastUpdateTime);
    // The module ended the tracking (its policy withdrawn): the same policy given again
    // starts it anew and sends what waits; until then no retry posts.
    void stopMonitoringSessions();

protected:
    // The host's sessions; the caller releases every record.
    virtual QList<O1SessionInfo *> takeSessionsList();

private:
    void handleExistingSessions();
    QJsonObject creatVLConnection(const QString &userName, const QString &connectionState, int sessionID);
    QJsonObject getLoggedOffUserVLConnection(const int sessionID);
    void storeConnectionRecord(const VLConnectionRecord &record);
    void removeConnectionRecord(int sessionID);
    void removeStaleConnectionRecords();
    void sendPendingConnections();
    // Starts the one retry timer for what waits, unless it already runs for at least the
    // server's pause (milliseconds, real time).
    void scheduleRetry(qint64 serverPauseMs);
    void retryGivenBack();
    // Whether the server still knows the machine, as far as the module tells.
    bool machineRegistered() const;
    void appendEvent(const QJsonObject &event);
    void loadVLConnectionSettings();
    void resetVLConnectionsSettings();
    void saveVLUserSettings(QJsonObject object);
    // Whether the store took the events.
    bool savePendingVLConnections(const QJsonArray &events);
    void mergeRefusedLoad();
    void forgetAnswered(const QJsonArray &connections);
    void keepWithinBound();
    void reportDropped();
    // The backlog over the bound is sent: its drops are reported and counted anew.
    void endOverBound();
    void endIdleMonitor();
    void writeStoredConnections();
    // Removes one event equal to each of `taken`; whether any was removed.
    static bool takeEach(QJsonArray &events, const QJsonArray &taken);

    VMAgentModule *m_module = nullptr;
    QString m_policyHash;
    QJsonArray m_pendingConnections;
    // The batch posted, and neither answered nor given back yet; while there is one no
    // other post goes.
    QJsonArray m_unansweredConnections;
    // What the store holds for the next start.
    QJsonArray m_storedConnections;
    // The store did not read at the load: what it holds is not in memory yet.
    bool m_loadRefused = false;
    QMap<int, VLConnectionRecord> m_connectionRecords;
    int m_inactivityTime = 0;
    O1IdleSessionMonitor *m_idleMonitor = nullptr;
    // Events were dropped over the bound since the backlog last drained: the first drop
    // was warned of, the later ones are counted and logged hourly and at the drain.
    bool m_overBound = false;
    qint64 m_droppedUnreported = 0;
    QTimer m_droppedReportTimer;
    // Runs only while given-back events wait and no post is in flight: a post, whatever
    // sent it, stops it, and only that post's failure starts it again.
    QTimer m_retryTimer;
    // The pause the next retry waits, unscaled.
    int m_retryPauseMs = FirstRetryPauseMs;
};
