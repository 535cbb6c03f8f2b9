/*
 * Watches for idle sessions outside the work hours of a policy, driven by two timers that hand
 * over to each other. When the off-hours timer fires, a monitor is started and the opening timer
 * is aimed at the next start; when that one fires, the monitor ends and the off-hours timer is
 * aimed at the next end. The monitor's findings come back as signals and leave as
 * takeSessionActionHandler. Settings are written by start() alone, and restart() calls stop()
 * before it, so that no monitor reads them meanwhile.
 */
#include "calendermanager/o1calendermanager.h"

#include "calendermanager/o1idlesessionmonitor.h"
#include "util/sessionpolicy.h"

#include "o1log.h"

#include "vplat/clock.h"

#include <QtDebug>

#include <algorithm>

namespace {

constexpr int kCalendarIdleWarningSeconds = 300;
// Used for the whole hours in log lines; the timers run on milliseconds.
constexpr qint64 kCalendarMsPerHour = 3600000;
const QString kCalendarTimeFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz");

}  // namespace

O1CalenderManager::O1CalenderManager(QObject *parent)
    : QObject(parent)
{
    // Both timers are left repeating, so each slot has to stop its own timer before anything else.
    connect(&m_openHoursTimer, &QTimer::timeout, this, &O1CalenderManager::onStartOpeningHoursTasks);
    connect(&m_offHoursTimer, &QTimer::timeout, this, &O1CalenderManager::onStartOffHoursTasks);
}

O1CalenderManager::~O1CalenderManager()
{
    // The monitor is created with parent() and not with this object, so it has to be ended here;
    // its signals and verdicts lead back to this object.
    stopIdleTimeMonitoring();
}

void O1CalenderManager::restart(const QJsonObject &policy)
{
    logDebug(0) << "O1CalenderManager::restart";
    // The fingerprint outlives stop(), so the same policy sent again after a stop changes nothing
    // here, while a direct start() would run it.
    if (loggedPolicyHash(policy, m_storedHash, "Calendar hour info") == m_storedHash) {
        logDebug(0) << "No change in Calendar info, will not restart";
        return;
    }
    if (!m_storedHash.isEmpty()) {
        logDebug(0) << "Stop previous calendar";
        stop();
    }
    start(policy);
}

void O1CalenderManager::start(const QJsonObject &policy)
{
    logDebug(0) << "O1CalenderManager::start";
    // Stored before the times are checked, so a policy with bad times is remembered as well and is
    // not tried again until it changes.
    m_storedHash = loggedPolicyHash(policy, m_storedHash, "Calendar hour info");
    logDebug(0) << "Got new calendar hour schedule";

    const QString hoursFormat = QStringLiteral("hh:mm");
    // Text that does not fit the format gives an invalid time, which is caught before the timers
    // are armed.
    m_startTime = QTime::fromString(sessionPolicyText(policy, QStringLiteral("startTime")), hoursFormat);
    const QString endText = sessionPolicyText(policy, QStringLiteral("endTime"));
    logDebug(0).noquote() << "End time string " << endText;
    m_endTime = QTime::fromString(endText, hoursFormat);
    // In seconds, as the date arithmetic adds it directly: 3600 for one hour ahead of UTC.
    m_utcOffset = sessionPolicyInt(policy, QStringLiteral("utcOffset"));
    logDebug(0) << "UTC offset value " << m_utcOffset;
    // Trimmed so that a message of nothing but spaces also gets the default text below.
    m_message = sessionPolicyText(policy, QStringLiteral("message")).trimmed();
    m_title = sessionPolicyText(policy, QStringLiteral("title"), QStringLiteral("Velmoraagent"));
    m_idleTimeout = sessionPolicyInt(policy, QStringLiteral("idleTimeout"));
    // Only "disconnect" selects disconnecting; any other word, known or not, means logging off.
    m_action = sessionPolicyText(policy, QStringLiteral("action"), QStringLiteral("logoff")) == QLatin1String("disconnect")
                   ? SessionActionDisconnect
                   : SessionActionIdleLogoff;
    m_activeDays = sessionPolicyText(policy, QStringLiteral("activeDays"));
    // Needs m_idleTimeout, which is in seconds, to be set already: 900 gives "15 min", and 90
    // gives "1 min" because the division drops the rest.
    if (m_message.isEmpty())
        m_message = QStringLiteral("Your session has been idle for %1 min. Your session will be logged off shortly. "
                                   "If you wish to continue, click Ok.")
                        .arg(m_idleTimeout / 60);

    logDebug(0).noquote() << "Hours Start Time : " << m_startTime.toString(hoursFormat)
                          << "Hours End Time : " << m_endTime.toString(hoursFormat) << "UTC Offset : " << m_utcOffset
                          << "Idle timeout: " << m_idleTimeout << "Session action: " << m_action
                          << "Idle warning message :" << m_message << "Idle warning title: " << m_title
                          << "Active days: " << m_activeDays;

    // Without both times there is no next start or end to aim at: nothing is armed, and
    // what an earlier policy left running ends.
    if (!m_startTime.isValid() || !m_endTime.isValid()) {
        qWarning() << "Work hours need a valid startTime and endTime (hh:mm), calendar will not run";
        stop();
        return;
    }
    startTrackingOpenHours();
    startTrackingOFFHours();
}

void O1CalenderManager::stop()
{
    m_openHoursTimer.stop();
    m_offHoursTimer.stop();
    stopIdleTimeMonitoring();
    logDebug(0) << "Exiting " << "O1CalenderManager::stop";
}

// With an offset of 19800 s, Monday 20:00 UTC is 01:30 on Tuesday, so the result is Tuesday's
// date.
QDate O1CalenderManager::policyDate(const QDateTime &now, int offset)
{
    // The date on the policy's own clock: its work hours and work days are those of its
    // zone, whatever zone the machine keeps. Read in UTC after the shift, so any offset the
    // server sends gives a date.
    return now.toUTC().addSecs(offset).date();
}

QDateTime O1CalenderManager::policyDayAt(const QDate &date, const QTime &time, int offset)
{
    // The offset is subtracted to get back to UTC: 09:00 at 3600 s is 08:00 UTC, and 18:00 at
    // -18000 s is 23:00 UTC. It is widened before the sign changes, since the lowest int has no
    // positive counterpart.
    return QDateTime(date, time, Qt::UTC).addSecs(-qint64(offset));
}

bool O1CalenderManager::isActiveWeekday(int dayOfWeek) const
{
    // No list makes every day a work day. Otherwise the list is searched for the day's digit, so
    // order and separators do not matter. Qt's Monday, 1, becomes 2 and its Sunday, 7, becomes 1,
    // which makes "23456" Monday to Friday.
    if (m_activeDays.isEmpty())
        return true;
    // Sunday 1 .. Saturday 7.
    return m_activeDays.contains(QChar(QLatin1Char('0' + dayOfWeek % 7 + 1)));
}

bool O1CalenderManager::isOffDay(const QDate &date) const
{
    return !isActiveWeekday(date.dayOfWeek());
}

qint64 O1CalenderManager::findTimeTill(const QTime &time, int offset)
{
    const QDateTime now = vplat::Clock::nowUtc();
    const QDate today = policyDate(now, offset);
    QDateTime at = policyDayAt(today, time, offset);
    logDebug(0).noquote() << "Action Time UTC: " << at.toString(Qt::ISODate)
                          << "Current time in UTC:" << now.toString(Qt::ISODate);
    // A time still ahead today is taken without asking for the weekday. On a day off the opening
    // tasks then run, find it to be off hours and bring the monitor straight back.
    if (at > now) {
        const qint64 ms = now.msecsTo(at);
        logDebug(0) << "Time till Calender action Hour: " << ms;
        return ms;
    }
    // Today's occurrence lies less than a day behind now, so tomorrow's is ahead; from
    // there at most 7 more days are tried for a work day, so the result stays within 8 days.
    int days = 1;
    // Friday after the start time, with "23456": 1 day ahead is Saturday, 2 is Sunday, 3 is
    // Monday, so 3 days are added. If no day matches, the limit on tries ends the search at 8.
    for (int tries = 0; tries < 7 && !isActiveWeekday(today.addDays(days).dayOfWeek()); ++tries)
        ++days;
    at = at.addDays(days);
    logDebug(0).noquote() << "Time already passed today, event will occur on " << at.toString(Qt::ISODate);
    return now.msecsTo(at);
}

bool O1CalenderManager::isOffHour(const QTime &start, const QTime &end, int offset)
{
    const QDateTime now = vplat::Clock::nowUtc();
    const QDate today = policyDate(now, offset);
    const QDateTime startAt = policyDayAt(today, start, offset);
    const QDateTime endAt = policyDayAt(today, end, offset);
    logDebug(0).noquote() << "Start Time UTC: " << startAt.toString(Qt::ISODate)
                          << "Current time in UTC:" << now.toString(Qt::ISODate)
                          << "End time UTC: " << endAt.toString(Qt::ISODate);
    // Comes before the comparison of times, because a day off is off at every hour.
    if (isOffDay(today)) {
        logDebug(0).noquote() << today.dayOfWeek() << " is OFF day";
        return true;
    }
    // Both limits belong to the open span: with an end of 17:00, exactly 17:00 is still open and
    // one millisecond later is not.
    return now < startAt || now > endAt;
}

void O1CalenderManager::arm(QTimer &timer, qint64 delayMs)
{
    // QTimer takes an int. The longest wait, 8 days, is 691200000 ms and fits below 2147483647. A
    // negative delay becomes 0, and starting a running timer replaces its old interval.
    timer.start(std::max(0, saturatedInt(delayMs)));
}

void O1CalenderManager::startTrackingOpenHours()
{
    logDebug(0) << "O1CalenderManager::startTrackingOpenHours";
    const qint64 delay = findTimeTill(m_startTime, m_utcOffset);
    arm(m_openHoursTimer, delay);
    logDebug(0) << "Time till office opens " << delay << " In hours: " << delay / kCalendarMsPerHour;
}

void O1CalenderManager::startTrackingOFFHours()
{
    // Stays 0 when it is off hours already, so the timer fires as soon as the event loop runs and
    // the monitor starts without waiting for the next end.
    qint64 delay = 0;
    if (!isOffHour(m_startTime, m_endTime, m_utcOffset)) {
        logDebug(0) << "This is NOT OFF hour, check how long to off hour";
        delay = findTimeTill(m_endTime, m_utcOffset);
    }
    arm(m_offHoursTimer, delay);
    logDebug(0) << "Time till office closes " << delay << " in Hours: " << delay / kCalendarMsPerHour;
}

void O1CalenderManager::onStartOffHoursTasks()
{
    logDebug(0) << "O1CalenderManager::onStartOffHoursTasks";
    // The interval may have been 0, and a repeating timer would then fire on every pass of the
    // event loop.
    m_offHoursTimer.stop();
    // Ends the monitor of an earlier period first, so that two never watch the same sessions.
    stopIdleTimeMonitoring();
    auto *monitor = new O1IdleSessionMonitor(parent());
    if (!monitor->initialize()) {
        qWarning() << "Idle session monitor could not be initialized, off hours sessions will not be watched";
        delete monitor;
    } else {
        m_idleMonitor = monitor;
        // Connected before the thread starts, so no finding is missed. With this object as
        // receiver, Qt queues signals emitted on the monitor's thread and runs the slots on this
        // object's own thread.
        connect(monitor, &O1IdleSessionMonitor::detectedIdleSession, this, &O1CalenderManager::onIdleSessionDetected);
        connect(monitor, &O1IdleSessionMonitor::detectedDisconnectedSession, this,
                &O1CalenderManager::onDisconnectedSessionDetected);
        monitor->start(QThread::InheritPriority);
    }
    // Armed even if the monitor failed, so that the cycle goes on and the next off hours try
    // again.
    startTrackingOpenHours();
}

void O1CalenderManager::onStartOpeningHoursTasks()
{
    logDebug(0) << "O1CalenderManager::onStartOpeningHoursTasks";
    m_openHoursTimer.stop();
    m_offHoursTimer.stop();
    stopIdleTimeMonitoring();
    // The opening timer is not armed here; the off-hours tasks do that when their turn comes.
    startTrackingOFFHours();
}

void O1CalenderManager::stopIdleTimeMonitoring()
{
    logDebug(0) << "O1CalenderManager::stopIdleTimeMonitoring";
    // Also reached while m_idleMonitor is null, for instance when a manager that never started is
    // destroyed.
    O1IdleSessionMonitor::stopAndDelete(m_idleMonitor, this);
}

bool O1CalenderManager::isTimedOutSinceString(const QString &sinceMs)
{
    // The text holds milliseconds since the epoch. Converting to local time keeps the instant, so
    // the verdict does not depend on the machine's zone.
    return isTimedOutSession(QDateTime::fromMSecsSinceEpoch(sinceMs.toLongLong()).toLocalTime());
}

bool O1CalenderManager::isTimedOutSession(const QDateTime &since)
{
    // Without both times there are no off hours to judge by, so no session counts as timed out.
    if (!m_startTime.isValid() || !m_endTime.isValid() || !since.isValid())
        return false;
    // Strictly more than the timeout is needed: at 900, a count of 900 is not yet timed out and
    // 901 is.
    return qint64(m_idleTimeout) < countedIdleSeconds(since);
}

qint64 O1CalenderManager::countedIdleSeconds(const QDateTime &since)
{
    const QDateTime now = vplat::Clock::nowUtc();
    qint64 counted = since.secsTo(now);
    const QDate today = policyDate(now, m_utcOffset);
    if (isOffDay(today)) {
        logDebug(0).noquote() << "Today's OFF day. Session has been idle/disconnected since "
                              << since.toLocalTime().toString(kCalendarTimeFormat);
    } else {
        const QDateTime offHourStart = policyDayAt(today, m_endTime, m_utcOffset);
        logDebug(0).noquote() << "Session has been idle/disconnected since "
                              << since.toLocalTime().toString(kCalendarTimeFormat) << "Today's OFF Hour time "
                              << offHourStart.toLocalTime().toString(kCalendarTimeFormat);
        // Time before today's end is taken off. With an end of 17:00, a session idle since 16:50
        // has 1800 s at 17:20, less 600, which counts as 1200. One idle since 17:05 keeps its full
        // 900.
        if (since < offHourStart) {
            const qint64 before = since.secsTo(offHourStart);
            logDebug(0) << "Session has been idle/disconnected before OFF hour for [" << before << "seconds]";
            counted -= before;
        }
    }
    return counted;
}

void O1CalenderManager::onIdleSessionDetected(int sessionID)
{
    logDebug(0) << "O1CalenderManager::onIdleSessionDetected";
    // The 300 seconds go along as the timeout of the warning, together with the policy's title,
    // message and action.
    Q_EMIT takeSessionActionHandler(sessionID, m_title, m_message, kCalendarIdleWarningSeconds, SessionAction(m_action),
                                    false);
}

void O1CalenderManager::onDisconnectedSessionDetected(int sessionID)
{
    logDebug(0) << "O1CalenderManager::onDisconnectedSessionDetected";
    // A disconnected session is logged off whatever action the policy names, with no text and no
    // waiting time.
    Q_EMIT takeSessionActionHandler(sessionID, QString(), QString(), 0, SessionActionLogoff, false);
}
