#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <future>
#include <mutex>

class AgentModule;
class O1NetworkAccessManager;
class O1WebSocket;
class QThread;
class QTimer;
struct WSMessage;

// What the control server asks of the whole machine: one bit flag at a time.
using MachineAction = int;
enum MachineActionFlag : int {
    MachineActionInvalid = 0,
    MachineActionDrain = 0x01,
    MachineActionShutdown = 0x02,
    MachineActionRestart = 0x04,
    MachineActionMarkForDelete = 0x20,
    MachineActionSuspend = 0x40,
    MachineActionOutOfDrain = 0x80,
};

// What is to happen to one user session. The channel asks for message, disconnect and
// log off; the session-policy managers add their idle and time-limit actions.
enum SessionAction : int {
    SessionActionInvalid = -1,
    SessionActionMessage = 0,
    SessionActionDisconnect = 2,
    SessionActionLogoff = 3,
    SessionActionIdleLogoff = 4,
    SessionActionTimeLimitLogoff = 5,
    SessionActionTimeLimitDisconnect = 6,
    SessionActionIdleDisconnect = 7,
};
Q_DECLARE_METATYPE(SessionAction)

// One maintenance window of the control server's answer to "AgentInfo".
struct MaintenancePeriod {
    QString startTime;
    QString endTime;
    int retryInterval = 0;
};

// The command channel to the control server. It lives on a thread of its own
// ("SocketManagerThread") from start() to stop(): it asks the control server for the
// channel's address, keeps one connection open, checks it every 60 s and starts again when
// it is gone, backs off when the server is busy, queues what it cannot send, and announces
// the agent after every connection. The agent module reaches it through queued signals
// only; what the manager reads of the module comes through the module's thread-safe
// getters.
class O1WebSocketManager : public O1ControlJsonCallback {
    Q_OBJECT

public:
    explicit O1WebSocketManager(QObject *parent = nullptr);
    ~O1WebSocketManager() override;

    // Called once on the module's thread, before start().
    virtual bool initialize(AgentModule *module);
    void start();
    // Ends the manager's thread after closing the channel on it, and brings the manager
    // back to the calling thread, so the caller can delete it.
    void stop();

    bool isRunning() const;

    // The clock that seeds the random back-off draws; before start().
    void setRandomClock(const std::function<QTime()> &clock) { m_randomClock = clock; }

    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override;
    void onReply(const QByteArray &reply) override;

    // Sends one serialised frame, or queues it when it cannot go out now.
    bool sendWebsocketMessage(const QString &text);
    // On the manager's thread: from the power notifications.
    void pauseMonitoring();
    void resumeMonitoring();

    // The windows of the latest "AgentInfo" answer; only on the manager's thread.
    QList<MaintenancePeriod> maintenancePeriods() const { return m_maintenancePeriods; }

protected:
    virtual void sendAgentReadyToTakeOn();
    // One received text frame (never the keep-alive); true when it was handled.
    virtual bool handleWSTextMessageReceived(const QString &message);
    // The standing orders of the server's answer to "AgentInfo".
    virtual void startAgentInfoHandling(const QString &body);
    void startBelatedDrainModeHelper(const QJsonObject &drainInfo);
    void startTakeMachineAction(const QString &messageID, const QString &body);
    void startTakeSessionAction(const QString &body);
    // What a log line shows of a received frame: its headers, and its body with every
    // secret masked, or only the body's member names.
    static QString loggableFrame(const WSMessage &frame, bool memberNamesOnly);

Q_SIGNALS:
    void webSocketConnected();
    void enqueMessageResponse(const QString &strMessage, const QString &messageID);
    void takeSessionActionHandler(int sessionID, const QString &title, const QString &message, int timeGapForAction,
                                  SessionAction action, bool auditEvent);
    void takeMachineActionHandler(const QString &messageID, const QString &title, const QString &message,
                                  int totalTimeout, int totalWarnings, MachineAction actionOnMachine);
    void belatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                 MachineAction actionOnMachine);
    void startAgentUpgrade(const QString &upgradeUrl);
    void websocketMessageSentForUpgradeURL();
    void getUpdatedPolicy(const QString &policyHash);
    // The request bodies as received.
    void installPatchesAction(const QString &jsonPayload);
    void invokeScriptAction(const QString &jsonPayload);

public Q_SLOTS:
    void onStartTakingAction();
    void onStopTakingAction();
    void onStartWebSocketConnection(const QString &preSignedURL);
    void onRetryWSConnection();
    void onCheckIfAgentNeedsUpdate();
    void onUpdateNetworkChange();
    void onCheckConnectionValidity();
    void onO1WSConnected();
    void onO1WSDisconnected();
    void onO1WSTextMessageReceived(const QString &message);
    void onO1WSError(QAbstractSocket::SocketError errCode, const QString &error);
    void onAgentReadyToTakeOn();
    void onEnqueMessageResponse(const QString &strMessage, const QString &messageID);
    void onSendVMDeleteActionResponse(QString messageId, long errCode, QString errDesc);

protected:
    void getPresignedURL();
    void getWebSocketPresignedURLVerification();
    void startMonitorTimer();
    void stopMonitorTimer();

    O1WebSocket *m_socket = nullptr;
    // The connectivity check's timer, which a busy server's wait also runs on; only on the
    // manager's thread.
    QTimer *m_monitorTimer = nullptr;
    AgentModule *m_agentModule = nullptr;
    // Serialised frames whose sending failed, oldest first; emptied only by the readiness
    // step after a connection.
    QStringList m_pendingMessages;
    QList<MaintenancePeriod> m_maintenancePeriods;

private:
    // stop() from another thread: the manager's own thread ends its work, hands the
    // manager back to the caller and fulfils the request. Called by name, so that nothing
    // of the caller's crosses in a posted functor, through Qt's event queue alone.
    Q_INVOKABLE void stopOnOwnThread();
    struct StopRequest {
        QThread *caller = nullptr;
        std::promise<void> *stopped = nullptr;
    };
    std::mutex m_stopLock;
    StopRequest m_stopRequest;

    // The random wait after a busy server: 60 to 300 s, in milliseconds.
    int drawBackOffMs() const;
    void addressRequestAnswered();
    void startMonitorTimerFor(qint64 delayMs);

    QThread *m_thread = nullptr;
    O1NetworkAccessManager *m_networkManager = nullptr;
    std::function<QTime()> m_randomClock;
    // A connection on its way: an address request awaiting its answer, or a socket being
    // opened or not yet taken up. The server may already be asking on it.
    bool connectionUnderWay() const;

    // Address requests awaiting their answer; a busy server's wait runs until the next check.
    int m_addressRequestsPending = 0;
    bool m_backingOff = false;
    // Counts the steps towards a connection (address requests, openings); a check leaves
    // the step under way it has not seen before, and gives up the one it finds again.
    quint64 m_connectionStep = 0;
    quint64 m_stepLeftByCheck = 0;
    // Since the socket's last open: a handshake is given up no sooner than the least bound
    // on network work, which a test that runs the clock fast sets.
    QElapsedTimer m_openingSince;
};
