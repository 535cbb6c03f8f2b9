#include "takerdpsessionactionobject.h"

#include "o1log.h"
#include "vmagentmodule.h"

#include "vplat/timescale.h"

#include <QtDebug>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// The module's answer to a re-check, waited for by the worker. A plain mutex and condition
// rather than a blocking queued call, so that the hand-over is one every checker can see.
class RecheckAnswer {
public:
    void give(SessionAction value)
    {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (m_given)
                return;
            m_given = true;
            m_value = value;
        }
        m_answered.notify_all();
    }

    SessionAction take()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_answered.wait(guard, [this] { return m_given; });
        return m_value;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_answered;
    bool m_given = false;
    SessionAction m_value = SessionActionInvalid;
};

}  // namespace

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
    if (timeGapForAction < 0) {
        qWarning() << "Negative time gap for session action " << timeGapForAction << ", the action is taken at once";
        return !m_ticket.isStopRequested();
    }
    QList<vplat::WaitHandle> handles{m_ticket.stopEvent()};
    if (m_agentGoingDown.isValid())
        handles.append(m_agentGoingDown);
    const qint64 gapMs = vplat::scaledMs(qint64(timeGapForAction) * 1000);
    const int timeoutMs = int(qMin<qint64>(gapMs, std::numeric_limits<int>::max()));
    // Signalled or failed alike: the agent is on its way down.
    return vplat::waitForAny(handles, timeoutMs) == vplat::WaitTimeout;
}

SessionAction TakeRDPSessionActionObject::recheckOnModuleThread()
{
    if (m_ticket.isStopRequested())
        return SessionActionInvalid;
    auto answer = std::make_shared<RecheckAnswer>();
    // Gives way when the last copy of the call goes: after the call, or in its stead when the
    // module drops it (deleted meanwhile), which leaves nothing to do.
    std::shared_ptr<void> dropped(nullptr, [answer](void *) { answer->give(SessionActionInvalid); });
    // Outside a ticket call: the module's thread may be the one stopping the workers; it
    // answers once its bounded join is over. The call reads nothing of this object.
    QMetaObject::invokeMethod(
        agentModule,
        [answer, dropped, module = agentModule, id = sessionID, asked = action] {
            answer->give(module->recheckIdleSessionAction(id, asked));
        },
        Qt::QueuedConnection);
    dropped.reset();
    return answer->take();
}

void TakeRDPSessionActionObject::onPerformAction()
{
    if (action > 1) {
        logDebug(0) << "Now going to take session action";
        SessionAction todo = action;
        if (sessionID != -1 && VMAgentModule::isIdleSessionAction(action))
            todo = recheckOnModuleThread();
        if (todo > 1)
            m_ticket.call([this, todo] { agentModule->takeActionOnSessions(sessionID, todo, auditEvent); });
    }
    logDebug(0) << "Done with session action";
    Q_EMIT taskFinished();
}
