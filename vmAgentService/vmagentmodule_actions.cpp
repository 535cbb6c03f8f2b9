#include "vmagentmodule.h"

#include "o1log.h"
#include "o1settingsstore.h"

#include "common/commonfuncs.h"
#include "rdsessions/rdsessionsmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "takemachineactionobject.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/timescale.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QThread>
#include <QtDebug>

#include <limits>
#include <utility>

namespace {

// A single-user desktop that takes a connection reports its sessions this much later.
constexpr int kSessionUpdateAfterCanTakeMs = 300000;
// A belated drain with less time left than this warns the users once.
constexpr qint64 kBelatedDrainOneWarningSeconds = 120;
// The error code of the answer to a deletion that is not carried out.
constexpr long kDeletionNotPerformed = long(vplat::ErrorOperationAborted);
// The mark of a deletion whose clean-up is under way, in the main settings store.
const QString kDeletionMarkKey = QStringLiteral("vmDeletionInProgress");
const QString kDeletionMessageIdKey = QStringLiteral("vmDeletionMessageId");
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
    // otherwise be refused by the very mode it ends. Users still being warned of the drain
    // are not logged off.
    if (actionOnMachine == MachineActionOutOfDrain) {
        logDebug(0) << "Machine is taken out of drain mode";
        m_pendingMachineActions &= ~MachineActionDrain;
        if ((m_machineActionRunning & MachineActionDrain) && m_machineActionThread
            && m_machineActionThread->isRunning())
            stopMachineAction();
        return;
    }
    const int modes = m_pendingMachineActions;
    if ((modes & MachineActionDrain) && actionOnMachine != MachineActionMarkForDelete) {
        qWarning() << "Machine is already in drain mode, this request is ignored.";
        return;
    }
    if (modes & MachineActionMarkForDelete) {
        refuseMachineAction(messageID, actionOnMachine,
                            "Machine is already in delete cleanup mode, this request is ignored.");
        return;
    }
    if (modes & MachineActionSuspend) {
        refuseMachineAction(messageID, actionOnMachine, "Machine is already in suspend mode, this request is ignored.");
        return;
    }
    if (m_machineActionThread && m_machineActionThread->isRunning()) {
        qWarning() << "Previous machine actions still being performed";
        if (actionOnMachine != MachineActionMarkForDelete)
            return;
        stopMachineAction();
    }

    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto *thread = new QThread;
    auto *worker = new TakeMachineActionObject(this, title, message, totalTimeout, 0,
                                               totalTimeout > 0 ? totalWarnings : 0, 0, actionOnMachine, messageID,
                                               m_workers.ticket(), cancelled);
    if (!m_workers.add(thread)) {
        delete worker;
        delete thread;
        refuseMachineAction(messageID, actionOnMachine, "Agent is going down, machine action will not be performed");
        return;
    }
    // Only an action that will run holds its mode: a refused one would leave the machine
    // refusing sessions and actions with nothing to end the mode.
    logDebug(0) << "Action requested on machine" << QString::number(vplat::currentThreadId(), 16);
    m_pendingMachineActions |= actionOnMachine;
    if (actionOnMachine == MachineActionMarkForDelete) {
        m_deletionStep = DeletionStep::Requested;
        m_deletionMessageId = messageID;
    }
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TakeMachineActionObject::onStartTakingAction);
    // Direct: the thread ends without the module's thread, which may be joining it.
    connect(worker, &TakeMachineActionObject::taskFinished, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, &VMAgentModule::onTakesMachineActionFinished);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    m_machineActionThread = thread;
    m_machineActionCancel = cancelled;
    m_machineActionRunning = actionOnMachine;
    thread->start(QThread::InheritPriority);
}

void VMAgentModule::refuseMachineAction(const QString &messageID, MachineAction actionOnMachine,
                                        const char *warning)
{
    qWarning() << warning;
    // The channel leaves a deletion's answer to its clean-up: a deletion that never gets
    // there is answered here, or the server would wait for it for ever.
    if (actionOnMachine == MachineActionMarkForDelete && !messageID.isEmpty())
        Q_EMIT sendVMDeleteActionResponse(messageID, kDeletionNotPerformed, QString::fromLatin1(warning));
}

void VMAgentModule::stopMachineAction()
{
    // The worker's slots find the flag and do nothing more; its loop ends at the quit, and
    // its thread and timers are released from the thread's own finished(). The thread is
    // forgotten here, so its end never clears the action that replaces it.
    if (m_machineActionCancel)
        m_machineActionCancel->store(true);
    if (m_machineActionThread) {
        m_machineActionThread->quit();
        // Nothing else ends the mode of an action cut short: left behind, it would refuse
        // every session and machine action for the life of the process. A drain stays
        // until the server ends it, a deletion until it is finished.
        m_pendingMachineActions &= ~(m_machineActionRunning & ~int(MachineActionDrain | MachineActionMarkForDelete));
    }
    // Before its mark the deletion has done nothing yet: it ends unperformed, and the
    // server, which waits for its answer, hears so. From its mark on its directory step may
    // be under way or done, and the machine may have left its domain: it keeps refusing
    // sessions until the deletion is finished (resumeCutDeletion).
    if (m_deletionStep == DeletionStep::Requested) {
        m_deletionStep = DeletionStep::None;
        m_pendingMachineActions &= ~MachineActionMarkForDelete;
        refuseMachineAction(std::exchange(m_deletionMessageId, QString()), MachineActionMarkForDelete,
                            "Deletion clean-up was cancelled by a stop before it began, it is not performed");
    }
    m_machineActionThread = nullptr;
    m_machineActionCancel.reset();
    m_machineActionRunning = 0;
}

void VMAgentModule::onTakesMachineActionFinished()
{
    logDebug(0) << "Machine action finished , thread will be deleted";
    // The thread releases itself (the workers' registry); only the newest one is forgotten.
    auto *thread = qobject_cast<QThread *>(sender());
    if (thread && m_machineActionThread == thread) {
        m_machineActionThread = nullptr;
        m_machineActionCancel.reset();
        m_machineActionRunning = 0;
    }
}

void VMAgentModule::onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                              MachineAction actionOnMachine)
{
    qWarning() << "Going to perform belated Drain Action Started at " << drainModeStartTime << "Timeout: ["
               << totalTimeout << "]"
               << "Warnings: [" << totalWarnings << "]";
    // The server writes the start in UTC: date and time are read apart and joined in UTC,
    // never through the local zone, where an hour skipped in spring would lose the start.
    const QString dateText = drainModeStartTime.section(QLatin1Char(' '), 0, 0);
    const QString timeText = drainModeStartTime.section(QLatin1Char(' '), 1);
    const QDate startDate = QDate::fromString(dateText, QStringLiteral("yyyy-MM-dd"));
    const QTime startTime = QTime::fromString(timeText, QStringLiteral("HH:mm:ss"));
    const QDateTime startUtc = startDate.isValid() && startTime.isValid() ? QDateTime(startDate, startTime, Qt::UTC)
                                                                          : QDateTime();
    const QDateTime startLocal = startUtc.toLocalTime();
    qWarning() << "Perform belated Drain Action Started at " << startUtc << " which is Local time: " << startLocal;
    const QDateTime endLocal = startLocal.addSecs(totalTimeout);
    const QDateTime now = vplat::Clock::nowLocal();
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
    int allowTSConnections = 1;
    int drainMode = 0;
    if (readAllowTSConnectionsAndDrainMode(allowTSConnections, drainMode)) {
        logDebug(0) << "AllowTSConnections : [" << allowTSConnections << "]";
        logDebug(0) << "Broker Mode: [" << drainMode << "]";
        if (allowTSConnections == 0) {
            reason = QStringLiteral("AllowTSConnections is set to 0, can NOT accept new sessions");
            qWarning() << reason;
            return false;
        }
        if (drainMode != 0) {
            reason = QStringLiteral("SessionBrokerDrainMode is set to restrict connections can NOT accept new sessions");
            qWarning() << reason;
            return false;
        }
    } else {
        qWarning() << "Failed to read TerminalServerSettings for AllowTSConnections, BrokerDrainMode, will assume "
                      "everything allowed";
    }
    if (m_multiUserHost)
        return true;
    if (m_rdSessionsManager->getSessionCount() > 0) {
        reason = QStringLiteral("Sessions running on this machine, can NOT take any sessions");
        qWarning() << "Sessions running on this machine, can NOT take any sessions ";
        return false;
    }
    // The server soon learns whether the user it sends really arrived.
    qWarning() << "Received canTakeConnection request from Control, updateSessions scheduled after."
               << kSessionUpdateAfterCanTakeMs / 60000 << " minute(s)";
    logDebug(0) << "Session update will be sent as part of canTakeConnection request, in ["
                << kSessionUpdateAfterCanTakeMs << "]";
    m_sessionUpdateAfterCanTake = true;
    m_sessionUpdateTimer.start(vplat::scaledMs(kSessionUpdateAfterCanTakeMs));
    return true;
}

void VMAgentModule::onTakeVMSuspendAction(bool isVMSuspend)
{
    takeVMSuspendAction(isVMSuspend);
}

bool VMAgentModule::markDeletionInProgress(const QString &messageId)
{
    logDebug(0) << "Deletion clean-up in progress, marked with message id:" << messageId;
    // The directory step follows, whether or not the mark is stored.
    m_deletionStep = DeletionStep::Marked;
    m_deletionMessageId.clear();
    if (storeSettings({{kDeletionMarkKey, QStringLiteral("1")}, {kDeletionMessageIdKey, messageId}}))
        return true;
    qWarning() << "Failed to store the deletion clean-up mark, a stop in the middle of the clean-up leaves the "
                  "machine in delete cleanup mode until the agent restarts, and the deletion unfinished";
    return false;
}

void VMAgentModule::completeDeletion(const QString &messageId, long errorCode, const QString &errorText)
{
    // The record comes before the answer: the server never hears of a deletion the
    // machine has not stored.
    recordDeletedVM();
    logDebug(0) << "Deletion recorded";
    closeDeletion(messageId, errorCode, errorText);
}

void VMAgentModule::closeDeletion(const QString &messageId, long errorCode, const QString &errorText)
{
    m_deletionStep = DeletionStep::None;
    if (!messageId.isEmpty()) {
        logDebug(0) << "Deletion answered for message id:" << messageId << "[" << errorCode << "]";
        Q_EMIT sendVMDeleteActionResponse(messageId, errorCode, errorText);
    }
    // An empty value is an absent one. Should the write fail, the next start records and
    // answers again: a duplicate, which the server ignores.
    if (storeSettings({{kDeletionMarkKey, QString()}, {kDeletionMessageIdKey, QString()}}))
        logDebug(0) << "Deletion clean-up mark cleared";
    else
        qWarning() << "Failed to clear the deletion clean-up mark";
}

bool VMAgentModule::resumeCutDeletion()
{
    // A deletion whose clean-up still runs is finished by the clean-up.
    if (m_machineActionRunning & MachineActionMarkForDelete)
        return false;
    O1SettingsStore store;
    // A store that cannot be read now is read again at the next start.
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()) || store.readFailed())
        return false;
    if (store.getValue(kDeletionMarkKey, QString()).isEmpty())
        return false;
    const QString messageId = store.getValue(kDeletionMessageIdKey, QString());
    m_deletionStep = DeletionStep::Marked;
    // Only the answer waits for the channel: the deletion is recorded now, but for the
    // dangling state, which would keep the next start's channel closed (it stops the
    // start of the VM information updates) and is stored with the answer.
    if (!messageId.isEmpty() && !noLongerRegistered()) {
        if (m_cutDeletionMessageId != messageId) {
            qWarning() << "A deletion clean-up was cut by a stop, it is recorded now; message id:" << messageId;
            storeDeletedVM();
            logDebug(0) << "The deletion will be answered once the channel to Control is open";
        }
        m_cutDeletionMessageId = messageId;
        m_pendingMachineActions |= MachineActionMarkForDelete;
        return false;
    }
    qWarning() << "A deletion clean-up was cut by a stop, it is finished now; message id:" << messageId;
    if (!messageId.isEmpty())
        qWarning() << "This machine no longer talks to Control, the deletion is not answered";
    m_cutDeletionMessageId.clear();
    completeDeletion(QString(), 0, QString());
    O1AgentUtils::o1ReleaseIp();
    return true;
}

void VMAgentModule::answerCutDeletion()
{
    if (m_cutDeletionMessageId.isEmpty())
        return;
    const QString messageId = std::exchange(m_cutDeletionMessageId, QString());
    logDebug(0) << "Channel to Control is open, answering the deletion cut by a stop";
    // Stored as deleted at the start: the rest of the record comes before the answer.
    endDeletedVM();
    // Whether the directory step ended is not known: the answer says the clean-up was cut.
    closeDeletion(messageId, kDeletionNotPerformed,
                  QStringLiteral("Deletion clean-up was cut by a stop of the agent, the machine is recorded as "
                                 "deleted"));
    O1AgentUtils::o1ReleaseIp();
    Q_EMIT vmStopMonitoring();
}
