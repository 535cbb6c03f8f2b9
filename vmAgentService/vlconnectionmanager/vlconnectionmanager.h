#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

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
// time in a disconnected session, and before a pause). Events go out as one array through
// the workflow; those of a failed post come back and leave with the next hand-over.
// Records and undelivered events survive a maintenance restart in the connection-settings
// store; the events stay stored until a post of them is answered.
class VLConnectionManager : public QObject {
    Q_OBJECT

public:
    explicit VLConnectionManager(QObject *parent = nullptr);
    ~VLConnectionManager() override;

    void setAgentModule(VMAgentModule *module) { m_module = module; }
    bool initialize();
    void start(const QJsonObject &policy);
    // Records removed and the monitor ended; the policy hash and pending events stay.
    void stop();

    QMap<int, VLConnectionRecord> getSessionRecords() const { return m_connectionRecords; }
    QString getConnectionUserName(int sessionID) const;
    // The connection id recorded for a session; empty when none.
    virtual QString getUserConnectionId(int sessionID) const;

    // Appends events that did not reach the server after those queued meanwhile.
    void addPendingConnections(const QJsonArray &connections);
    // The server answered a post of these events: they are no longer kept for it, and no
    // longer handed over to the next start.
    void connectionsDelivered(const QJsonArray &connections);
    // Events not posted yet.
    QJsonArray pendingConnections() const { return m_pendingConnections; }

    // Tests look at these.
    QString storedHash() const { return m_policyHash; }
    int inactivityTime() const { return m_inactivityTime; }
    O1IdleSessionMonitor *idleMonitor() const { return m_idleMonitor; }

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
    void appendEvent(const QJsonObject &event);
    void loadVLConnectionSettings();
    void resetVLConnectionsSettings();
    void saveVLUserSettings(QJsonObject object);
    void savePendingVLConnections(const QJsonArray &events);
    // Removes the first event equal to `event`; whether there was one.
    static bool takeOne(QJsonArray &events, const QJsonValue &event);

    VMAgentModule *m_module = nullptr;
    QString m_policyHash;
    QJsonArray m_pendingConnections;
    // Posted, and neither answered nor given back yet.
    QJsonArray m_unansweredConnections;
    // What the store holds for the next start.
    QJsonArray m_storedConnections;
    QMap<int, VLConnectionRecord> m_connectionRecords;
    int m_inactivityTime = 0;
    O1IdleSessionMonitor *m_idleMonitor = nullptr;
};
