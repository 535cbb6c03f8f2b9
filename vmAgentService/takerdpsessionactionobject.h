#pragma once

#include "moduleworkers.h"

#include "workflow/o1websocketmanager.h"

#include "vplat/wait.h"

#include <QObject>
#include <QString>

class VMAgentModule;

// One session action on a thread of its own: warns the session's user (or every
// session's) with a message box, waits the gap, then has the module disconnect or log off.
// The wait ends early, without the action, when the module's workers stop or the agent
// goes down; the module is reached only through the workers' ticket.
class TakeRDPSessionActionObject : public QObject {
    Q_OBJECT

public:
    TakeRDPSessionActionObject(VMAgentModule *agentModule, int sessionID, const QString &title,
                               const QString &message, int timeGapForAction, SessionAction action, bool auditEvent,
                               const ModuleWorkers::Ticket &ticket, const vplat::Event &agentGoingDown);
    ~TakeRDPSessionActionObject() override;

public Q_SLOTS:
    void onStartTakingAction();
    void onPerformAction();

Q_SIGNALS:
    void taskFinished();

private:
    // Waits the gap; false when the wait ended because the agent stops.
    bool waitForAction();
    // Asks the module, on its own thread, what is left of an idle-session action;
    // SessionActionInvalid when the workers stop first.
    SessionAction recheckOnModuleThread();

    VMAgentModule *agentModule = nullptr;
    int sessionID = 0;
    QString title;
    QString message;
    int timeGapForAction = 0;
    SessionAction action = SessionActionMessage;
    bool auditEvent = false;
    ModuleWorkers::Ticket m_ticket;
    vplat::Event m_agentGoingDown;
};
