#include "vmagentmodule.h"

#include "o1log.h"

#include "common/commonfuncs.h"
#include "rdsessions/rdsessionsmanager.h"

#include "vplat/threadjoin.h"

#include <QDateTime>
#include <QThread>
#include <QtDebug>

#include <limits>

namespace {

// A belated drain with less time left than this warns the users once.
constexpr qint64 kBelatedDrainOneWarningSeconds = 120;
// How a refusal names the machine-action mode in force.
QString machineModeText(int modes)
{
    QString text = QStringLiteral("Invalid mode");
    if (modes & MachineActionDrain)
        text = QStringLiteral("in maintenance mode");
    if (modes & MachineActionMarkForDelete)
        text = QStringLiteral("in delete cleanup mode");
    else if (modes & MachineActionShutdown)
        text = QStringLiteral("being shutdown");
    else if (modes & MachineActionRestart)
        text = QStringLiteral("being restarted");
    return text;
}

}  // namespace

void VMAgentModule::takeVMSuspendAction(bool suspend)
{
    logDebug(0) << "VMAgentModule::takeVMSuspendAction";
    AgentModule::takeVMSuspendAction(suspend);
    m_pendingMachineActions &= ~MachineActionSuspend;
}

void VMAgentModule::onTakeMachineActionHandler(const QString &messageID, const QString &title,
                                               const QString &message, int totalTimeout, int totalWarnings,
                                               MachineAction actionOnMachine)
{
    qWarning() << "Going to perform action on machine message: " << message << " title: " << title << " Timeout: ["
               << totalTimeout << "]"
               << "Warnings: [" << totalWarnings << "]";
    // Leaving drain mode is the end of the drain, not an action of its own: it would
    // otherwise be refused by the very mode it ends.
    if (actionOnMachine == MachineActionOutOfDrain) {
        logDebug(0) << "Machine is taken out of drain mode";
        m_pendingMachineActions &= ~MachineActionDrain;
        return;
    }
    const int modes = m_pendingMachineActions;
    if ((modes & MachineActionDrain) && actionOnMachine != MachineActionMarkForDelete) {
        qWarning() << "Machine is already in drain mode, this request is ignored.";
        return;
    }
    if (modes & MachineActionMarkForDelete) {
        qWarning() << "Machine is already in delete cleanup mode, this request is ignored.";
        return;
    }
    if (modes & MachineActionSuspend) {
        qWarning() << "Machine is already in suspend mode, this request is ignored.";
        return;
    }
    if (m_machineActionThread && m_machineActionThread->isRunning()) {
        qWarning() << "Previous machine actions still being performed";
        if (actionOnMachine != MachineActionMarkForDelete)
            return;
        // The running action ends on its own and releases its thread; the clean-up goes on
        // beside it.
        m_machineActionThread = nullptr;
    }
    logDebug(0) << "Action requested on machine" << QString::number(vplat::currentThreadId(), 16);
    m_pendingMachineActions |= actionOnMachine;

    // Warnings to the users come with the session tracker: the action runs at once, on a
    // thread of its own, as it will after the last warning.
    // The sessions are reached through the workers' ticket: not at all once monitoring
    // stops and the session tracker goes.
    const ModuleWorkers::Ticket ticket = m_workers.ticket();
    QThread *thread = QThread::create([this, messageID, actionOnMachine, ticket] {
        if (actionOnMachine & MachineActionDrain)
            logDebug(0) << "Now going to take action for drain mode";
        if (actionOnMachine & MachineActionMarkForDelete) {
            logDebug(0) << "Now going to take deletion cleanup action";
            takeVMDeleteCleanupAction(messageID);
        } else if (actionOnMachine & MachineActionSuspend) {
            logDebug(0) << "Now going to take suspend action";
            takeVMSuspendAction(true);
        } else {
            ticket.call([this] { takeActionOnSessions(-1, SessionActionLogoff, false); });
            if (actionOnMachine & MachineActionShutdown) {
                logDebug(0) << "Now going to take shutdown action";
                takeShutdownAction();
            }
            if (actionOnMachine & MachineActionRestart) {
                logDebug(0) << "Now going to take restart action";
                takeRestartAction();
            }
        }
        logDebug(0) << "Done with machine action";
    });
    vplat::traceThreadEnd(thread);
    // Owned by the module as well: an action that ends while the module goes has its end
    // dropped with the module's pending calls, and its thread would never be released.
    thread->setParent(this);
    m_machineActionThread = thread;
    m_machineActionThreads.append(thread);
    connect(thread, &QThread::finished, this, &VMAgentModule::onTakesMachineActionFinished);
    thread->start(QThread::InheritPriority);
}

void VMAgentModule::onTakesMachineActionFinished()
{
    logDebug(0) << "Machine action finished , thread will be deleted";
    auto *thread = qobject_cast<QThread *>(sender());
    if (!thread)
        return;
    if (m_machineActionThread == thread)
        m_machineActionThread = nullptr;
    m_machineActionThreads.removeAll(thread);
    thread->deleteLater();
}

void VMAgentModule::waitForMachineActions()
{
    for (const QPointer<QThread> &thread : std::as_const(m_machineActionThreads)) {
        if (thread)
            vplat::joinThread(thread);
    }
}

void VMAgentModule::onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                              MachineAction actionOnMachine)
{
    qWarning() << "Going to perform belated Drain Action Started at " << drainModeStartTime << "Timeout: ["
               << totalTimeout << "]"
               << "Warnings: [" << totalWarnings << "]";
    QDateTime startUtc = QDateTime::fromString(drainModeStartTime, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    startUtc.setTimeSpec(Qt::UTC);
    const QDateTime startLocal = startUtc.toLocalTime();
    qWarning() << "Perform belated Drain Action Started at " << startUtc << " which is Local time: " << startLocal;
    const QDateTime endLocal = startLocal.addSecs(totalTimeout);
    const QDateTime now = QDateTime::currentDateTime();
    qWarning() << "Perform belated Drain Action end local time " << endLocal << " and current time is: " << now;
    // A start time in another form leaves no time at all.
    const qint64 left = endLocal.isValid() ? now.secsTo(endLocal) : 0;
    qWarning() << "Perform belated Drain Action totalTimeout left " << left;
    if (left < 1) {
        qWarning() << "Too late for this belated drain mode warning. No message will be shown. No action taken.";
        return;
    }
    onTakeMachineActionHandler(QString(), QString(), QString(), int(qMin<qint64>(left, std::numeric_limits<int>::max())),
                               left < kBelatedDrainOneWarningSeconds ? 1 : totalWarnings, actionOnMachine);
}

void VMAgentModule::onHandleCanTakeConnection(QString messageId)
{
    logDebug(0) << "Got canTakeConnection request";
    QString reason;
    const bool canTake = canTakeSessionshandler(reason);
    Q_EMIT sendCanTakeSessionResponse(messageId, canTake, reason);
}

bool VMAgentModule::canTakeSessionshandler(QString &reason)
{
    if (!m_rdSessionsManager) {
        reason = QStringLiteral("RD Session manager not created yet, session management not started, can't take sessions");
        qWarning() << "RD Session manager not created yet, session management not started, cant take sessions";
        return false;
    }
    const int modes = m_pendingMachineActions;
    if (modes != 0) {
        reason = QStringLiteral("Machine is ") + machineModeText(modes) + QStringLiteral(" , can NOT accept new sessions");
        qWarning() << reason;
        return false;
    }
    // The settings and session checks come with the session tracker: until then the
    // machine does not claim it can take a connection.
    reason = QStringLiteral("Connection admission is not built yet, can NOT accept new sessions");
    qWarning() << reason;
    return false;
}

void VMAgentModule::onTakeVMSuspendAction(bool isVMSuspend)
{
    takeVMSuspendAction(isVMSuspend);
}
