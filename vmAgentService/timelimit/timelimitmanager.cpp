/*
 * Turns a time limit policy into a running session monitor, and the monitor's findings into
 * takeSessionActionHandler signals. For a changed policy, restart has start fill the limits and
 * create the monitor, whose signals reach the detection slots; these choose warning length, text
 * and action. The grace timer works on the monitor's idle limit: a transfer raises it, the timer's
 * end puts m_policyIdleTimeout back. Warned session ids and leftover grace are read from a
 * settings store on construction, used up by the slots and startMonitoringSessions, and written by
 * onServiceMaintenanceRestart.
 */
#include "timelimit/timelimitmanager.h"

#include "calendermanager/o1idlesessionmonitor.h"
#include "rdsessions/wtsutils.h"
#include "util/handoverstamp.h"
#include "util/sessionpolicy.h"
#include "vmagentmodule.h"

#include "o1log.h"
#include "o1settingsstore.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/timescale.h"

#include <QJsonDocument>
#include <QtDebug>

namespace {

constexpr int kTimeLimitLeastWarningSeconds = 30;
constexpr int kTimeLimitDefaultWarningMinutes = 2;
// These names lie in the store between two runs of the agent, so changing one makes a restarted
// agent miss what the earlier one saved.
const QString kIdleShownKey = QStringLiteral("idleShownConnections");
const QString kTimedoutShownKey = QStringLiteral("timedoutSessionShownConnections");
const QString kPendingGraceKey = QStringLiteral("pendingGracePeriod");
const QString kTimeLimitSavedTimeKey = QStringLiteral("timeLimitStateSavedTime");

}  // namespace

// m_module stays null when the parent is another kind of object. The stored state is read here,
// ahead of any policy, so the first monitor can already take up a leftover grace period.
TimeLimitManager::TimeLimitManager(QObject *parent)
    : QObject(parent)
    , m_module(qobject_cast<VMAgentModule *>(parent))
{
    connect(&m_graceTimer, &QTimer::timeout, this, &TimeLimitManager::onGraceTimeout);
    loadAndSetPreviousShownConnectionSettings();
}

TimeLimitManager::~TimeLimitManager()
{
    // The monitor is created with parent() and not with this object, so deleting the manager's own
    // children would not end it.
    stopIdleTimeMonitoring();
}

void TimeLimitManager::restart(const QJsonObject &policy)
{
    logDebug(0) << "TimeLimitManager::restart";
    // stop() empties m_storedHash, so after a stop the same policy differs from it and is started;
    // without a stop in between, the same policy leaves the monitor and a running grace timer
    // alone.
    if (loggedPolicyHash(policy, m_storedHash, "Timelimit hour info") == m_storedHash) {
        logDebug(0) << "No change in Timelimit info, will not restart";
        return;
    }
    if (!m_storedHash.isEmpty()) {
        logDebug(0) << "Stop previous Timelimit";
        stop();
    }
    start(policy);
}

void TimeLimitManager::start(const QJsonObject &policy)
{
    logDebug(0) << "TimeLimitManager::start";
    m_storedHash = policyHash(policy);
    logDebug(0) << "Got new Timelimit schedule";

    // Missing limits become 0 and missing warning times 2 minutes, that is 120 s; a policy value
    // of 30 is kept as 1800.
    m_activeTimeLimit = policyMinutesInSeconds(policy, QStringLiteral("activeTimeLimit"), 0);
    m_activeTimeLimitMessage = sessionPolicyText(policy, QStringLiteral("activeTimeLimitMessage")).trimmed();
    if (m_activeTimeLimitMessage.isEmpty())
        m_activeTimeLimitMessage =
            QStringLiteral("Your session has reached active time limit of %1 min. It will be logged off shortly.")
                .arg(m_activeTimeLimit / 60);
    m_activeTimeLimitTimeout = policyMinutesInSeconds(policy, QStringLiteral("activeTimeLimitTimeout"), kTimeLimitDefaultWarningMinutes);
    m_idleTimeout = policyMinutesInSeconds(policy, QStringLiteral("idleTimeout"), 0);
    // m_idleTimeout grows while a grace period runs; this copy keeps the policy's own limit, from
    // which a file transfer extends it and to which onGraceTimeout returns.
    m_policyIdleTimeout = m_idleTimeout;
    m_message = sessionPolicyText(policy, QStringLiteral("message")).trimmed();
    if (m_message.isEmpty())
        m_message = QStringLiteral("Your session has been idle for %1 min. Your session will be logged out shortly. "
                                   "If you wish to continue, click Ok.")
                        .arg(m_idleTimeout / 60);
    const QString action = sessionPolicyText(policy, QStringLiteral("action"), QStringLiteral("logoff"));
    if (action == QLatin1String("disconnect"))
        m_action = SessionActionTimeLimitDisconnect;
    else if (action == QLatin1String("logoff"))
        m_action = SessionActionTimeLimitLogoff;
    m_disconnectedTimeout = policyMinutesInSeconds(policy, QStringLiteral("disconnectedTimeout"), 0);
    m_graceTimeout = policyMinutesInSeconds(policy, QStringLiteral("graceTimeout"), 0);
    if (m_graceTimeout > 0)
        Q_EMIT setupFileMonitorActivity();
    m_messageTimeout = policyMinutesInSeconds(policy, QStringLiteral("messageTimeout"), kTimeLimitDefaultWarningMinutes);

    logDebug(0).noquote() << "Active time limit : " << m_activeTimeLimit
                          << "Active timeout message : " << m_activeTimeLimitMessage
                          << "Active timeout message timeout: " << m_activeTimeLimitTimeout
                          << "Idle timeout : " << m_idleTimeout << "Session action: " << m_action
                          << "Idle warning message :" << m_message << "Message timeout:" << m_messageTimeout
                          << "Disconnected timeout : " << m_disconnectedTimeout
                          << "Grace timeout: " << m_graceTimeout;
    startMonitoringSessions();
}

void TimeLimitManager::stop()
{
    // A stopped manager enforces no policy: the same one sent again after a withdrawal
    // (limits turned off and on) must start the monitor again, not be taken as applied.
    m_storedHash.clear();
    // A timer left running would reach onGraceTimeout later and change the idle limit of whatever
    // monitor runs by then.
    m_graceTimer.stop();
    stopIdleTimeMonitoring();
}

void TimeLimitManager::startMonitoringSessions()
{
    // The order matters: a grace period read after m_monitoringBegun is set gets dropped, so a
    // store refused at construction has its last chance to supply one here.
    readStoredStateAgain();
    m_monitoringBegun = true;
    stopIdleTimeMonitoring();
    auto *monitor = new O1IdleSessionMonitor(parent());
    // Returning here leaves m_pendingGracePeriod unspent, so a later call can still use it.
    if (!monitor->initialize()) {
        qWarning() << "Idle session monitor could not be initialized, time limits will not be watched";
        delete monitor;
        return;
    }
    monitor->setUseOwnTimeouts(true);
    monitor->setActiveTimeLimit(m_activeTimeLimit);
    monitor->setIdleTimeout(m_idleTimeout);
    monitor->setDisconnectTimeout(m_disconnectedTimeout);
    m_idleMonitor = monitor;
    // The idle limit gets the full grace, the timer only the time handed over. With a limit of
    // 1800 s, a grace of 600 s and 300000 ms pending, the limit is 2400 s for five unscaled
    // minutes, then onGraceTimeout restores 1800. Zeroing the pending value keeps a later start
    // from granting it twice.
    if (m_pendingGracePeriod > 0) {
        m_idleTimeout = saturatedInt(qint64(m_idleTimeout) + m_graceTimeout);
        logDebug(0) << "Grace timer(file upload/download) was running previous to service auto restart,setting idle "
                       "timeout to:"
                    << m_idleTimeout;
        monitor->setIdleTimeout(m_idleTimeout);
        startGraceTimer(m_pendingGracePeriod);
        m_pendingGracePeriod = 0;
    }
    // Connected before start(), so that nothing the monitor thread detects early is lost.
    connect(monitor, &O1IdleSessionMonitor::detectedIdleSession, this, &TimeLimitManager::onIdleSessionDetected);
    connect(monitor, &O1IdleSessionMonitor::detectedDisconnectedSession, this,
            &TimeLimitManager::onDisconnectedSessionDetected);
    connect(monitor, &O1IdleSessionMonitor::detectedActiveTimeLimitSession, this,
            &TimeLimitManager::onDetectedActiveTimelimitSession);
    monitor->start(QThread::InheritPriority);
}

void TimeLimitManager::stopIdleTimeMonitoring()
{
    logDebug(0) << "TimeLimitManager::stopIdleTimeMonitoring";
    O1IdleSessionMonitor::stopAndDelete(m_idleMonitor, this);
}

void TimeLimitManager::startGraceTimer(qint64 unscaledMs)
{
    m_graceTimer.start(scaledTimerMs(unscaledMs));
}

void TimeLimitManager::applyIdleTimeout(qint64 seconds)
{
    m_idleTimeout = saturatedInt(seconds);
    if (m_idleMonitor)
        m_idleMonitor->setIdleTimeout(m_idleTimeout);
}

// The monitor judges by its current limit, so a running grace period counts here too.
bool TimeLimitManager::isIdleTimedOutSession(const QDateTime &lastInputTime)
{
    if (!lastInputTime.isValid()) {
        qWarning() << "Invalid last input time";
        return false;
    }
    if (!m_idleMonitor)
        return false;
    return m_idleMonitor->isIdleTimedOutSession(QString::number(lastInputTime.toMSecsSinceEpoch()));
}

bool TimeLimitManager::isIdleShownConnection(const int &sessionID)
{
    return m_idleMonitor && m_idleMonitor->idleShownConnections().contains(sessionID);
}

// With a limit of 3600 s and a warning of 120 s, 3650 s elapsed is an overrun of 50 and leaves 70;
// 3700 s would leave 20 and is raised to 30; from 3720 s on the full 120 is given again. A start
// time in the future has no overrun with such a limit, and a warning of 0 stays 0.
int TimeLimitManager::reducedWarningSeconds(const QDateTime &since, int limitSeconds, int warningSeconds,
                                            const char *overrunLog, const char *updatedLog)
{
    int result = warningSeconds;
    const qint64 elapsed = since.secsTo(vplat::Clock::nowUtc());
    if (elapsed > limitSeconds) {
        const qint64 overrun = elapsed - limitSeconds;
        logDebug(0) << overrunLog << overrun;
        if (overrun > 0 && overrun < result)
            result = qMax(kTimeLimitLeastWarningSeconds, int(result - overrun));
        logDebug(0) << updatedLog << result;
    }
    return result;
}

int TimeLimitManager::getRemainingSessionMessageTimeout(const int &sessionID)
{
    // The active limit counts from logon, so the overrun does as well; if the session's logon time
    // cannot be had, the full warning stands.
    vplat::WtsSessionInfo info;
    if (!WTSUtils::getSpecificInfoFromId(quint32(sessionID), vplat::WtsInfoSessionInfo, info))
        return m_activeTimeLimitTimeout;
    return reducedWarningSeconds(fileTimeToUtcDateTime(info.logonTime), m_activeTimeLimit, m_activeTimeLimitTimeout,
                                 "Time difference between session logon and activeTimeLimit: ",
                                 "Updated session message Timeout: ");
}

void TimeLimitManager::onDetectedActiveTimelimitSession(int sessionID)
{
    logDebug(0) << "TimeLimitManager::onDetectedActiveTimelimitSession";
    readStoredStateAgain();
    int warning = m_activeTimeLimitTimeout;
    if (m_previousTimedoutSessionShownConnections.contains(sessionID)) {
        logDebug(0) << "Found sessionId with session timeout message shown before auto restart";
        // An entry shortens one warning only; once it is removed, the next detection of the same
        // session id gets the full time.
        m_previousTimedoutSessionShownConnections.removeOne(sessionID);
        warning = getRemainingSessionMessageTimeout(sessionID);
    }
    Q_EMIT takeSessionActionHandler(sessionID, QString(), m_activeTimeLimitMessage, warning, SessionActionLogoff,
                                    true);
}

void TimeLimitManager::onDisconnectedSessionDetected(int sessionID)
{
    logDebug(0) << "TimeLimitManager::onDisconnectedSessionDetected";
    Q_EMIT takeSessionActionHandler(sessionID, QString(), QString(), 0, SessionActionLogoff, true);
}

void TimeLimitManager::onIdleSessionDetected(int sessionID)
{
    logDebug(0) << "TimeLimitManager::onIdleSessionDetected";
    // Leaves before the stored entry is consumed, so a later detection can still shorten its
    // warning.
    if (m_module && m_module->isIdleShownConnectionInPowerSaving(sessionID)) {
        logDebug(0) << "Session had already idle in powersaving manager, no action will be taken for timelimit: "
                    << sessionID;
        return;
    }
    readStoredStateAgain();
    int warning = m_messageTimeout;
    if (m_previousIdleShownConnections.contains(sessionID)) {
        logDebug(0) << "Found sessionId with idle message shown before auto restart";
        m_previousIdleShownConnections.removeOne(sessionID);
        if (m_module)
            warning = m_module->getRemainingIdleMessageTimeout(sessionID, m_idleTimeout, m_messageTimeout);
    }
    Q_EMIT takeSessionActionHandler(sessionID, QString(), m_message, warning, SessionAction(m_action), true);
}

void TimeLimitManager::onHandleFileUploadDownloadAction()
{
    logDebug(0) << "TimeLimitManager::onHandleFileUploadDownloadAction";
    m_graceTimer.stop();
    // Counts from the policy's limit and not from the current one, so repeated transfers do not
    // add up: 1800 s plus 600 s is 2400 s after each of them.
    applyIdleTimeout(qint64(m_policyIdleTimeout) + m_graceTimeout);
    logDebug(0) << "Idle Timeout changed to: " << m_idleTimeout << " seconds";
    // The timer spans the whole extended limit, 2400 s in that case, and starts over with each
    // transfer; the 64-bit product keeps large limits from overflowing.
    startGraceTimer(qint64(m_idleTimeout) * 1000);
}

void TimeLimitManager::onGraceTimeout()
{
    logDebug(0) << "TimeLimitManager::onGraceTimeout";
    // QTimer repeats unless told otherwise; stopping it makes the grace period end once.
    m_graceTimer.stop();
    applyIdleTimeout(m_policyIdleTimeout);
    logDebug(0) << "Policy Idle timeout reset to:" << m_idleTimeout;
}

void TimeLimitManager::onServiceMaintenanceRestart()
{
    logDebug(0) << "TimeLimitManager::onServiceMaintenanceRestart";
    if (!m_idleMonitor)
        return;
    const QJsonObject idle =
        shownIdsObject(kIdleShownKey, m_idleMonitor->idleShownConnections(), "Idle shown connections : ");
    const QJsonObject timedout = shownIdsObject(kTimedoutShownKey, m_idleMonitor->timedoutSessionShownConnections(),
                                           "Timedout session shown connections : ");
    int graceMs = 0;
    if (m_graceTimer.isActive()) {
        // Saved on the policy's time line, so the restarted agent scales it afresh.
        // A coarse timer may report a little more than its interval.
        const int remaining = qMin(m_graceTimer.remainingTime(), m_graceTimer.interval());
        // Undoes the scaling of startGraceTimer: with a time scale of 2, 60000 ms left on the
        // timer are saved as 30000.
        graceMs = saturatedInt(qint64(remaining / vplat::timeScale()));
        logDebug(0) << "Grace timer(file upload/download) is active, remining grace timeout:" << graceMs;
    }
    saveShownConnectionSettings(idle, timedout, graceMs, true);
}

void TimeLimitManager::saveShownConnectionSettings(const QJsonObject &idleObject,
                                                   const QJsonObject &activeLimitObject, int graceMs, bool handOver)
{
    // What this save replaces is taken in first.
    readStoredStateAgain();
    O1SettingsStore store;
    openPauseResumeStore(store);
    // The store holds JSON text, in which the key appears again around the array; no ids give an
    // empty object, which readShownIds reads as none.
    store.setValue(kIdleShownKey, QString::fromUtf8(QJsonDocument(idleObject).toJson(QJsonDocument::Indented)));
    store.setValue(kTimedoutShownKey,
                   QString::fromUtf8(QJsonDocument(activeLimitObject).toJson(QJsonDocument::Indented)));
    store.setIntValue(kPendingGraceKey, graceMs);
    // An empty stamp does not convert to a number, so isFresh refuses anything found beside it
    // later.
    if (handOver)
        HandOverStamp::stamp(store, kTimeLimitSavedTimeKey);
    else
        store.setValue(kTimeLimitSavedTimeKey, QString());
    if (!store.writeToFile())
        qWarning() << "The time limit state could not be stored, the next start takes the earlier one";
}

void TimeLimitManager::loadAndSetPreviousShownConnectionSettings()
{
    logDebug(0) << "TimeLimitManager::loadAndSetPreviousShownConnectionSettings";
    O1SettingsStore store;
    if (!openPauseResumeStore(store)) {
        // Nothing of the saved state is known: it is neither cleared nor written over, and
        // is read again before it is used or replaced.
        if (!m_storedStateUnread)
            qWarning() << "Time limit state could not be read, it is read again before it is used or replaced";
        m_storedStateUnread = true;
        return;
    }
    if (m_storedStateUnread)
        logDebug(0) << "Time limit state read now, taken beside what this run holds";
    // Must be false before the save at the end, which calls readStoredStateAgain and would
    // otherwise enter this method again without end.
    m_storedStateUnread = false;
    QList<int> idle = readShownIds(store, kIdleShownKey, "Previous Idle shown connections: ");
    QList<int> timedout = readShownIds(store, kTimedoutShownKey, "Previous timedout shown sessions: ");
    int grace = store.getIntValue(kPendingGraceKey, 0);
    logDebug(0) << "Previous pending grace timeout:" << grace;
    // An empty store skips the freshness test, which would otherwise log a missing save time at
    // each ordinary start.
    const bool saved = !idle.isEmpty() || !timedout.isEmpty() || grace != 0;
    if (saved && !HandOverStamp::isFresh(store, kTimeLimitSavedTimeKey, HandOverStamp::startOf(m_module),
                                             "time limit state")) {
        idle.clear();
        timedout.clear();
        grace = 0;
    }
    // A read after the load was refused adds to what this run set meanwhile.
    for (int id : std::as_const(idle)) {
        // Keeping ids unique lets a single removeOne in the slots take an id out completely.
        if (!m_previousIdleShownConnections.contains(id))
            m_previousIdleShownConnections.append(id);
    }
    for (int id : std::as_const(timedout)) {
        if (!m_previousTimedoutSessionShownConnections.contains(id))
            m_previousTimedoutSessionShownConnections.append(id);
    }
    // The grace left at the hand-over counts from this start: once monitoring has begun
    // without it, it would lengthen the idle limit by time that has already passed.
    if (grace > 0 && m_monitoringBegun)
        logDebug(0) << "Grace timeout handed over by the restart read after monitoring began, it is dropped:"
                    << grace;
    else if (m_pendingGracePeriod == 0)
        m_pendingGracePeriod = grace;
    // Clears the store once its content is held here, stale content included; otherwise another
    // start within the allowed age would shorten warnings for the same ids again.
    saveShownConnectionSettings(QJsonObject(), QJsonObject(), 0, false);
}

void TimeLimitManager::readStoredStateAgain()
{
    if (m_storedStateUnread)
        loadAndSetPreviousShownConnectionSettings();
}
