/*
 * Carries one session action through on the thread that runs its slots: warn, wait, act, report.
 * onStartTakingAction fills in missing texts, has the module show the box and waits out the gap;
 * when the wait runs its full time it goes on to onPerformAction, which may ask the module again
 * before acting. Each route through onStartTakingAction emits taskFinished once, whether or not
 * the action was taken.
 */
#include "takerdpsessionactionobject.h"

#include "o1log.h"
#include "vmagentmodule.h"

#include "vplat/timescale.h"

#include <QtDebug>

#include <atomic>
#include <limits>
#include <memory>

TakeRDPSessionActionObject::TakeRDPSessionActionObject(VMAgentModule *agentModule, int sessionID,
                                                       const QString &title, const QString &message,
                                                       int timeGapForAction, SessionAction action, bool auditEvent,
                                                       const ModuleWorkers::Ticket &ticket,
                                                       const vplat::Event &agentGoingDown)
    : agentModule(agentModule)
    , sessionID(sessionID)
    , title(title)
    , message(message)
    , timeGapForAction(timeGapForAction)
    , action(action)
    , auditEvent(auditEvent)
    , m_ticket(ticket)
    , m_agentGoingDown(agentGoingDown)
{
}

TakeRDPSessionActionObject::~TakeRDPSessionActionObject()
{
    logDebug(0) << "TakeRDPSessionActionObject::~TakeRDPSessionActionObject";
}

void TakeRDPSessionActionObject::onStartTakingAction()
{
    logDebug(0) << "Message will be sent to sessions " << "Title: " << title << " Message:" << message;
    if (title.isEmpty()) {
        if (action == SessionActionLogoff)
            title = QStringLiteral("Velmora (Ending Session)");
        else if (action == SessionActionDisconnect)
            title = QStringLiteral("Velmora (Disconnecting Session)");
        else
            title = QStringLiteral("Velmora");
    }
    // Values below 2 never lead to takeActionOnSessions, so without a text nothing would be left
    // to do and the task ends before the wait.
    if (action < 2 && message.isEmpty()) {
        qWarning() << "Cant display empty message.";
        Q_EMIT taskFinished();
        return;
    }
    if (message.isEmpty()) {
        if (action == SessionActionLogoff)
            message = QStringLiteral("The administrator is logging you off. Please save your work.");
        else if (action == SessionActionDisconnect)
            message = QStringLiteral(
                "The administrator has initiated disconnection on your session. Please save your work.");
    }
    // The box closes about a second before the action.
    const int boxTimeout = timeGapForAction > 1 ? timeGapForAction - 1 : timeGapForAction;
    // A gap of 120 s gives a box of 119 s, while 1 and 0 are passed unchanged. The lambda borrows
    // the local boxTimeout, so call() must be done with it before this method returns.
    m_ticket.call([&] { agentModule->sendMessageToSessions(sessionID, title, message, boxTimeout); });
    logDebug(0) << "Actual session action will be performed after sleep " << timeGapForAction;
    if (!waitForAction()) {
        qWarning() << "Agent is going down, session action will not be performed on " << sessionID;
        Q_EMIT taskFinished();
        return;
    }
    onPerformAction();
}

bool TakeRDPSessionActionObject::waitForAction()
{
    // A negative gap never becomes a timeout for waitForAny: the answer depends on the stop
    // request alone.
    if (timeGapForAction < 0) {
        qWarning() << "Negative time gap for session action " << timeGapForAction << ", the action is taken at once";
        return !m_ticket.isStopRequested();
    }
    QList<vplat::WaitHandle> handles{m_ticket.stopEvent()};
    if (m_agentGoingDown.isValid())
        handles.append(m_agentGoingDown);
    // The product is formed in 64 bits because 3,000,000 s is already 3,000,000,000 ms, more than
    // an int holds. A longer scaled gap is cut to INT_MAX ms, about 24.8 days.
    const qint64 gapMs = vplat::scaledMs(qint64(timeGapForAction) * 1000);
    const int timeoutMs = int(qMin<qint64>(gapMs, std::numeric_limits<int>::max()));
    // Signalled or failed alike: the agent is on its way down.
    return vplat::waitForAny(handles, timeoutMs) == vplat::WaitTimeout;
}

SessionAction TakeRDPSessionActionObject::recheckOnModuleThread()
{
    // The lambda owns copies and a share of the answer, with no reference to this or to a local,
    // so it stays valid even if it runs after this method has returned.
    auto answer = std::make_shared<std::atomic<int>>(SessionActionInvalid);
    if (!m_ticket.runOnModuleThread([answer, module = agentModule, id = sessionID, asked = action] {
            answer->store(module->recheckIdleSessionAction(id, asked));
            return true;
        }))
        return SessionActionInvalid;
    return SessionAction(answer->load());
}

void TakeRDPSessionActionObject::onPerformAction()
{
    if (action > 1) {
        logDebug(0) << "Now going to take session action";
        SessionAction todo = action;
        if (sessionID != -1 && VMAgentModule::isIdleSessionAction(action))
            todo = recheckOnModuleThread();
        // The module's answer replaces the asked action; 1 or less drops it, and taskFinished
        // still follows.
        if (todo > 1)
            m_ticket.call([this, todo] { agentModule->takeActionOnSessions(sessionID, todo, auditEvent); });
    }
    logDebug(0) << "Done with session action";
    Q_EMIT taskFinished();
}
