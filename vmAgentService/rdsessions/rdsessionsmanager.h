#pragma once

#include "workflow/o1websocketmanager.h"

#include "vplat/remotedesktop.h"
#include "vplat/wait.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class AgentModule;
class O1ProcessInfo;
class O1SessionInfo;

// The agent's one source of truth about the machine's user sessions. On a thread of its
// own it opens the local Remote Desktop server, scans every session once, then waits for
// session events and scans again after each. It follows the sessions that have a user on
// them, active or disconnected, and turns the changes of that map into signals; every
// connection to them must be queued (they are emitted on the tracker thread, under the
// map's lock). The lists and actions run on their callers' threads and stay virtual, so
// tests can stand in for the Remote Desktop side.
class RDSessionsManager : public QThread {
    Q_OBJECT

public:
    // parent: the agent module, whose monitoring flag gates the scans.
    explicit RDSessionsManager(QObject *parent = nullptr);
    ~RDSessionsManager() override;

    bool initialize();
    // Ends monitoring: wakes the tracker's wait, waits for the thread, then closes the
    // server. Always true.
    bool stop();
    // One scan; true when the map changed.
    bool updateSessionsMap();
    // Applies one enumeration to the map (null: no enumeration); true when it changed.
    bool checkAllSessions(const QList<vplat::WtsSessionEntry> *sessions);
    QString getUserUPNforRDSessionID(const int sessionId);

    // New records of the followed sessions that have a user, in ascending id; the caller
    // owns them and releases each.
    virtual QList<O1SessionInfo *> getRDPSessionsList();
    // New records of a session's processes; -1 (all bits) lists every session's. The
    // caller owns them.
    virtual QList<O1ProcessInfo *> getRDPProcessList(quint32 sessionId) const;
    int getSessionCount();
    // Disconnect (2) or log off (3) one session; any other action does nothing (false).
    bool takeSessionAction(int sessionId, SessionAction action);
    bool takeAllSessionsAction(SessionAction action);
    bool disconnectSession(int sessionId);
    bool logoffSession(int sessionId);
    // A message box in the session; false when title and message are both empty or the
    // box could not be handed over. A negative time-out counts as 0 (no time-out).
    bool sendMessage(int sessionId, const QString &title, const QString &message, int timeout, bool wait);
    bool sendMessageForAllSessions(const QString &title, const QString &message, int timeout);

    // The followed sessions and their recorded states (a copy).
    QMap<quint32, int> sessionStates();

Q_SIGNALS:
    void rdSessionManagerInitialized();
    void sessionUpdateOnResume();
    void updatedVMSessions();
    void sessionLogonDetected(int sessionID, const QString &domainName, const QString &userName,
                              const QString &userUPN);
    void logonDetectedForFileMonitor(int sessionID, bool isNewSession = false);
    void sessionDisconnectedForFileMonitor(int sessionID);
    void sessionDisconnectDetected(int sessionID);
    void sessionReconnectDetected(int sessionID);

public Q_SLOTS:
    void onTakeSessionAction(int sessionID, SessionAction action);
    void onSystemPowerResumed(bool bSleep);

protected:
    void run() override;

private:
    void monitorSessions();
    // Who is on a followed session: another user, or the same one logged on again, makes
    // it a new session even when no scan saw the old one end.
    struct SessionOwner {
        QString domain;
        QString user;
        qint64 logonTime = 0;   // FILETIME; 0 when it could not be read
    };
    // Removes a followed session that ended, with its two signals.
    void dropSession(quint32 sessionId);
    static qint64 sessionLogonTime(quint32 sessionId);
    bool isTakenOver(quint32 sessionId, const vplat::WtsSessionEntry &entry, qint64 logonTime) const;
    vplat::WtsServer server() const;
    void setServer(const vplat::WtsServer &server);
    bool isModuleMonitoring() const;

    AgentModule *m_module = nullptr;
    mutable QMutex m_serverLock;
    vplat::WtsServer m_serverHandle;
    std::atomic<bool> m_stopRequested{false};
    // Set by stop(): cuts the pause after a failed wait short.
    vplat::Event m_stopEvent = vplat::Event::create(true, false);
    QMutex m_sessionMapMutex;
    QMap<quint32, int> m_sessionStates;
    QMap<quint32, SessionOwner> m_sessionOwners;   // beside m_sessionStates, same lock
};

// The machine's remote-desktop admission settings ("AllowTSConnections" and
// "SessionBrokerDrainMode"); true when both were read.
bool readAllowTSConnectionsAndDrainMode(int &allowTSConnections, int &drainMode);
