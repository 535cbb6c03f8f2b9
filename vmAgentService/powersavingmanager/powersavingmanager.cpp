/*
 * Decides when an unused machine may be paused and asks for the pause. Time is split by a stored
 * shift: within it a timer runs to its end, and outside it sessions are watched for idleness and a
 * countdown runs once no session is active. Policies, session events, resumes and the end of the
 * shift lead to the same questions, isOffHour and isFirstStartOfDay, and set the timers anew. The
 * countdown ends in a signal that carries the request, and a refusal or network error can start
 * another. Shift and countdown also live in a settings store, so a service restart can carry them
 * on.
 */
#include "powersavingmanager/powersavingmanager.h"

#include "calendermanager/o1idlesessionmonitor.h"
#include "common/commonfuncs.h"
#include "rdsessions/o1sessioninfo.h"
#include "util/handoverstamp.h"
#include "util/o1util.h"
#include "util/sessionpolicy.h"
#include "util/vmoverridesettings.h"
#include "vmagentmodule.h"

#include "o1log.h"
#include "o1settingsstore.h"

#include "vplat/clock.h"
#include "vplat/timescale.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QStringList>
#include <QtDebug>

#include <algorithm>
#include <climits>

namespace {

constexpr qint64 kPsMinuteMs = 60000;
// A resume less than this long ago (policy time line) holds the pause request back.
constexpr qint64 kPsResumeGuardMs = 60000;

const QString kPsWorkhourStartKey = QStringLiteral("workhourStartTime");
const QString kPsWorkhourEndKey = QStringLiteral("workhourEndTime");
const QString kPsNextDayStartKey = QStringLiteral("nextDayWorkhourStartTime");
const QString kPsPassedWaitKey = QStringLiteral("passedWaitTime");
const QString kPsPreviousTimerKey = QStringLiteral("previousTimerTime");
const QString kPsIdleShownKey = QStringLiteral("idleShownConnectionsPowersaving");
const QString kPsSavedTimeKey = QStringLiteral("powerSavingStateSavedTime");
// dateTimeFromText splits this text at single spaces and relies on the order weekday, month, day,
// time, year and a literal GMT, so the two must change together.
const QString kPsDateTimeFormat = QStringLiteral("ddd MMM d HH:mm:ss yyyy 'GMT'");

// Milliseconds since the epoch of a work-hour time; a time never set goes out as 0.
qint64 workhourEpochMs(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

QString powerSavingBoolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

PowerSavingManager::PowerSavingManager(QObject *parent)
    : O1ControlJsonCallback(parent)
{
    connect(&m_openHoursTimer, &QTimer::timeout, this, &PowerSavingManager::onOpenHourEnded);
    connect(&m_inactivityTimer, &QTimer::timeout, this, &PowerSavingManager::onPerformInactityTimeoutTasks);
}

PowerSavingManager::~PowerSavingManager()
{
    stopIdleTimeMonitoring();
}

bool PowerSavingManager::initialize(VMAgentModule *agentModule)
{
    logDebug(0) << "Initializing PowerSavingManager";
    // Set before the load, which hands the module to the freshness check of a saved countdown. A
    // store that cannot be read does not fail the start: the handlers read it again later.
    m_agentModule = agentModule;
    loadStoredState();
    return true;
}

QString PowerSavingManager::dateTimeText(const QDateTime &utc)
{
    if (!utc.isValid())
        return QString();
    return QLocale::c().toString(utc.toUTC(), kPsDateTimeFormat);
}

QDateTime PowerSavingManager::dateTimeFromText(const QString &text)
{
    // The digits are UTC: the date and the time are read apart and joined in UTC, never
    // through the local zone, where an hour skipped in spring would lose the time.
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 6 || parts.at(5) != QLatin1String("GMT"))
        return QDateTime();
    const QLocale c = QLocale::c();
    const QDate date = c.toDate(QStringList{parts.at(0), parts.at(1), parts.at(2), parts.at(4)}.join(QLatin1Char(' ')),
                                QStringLiteral("ddd MMM d yyyy"));
    const QTime time = c.toTime(parts.at(3), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::UTC);
}

// Gives the earliest start of the next shift: the end plus the pause, cut down to the full hour as
// long as that still lies after the end. An end of 17:20 and 480 minutes give 01:20, cut to 01:00.
// An end of 17:10 and 30 minutes give 17:40; 17:00 would lie before the end, so 17:40 stands. The
// end must be in UTC, since its date and time are rejoined as UTC.
QDateTime PowerSavingManager::nextStartAfter(const QDateTime &end, int minTimeBetweenShifts)
{
    const QDateTime candidate = end.addSecs(qint64(minTimeBetweenShifts) * 60);
    QDateTime rounded = candidate;
    if (candidate.time().minute() != 0)
        rounded = QDateTime(candidate.date(), QTime(candidate.time().hour(), 0), Qt::UTC);
    return end < rounded ? rounded : candidate;
}

void PowerSavingManager::restart(const QJsonObject &policy)
{
    logDebug(0) << "PowerSavingManager::restart";
    if (loggedPolicyHash(policy, m_storedHash, "PowerSavingManager info") == m_storedHash) {
        logDebug(0) << "No change in PowerSavingManager info, will not restart";
        return;
    }
    // A stored hash means that a policy is in force, and its timers and monitor have to end before
    // the new one sets its own. The stop also clears the hash, and start sets it again.
    if (!m_storedHash.isEmpty()) {
        logDebug(0) << "Stop previous PowerSavingManager";
        stop();
    }
    start(policy);
}

void PowerSavingManager::start(const QJsonObject &policy)
{
    logDebug(0) << "PowerSavingManager::start";
    // The shift and the handed-over countdown decide below which timers run, so a store that could
    // not be read earlier is tried once more first.
    readStoredStateAgain();
    // Set before the checks below, so that an invalid policy sent again is also recognised as
    // unchanged and not worked through twice.
    m_storedHash = policyHash(policy);
    logDebug(0) << "Got new powersaving settings";

    // Units differ: shift, pause between shifts, sleep and grace time are kept in minutes, while
    // the inactivity limit and its message timeout are kept in seconds.
    m_shiftDuration = sessionPolicyInt(policy, QStringLiteral("shiftDuration"));
    m_minTimeBetweenShifts = sessionPolicyInt(policy, QStringLiteral("minTimeBetweenShifts"));
    m_sleepAfterDisconnect = sessionPolicyInt(policy, QStringLiteral("sleepAfterDisconnect"));
    m_disconnectOnInactivity = policyMinutesInSeconds(policy, QStringLiteral("disconnectOnInactivity"));
    m_disconnectOnInactivityTimeout = policyMinutesInSeconds(policy, QStringLiteral("disconnectOnInactivityTimeout"));
    m_graceTime = sessionPolicyInt(policy, QStringLiteral("graceTime"));
    m_message = sessionPolicyText(policy, QStringLiteral("disconnectOnInactivityMessage")).trimmed();
    if (m_message.isEmpty())
        m_message = QStringLiteral("Your session has been idle for %1 min. Your session will be logged out shortly. "
                                   "If you wish to continue, click Ok.")
                        .arg(m_disconnectOnInactivity / 60);

    // An override that is present replaces its policy value. It is taken without conversion, so it
    // has to come in the unit of the member.
    if (m_agentModule) {
        const VMOverrideSettings &overrides = m_agentModule->vmOverrideSettings();
        if (const auto value = overrides.acceptedShiftDuration())
            m_shiftDuration = *value;
        if (const auto value = overrides.acceptedMinTimeBetweenShifts())
            m_minTimeBetweenShifts = *value;
        if (const auto value = overrides.acceptedSleepAfterDisconnect())
            m_sleepAfterDisconnect = *value;
        if (const auto value = overrides.acceptedDisconnectOnInactivity())
            m_disconnectOnInactivity = *value;
        if (const auto value = overrides.acceptedDisconnectOnInactivityMessage())
            m_message = *value;
        if (const auto value = overrides.acceptedDisconnectOnInactivityTimeout())
            m_disconnectOnInactivityTimeout = *value;
        if (const auto value = overrides.acceptedGraceTime())
            m_graceTime = *value;
    }

    logDebug(0).noquote() << "Work duration : " << m_shiftDuration << "Sleep duration : " << m_sleepAfterDisconnect
                          << "Inactivity timeout: " << m_minTimeBetweenShifts
                          << "Idle timeout: " << m_disconnectOnInactivity << "message: " << m_message
                          << "message timeout: " << m_disconnectOnInactivityTimeout << "Grace timeout:" << m_graceTime;

    // Zero passes: with a shift of 0 minutes isOffHour always answers true. A negative value ends
    // the start here, before this policy sets a timer or monitor.
    if (m_shiftDuration < 0 || m_minTimeBetweenShifts < 0) {
        logDebug(0) << "Received invalid work hour settings, it will not be tracked";
        return;
    }
    // Must come before isOffHour, which judges by the end and next start that a changed duration
    // or pause may move.
    checkAndApplyWorkDurationUpdate();
    if (isOffHour()) {
        logDebug(0) << "VM usage is in off hours";
        stopTrackingOpenHours();
        // A passed time other than 0 was handed over by a maintenance restart: the time already
        // waited, or -1 when no countdown was running. Clearing the flag keeps the grace time for
        // a service start out of the countdown.
        if (m_passedWaitTime != 0) {
            logDebug(0) << "This is service start due to maintenance, additional grace timeout not considered";
            m_considerServiceStart = false;
        }
        startMonitoringIdleSession();
    } else {
        if (isFirstStartOfDay()) {
            logDebug(0) << "This is first start of the day";
            startNewWorkHour();
        }
        resetPauseResumeState();
        startTrackingOpenHoursAndStopIdleMonitoring();
    }
    // Comes last, because the handlers it calls begin the countdown from the flags and times
    // settled above and then clear them.
    handleExistingSessions();
}

void PowerSavingManager::stop()
{
    // A stopped manager applies no policy: the same one sent again after a withdrawal
    // starts the countdown, the shift timer and the idle monitor again.
    m_storedHash.clear();
    // The shift times stay as they are: a policy that arrives later judges the hour by the same
    // shift.
    m_openHoursTimer.stop();
    m_inactivityTimer.stop();
    stopIdleTimeMonitoring();
}

void PowerSavingManager::startNewWorkHour()
{
    logDebug(0) << "PowerSavingManager::startNewWorkHour";
    if (m_shiftDuration <= 0) {
        logDebug(0) << "No work hour provided";
        return;
    }
    m_workhourStartTime = vplat::Clock::nowUtc();
    // The factor is widened first, so that a long duration does not overflow int. A start at 08:40
    // and 540 minutes give an end at 17:40; with 600 minutes between shifts the next start is
    // 03:40, cut to 03:00.
    m_workhourEndTime = m_workhourStartTime.addSecs(qint64(m_shiftDuration) * 60);
    logDebug(0).noquote() << "New Work Hours, Start time:" << m_workhourStartTime.toString(Qt::ISODate)
                          << "  End time: " << m_workhourEndTime.toString(Qt::ISODate);
    m_nextDayWorkhourStartTime = nextStartAfter(m_workhourEndTime, m_minTimeBetweenShifts);
    logDebug(0).noquote() << "Next work day time: " << m_nextDayWorkhourStartTime.toString(Qt::ISODate);
    savePauseResumeWorkhourSettings();
}

void PowerSavingManager::checkAndApplyWorkDurationUpdate()
{
    if (!m_workhourStartTime.isValid() || !m_nextDayWorkhourStartTime.isValid()) {
        logDebug(0) << "Valid workhours not available";
        return;
    }
    // The stored start stays, and the times that follow from it are worked out again. A start at
    // 08:00 whose duration grows from 480 to 540 minutes moves the end from 16:00 to 17:00.
    const QDateTime end = m_workhourStartTime.addSecs(qint64(m_shiftDuration) * 60);
    const QDateTime next = nextStartAfter(end, m_minTimeBetweenShifts);
    if (next == m_nextDayWorkhourStartTime)
        return;
    logDebug(0).noquote() << "Change in power saving policy for workduration, Existing workhour end time: "
                          << m_workhourEndTime.toString(Qt::ISODate) << ", Existing next day work hour start time: "
                          << m_nextDayWorkhourStartTime.toString(Qt::ISODate);
    m_workhourEndTime = end;
    m_nextDayWorkhourStartTime = next;
    logDebug(0).noquote() << "New work hour end time: " << end.toString(Qt::ISODate)
                          << ", New next day work hour start time : " << next.toString(Qt::ISODate);
    savePauseResumeWorkhourSettings();
}

bool PowerSavingManager::isShiftStartAhead() const
{
    // With a shift duration set, isOffHour and isFirstStartOfDay agree on such a start through
    // this test: the first does not report off hours, and the second calls for a new shift.
    return m_workhourStartTime.isValid() && vplat::Clock::nowUtc() < m_workhourStartTime;
}

// Answers by the clock and the shift. With a shift from 08:00 to 17:00 and a next start at 03:00,
// 12:00 is within the shift, 17:30 is off hours, and 03:10 is not off hours although the shift is
// over, because a new one may begin. The end itself still counts as within the shift.
bool PowerSavingManager::isOffHour()
{
    logDebug(0) << "PowerSavingManager::isOffHour";
    // Duration 0 wins over any stored times: without shifts the machine is off hours all day long.
    if (m_shiftDuration == 0 || !m_workhourStartTime.isValid()) {
        logDebug(0) << "Start time not available , will count this as off hour WorkHour:[" << m_shiftDuration << "]";
        return true;
    }
    // A start ahead of now was stored while the wall clock ran fast: no shift has begun, the
    // next logon or disconnect begins one instead of waiting off hours for that moment.
    if (isShiftStartAhead()) {
        logDebug(0).noquote() << "Work hour start time" << m_workhourStartTime.toString(Qt::ISODate)
                              << "is ahead of the current time, a new work hour will begin";
        return false;
    }
    const QDateTime now = vplat::Clock::nowUtc();
    logDebug(0).noquote() << "Current time in UTC:" << now.toString(Qt::ISODate)
                          << "Start Time UTC: " << m_workhourStartTime.toString(Qt::ISODate)
                          << "End time UTC: " << m_workhourEndTime.toString(Qt::ISODate);
    if (now < m_workhourStartTime || m_workhourEndTime < now) {
        if (m_nextDayWorkhourStartTime.isValid() && !(now < m_nextDayWorkhourStartTime)) {
            logDebug(0) << "Next work day start time has already passed";
            return false;
        }
        return true;
    }
    return false;
}

bool PowerSavingManager::isFirstStartOfDay()
{
    logDebug(0).noquote() << " Work Hours, Start time:" << m_workhourStartTime.toString(Qt::ISODate)
                          << "  End time: " << m_workhourEndTime.toString(Qt::ISODate)
                          << " Next work time: " << m_nextDayWorkhourStartTime.toString(Qt::ISODate);
    if (!m_nextDayWorkhourStartTime.isValid()) {
        logDebug(0) << "Next work day time not available";
        return true;
    }
    if (isShiftStartAhead())
        return true;
    // A logon at 20:00, after a shift that ended at 17:00 with a next start at 03:00, is not a
    // first start, so it begins no shift and the machine stays off hours. At 03:10 it would begin
    // one.
    return m_nextDayWorkhourStartTime < vplat::Clock::nowUtc();
}

void PowerSavingManager::startTrackingOpenHoursAndStopIdleMonitoring()
{
    if (m_shiftDuration == 0 || !m_workhourEndTime.isValid()) {
        logDebug(0) << "End time not available";
        return;
    }
    stopIdleTimeMonitoring();
    qint64 remaining = vplat::Clock::nowUtc().msecsTo(m_workhourEndTime);
    if (remaining < 0) {
        logDebug(0) << "Time till open hour: " << remaining << " ,already passed, it will be reset to 0";
        remaining = 0;
    }
    // The extra second lets the timer fire after the end: isOffHour still counts the end itself as
    // within the shift, and the session handling at expiry would then start no countdown. An end
    // already past was set to 0 above, which leaves just this second, before scaling.
    m_openHoursTimer.start(scaledTimerMs(remaining + 1000));
    logDebug(0) << "Time till office remains open(in seconds): " << remaining / 1000 << "In Mins: "
                << remaining / kPsMinuteMs;
}

void PowerSavingManager::stopTrackingOpenHours()
{
    m_openHoursTimer.stop();
}

void PowerSavingManager::onOpenHourEnded()
{
    logDebug(0) << "PowerSavingManager::onOpenHourEnded";
    m_openHoursTimer.stop();
    // Sessions already disconnected, or none at all, start the countdown here. An active one gets
    // none; the idle monitor started next watches it, and the countdown waits for its disconnect.
    handleExistingSessions();
    startMonitoringIdleSession();
}

QList<O1SessionInfo *> PowerSavingManager::takeSessionsList()
{
    return m_agentModule ? m_agentModule->getRDPSessionsList() : QList<O1SessionInfo *>();
}

// Returns how many sessions are listed and hands out the first active one. With session 2
// disconnected and session 3 active it gives a count of 2, id 3 and isActive true. With none
// active the id is that of the last one listed, and an id that is no number becomes 0.
int PowerSavingManager::checkForSession(int &sessionId, bool &isActive)
{
    logDebug(0) << "PowerSavingManager::checkForSession";
    QList<O1SessionInfo *> sessions = takeSessionsList();
    sessionId = 0;
    isActive = false;
    for (const O1SessionInfo *session : std::as_const(sessions)) {
        bool ok = false;
        const int id = session->sessionID().toInt(&ok);
        sessionId = ok ? id : 0;
        if (session->state() == QLatin1String("ACTIVE")) {
            isActive = true;
            break;
        }
    }
    const int count = int(sessions.size());
    if (count == 0)
        logDebug(0) << "No existing session detected";
    for (O1SessionInfo *session : std::as_const(sessions))
        session->deleteLater();
    return count;
}

void PowerSavingManager::handleExistingSessions()
{
    logDebug(0) << "PowerSavingManager::handleExistingSessions";
    int sessionId = 0;
    bool isActive = false;
    const int count = checkForSession(sessionId, isActive);
    if (count > 0 && isActive) {
        logDebug(0) << "Existing active session detected";
        onSessionLogonDetected(sessionId);
    } else if (count > 0) {
        logDebug(0) << "Existing disconnected session detected";
        onSessionDisconnectDetected(sessionId);
    } else {
        logDebug(0) << "No existing session detected";
        // A machine without sessions is treated like one just left, so it too can count down to a
        // pause. The handler ignores the id, and -1 names no session.
        onSessionDisconnectDetected(-1);
    }
}

void PowerSavingManager::onSessionLogonDetected(int sessionID)
{
    Q_UNUSED(sessionID)
    logDebug(0) << "PowerSavingManager::onSessionLogonDetected";
    readStoredStateAgain();
    stopTrackingInactivity();
    resetPauseResumeState();
    if (isFirstStartOfDay()) {
        logDebug(0).noquote() << "This is the first login of the day at " << vplat::Clock::nowUtc().toString(Qt::ISODate);
        startNewWorkHour();
        startTrackingOpenHoursAndStopIdleMonitoring();
    } else {
        logDebug(0) << "This is not the first login of the day";
    }
}

void PowerSavingManager::onSessionDisconnectDetected(int sessionID)
{
    Q_UNUSED(sessionID)
    logDebug(0) << "PowerSavingManager::onSessionDisconnectDetected";
    readStoredStateAgain();
    // Off hours the shift timer has no end to wait for, and the countdown begins. Within a shift
    // no countdown starts: onOpenHourEnded looks at the sessions again when the shift ends.
    if (isOffHour()) {
        logDebug(0) << "Off Hour policy will apply";
        stopTrackingOpenHours();
        startTrackingInactivity();
    } else {
        logDebug(0) << "ON Hour policy will apply";
        if (isFirstStartOfDay()) {
            logDebug(0) << "This disconnect occured in new day";
            startNewWorkHour();
            startTrackingOpenHoursAndStopIdleMonitoring();
        }
    }
    // Has to follow startTrackingInactivity, which reads the handed-over countdown, the retry time
    // and the grace flags. Cleared afterwards, they count for one countdown and do not change the
    // next.
    resetPauseResumeState();
}

void PowerSavingManager::resetPauseResumeState()
{
    // With the store still unread, a countdown saved there cannot be cleared now. The mark makes
    // the later load drop it, so that it does not shorten a later wait.
    m_countdownSettled = m_countdownSettled || m_storedStateUnread;
    m_retryPauseAfter = -1;
    m_considerGraceTime = false;
    m_considerServiceStart = false;
    if (m_passedWaitTime != 0) {
        savePauseResumePassedWaitTime(0);
        m_passedWaitTime = 0;
    }
    if (m_previousTimerTime != 0) {
        savePauseResumePreviousTimer(0);
        m_previousTimerTime = 0;
    }
}

void PowerSavingManager::onSystemPowerResumed(bool bSleep)
{
    logDebug(0) << (bSleep ? "PowerSavingManager::onSystemPowerResumed Sleep Ignore"
                           : "PowerSavingManager::onSystemPowerResumed Hibernate ");
    if (bSleep)
        return;
    readStoredStateAgain();
    if (m_shiftDuration < 0 || m_minTimeBetweenShifts < 0) {
        logDebug(0) << "Received invalid work hour settings, it will not be tracked";
        return;
    }
    // Both timers were set before the machine stopped and no longer match the clock. Whichever is
    // needed is set again below from the current time.
    stopTrackingInactivity();
    stopTrackingOpenHours();
    // Lengthens the countdown that follows off hours, which leaves a user time to log on after the
    // resume. Within a shift resetPauseResumeState takes the flag back.
    m_considerGraceTime = true;
    if (isOffHour()) {
        logDebug(0) << "VM resumed in off hours";
        startMonitoringIdleSession();
    } else {
        if (isFirstStartOfDay()) {
            logDebug(0).noquote() << "VM resumed on new day, this is considered as start of workhour: "
                                  << vplat::Clock::nowUtc().toString(Qt::ISODate);
            startNewWorkHour();
        }
        resetPauseResumeState();
        startTrackingOpenHoursAndStopIdleMonitoring();
    }
    handleExistingSessions();
}

// --- Countdown and pause request -------------------------------------------------------

qint64 PowerSavingManager::passedInactivityMs() const
{
    if (!m_inactivityTimer.isActive())
        return 0;
    // The timer runs scaled; its progress is brought back to the policy's time line.
    const qint64 remainingScaled = std::clamp<qint64>(m_inactivityTimer.remainingTime(), 0, m_inactivityTimer.interval());
    // With a time scale of 0.5 and an interval of 600000 ms, 100000 ms left on the timer count as
    // 200000, so 400000 ms have passed.
    const qint64 remaining = qint64(double(remainingScaled) / vplat::timeScale());
    return std::max<qint64>(0, m_inactivityIntervalMs - remaining);
}

// Works out the length of the next countdown in unscaled milliseconds, from the strongest source
// down: a countdown handed over by a restart, a retry time from the last request, then the
// policy's time. Grace time can be added to the last two, not to the first.
qint64 PowerSavingManager::getInactivityTimeoutToApply()
{
    // A negative value passes through as it is and tells startTrackingInactivity to start nothing.
    // It is tested first, so neither a retry time nor grace can turn it positive.
    if (m_sleepAfterDisconnect < 0)
        return m_sleepAfterDisconnect;
    qint64 timeout = qint64(m_sleepAfterDisconnect) * kPsMinuteMs;
    if (m_previousTimerTime > 0) {
        qint64 previous = m_previousTimerTime;
        // A handed-over countdown is never shorter in all than the current policy's. One of 30
        // minutes with 10 passed goes on for 20 under a policy of 20 minutes; under a policy of 45
        // it is raised to 45 and goes on for 35.
        if (previous < timeout) {
            logDebug(0) << "Previous timeout is less than new inactvity timeout, new inactivity timeout will be used";
            previous = timeout;
        }
        qint64 result = m_passedWaitTime > 0 ? previous - m_passedWaitTime : previous;
        logDebug(0) << "Pre service auto restart timer detected, it will be continued.  " << result / kPsMinuteMs;
        if (result < 0) {
            logDebug(0) << "Setting negative inactivity time to 0";
            result = 0;
        }
        return result;
    }
    if (m_retryPauseAfter > 0) {
        qWarning() << "Retry after interval available: " << m_retryPauseAfter;
        timeout = qint64(m_retryPauseAfter) * kPsMinuteMs;
    }
    // A second disconnect while the countdown runs does not grant the full time again: of 30
    // minutes with 12 passed, 18 are left.
    if (m_inactivityTimer.isActive()) {
        const qint64 elapsed = passedInactivityMs();
        logDebug(0) << "Passed inactivity time:" << elapsed / kPsMinuteMs;
        if (elapsed > 0)
            timeout -= elapsed;
        logDebug(0) << "In activity timer is already running, new inactivity timer after considering alreay passed "
                       "one is: "
                    << timeout / kPsMinuteMs;
    }
    // Added once even when both flags are set, so 30 minutes and 10 of grace give 40, not 50.
    if (m_considerGraceTime || m_considerServiceStart) {
        logDebug(0).noquote() << "Grace time to consider:" << powerSavingBoolText(m_considerGraceTime)
                              << ", Is service start to consider:" << powerSavingBoolText(m_considerServiceStart);
        timeout += qint64(m_graceTime) * kPsMinuteMs;
        logDebug(0) << "Adding grace time: " << m_graceTime << ", updated inactivity time is: " << timeout / kPsMinuteMs;
    }
    if (timeout < 0) {
        logDebug(0) << "Setting negative inactivity time to 0";
        timeout = 0;
    }
    return timeout;
}

void PowerSavingManager::startTrackingInactivity()
{
    logDebug(0) << "PowerSavingManager::startTrackingInactivity";
    const qint64 timeout = getInactivityTimeoutToApply();
    if (timeout < 0) {
        logDebug(0) << "Sleep after disconnect timeout is not valid, VM will not pause";
        return;
    }
    logDebug(0) << "Inactivity time is(in mins): " << timeout / kPsMinuteMs;
    // Kept unscaled beside the timer, whose own interval is scaled: passedInactivityMs and the
    // hand-over at a restart reckon with this value.
    m_inactivityIntervalMs = timeout;
    // A time of 0 goes through the timer too, so the request is made from the event loop and not
    // inside the session handler that called.
    m_inactivityTimer.start(scaledTimerMs(timeout));
}

void PowerSavingManager::stopTrackingInactivity()
{
    logDebug(0) << "PowerSavingManager::stopTrackingInactivity" << " Activity tracking timer: "
                << m_inactivityTimer.remainingTime();
    m_inactivityTimer.stop();
}

void PowerSavingManager::onPerformInactityTimeoutTasks()
{
    logDebug(0) << "PowerSavingManager::onPerformInactityTimeoutTasks";
    m_inactivityTimer.stop();
    int sessionId = 0;
    bool isActive = false;
    // The sessions are asked for again because someone may have logged on since the countdown
    // began. No new countdown starts in that case; the next disconnect sees to it.
    const int count = checkForSession(sessionId, isActive);
    if (isActive) {
        logDebug(0) << "Active session found just before sending AgentAPIReadyToPause, it will not be sent";
        return;
    }
    const QString reason = count > 0 ? QStringLiteral("OFF_HOUR_DISCONECTED") : QStringLiteral("OFF_HOUR_UNUSED");
    // A next start never set leaves the next end unset as well.
    const qint64 nextEnd = m_nextDayWorkhourStartTime.isValid()
                               ? workhourEpochMs(m_nextDayWorkhourStartTime) + qint64(m_shiftDuration) * kPsMinuteMs
                               : 0;
    sendPowerSavingRequest(reason, workhourEpochMs(m_workhourStartTime), workhourEpochMs(m_workhourEndTime),
                           workhourEpochMs(m_nextDayWorkhourStartTime), nextEnd);
}

void PowerSavingManager::sendPowerSavingRequest(const QString &reason, qint64 workhourStart, qint64 workhourEnd,
                                                qint64 nextWorkhourStart, qint64 nextWorkhourEnd)
{
    if (m_agentModule && m_agentModule->isSystemPaused()) {
        logDebug(0) << "PowerSavingManager::sendPowerSavingRequest";
        logDebug(0) << "Not going to send this ReadyToPause request Time since VM just resumed";
        return;
    }
    const qint64 sinceResume = m_agentModule ? m_agentModule->timeSinceResumed() : -1;
    logDebug(0) << "Time since VM resumed in seconds" << sinceResume / 1000;
    // Unscaled, 45000 ms since the resume holds the request back, as do 1 and 60000, while 61000
    // lets it go. Values below 1, such as the -1 used without a module, do not hold it back.
    if (sinceResume >= 1 && sinceResume <= vplat::scaledMs(kPsResumeGuardMs)) {
        logDebug(0) << "Not going to send this ReadyToPause request Time since VM just resumed (seconds) back: "
                    << sinceResume / 1000;
        return;
    }
    QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIReadyToPause"));
    body.insert(QStringLiteral("vmRegKey"), m_agentModule ? m_agentModule->vmRegKey() : QString());
    body.insert(QStringLiteral("pauseReason"), reason);
    body.insert(QStringLiteral("currentWorkhourStartTime"), workhourStart);
    body.insert(QStringLiteral("currentWorkhourEndTime"), workhourEnd);
    body.insert(QStringLiteral("nextWorkhourStartTime"), nextWorkhourStart);
    body.insert(QStringLiteral("nextWorkhourEndTime"), nextWorkhourEnd);
    Q_EMIT sendPauseRequest(body);
    Q_EMIT pauseRequestSent();
}

void PowerSavingManager::onReply(const QByteArray &reply)
{
    logDebug(0) << "Got reply for REST request ";
    O1AgentUtils::obfuscateNTraceSensitiveData(reply);
    // The base class runs first, as m_replyDocument is read right after and nothing in this class
    // fills it.
    O1ControlJsonCallback::onReply(reply);
    const QJsonObject root = m_replyDocument.object();
    const QString status = root.value(QStringLiteral("status")).toString();
    logDebug(0).noquote() << "Root: "
                          << QString::fromUtf8(O1AgentUtils::obfuscatedJson(QJsonDocument(root).toJson()));
    if (status == QLatin1String("Success")) {
        logDebug(0) << "Control should pause this VM soon, will not send any follow-up requests to pause";
        Q_EMIT pauseRequestSuccess();
        return;
    }
    if (status == QLatin1String("Error")) {
        const QJsonValue retry = root.value(QStringLiteral("retryPauseAfter"));
        // In minutes. Absent or null gives -1 and a value that is no number gives 0; neither
        // starts a countdown. A 15 replaces the policy time for the countdown started below and
        // stays in force until resetPauseResumeState sets it back.
        m_retryPauseAfter = (retry.isUndefined() || retry.isNull()) ? -1 : retry.toInt(0);
        logDebug(0).noquote() << "Got error code: " << root.value(QStringLiteral("error_code")).toVariant().toString()
                              << " Error message: " << root.value(QStringLiteral("error_message")).toVariant().toString()
                              << " Retry After time (minutes): " << m_retryPauseAfter;
        if (m_retryPauseAfter > 0)
            startTrackingInactivity();
        return;
    }
    qWarning() << "Unexpected status code";
}

void PowerSavingManager::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    O1ControlJsonCallback::onNetworkError(err, errorStr);
    if (err == QNetworkReply::ServiceUnavailableError)
        logDebug(0) << "Received ServiceUnavailableError";
    // The bounds are drawn first and then the delay between them, which comes to 3 to 10 minutes.
    // Machines that lose the service together thus spread their next requests.
    const unsigned int low = getRandomNumberBetween(180000, 300000, 180000);
    const unsigned int high = getRandomNumberBetween(300000, 600000, 600000);
    const unsigned int delay = getRandomNumberBetween(low, high, 180000);
    // Cut to whole minutes, since the countdown takes a retry time in minutes: 250000 ms become 4.
    m_retryPauseAfter = int(delay / kPsMinuteMs);
    logDebug(0) << "Next AgentAPIReadyToPause will be sent after: " << m_retryPauseAfter << " MINUTES.";
    startTrackingInactivity();
    Q_EMIT controlCommNetworkError(int(err), errorStr);
}

void PowerSavingManager::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                           int retryAfterSeconds)
{
    logDebug(0) << "Received Retry-After time from control: " << retryAfterSeconds << " seconds";
    Q_EMIT controlCommNetworkError(int(err), errorStr);
}

void PowerSavingManager::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    O1ControlJsonCallback::onAuthenticationError(err, errorStr, errorResp);
    Q_EMIT endpointAuthenticationError(err, errorStr, errorResp);
}

// --- Idle sessions and saved state -----------------------------------------------------

void PowerSavingManager::startMonitoringIdleSession()
{
    logDebug(0) << "PowerSavingManager::startMonitoringIdleSession";
    // The old monitor goes even if the limit tested below is not valid, so a policy that turns the
    // watch off ends it, and a new monitor does not run beside an old one.
    stopIdleTimeMonitoring();
    if (m_disconnectOnInactivity <= 0) {
        logDebug(0) << "Received idle timeout not valid, It will not be monitored";
        return;
    }
    auto *monitor = new O1IdleSessionMonitor(m_agentModule);
    if (!monitor->initialize()) {
        qWarning() << "Idle session monitor could not be initialized, idle sessions will not be watched";
        delete monitor;
        return;
    }
    // The limits and the signal connection are in place before start: from then on the thread may
    // use the one and raise the other at once.
    monitor->setUseOwnTimeouts(true);
    monitor->setIdleTimeout(m_disconnectOnInactivity);
    m_idleMonitor = monitor;
    connect(monitor, &O1IdleSessionMonitor::detectedIdleSession, this, &PowerSavingManager::onIdleSessionDetected);
    monitor->start(QThread::InheritPriority);
}

void PowerSavingManager::stopIdleTimeMonitoring()
{
    logDebug(0) << "PowerSavingManager::stopIdleTimeMonitoring";
    O1IdleSessionMonitor::stopAndDelete(m_idleMonitor, this);
}

void PowerSavingManager::onIdleSessionDetected(int sessionID)
{
    logDebug(0) << "PowerSavingManager::onIdleSessionDetected";
    if (m_agentModule && m_agentModule->isIdleShownConnectionInTimeLimit(sessionID)) {
        logDebug(0) << "Session had already idle in timelimit manager, no action will be taken for powerSaving: "
                    << sessionID;
        return;
    }
    readStoredStateAgain();
    int timeout = m_disconnectOnInactivityTimeout;
    // The message was already on screen when the service restarted, so the user gets what remains
    // of the timeout, not the full one. The id is taken out so that a later idle period counts
    // afresh.
    if (m_previousIdleShownConnections.contains(sessionID)) {
        logDebug(0) << "Found sessionId with idle message shown before auto restart";
        m_previousIdleShownConnections.removeOne(sessionID);
        if (m_agentModule)
            timeout = m_agentModule->getRemainingIdleMessageTimeout(sessionID, m_disconnectOnInactivity,
                                                                    m_disconnectOnInactivityTimeout);
    }
    Q_EMIT takeSessionActionHandler(sessionID, m_title, m_message, timeout, SessionActionIdleDisconnect, true);
}

bool PowerSavingManager::isIdleShownConnection(const int &sessionID)
{
    return m_idleMonitor && m_idleMonitor->idleShownConnections().contains(sessionID);
}

bool PowerSavingManager::isIdleTimedOutSession(const QDateTime &lastInputTime)
{
    if (!lastInputTime.isValid()) {
        logDebug(0) << "Invalid last input time";
        return false;
    }
    return m_idleMonitor && m_idleMonitor->isIdleTimedOutSession(QString::number(lastInputTime.toMSecsSinceEpoch()));
}

void PowerSavingManager::loadStoredState()
{
    O1SettingsStore store;
    if (!openPauseResumeStore(store)) {
        // Nothing of it is known: it is neither cleared nor written over meanwhile.
        if (!m_storedStateUnread)
            qWarning() << "Power saving state could not be read, it is read again before it is used or replaced";
        m_storedStateUnread = true;
        return;
    }
    if (m_storedStateUnread)
        logDebug(0) << "Power saving state read now, taken where this run holds none";
    m_storedStateUnread = false;
    // Both loads also change the store: a stale countdown is cleared, this run's shift may replace
    // the stored one, and the shown ids are emptied. One write after both keeps all of it
    // together.
    loadPauseResumeSettings(store);
    loadAndSetpreviousShownConnectionSettings(store);
    // What the load took from the store holds for this run; the store keeps it until a
    // write lands.
    if (!store.writeToFile())
        qWarning() << "The power saving state taken could not be stored";
}

void PowerSavingManager::readStoredStateAgain()
{
    if (m_storedStateUnread)
        loadStoredState();
}

void PowerSavingManager::loadPauseResumeSettings(O1SettingsStore &store)
{
    logDebug(0) << "PowerSavingManager::loadPauseResumeSettings";
    const QString start = store.getValue(kPsWorkhourStartKey, QString());
    const QString end = store.getValue(kPsWorkhourEndKey, QString());
    const QString next = store.getValue(kPsNextDayStartKey, QString());
    int passedWaitTime = store.getIntValue(kPsPassedWaitKey, 0);
    int previousTimerTime = store.getIntValue(kPsPreviousTimerKey, 0);
    // A countdown is used only when its stamp is fresh and this run has not settled the matter. An
    // old one would cut the first wait short after an ordinary start. It is cleared in the store
    // too, so that it does not come up again.
    if ((passedWaitTime != 0 || previousTimerTime != 0)
        && (m_countdownSettled
            || !HandOverStamp::isFresh(store, kPsSavedTimeKey, HandOverStamp::startOf(m_agentModule),
                                       "power saving countdown"))) {
        passedWaitTime = 0;
        previousTimerTime = 0;
        store.setIntValue(kPsPassedWaitKey, 0);
        store.setIntValue(kPsPreviousTimerKey, 0);
    }
    if (m_passedWaitTime == 0 && m_previousTimerTime == 0) {
        m_passedWaitTime = passedWaitTime;
        m_previousTimerTime = previousTimerTime;
    }
    // The three times form one shift, so they are taken from the store only when this run holds
    // none of them. Text that cannot be read leaves its time unset.
    if (!m_workhourStartTime.isValid() && !m_workhourEndTime.isValid() && !m_nextDayWorkhourStartTime.isValid()) {
        if (!start.isEmpty())
            m_workhourStartTime = dateTimeFromText(start);
        if (!end.isEmpty())
            m_workhourEndTime = dateTimeFromText(end);
        if (!next.isEmpty())
            m_nextDayWorkhourStartTime = dateTimeFromText(next);
    } else {
        // A shift this run began while the store was unread stays, and replaces the older
        // one there: a restart would otherwise take that one and begin a shift at its next
        // session event, whatever the hour.
        logDebug(0).noquote() << "Work hours of this run kept over the stored ones, start time:"
                              << m_workhourStartTime.toString(Qt::ISODate);
        store.setValue(kPsWorkhourStartKey, dateTimeText(m_workhourStartTime));
        store.setValue(kPsWorkhourEndKey, dateTimeText(m_workhourEndTime));
        store.setValue(kPsNextDayStartKey, dateTimeText(m_nextDayWorkhourStartTime));
    }
    logDebug(0).noquote() << "Work hour start time: " << start << ", Work hour end time: " << end
                          << ", Next day Work hour start time : " << next
                          << ", Pre auto restart passed wait time(ms): " << m_passedWaitTime
                          << " ,Pre auto restart timer(ms): " << m_previousTimerTime;
}

void PowerSavingManager::savePauseResumeWorkhourSettings()
{
    logDebug(0) << "PowerSavingManager::savePauseResumeWorkhourSettings";
    readStoredStateAgain();
    O1SettingsStore store;
    openPauseResumeStore(store);
    store.setValue(kPsWorkhourStartKey, dateTimeText(m_workhourStartTime));
    store.setValue(kPsWorkhourEndKey, dateTimeText(m_workhourEndTime));
    store.setValue(kPsNextDayStartKey, dateTimeText(m_nextDayWorkhourStartTime));
    if (!store.writeToFile())
        qWarning() << "The work hours could not be stored, they hold for this run only";
}

// The value is in milliseconds. A 0 says that there is nothing to take off, and -1 marks a
// maintenance restart without a running countdown.
void PowerSavingManager::savePauseResumePassedWaitTime(int ms)
{
    logDebug(0) << "PowerSavingManager::savePauseResumePassedWaitTime";
    readStoredStateAgain();
    O1SettingsStore store;
    openPauseResumeStore(store);
    store.setIntValue(kPsPassedWaitKey, ms);
    if (!store.writeToFile())
        qWarning() << "The passed wait time could not be stored, a restart starts the wait again";
}

void PowerSavingManager::savePauseResumePreviousTimer(int ms)
{
    logDebug(0) << "PowerSavingManager::savePauseResumePreviousTimer";
    readStoredStateAgain();
    O1SettingsStore store;
    openPauseResumeStore(store);
    store.setIntValue(kPsPreviousTimerKey, ms);
    if (!store.writeToFile())
        qWarning() << "The previous timer could not be stored, a restart starts the wait again";
}

void PowerSavingManager::saveIdleShownConnections(const QJsonObject &object)
{
    readStoredStateAgain();
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
    O1SettingsStore store;
    openPauseResumeStore(store);
    store.setValue(kPsIdleShownKey, text);
    if (!store.writeToFile())
        qWarning() << "The idle connections shown could not be stored, a restart may show them again";
}

void PowerSavingManager::loadAndSetpreviousShownConnectionSettings(O1SettingsStore &store)
{
    logDebug(0) << "PowerSavingManager::loadAndSetpreviousShownConnectionSettings";
    QList<int> shown = readShownIds(store, kPsIdleShownKey, "Previous Idle shown connections: ");
    // Old ids are dropped, because a session number may by now belong to another session, whose
    // user has seen no message.
    if (!shown.isEmpty()
        && !HandOverStamp::isFresh(store, kPsSavedTimeKey, HandOverStamp::startOf(m_agentModule), "power saving idle shown connections"))
        shown.clear();
    // onIdleSessionDetected takes out one entry at a time, so an id listed twice would leave one
    // behind and change the timeout of a later message as well.
    for (int id : std::as_const(shown)) {
        if (!m_previousIdleShownConnections.contains(id))
            m_previousIdleShownConnections.append(id);
    }
    // Taken once: the next start is handed only what this one saves.
    store.setValue(kPsIdleShownKey, QString::fromUtf8(QJsonDocument(QJsonObject()).toJson(QJsonDocument::Indented)));
}

void PowerSavingManager::idleSessionMonitorTasksOnServiceMaintenanceRestart()
{
    logDebug(0) << "PowerSavingManager::idleSessionMonitorTasksOnServiceMaintenanceRestart";
    if (!m_idleMonitor)
        return;
    const QJsonObject shown =
        shownIdsObject(kPsIdleShownKey, m_idleMonitor->idleShownConnections(), "Idle shown connections : ");
    if (!shown.isEmpty())
        saveIdleShownConnections(shown);
}

void PowerSavingManager::onServiceMaintenanceRestart()
{
    logDebug(0) << "PowerSavingManager::onServiceMaintenanceRestart";
    readStoredStateAgain();
    {
        // The block ends this store object before the savers below open their own on the same
        // data. Without the stamp the next start could not tell these values from old ones.
        O1SettingsStore store;
        openPauseResumeStore(store);
        HandOverStamp::stamp(store, kPsSavedTimeKey);
        if (!store.writeToFile())
            qWarning() << "The power saving state could not be handed over, the next start begins afresh";
    }
    idleSessionMonitorTasksOnServiceMaintenanceRestart();
    if (m_inactivityTimer.isActive()) {
        const qint64 passed = passedInactivityMs();
        logDebug(0) << "Inactivity timer is active ,saving details,  passed wait time(ms): " << passed
                    << " ,inactivity timeout: " << m_inactivityIntervalMs;
        // A countdown of 30 minutes with 12 passed is stored as 720000 and 1800000, and the next
        // start goes on for 18 minutes unless the policy has grown longer. The store takes int
        // milliseconds, a range of about 24 days, so the 64-bit values go through saturatedInt.
        savePauseResumePassedWaitTime(saturatedInt(passed));
        savePauseResumePreviousTimer(saturatedInt(m_inactivityIntervalMs));
        return;
    }
    int sessionId = 0;
    bool isActive = false;
    checkForSession(sessionId, isActive);
    logDebug(0).noquote() << "Inactivity timer is not active during service auto restart, is Active session:"
                          << powerSavingBoolText(isActive);
    // The two values differ in what the next start makes of them off hours: -1 switches the grace
    // time for a service start off, while 0 leaves that flag as it is.
    if (!isOffHour() || isActive) {
        logDebug(0) << "Saving -1 to indicate that this is auto restart";
        savePauseResumePassedWaitTime(-1);
    } else {
        logDebug(0) << "Service going for off hour auto restart,grace period will be considered at service start";
        savePauseResumePassedWaitTime(0);
    }
    // A 0 here keeps the next start from taking the -1 for part of a countdown, since an old one
    // is continued only when its length is above 0.
    savePauseResumePreviousTimer(0);
}
