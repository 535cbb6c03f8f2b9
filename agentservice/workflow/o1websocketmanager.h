#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QMetaType>
#include <QString>

class AgentModule;
class QThread;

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

// The command channel to the control server. It lives on a thread of its own
// ("SocketManagerThread") from start() to stop(); the agent module reaches it through
// queued signals only.
class O1WebSocketManager : public O1ControlJsonCallback {
    Q_OBJECT

public:
    explicit O1WebSocketManager(QObject *parent = nullptr);
    ~O1WebSocketManager() override;

    // Called once on the main thread, before start().
    virtual bool initialize(AgentModule *module);
    void start();
    // Ends the manager's thread and brings the manager back to the calling thread, so the
    // caller can delete it.
    void stop();

    bool isRunning() const;

Q_SIGNALS:
    void webSocketConnected();
    void takeSessionActionHandler(int sessionID, const QString &title, const QString &message, int timeGapForAction,
                                  SessionAction action, bool auditEvent);
    void takeMachineActionHandler(const QString &messageID, const QString &title, const QString &message,
                                  int totalTimeout, int totalWarnings, MachineAction actionOnMachine);
    void belatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                 MachineAction actionOnMachine);
    void startAgentUpgrade(const QString &upgradeUrl);
    void websocketMessageSentForUpgradeURL();

public Q_SLOTS:
    void onAgentReadyToTakeOn();
    void onUpdateNetworkChange();
    void onCheckIfAgentNeedsUpdate();
    void onSendVMDeleteActionResponse(QString messageId, long errCode, QString errDesc);

protected:
    AgentModule *m_agentModule = nullptr;

private:
    QThread *m_thread = nullptr;
};
