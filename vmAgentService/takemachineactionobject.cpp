/*
 * Carries out one requested machine action, warning the sessions beforehand in evenly spaced
 * steps. onStartTakingAction() works out the spacing and shows the first warning; a single-shot
 * timer then leads from warning to warning and finally to onPerformAction(). Without usable
 * warnings the action follows directly. Cancellation is looked at on entry to each step, and a run
 * ends with taskFinished() whether it was cancelled or carried through. Calls to the module go
 * through the ticket, and those whose completion matters also check the cancel flag on the
 * module's thread.
 */
#include "takemachineactionobject.h"

#include "o1log.h"
#include "util/o1util.h"
#include "util/o1velmoraconfigmgr.h"
#include "vmagentmodule.h"

#include "vplat/timescale.h"
#include "vplat/wait.h"

#include <QTimer>
#include <QtDebug>

#include <atomic>
#include <limits>
#include <memory>

// The bits are tested in a fixed order, so drain together with restart gives the maintenance
// title. The message function below uses the same order, which keeps title and text in step.
QString defaultMachineActionTitle(int action)
{
    if (action & MachineActionDrain)
        return QStringLiteral("Velmora (Server Maintenance)");
    if (action & MachineActionShutdown)
        return QStringLiteral("Velmora (Server Shutdown)");
    if (action & MachineActionRestart)
        return QStringLiteral("Velmora (Server Restart)");
    return QString();
}

QString defaultMachineActionMessage(int action)
{
    if (action & MachineActionDrain)
        return QStringLiteral(
            "This server has been scheduled to undergo maintenance. Please save your work and log off.");
    if (action & MachineActionShutdown)
        return QStringLiteral("This server will be shut down shortly. Please save your work and log off.");
    if (action & MachineActionRestart)
        return QStringLiteral("This server will be restarted shortly. Please save your work and log off.");
    return QString();
}

// The warningInterval given here is replaced in onStartTakingAction() whenever totalWarnings is
// positive. warningCount is the number of warnings already shown, so a run can begin part-way.
TakeMachineActionObject::TakeMachineActionObject(VMAgentModule *agentModule, const QString &title,
                                                 const QString &message, int totalTimeout, int warningInterval,
                                                 int totalWarnings, int warningCount, MachineAction action,
                                                 const QString &messageID, const ModuleWorkers::Ticket &ticket,
                                                 const std::shared_ptr<std::atomic<bool>> &cancelled)
    : agentModule(agentModule)
    , title(title)
    , message(message)
    , totalTimeout(totalTimeout)
    , warningInterval(warningInterval)
    , totalWarnings(totalWarnings)
    , warningCount(warningCount)
    , action(action)
    , messageID(messageID)
    , m_ticket(ticket)
    , m_cancelled(cancelled)
{
}

TakeMachineActionObject::~TakeMachineActionObject()
{
    logDebug(0) << "TakeMachineActionObject::~TakeMachineActionObject";
}

int TakeMachineActionObject::stepDelayMs(int seconds)
{
    const qint64 ms = vplat::scaledMs(qint64(seconds) * 1000);
    // Without the upper bound 3000000 seconds, unscaled 3000000000 ms, would not fit the timer's
    // int; a negative delay becomes 0.
    return int(qBound(qint64(0), ms, qint64(std::numeric_limits<int>::max())));
}

bool TakeMachineActionObject::isCancelled() const
{
    // The flag may be null, in which case only the stop request of the workers ends the run.
    return (m_cancelled && m_cancelled->load()) || m_ticket.isStopRequested();
}

void TakeMachineActionObject::onStartTakingAction()
{
    logDebug(0) << "Message will be sent to sessions " << "Title: " << title << " Message:" << message
                << "Total timeout:" << totalTimeout;
    if (isCancelled()) {
        Q_EMIT taskFinished();
        return;
    }
    // An interval below a second (fewer seconds than warnings) or a negative count would
    // never let the timers reach the action: such a request is carried out at once.
    if (totalWarnings > 0)
        warningInterval = totalTimeout / totalWarnings;
    if (totalWarnings <= 0 || warningInterval <= 0) {
        qWarning() << "Take direct machine action";
        onPerformAction();
        return;
    }
    if (title.isEmpty())
        title = defaultMachineActionTitle(action);
    if (message.isEmpty())
        message = defaultMachineActionMessage(action);
    // Created here and not in the constructor, because a QTimer has to be started in the thread it
    // lives in and this slot runs where the steps do.
    m_stepTimer = new QTimer(this);
    m_stepTimer->setSingleShot(true);
    onShowWarning();
}

void TakeMachineActionObject::onShowWarning()
{
    if (isCancelled()) {
        Q_EMIT taskFinished();
        return;
    }
    qWarning() << "Warning message will be shown " << warningCount << "//" << totalWarnings;
    // Worked out before the count goes up, so the first warning shows the full time. For 600
    // seconds and 3 warnings the texts say 10, 6 and 3 minutes; the division rounds down. The
    // 64-bit product cannot overflow.
    const qint64 secondsLeft = qint64(totalTimeout) - qint64(warningCount) * warningInterval;
    ++warningCount;
    const QString minutes =
        secondsLeft < 60 ? QStringLiteral("less than a") : QString::number(secondsLeft / 60);
    // The server's message is appended, never formatted: a "%1" in it stays as it is.
    const QString text = QStringLiteral("Warning %1/%2.  You have %3 minute(s) to save your work.")
                             .arg(warningCount)
                             .arg(totalWarnings)
                             .arg(minutes)
                         + QStringLiteral("\r\n\r\n") + message;
    // The lambda refers to the local text, so the call has to be over before this method returns.
    m_ticket.call([this, &text] { agentModule->sendMessageToSessions(-1, title, text, warningInterval); });
    // The previous step's connection must go first, or one time-out would run two slots. The last
    // warning connects the action instead, which therefore still comes one interval after it: at
    // 600 seconds in the example of three warnings.
    m_stepTimer->disconnect();
    if (warningCount < totalWarnings)
        connect(m_stepTimer, &QTimer::timeout, this, &TakeMachineActionObject::onShowWarning);
    else
        connect(m_stepTimer, &QTimer::timeout, this, &TakeMachineActionObject::onPerformAction);
    m_stepTimer->start(stepDelayMs(warningInterval));
}

bool TakeMachineActionObject::runOnModuleThread(const std::function<void()> &call)
{
    // A cancel that comes before the call is served skips it. The module cancels on its own
    // thread, so the call runs either wholly before the cancel or not at all.
    const std::shared_ptr<std::atomic<bool>> cancelled = m_cancelled;
    // The lambda holds copies of the call and the flag and does not touch this object, since it
    // may still be running after the wait for it was given up.
    return m_ticket.runOnModuleThread([call, cancelled] {
        if (cancelled && cancelled->load())
            return false;
        call();
        return true;
    });
}

void TakeMachineActionObject::takeDeletionCleanupAction()
{
    VMAgentModule *module = agentModule;
    // Shared with the lambda that fills it: if the wait is given up, the copy stays alive for a
    // call still writing to it. For the same reason the lambdas capture the module pointer and the
    // id, not this.
    auto config = std::make_shared<O1VelmoraConfigMgr>();
    const QString id = messageID;
    // The directory step may outlast the stop's wait for the workers: the mark stored
    // before it lets the next start finish what a stop cuts.
    if (!runOnModuleThread([module, config, id] {
            *config = module->directoryRemovalConfig();
            module->markDeletionInProgress(id);
        }))
        return;
    long errorCode = 0;
    QString errorText;
    // Runs on this thread with the copied configuration. Its error code and text go on to
    // completeDeletion() whatever they are, so a failed removal is recorded and answered too.
    AgentModule::removeFromDirectory(*config, errorCode, errorText);
    // Record, answer and the mark's end in one call on the module's thread: a stop lets
    // all of them run or none, so no answer goes without the record.
    if (!runOnModuleThread(
            [module, id, errorCode, errorText] { module->completeDeletion(id, errorCode, errorText); }))
        return;
    // Reached only when the completion call reported success; a stop or cancel before that leaves
    // out this step and the signal after it.
    O1AgentUtils::o1ReleaseIp();
    m_ticket.call([this] { Q_EMIT agentModule->vmStopMonitoring(); });
}

void TakeMachineActionObject::onPerformAction()
{
    // Checked again because a whole interval may have passed since the last warning.
    if (isCancelled()) {
        Q_EMIT taskFinished();
        return;
    }
    if (action & MachineActionDrain)
        logDebug(0) << "Now going to take action for drain mode";
    // Deletion takes precedence over suspend, and suspend over the rest; neither of the two
    // reaches the log-off call below.
    if (action & MachineActionMarkForDelete) {
        logDebug(0) << "Now going to take deletion cleanup action";
        takeDeletionCleanupAction();
    } else if (action & MachineActionSuspend) {
        logDebug(0) << "Now going to take suspend action";
        VMAgentModule *module = agentModule;
        runOnModuleThread([module] { module->takeVMSuspendAction(true); });
    } else {
        // Drain alone ends with this log-off. For shutdown and restart it is issued first, and if
        // both bits are set both calls follow in that order.
        m_ticket.call([this] { agentModule->takeActionOnSessions(-1, SessionActionLogoff, false); });
        if (action & MachineActionShutdown) {
            logDebug(0) << "Now going to take shutdown action";
            m_ticket.call([this] { agentModule->takeShutdownAction(); });
        }
        if (action & MachineActionRestart) {
            logDebug(0) << "Now going to take restart action";
            m_ticket.call([this] { agentModule->takeRestartAction(); });
        }
    }
    logDebug(0) << "Done with machine action";
    // Also emitted when the clean-up or the suspend was cut short, so it tells that the run is
    // over, not that the action succeeded.
    Q_EMIT taskFinished();
}
