/*
 * Runs the module's side of the RD session tracker, from creating and starting it to stopping and
 * deleting it, and turns its signals into session reports for Control. A state change, a resume,
 * the first scan or the report timer each emit updateVMSessionsToControl, and a queued hop then
 * re-emits it as sendVMSessionsToControl. Messages and actions go the other way, to one session
 * or, with id -1, to all. Delayed actions and assistance invitations run on a worker thread of
 * their own, registered in m_workers. The tracker pointer is null before creation and after the
 * stop, so methods test it before use.
 */
#include "vmagentmodule.h"

#include "o1log.h"

#include "calendermanager/o1calendermanager.h"

#include "common/commonfuncs.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "rdsessions/wtsutils.h"
#include "powersavingmanager/powersavingmanager.h"
#include "remoteassistance/o1remoteassistanceobject.h"
#include "takerdpsessionactionobject.h"
#include "timelimit/timelimitmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/errors.h"
#include "vplat/timescale.h"

#include <QThread>
#include <QtDebug>

#include <exception>

namespace {

// One minute, before scaledMs() adapts it to the process's time scale; the warning that logs it
// prints this unscaled figure.
constexpr int kSSLShutdownRetryMs = 60000;
// Past this many entries a logon first drops those of sessions that ended.
constexpr int kSessionUserUPNLimit = 500;

// Logged by the message and action methods to show which thread a call runs on, since
// takeActionOnSessions can be entered from a worker as well as from the module's thread.
QString sessionThreadIdText()
{
    return QString::number(vplat::currentThreadId());
}

}  // namespace

// Only creates and initializes the tracker; startSessionTracker connects it and starts its thread.
// The pointer is overwritten without a test, so a second call must follow stopSessionTracker.
void VMAgentModule::createSessionTracker()
{
    m_rdSessionsManager = new RDSessionsManager(this);
    m_rdSessionsManager->initialize();
}

void VMAgentModule::startSessionTracker()
{
    // Makes a repeated start harmless, and a start without a tracker a no-op.
    if (!m_rdSessionsManager || m_rdSessionsManager->isRunning())
        return;
    qRegisterMetaType<SessionAction>("SessionAction");
    // Queued, so that the handlers run on the module's thread and not on the one that emits.
    // Unique, so that starting again after the thread has ended does not leave each handler
    // connected twice.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(m_rdSessionsManager, &RDSessionsManager::updatedVMSessions, this,
            &VMAgentModule::onHandleSessionUpdateOnStateChange, queued);
    connect(m_rdSessionsManager, &RDSessionsManager::rdSessionManagerInitialized, this,
            &VMAgentModule::onRDSessionManagerInitialized, queued);
    connect(m_rdSessionsManager, &RDSessionsManager::sessionUpdateOnResume, this,
            &VMAgentModule::onHandleSessionUpdateOnResume, queued);
    connect(m_rdSessionsManager, &RDSessionsManager::sessionLogonDetected, this, &VMAgentModule::onSessionLogonDetected,
            queued);
    logDebug(0) << "About to start session manager thread";
    // Started last: a signal emitted before its connection exists is lost, and the first-scan
    // signal is emitted only once per connection made above if the order is kept.
    m_rdSessionsManager->start(QThread::InheritPriority);
}

void VMAgentModule::stopSessionTracker()
{
    if (!m_rdSessionsManager)
        return;
    // Cuts the tracker's outgoing connections first, so its shutdown triggers no further reports.
    // Calls already posted to the module's queue can still arrive, which means the handlers must
    // cope with a null tracker.
    disconnect(m_rdSessionsManager, nullptr, nullptr, nullptr);
    logDebug(0) << "Going to stop RD session manager";
    m_rdSessionsManager->stop();
    RDSessionsManager *tracker = m_rdSessionsManager;
    // Cleared before the delete, so that code reached during the destruction finds no tracker
    // rather than one half destroyed.
    m_rdSessionsManager = nullptr;
    delete tracker;
}

// Handles the end of the tracker's first scan by deciding whether a first report is due. The
// connection to onHandleUpdateVMSessionsToControl is made before either emit, because a signal
// without a receiver is dropped. Being queued, it sends the report after this method has returned.
void VMAgentModule::onRDSessionManagerInitialized()
{
    logDebug(0) << "Latest RDP Session info is available ..., will send session update to Control";
    qRegisterMetaType<SessionUpdateReason>("SessionUpdateReason");
    connect(this, &VMAgentModule::updateVMSessionsToControl, this, &VMAgentModule::onHandleUpdateVMSessionsToControl,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    if (m_autoRestart) {
        // A restart after maintenance reports only what changed across it, or what was owed
        // before it (the stored fingerprint then carries an extra element).
        if (sessionsFingerprint(getRDPSessionsListJson()) != m_rdpSessionsHash) {
            logDebug(0) << "Going to send RDP sessions";
            Q_EMIT updateVMSessionsToControl(SessionUpdateFirstScan);
        } else {
            logDebug(0) << "No change in RDP sessions";
        }
    } else {
        // Outside a maintenance restart nothing is compared: the report goes out whatever the
        // stored fingerprint says.
        logDebug(0) << "Going to send RDP sessions";
        Q_EMIT updateVMSessionsToControl(SessionUpdateFirstScanNoChange);
    }
    // Reached on every path, also when an unchanged list meant that no report was sent.
    armPostSessionUpdateMonitoring();
}

void VMAgentModule::onHandleSessionUpdateOnTimer()
{
    Q_EMIT updateVMSessionsToControl(SessionUpdateTimer);
}

// Like its timer and resume siblings, it only names the reason; the list itself is not read here.
void VMAgentModule::onHandleSessionUpdateOnStateChange()
{
    Q_EMIT updateVMSessionsToControl(SessionUpdateStateChange);
}

void VMAgentModule::onHandleSessionUpdateOnResume()
{
    Q_EMIT updateVMSessionsToControl(SessionUpdateResume);
}

// Second half of the queued hop. Requests are not merged: three updates signalled in quick
// succession give three sendVMSessionsToControl signals, each with its own reason.
void VMAgentModule::onHandleUpdateVMSessionsToControl(SessionUpdateReason updateReason)
{
    logDebug(0) << "This session update is because of reason: " << int(updateReason);
    Q_EMIT sendVMSessionsToControl(updateReason);
}

// Remembers the UPN seen at logon under session id and user name. The size limit starts a cleanup
// but does not cap the map: if all 500 entries still belong to live sessions, the new one is added
// as the 501st and the next logon scans again.
void VMAgentModule::onSessionLogonDetected(int sessionID, const QString &domainName, const QString &userName,
                                           const QString &userUPN)
{
    Q_UNUSED(domainName)
    if (m_sessionUserUPNs.size() >= kSessionUserUPNLimit) {
        logDebug(0) << "map limit reached: " << m_sessionUserUPNs.size();
        logDebug(0) << "will proceed to perform map cleanup....";
        updateSessionUserUPNs();
    }
    // Session 3 with user "anna" is stored under "3@anna". A repeated logon with the same pair
    // replaces the UPN instead of adding an entry.
    m_sessionUserUPNs.insert(QString::number(sessionID) + QLatin1Char('@') + userName, userUPN);
}

// Looks up each entry's session as it is now and keeps the entry only if the same user still holds
// it. Session ids are reused, so the id alone is not enough: "5@anna" goes when session 5 now
// belongs to "ben".
void VMAgentModule::updateSessionUserUPNs()
{
    for (auto it = m_sessionUserUPNs.begin(); it != m_sessionUserUPNs.end();) {
        // The user name may hold "@" itself: only the first one ends the session id.
        const qsizetype at = it.key().indexOf(QLatin1Char('@'));
        // For "3@anna@corp" the first "@" is at 1, which gives id 3 and user "anna@corp". Without
        // any "@" the index is -1, left() returns the whole key and the stored user stays empty,
        // so the entry is dropped below.
        const int sessionID = it.key().left(at).toInt(nullptr, 10);
        const QString storedUser = at < 0 ? QString() : it.key().mid(at + 1);
        QString domain;
        QString user;
        getSessionUserAndDomain(sessionID, domain, user);
        // The comparison is case-sensitive, so the name given at logon must be spelled as the
        // lookup spells it. erase() returns the next iterator, hence the increment only in the
        // other branch.
        if (user.isEmpty() || user != storedUser)
            it = m_sessionUserUPNs.erase(it);
        else
            ++it;
    }
}

// An id of -1 addresses all sessions. Without a tracker the message is dropped, and the caller is
// not told.
void VMAgentModule::sendMessageToSessions(int sessionID, const QString &title, const QString &message, int timeout)
{
    logDebug(0) << "sendMessageToSessions called on " << sessionThreadIdText();
    if (!m_rdSessionsManager)
        return;
    if (sessionID == -1)
        m_rdSessionsManager->sendMessageForAllSessions(title, message, timeout);
    else
        m_rdSessionsManager->sendMessage(sessionID, title, message, timeout, false);
}

// Carries out an action at once, on the calling thread. Idle actions are first tested again and
// replaced by a plain action; for a single session the outcome can then be reported to Control as
// an audit event.
void VMAgentModule::takeActionOnSessions(int sessionID, SessionAction action, bool auditEvent)
{
    logDebug(0) << "takeActionOnSessions called on " << sessionThreadIdText() << " , Audit Event:"
                << (auditEvent ? "true" : "false");
    if (!m_rdSessionsManager)
        return;
    // Returns before the idle test and the audit step, so neither applies to a call for all
    // sessions.
    if (sessionID == -1) {
        m_rdSessionsManager->takeAllSessionsAction(action);
        return;
    }
    if (isIdleSessionAction(action)) {
        // A worker tests the session on this thread first and hands on what is left to do.
        if (QThread::currentThread() != thread()) {
            qWarning() << "Idle session action not tested again, will NOT perform action on session " << sessionID;
            return;
        }
        // From here on the plain action counts: SessionActionIdleLogoff, for instance, becomes
        // SessionActionLogoff for both the tracker and the audit signal. SessionActionInvalid
        // means there is nothing to do.
        action = recheckIdleSessionAction(sessionID, action);
        if (action == SessionActionInvalid)
            return;
    }
    // These stay empty when the workflow object is absent or of another type; the action is still
    // taken and the audit event then carries empty names.
    QString domain;
    QString user;
    QString upn;
    // Read before acting: a log off takes them with it.
    if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl))
        workflow->getSessionInfo(sessionID, domain, user, upn);
    const bool done = m_rdSessionsManager->takeSessionAction(sessionID, action);
    // Leaves before the result is looked at, so a failure without auditEvent is not logged here.
    if (!auditEvent)
        return;
    if (done)
        Q_EMIT notifySessionActionToControl(action, domain, user, upn);
    else
        qWarning() << "Session action failed, audit event will not be reported to Control";
}

// Decides whether the session is still idle by reading its last input time now, so input that came
// after the request cancels the action. Each kind of idle action asks its own manager: the
// calendar manager for idle logoff, the power saving manager for idle disconnect, the time limit
// manager for the rest. Returns a plain logoff or disconnect, or SessionActionInvalid to do
// nothing.
SessionAction VMAgentModule::recheckIdleSessionAction(int sessionID, SessionAction action)
{
    if (m_workers.isStopRequested())
        return SessionActionInvalid;
    if (action == SessionActionIdleLogoff) {
        // Without the manager there is nothing to judge idleness by, so the session is left alone.
        if (!m_calenderManager)
            return SessionActionInvalid;
        if (m_calenderManager->isTimedOutSession(getSessionLastInputTime(sessionID))) {
            qWarning() << "Going to perform LOGOFF action on idle session " << sessionID;
            return SessionActionLogoff;
        }
        qWarning() << "Session is active again will NOT perform LOGOFF action on session " << sessionID;
        return SessionActionInvalid;
    }
    // Starts as false so that a missing manager counts as "still active" and no session is
    // disconnected on a guess.
    bool idle = false;
    if (action == SessionActionIdleDisconnect) {
        if (m_powerSavingManager)
            idle = m_powerSavingManager->isIdleTimedOutSession(getSessionLastInputTime(sessionID));
    } else if (isIdleSessionAction(action) && m_timeLimitManager) {
        idle = m_timeLimitManager->isIdleTimedOutSession(getSessionLastInputTime(sessionID));
    }
    if (!idle) {
        qWarning() << "Session is active again, will NOT perform action on session " << sessionID;
        return SessionActionInvalid;
    }
    // Of the actions that get this far, only this one ends the session; the others disconnect it
    // and leave it logged on.
    if (action == SessionActionTimeLimitLogoff) {
        qWarning() << "Going to perform logoff action on idle session " << sessionID;
        return SessionActionLogoff;
    }
    qWarning() << "Going to perform disconnect action on idle session " << sessionID;
    return SessionActionDisconnect;
}

// Gives each request a thread and worker of its own, so that the delay before the action does not
// block the module's thread. The worker gets a ticket and the going-down event, both tied to the
// agent's shutdown.
void VMAgentModule::onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                               int timeGapForAction, SessionAction action, bool auditEvent)
{
    qWarning() << "Going to perform action on [" << sessionID << "] message: " << message << " title: " << title
               << " Timeout: [" << timeGapForAction << "]";
    if (!m_rdSessionsManager) {
        qWarning() << "RD Session manager not created yet, session management not started";
        return;
    }
    logDebug(0) << "Action requested on sessions " << sessionThreadIdText();
    auto *thread = new QThread;
    auto *worker = new TakeRDPSessionActionObject(this, sessionID, title, message, timeGapForAction, action,
                                                  auditEvent, m_workers.ticket(), getAgentGoingDownEvent());
    // A refused thread was never started and has no connections yet, so both objects are deleted
    // directly. Registering before start() keeps a running thread from going unnoticed at
    // shutdown.
    if (!m_workers.add(thread)) {
        qWarning() << "Agent is going down, session action will not be performed on " << sessionID;
        delete worker;
        delete thread;
        return;
    }
    // Must precede start(): the started signal then runs onStartTakingAction on the new thread. Qt
    // refuses to move an object that has a parent, so the worker must have none.
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &TakeRDPSessionActionObject::onStartTakingAction);
    // Direct: the thread ends without the module's thread, which may be joining it.
    connect(worker, &TakeRDPSessionActionObject::taskFinished, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, &VMAgentModule::onTakesSessionActionFinished);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void VMAgentModule::onTakesSessionActionFinished()
{
    logDebug(0) << "Session action finished";
}

// Follows the same worker pattern as onTakeSessionActionHandler, but its worker hands back a
// result, and no tracker is required.
void VMAgentModule::onHandleStartSessionAssistance(const QString &messageId, int sessionID, const QString &password)
{
    logDebug(0) << "VMAgentModule::onHandleStartSessionAssistance" << " Session ID: " << sessionID;
    auto *thread = new QThread;
    auto *worker = new O1RemoteAssistanceObject(this, sessionID, password, messageId, m_workers.ticket(),
                                                getAgentGoingDownEvent());
    if (!m_workers.add(thread)) {
        qWarning() << "Agent is going down, no remote assistance invitation for session " << sessionID;
        delete worker;
        delete thread;
        return;
    }
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &O1RemoteAssistanceObject::onStartTakingAction);
    // The worker lives on another thread, so this result is posted to the module's queue. It is
    // connected before the direct quit() below, and a posted result survives the end of the
    // thread.
    connect(worker, &O1RemoteAssistanceObject::taskFinished, this,
            &VMAgentModule::onGetRemoteAssistanceInvitationFinished);
    connect(worker, &O1RemoteAssistanceObject::taskFinished, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void VMAgentModule::onGetRemoteAssistanceInvitationFinished(QString messageId, int errCode, QString errMessage,
                                                            QString invitation)
{
    logDebug(0) << "VMAgentModule::onGetRemoteAssistanceInvitationFinished";
    Q_EMIT sendStartSessionAssistanceResponse(messageId, errCode, errMessage, invitation);
}

// The caller owns the returned objects and must delete them, as getRDPSessionsListJson does. An
// empty list can mean no sessions, no tracker or a caught exception; the caller cannot tell which.
QList<O1SessionInfo *> VMAgentModule::getRDPSessionsList()
{
    if (!m_rdSessionsManager) {
        qWarning() << "Session manager not available, no sessions to report";
        return {};
    }
    try {
        return m_rdSessionsManager->getRDPSessionsList();
    } catch (...) {
        qWarning() << "Caught exception while collecting RDPSessionsList";
        return {};
    }
}

QList<O1ProcessInfo *> VMAgentModule::getRDPProcessList(int sessionID)
{
    // The process enumeration needs nothing of the tracker's state.
    if (m_rdSessionsManager)
        return m_rdSessionsManager->getRDPProcessList(quint32(sessionID));
    // A temporary tracker that is neither initialized nor started, destroyed at the end of this
    // statement. The cast turns a negative id into a large one: -1 becomes 4294967295.
    return RDSessionsManager().getRDPProcessList(quint32(sessionID));
}

QString VMAgentModule::getUserConnectionId(int sessionID)
{
    return m_vlConnectionManager ? m_vlConnectionManager->getUserConnectionId(sessionID) : QString();
}

void VMAgentModule::onSessionUpdateSent()
{
    logDebug(0) << "Session update sent as next timer reset to [" << SessionUpdateIntervalMs / 60000
                << " minutes]";
    // Restarting a running timer begins the interval anew, so it counts from the last report sent,
    // whatever caused that report. It also replaces the shorter SSL retry delay.
    m_sessionUpdateTimer.start(vplat::scaledMs(SessionUpdateIntervalMs));
    if (m_sessionUpdateAfterCanTake) {
        logDebug(0) << "This is session update after CanTakeConnection, reset the flag";
        m_sessionUpdateAfterCanTake = false;
    }
    // A session host follows every session report with its resource usage.
    if (m_multiUserHost)
        Q_EMIT sendResourceUsageData();
}

// Read by onServiceMaintenanceRestart, where false forces a report at the next start.
void VMAgentModule::onSetRdpSessionsSentStatus(const bool isSessionSent)
{
    logDebug(0) << "VMAgentModule::onSetRdpSessionsSentStatus";
    logDebug(0) << "Last Session Update Send Status: " << isSessionSent;
    m_lastSessionUpdateSent = isSessionSent;
}

void VMAgentModule::onRetrySessionUpdateForSSLShutdownError()
{
    qWarning() << "Encountered SSL_shutdown:shutdown error, update session will be retried after: "
               << kSSLShutdownRetryMs;
    // The report that this expiry sends resets the usual interval when it gets through.
    m_sessionUpdateTimer.start(vplat::scaledMs(kSSLShutdownRetryMs));
}

void VMAgentModule::onAppsListUpdateSent()
{
    logDebug(0) << "Updated applications list sent to Control, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

// Stored before the signal, which carries no data: a receiver has to read the member. Each new
// analysis replaces the previous one.
void VMAgentModule::onLogonTimeAnalysisAvailable(TimestampedSessionLogonInfoMap tsSessionLogonData)
{
    logDebug(0) << "Sending Logon Time analysis RD sessions ";
    m_tsSessionLogonData = tsSessionLogonData;
    Q_EMIT sendLogonTimeAnalysis();
}
