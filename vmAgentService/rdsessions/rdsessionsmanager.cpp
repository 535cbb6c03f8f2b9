/*
 * Follows the remote-desktop sessions of the machine on a thread of its own and turns changes
 * between two enumerations into signals. run() opens the server handle, monitorSessions() blocks
 * on system events, and an event leads to a rescan that checkAllSessions() compares with the
 * recorded states and owners. Those two maps are guarded by m_sessionMapMutex and the handle by
 * m_serverLock, because session lists, actions and messages are served on the callers' threads
 * meanwhile. stop() has to end the thread before it closes the handle.
 */
#include "rdsessions/rdsessionsmanager.h"

#include "o1log.h"
#include "o1systeminfo.h"

#include "baseagentmodule/agentmodule.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/wtsutils.h"
#include "tssettingscollector.h"

#include "vplat/accounts.h"
#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QtDebug>

#include <exception>
#include <optional>
#include <string>

namespace {

// Pause after a failed wait, so that an error that persists does not turn the tracker's loop into
// a busy one.
constexpr int kWaitRetryPauseMs = 500;
// How often stop() wakes the tracker again while it waits for the thread: a wake that
// comes just before the tracker enters its wait would otherwise be missed.
constexpr int kStopWakeIntervalMs = 200;

QString threadIdText()
{
    return QString::number(vplat::currentThreadId());
}

// checkAllSessions() records only active and disconnected sessions, so the last text is a fallback
// for values the map does not normally hold.
QString stateText(int state)
{
    if (state == int(vplat::WtsActive))
        return QStringLiteral("ACTIVE");
    if (state == int(vplat::WtsDisconnected))
        return QStringLiteral("DISCONNECTED");
    return QStringLiteral("UNDEFINED");
}

// Gives the decimal milliseconds since the epoch that the time fields of O1SessionInfo expect.
QString timeText(qint64 fileTime)
{
    return QString::number(fileTimeToUtcDateTime(fileTime).toMSecsSinceEpoch());
}

}  // namespace

// The cast yields null when the parent is not an AgentModule. isModuleMonitoring() is then false
// for good and updateSessionsMap() refuses to scan.
RDSessionsManager::RDSessionsManager(QObject *parent)
    : QThread(parent)
    , m_module(qobject_cast<AgentModule *>(parent))
{
}

// QThread's own destructor aborts the program if the thread still runs, so the join inside stop()
// has to come first.
RDSessionsManager::~RDSessionsManager()
{
    // A tracker deleted without its stop must not leave its thread running.
    if (isRunning())
        stop();
}

// QThread takes the object name as the name of the system thread when it starts, so this belongs
// before start().
bool RDSessionsManager::initialize()
{
    logDebug(0) << "Initialization... ";
    setObjectName(QStringLiteral("O1RDSessionsManagerThread"));
    return true;
}

// The lock covers only the copying of the handle, not the calls made with it. Held across the
// blocking event wait, it would keep stop() from reading the handle it needs to wake that wait.
vplat::WtsServer RDSessionsManager::server() const
{
    QMutexLocker locker(&m_serverLock);
    return m_serverHandle;
}

void RDSessionsManager::setServer(const vplat::WtsServer &server)
{
    QMutexLocker locker(&m_serverLock);
    m_serverHandle = server;
}

bool RDSessionsManager::isModuleMonitoring() const
{
    return m_module && m_module->isMonitoringStarted();
}

// Without a computer name or a valid handle the thread ends at once, and
// rdSessionManagerInitialized() is not emitted.
void RDSessionsManager::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    logDebug(0) << "Session manager running... on thread " << threadIdText();
    QString name;
    if (!O1SystemInfo::getComputerName(name)) {
        qWarning() << "Failed to get NETBIOS name";
        return;
    }
    vplat::WtsServer opened = vplat::Host::instance().wts().openServer(name);
    if (!opened.isValid()) {
        qWarning() << "WTSOpenServer failed for " << name << " Session monitoring could not start. Error: "
                   << vplat::lastError();
        return;
    }
    // Must come before monitorSessions(), since the first scan and the event wait both fetch the
    // handle through server().
    setServer(opened);
    logDebug(0) << "Monitoring of sessions will start for " << name;
    monitorSessions();
    logDebug(0) << "RDSession manager done monitoring... " << name;
}

void RDSessionsManager::monitorSessions()
{
    logDebug(0) << "Monitoring of sessions started...";
    // The first scan runs before the signal, so listeners that react to it can already find the
    // sessions in the map. Its result is not needed, as the initialized signal announces the state
    // as a whole.
    updateSessionsMap();
    Q_EMIT rdSessionManagerInitialized();
    for (;;) {
        // The try block sits inside the loop, so an exception costs one round and not the thread.
        try {
            const vplat::WtsServer handle = server();
            if (handle.isNull() || m_stopRequested) {
                logDebug(0) << "Monitoring of sessions will end.";
                return;
            }
            logDebug(0) << "Will wait for event from WTS ";
            quint32 flags = 0;
            if (vplat::Host::instance().wts().waitSystemEvent(handle, vplat::WtsEventAll, &flags)) {
                logDebug(0) << "Got some WTS  event ";
                // The stop request may have come during the wait. Looking again here keeps a
                // thread that is about to end from starting another scan and sending signals.
                if (server().isNull() || m_stopRequested) {
                    logDebug(0) << "Monitoring of sessions will end.";
                    return;
                }
                // Many events change nothing that is recorded, for instance a session that is only
                // connected; those are not reported.
                if (updateSessionsMap()) {
                    logDebug(0) << "Session map dirty, report to control ";
                    Q_EMIT updatedVMSessions();
                }
                continue;
            }
            // Read straight after the failed wait, before another call can replace the thread's
            // last error.
            const vplat::Win32Error error = vplat::lastError();
            if (m_stopRequested) {
                logDebug(0) << "Monitoring of sessions will end.";
                return;
            }
            logDebug(0) << "WTSWaitSystemEvent failed: error: " << error;
            // An aborted wait is retried without the pause; the top of the loop then decides
            // whether a stop or a missing handle was behind it.
            if (error == vplat::ErrorOperationAborted)
                continue;
            qWarning() << "Will sleep and wait for event again";
            // Waiting on the stop event instead of sleeping lets stop() cut the pause short.
            vplat::waitForOne(m_stopEvent, vplat::scaledMs(kWaitRetryPauseMs));
        } catch (...) {
            qWarning() << "Exception in RDSession manager thread";
        }
    }
}

// Returns true only when the scan changed the recorded sessions. If the handle is null, monitoring
// is off or the enumeration fails, the maps stay as they were: a failed call must not look like an
// empty list, which would signal the end of every session.
bool RDSessionsManager::updateSessionsMap()
{
    logDebug(0) << "Updating sessions information ";
    const vplat::WtsServer handle = server();
    if (handle.isNull() || !isModuleMonitoring()) {
        qWarning() << "RDP server handle is null, sesison update will not happen";
        return false;
    }
    QList<vplat::WtsSessionEntry> sessions;
    if (!vplat::Host::instance().wts().enumerateSessions(handle, &sessions)) {
        qWarning() << "call to WTSEnumerateSessionsEx() failed: error: " << vplat::lastError();
        return false;
    }
    return checkAllSessions(&sessions);
}

// Called with m_sessionMapMutex held, so both signals go out under the lock. State and owner are
// removed together to keep the two maps on the same ids. An ended session is announced with the
// same signals as a disconnected one.
void RDSessionsManager::dropSession(quint32 sessionId)
{
    m_sessionStates.remove(sessionId);
    m_sessionOwners.remove(sessionId);
    Q_EMIT sessionDisconnectDetected(int(sessionId));
    Q_EMIT sessionDisconnectedForFileMonitor(int(sessionId));
}

// 0 stands for an unknown logon time; isTakenOver() leaves such a value out of its comparison.
qint64 RDSessionsManager::sessionLogonTime(quint32 sessionId)
{
    vplat::WtsSessionInfo info;
    if (!vplat::Host::instance().wts().querySessionInfo(sessionId, &info)) {
        logDebug(0) << "Session[" << sessionId << "] logon time not readable, error: " << vplat::lastError();
        return 0;
    }
    return info.logonTime;
}

// Tells whether a recorded id now belongs to a different logon. With "alice" recorded at logon
// time 500, an entry for "ALICE" at 500 is the same session, "bob" is a takeover, and "alice" at
// 900 is one too. If either time is 0, only the names count. An entry without a user name proves
// nothing, so the recorded owner stays.
bool RDSessionsManager::isTakenOver(quint32 sessionId, const vplat::WtsSessionEntry &entry, qint64 logonTime) const
{
    const auto owner = m_sessionOwners.constFind(sessionId);
    if (owner == m_sessionOwners.cend() || entry.userName.isEmpty())
        return false;
    // Account names compare without case, as the system's do.
    return owner->user.compare(entry.userName, Qt::CaseInsensitive) != 0
        || owner->domain.compare(entry.domainName, Qt::CaseInsensitive) != 0
        || (owner->logonTime != 0 && logonTime != 0 && owner->logonTime != logonTime);
}

// Compares one enumeration with the recorded maps, updates them and emits the matching signals;
// the result tells whether the map changed. The mutex is held for the whole scan, so other threads
// see the map before or after it, not halfway.
bool RDSessionsManager::checkAllSessions(const QList<vplat::WtsSessionEntry> *sessions)
{
    logDebug(0) << "RDSessionsManager::checkAllSessions";
    QMutexLocker locker(&m_sessionMapMutex);
    if (!sessions)
        return false;
    // The logon times of a scan are one look at the host, not one per session.
    const vplat::StateFiles::ReadScope oneLook;
    bool dirty = false;
    QList<quint32> listed;
    listed.reserve(sessions->size());
    for (const vplat::WtsSessionEntry &entry : *sessions) {
        const quint32 id = entry.sessionId;
        const int state = entry.state;
        const QString &user = entry.userName;
        // Entries skipped here are not added to the listed ids either, so a recorded session that
        // has moved to the console is dropped by the sweep after the loop.
        if (id == 0 || state == int(vplat::WtsListen) || entry.sessionName.toLower() == QLatin1String("console"))
            continue;
        // Noted before its state is looked at: a session that is merely connected or has no user
        // name still exists and must survive the sweep.
        listed.append(id);
        // Between two scans a session can end and its id go to a new logon: the old
        // session's end is signalled, then the new one is taken as never seen.
        const qint64 logonTime = user.isEmpty() ? 0 : sessionLogonTime(id);
        if (isTakenOver(id, entry, logonTime)) {
            // The reference points into m_sessionOwners and dies with dropSession(), so the old
            // names are logged first.
            const SessionOwner &owner = m_sessionOwners[id];
            logDebug(0) << "Session[" << id << "] now of " << entry.domainName << "\\" << user << ", was of "
                        << owner.domain << "\\" << owner.user << ": taken as reset, then a new session";
            // With the id forgotten, the lookup below finds nothing and the entry runs through the
            // first-sight branch. If id 3 passes from alice to an active bob, the disconnect
            // signals for 3 come first and bob's logon follows.
            dropSession(id);
            dirty = true;
        }
        const auto recorded = m_sessionStates.constFind(id);
        if (recorded == m_sessionStates.cend()) {
            if (state == int(vplat::WtsConnected)) {
                logDebug(0) << "Session[" << id << "] newly connected, will not be added to map until ACTIVE "
                            << "User: " << user << "SessionName: " << entry.sessionName;
            } else if (state == int(vplat::WtsActive) && !user.isEmpty()) {
                // An active entry without a user name matches no branch and is not recorded; a
                // later scan that shows the name counts as its logon.
                logDebug(0) << "Session[" << id << "] user logon complete." << "User: " << user;
                m_sessionStates.insert(id, state);
                m_sessionOwners.insert(id, SessionOwner{entry.domainName, user, logonTime});
                dirty = true;
                // The principal name may come back empty; the logon is signalled all the same.
                const QString upn = getUserUPNforRDSessionID(int(id));
                Q_EMIT sessionLogonDetected(int(id), entry.domainName, user, upn);
                // The flag is true for a logon seen for the first time and false when a known
                // session becomes active again.
                Q_EMIT logonDetectedForFileMonitor(int(id), true);
            } else if (state == int(vplat::WtsDisconnected) && !user.isEmpty()) {
                // A session first seen when already disconnected is recorded without a signal, as
                // neither its logon nor its disconnect was observed. When it becomes active later,
                // it is signalled as a reconnect.
                m_sessionStates.insert(id, state);
                m_sessionOwners.insert(id, SessionOwner{entry.domainName, user, logonTime});
                dirty = true;
                logDebug(0) << "Session[" << id << "] disconnected" << "User: " << user;
            }
            continue;
        }
        logDebug(0) << "Session [" << id << "] already found in map, state change from [" << *recorded << "] to ["
                    << state << "]" << "User: " << user;
        // A logon time that could not be read before is learnt once it can.
        SessionOwner &owner = m_sessionOwners[id];
        // Only an unknown time is filled in. Replacing a known one would take away the reference
        // that isTakenOver() needs.
        if (owner.logonTime == 0)
            owner.logonTime = logonTime;
        if (state == *recorded) {
            logDebug(0) << "Session [" << id << "] already found in map, state NOT changed";
        } else if (state == int(vplat::WtsDisconnected) && !user.isEmpty()) {
            m_sessionStates.insert(id, state);
            dirty = true;
            logDebug(0) << "Session[" << id << "] disconnected";
            Q_EMIT sessionDisconnectDetected(int(id));
            Q_EMIT sessionDisconnectedForFileMonitor(int(id));
        } else if (state == int(vplat::WtsConnected)) {
            // The older state stays recorded, which makes this a mere transition: disconnected,
            // connected, active gives one reconnect signal, while active, connected, active gives
            // none.
            logDebug(0) << "Session[" << id << "] connected, not added to map.";
        } else if (state == int(vplat::WtsActive) && !user.isEmpty()) {
            m_sessionStates.insert(id, state);
            dirty = true;
            logDebug(0) << "Session[" << id << "] user logon complete.";
            Q_EMIT logonDetectedForFileMonitor(int(id), false);
            Q_EMIT sessionReconnectDetected(int(id));
        } else if (state == int(vplat::WtsReset) || state == int(vplat::WtsDown)) {
            logDebug(0) << "Session[" << id << "] reset or down";
            dropSession(id);
            dirty = true;
        }
    }
    // A session that left the enumeration has ended, whether or not a scan saw it reset
    // or down in between: kept, it would be reported for ever.
    const QList<quint32> followed = m_sessionStates.keys();
    // The keys were copied beforehand because dropSession() removes entries from the map during
    // the walk. With 2 and 3 recorded and only 3 listed, 2 is dropped.
    for (const quint32 id : followed) {
        if (!listed.contains(id)) {
            logDebug(0) << "Session[" << id << "] no longer listed, taken as reset or down";
            dropSession(id);
            dirty = true;
        }
    }
    logDebug(0) << "Printing session list " << m_sessionStates.size();
    for (auto it = m_sessionStates.cbegin(); it != m_sessionStates.cend(); ++it)
        logDebug(0) << "SessionID" << it.key() << " Session State:" << it.value();
    logDebug(0) << " <<< Done Printing session list Map dirty : " << (dirty ? "true" : "false");
    return dirty;
}

// Returns an empty string when the session's token cannot be queried, so callers have to accept a
// missing principal name.
QString RDSessionsManager::getUserUPNforRDSessionID(const int sessionId)
{
    vplat::UserToken token;
    if (!vplat::Host::instance().wts().queryUserToken(quint32(sessionId), &token)) {
        qWarning() << "Failed to query token " << vplat::lastError();
        return QString();
    }
    std::wstring upn;
    getSessionUserUPN(token, upn);
    // The token is held only for the lookup and closed before returning.
    token.close();
    return QString::fromStdWString(upn);
}

// Ends the tracker in a fixed order: set the flag, wake the thread, join it, close the handle. It
// blocks until the thread has ended, so it must not be called from the tracker thread itself.
bool RDSessionsManager::stop()
{
    // Set before any wake-up; a thread woken earlier would find the flag still false and go back
    // to waiting.
    m_stopRequested = true;
    // The thread ends at its next look at the flag; the set only cuts its pause short.
    static_cast<void>(m_stopEvent.set());
    if (isRunning()) {
        logDebug(0) << "Session monitoring is running will be stopped";
        // Each round flushes the pending waits, then gives the thread up to 200 ms to finish
        // before it tries again.
        do {
            const vplat::WtsServer handle = server();
            // A handle closed meanwhile fails its waits by itself; the loop goes on until
            // the thread has ended.
            if (!handle.isNull())
                static_cast<void>(vplat::Host::instance().wts().flushWaits(handle));
        } while (!vplat::joinThread(this, QDeadlineTimer(kStopWakeIntervalMs)));
        logDebug(0) << "Session monitoring stopped";
    } else {
        vplat::joinThread(this);   // ended by itself: its last work comes before the close below
    }
    m_stopRequested = true;
    vplat::WtsServer handle = server();
    // The handle is null if run() never opened one or an earlier stop() has closed it, so a
    // repeated call closes nothing twice.
    if (!handle.isNull()) {
        vplat::Host::instance().wts().closeServer(handle);
        setServer(vplat::WtsServer());
    }
    logDebug(0) << "RDSessionsManager::unInitialize";
    return true;
}

// Rescans only when bSleep is false. The scan's result is dropped, so updatedVMSessions() is not
// emitted from here, although logon and disconnect signals still are. The mutex in
// checkAllSessions() keeps this scan apart from one on the tracker thread.
void RDSessionsManager::onSystemPowerResumed(bool bSleep)
{
    logDebug(0) << "RDSessionsManager::onSystemPowerResumed" << (bSleep ? " Sleep" : " Hibernate ");
    if (!bSleep)
        updateSessionsMap();
}

QMap<quint32, int> RDSessionsManager::sessionStates()
{
    // A copy of its own, not a share of the tracker's map: Qt decides whether a shared map
    // may be changed in place with a relaxed read of its count, which orders nothing
    // between this thread's release of its share and the tracker's next change.
    QMutexLocker locker(&m_sessionMapMutex);
    QMap<quint32, int> copy;
    for (auto it = m_sessionStates.cbegin(); it != m_sessionStates.cend(); ++it)
        copy.insert(it.key(), it.value());
    return copy;
}

// Builds the report from the recorded sessions, not from a new enumeration, and queries the host
// for the details without holding the mutex. The records have no parent, so the caller has to
// delete them.
QList<O1SessionInfo *> RDSessionsManager::getRDPSessionsList()
{
    const QMap<quint32, int> sessions = sessionStates();
    // The list is one look at the host: each of its files is checked on disk once, not
    // at every query of every session.
    const vplat::StateFiles::ReadScope oneLook;
    QString computerName;
    O1SystemInfo::getComputerName(computerName);
    // Sessions share few domains: each is looked up once per list.
    QHash<QString, std::optional<QString>> domainNames;
    QList<O1SessionInfo *> list;
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        const quint32 id = it.key();
        // The session information carries the user, domain and WinStation names too: one
        // query for the four of them. When it fails the names are read on their own, so a
        // live session stays listed, only without its times.
        vplat::WtsSessionInfo info;
        const bool haveInfo = WTSUtils::getSpecificInfoFromId(id, vplat::WtsInfoSessionInfo, info);
        QString user = info.userName;
        QString domain = info.domainName;
        QString name = info.winStationName;
        if (!haveInfo) {
            WTSUtils::getSpecificSessionDetailFromId(id, vplat::WtsInfoUserName, user);
            WTSUtils::getSpecificSessionDetailFromId(id, vplat::WtsInfoDomainName, domain);
            WTSUtils::getSpecificSessionDetailFromId(id, vplat::WtsInfoWinStationName, name);
        }
        QString address;
        QString program;
        WTSUtils::getSpecificSessionAddressDetailFromId(id, address);
        WTSUtils::getSpecificSessionDetailFromId(id, vplat::WtsInfoInitialProgram, program);
        // Without a user the session is left out, for instance when it ended after the map was
        // copied. The check precedes the allocation, so there is no record to free.
        if (user.isEmpty()) {
            qWarning() << "Skipping addition of empty user session to the map for Session ID : " << id;
            continue;
        }
        auto *record = new O1SessionInfo;
        record->setSessionID(QString::number(id));
        // For a local account the domain is the computer name, which has no DNS domain to look up.
        if (domain == computerName) {
            qWarning() << "This is local user, FQDN for this machine will not be looked up";
            record->setDomainName(domain);
        } else if (domain == QLatin1String("AzureAD")) {
            qWarning() << "This is AzureAD user, FQDN for this machine will not be looked up";
            record->setDomainName(domain);
        } else {
            auto known = domainNames.constFind(domain);
            // A missing key means the domain was not asked for yet, an empty optional that the
            // lookup failed. Failures are kept too: ten sessions of one unresolvable domain cost
            // one lookup, not ten.
            if (known == domainNames.cend()) {
                // Built holding an empty string so that the lookup has something to write into;
                // reset() then marks a failure.
                std::optional<QString> dnsName(std::in_place);
                if (!O1SystemInfo::getDomainFQDN(domain, *dnsName))
                    dnsName.reset();
                known = domainNames.insert(domain, dnsName);
            }
            if (known->has_value()) {
                record->setDomainName(**known);
            } else {
                // The name as the session gave it is better than none, so it goes into the report
                // unresolved.
                qWarning() << "failed to getFQDN for given domain: " << domain;
                record->setDomainName(domain);
            }
        }
        record->setUserUPN(getUserUPNforRDSessionID(int(id)));
        record->setUserName(user);
        // Otherwise the time fields stay empty, which a reader can tell from a real time.
        if (haveInfo) {
            record->setLogonTime(timeText(info.logonTime));
            record->setConnectTime(timeText(info.connectTime));
            record->setDisConnectTime(timeText(info.disconnectTime));
            record->setLastInputTime(timeText(info.lastInputTime));
        }
        record->setSessionType(sessionTypeOfProgram(program));
        record->setSessionInitProgram(program);
        // The state comes from the copied map, so it agrees with the signals already sent even if
        // the session has changed since.
        record->setState(stateText(it.value()));
        record->setSessionName(name);
        record->setClientAddress(address);
        list.append(record);
    }
    return list;
}

// Lists the processes of one session or of all. The caller owns the records, which have no parent.
// A failed enumeration gives an empty list, and only the log sets it apart from a session without
// processes.
QList<O1ProcessInfo *> RDSessionsManager::getRDPProcessList(quint32 sessionId) const
{
    logDebug(0) << "RDSessionsManager::getRDPProcessList";
    // An id with all bits set, which is what -1 becomes as an unsigned 32-bit number, asks for the
    // processes of every session.
    const quint32 session = sessionId == 0xFFFFFFFFu ? vplat::WtsAnySession : sessionId;
    QList<vplat::WtsProcessEntry> processes;
    // Uses the current server rather than the tracker's handle, so the list works whether or not
    // the tracker is running.
    if (!vplat::Host::instance().wts().enumerateProcesses(vplat::WtsServer::current(), session, &processes)) {
        qWarning() << "Failed to enumerate processes for given session " << sessionId << " Error: ["
                   << vplat::lastError() << "]";
        return {};
    }
    logDebug(0) << "Processes enumerated from session: " << session << " Count: [" << processes.size() << "]";
    const vplat::Accounts accounts = vplat::Host::instance().accounts();
    // A list holds few users among many processes: each owner is looked up once.
    struct Owner {
        bool found = false;
        QString user;
        QString domain;
        vplat::Win32Error error = 0;
    };
    QHash<QString, Owner> owners;
    QList<O1ProcessInfo *> list;
    list.reserve(processes.size());
    for (const vplat::WtsProcessEntry &process : std::as_const(processes)) {
        auto *record = new O1ProcessInfo;
        record->setSessionID(process.sessionId);
        record->setProcessID(process.processId);
        record->setProcessName(process.imageName);
        record->setHandleCount(process.handleCount);
        record->setThreadCount(process.threadCount);
        record->setWorkingSet(qint64(process.workingSet));
        record->setPeakWorkingSet(qint64(process.peakWorkingSet));
        record->setPageFileSize(qint64(process.pagefileUsage));
        record->setPeakPageFileSize(qint64(process.peakPagefileUsage));
        // User time 20000000 and kernel time 10000000 give 30000000, that is 3 seconds in total,
        // not a percentage.
        record->setCpuUsage(process.userTime + process.kernelTime);
        auto owner = owners.find(process.userSid);
        if (owner == owners.end()) {
            Owner looked;
            looked.found = accounts.lookupAccountSid(process.userSid, &looked.user, &looked.domain);
            // Saved with the cached entry, because later calls overwrite the last error and
            // further processes of the same owner log it again.
            looked.error = looked.found ? 0 : vplat::lastError();
            owner = owners.insert(process.userSid, looked);
        }
        const QString &user = owner->user;
        const QString &domain = owner->domain;
        if (owner->found) {
            record->setUserName(user);
            record->setDomainName(domain);
        } else {
            // The process stays in the list, with user and domain empty.
            qWarning() << "Failed to find user name from SID: " << vplat::systemMessageText(owner->error);
        }
        // Sizes are logged in KiB while the record keeps bytes: 10485760 appears here as 10240.
        logDebug(0).noquote().nospace() << process.imageName << " Session Id: " << process.sessionId
                                        << " Process Id: " << process.processId
                                        << " Handle Count: " << process.handleCount
                                        << " Thread Count: " << process.threadCount << " Domain: " << domain
                                        << " User: " << user << " Working Set: " << process.workingSet / 1024
                                        << "  Peak Working Set: " << process.peakWorkingSet / 1024
                                        << " Paging File Size: " << process.pagefileUsage / 1024
                                        << "  Peak Paging File Size: " << process.peakPagefileUsage / 1024
                                        << " CPU : " << process.userTime + process.kernelTime;
        list.append(record);
    }
    return list;
}

// Counts disconnected sessions as well as active ones, since both are kept in the map.
int RDSessionsManager::getSessionCount()
{
    qWarning() << "Going to check if any sessions running on thread [" << threadIdText() << "]";
    int count = 0;
    {
        QMutexLocker locker(&m_sessionMapMutex);
        count = int(m_sessionStates.size());
    }
    qWarning() << "[" << count << "] Sessions running on this machine";
    return count;
}

// Returns the outcome of the request; an action other than disconnect or logoff does nothing and
// gives false.
bool RDSessionsManager::takeSessionAction(int sessionId, SessionAction action)
{
    if (action == SessionActionDisconnect) {
        qWarning() << "Going to perform DISCONNECT action on " << sessionId;
        return disconnectSession(sessionId);
    }
    if (action == SessionActionLogoff) {
        qWarning() << "Going to perform LOGOFF action on " << sessionId;
        return logoffSession(sessionId);
    }
    return false;
}

// Works on a copy of the map, so the tracker can record the resulting changes while the requests
// still go out. One failure does not stop the rest, and the result is true regardless; failures
// show only in the log.
bool RDSessionsManager::takeAllSessionsAction(SessionAction action)
{
    logDebug(0) << "Action requested on all the sessions " << threadIdText();
    const QMap<quint32, int> sessions = sessionStates();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        takeSessionAction(int(it.key()), action);
    return true;
}

bool RDSessionsManager::disconnectSession(int sessionId)
{
    logDebug(0) << "Got disconnectSession request for  " << sessionId;
    // The last argument asks not to wait for completion, so true means the request was accepted.
    // The map changes only when a later scan sees the new state.
    if (!vplat::Host::instance().wts().disconnectSession(server(), quint32(sessionId), false)) {
        qWarning() << "WTSDisconnectSession for " << sessionId << " failed with Error [" << vplat::lastError() << "]";
        return false;
    }
    return true;
}

bool RDSessionsManager::logoffSession(int sessionId)
{
    logDebug(0) << "Got logoffSession request for  " << sessionId;
    // Not waited for either: the session stays in the map until a scan finds it gone, reset or
    // down.
    if (!vplat::Host::instance().wts().logoffSession(server(), quint32(sessionId), false)) {
        qWarning() << "WTSLogOffSession for " << sessionId << " failed with Error [" << vplat::lastError() << "]";
        return false;
    }
    return true;
}

void RDSessionsManager::onTakeSessionAction(int sessionID, SessionAction action)
{
    logDebug(0) << "Received request to take action on session(s) [" << sessionID << "]";
    // -1 addresses all recorded sessions; other values are taken as a single session id.
    if (sessionID == -1)
        takeAllSessionsAction(action);
    else
        takeSessionAction(sessionID, action);
}

bool RDSessionsManager::sendMessage(int sessionId, const QString &title, const QString &message, int timeout,
                                    bool wait)
{
    logDebug(0) << "Got sendMessage request for  " << sessionId << " Title: " << title << " Message:" << message;
    // One of the two texts is enough; with both empty there is nothing to show.
    if (title.isEmpty() && message.isEmpty())
        return false;
    quint32 response = 0;
    // A negative timeout is raised to 0, because -1 converted to unsigned would become 4294967295.
    // The response is not passed on, so true says only that the call succeeded.
    if (!vplat::Host::instance().wts().sendMessage(server(), quint32(sessionId), title, message, vplat::MbOk,
                                                   quint32(qMax(timeout, 0)), wait, &response)) {
        qWarning() << "WTSSendMessage for " << sessionId << " failed with Error [" << vplat::lastError() << "]";
        return false;
    }
    return true;
}

// Sends without waiting for an answer, so a user who leaves the box open does not delay the other
// sessions. As with the session actions, single failures do not affect the result.
bool RDSessionsManager::sendMessageForAllSessions(const QString &title, const QString &message, int timeout)
{
    logDebug(0) << "Show message on all the sessions " << threadIdText();
    const QMap<quint32, int> sessions = sessionStates();
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        logDebug(0) << "Going to send message to session [" << it.key() << "]";
        sendMessage(int(it.key()), title, message, timeout, false);
    }
    return true;
}

// Reads both settings into the reference arguments; they are meaningful only when the result is
// true.
bool readAllowTSConnectionsAndDrainMode(int &allowTSConnections, int &drainMode)
{
    // COM is set up per thread, so this is done on the calling thread before the collector is
    // used.
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    TSSettingsCollector collector;
    collector.initialize();
    return collector.readAllowTSConnectionsNDrainMode(allowTSConnections, drainMode);
}
