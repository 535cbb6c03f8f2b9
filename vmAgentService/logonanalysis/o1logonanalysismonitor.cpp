/*
 * Collects logon notifications and, after a delay, turns each into timed phase records. A
 * notification is stored in a mutex-guarded map under its arrival time. The worker thread wakes
 * once per interval, copies that map, analyses the entries that are old enough, removes them and
 * emits them as one batch. Event-log and name lookups run on the copy, so they do not hold up new
 * notifications. initialize() has to run before the thread starts and before the first
 * notification, because it sets the interval and opens the slot.
 */
#include "logonanalysis/o1logonanalysismonitor.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"
#include "o1systeminfo.h"

#include "vplat/clock.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QtDebug>

namespace {

// The format carries no zone, so a logged time does not show whether it is local or UTC; the gap
// trace converts to UTC first, the other traces print the value as it is.
const QString kTimeFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz");

// Negative when "to" lies before "from". A missing time gives 0, which callers cannot tell from
// two equal times.
qint64 millisecondsBetween(const QDateTime &from, const QDateTime &to)
{
    return from.isValid() && to.isValid() ? from.msecsTo(to) : 0;
}

// A span of this logon runs forward and fits in the time from the logon to this analysis:
// any other pair of times (one written while the clock was wrong) is not of one logon, and
// its span counts as not measured (0).
int measuredSpan(const QDateTime &from, const QDateTime &to, qint64 windowMs)
{
    const qint64 span = millisecondsBetween(from, to);
    // With a window of 160000 ms, a span of 4200 is kept, while -300 and 200000 both become 0. A
    // missing logon time makes the window 0, and one in the future makes it negative, so every
    // span is then 0.
    return span < 0 || span > windowMs ? 0 : int(span);
}

}  // namespace

QString O1LogonAnalysisMonitor::phaseName(LogonPhase phase)
{
    switch (phase) {
    case SessionInit:
        return QStringLiteral("Session Init");
    case UserProfile:
        return QStringLiteral("UserProfile");
    case GPO:
        return QStringLiteral("GPO");
    case GPOScripts:
        return QStringLiteral("GPO Scripts");
    case PreShell:
        return QStringLiteral("Pre Shell");
    }
    return QString();
}

O1LogonAnalysisMonitor::O1LogonAnalysisMonitor(QObject *parent)
    : QThread(parent)
    , m_stopEvent(vplat::Event::create(true, false))
{
    // With a parent of another type, or none, stop() is what ends the thread. The order of the
    // handles does not matter, since the waits only tell a timeout from everything else.
    if (auto *module = qobject_cast<AgentModule *>(parent))
        m_waitHandles << module->getAgentGoingDownEvent();
    m_waitHandles << m_stopEvent;
}

O1LogonAnalysisMonitor::~O1LogonAnalysisMonitor()
{
    // Qt aborts the process when a QThread is destroyed while still running, so the thread is
    // joined first.
    if (isRunning())
        stop();
    logDebug(0) << "Destroying O1LogonAnalysisMonitor...";
}

bool O1LogonAnalysisMonitor::initialize(int interval)
{
    logDebug(0) << "Initialization... reporting every (in miliseconds): " << interval;
    setObjectName(QStringLiteral("O1LogonAnalysisMonitorThread"));
    // A plain int that the worker reads without a lock, so it has to be set before start().
    m_interval = interval;
    m_initialized = true;
    return true;
}

bool O1LogonAnalysisMonitor::stop()
{
    logDebug(0) << "O1LogonAnalysisMonitor will be stopped";
    // An event that is closed or was never made fails the thread's wait at once, which ends
    // the thread as the set does.
    static_cast<void>(m_stopEvent.set());
    // A logon already being analysed is finished first, so this can block for as long as its
    // event-log and domain lookups take.
    vplat::joinThread(this);
    logDebug(0) << "O1LogonAnalysisMonitor stopped";
    return true;
}

void O1LogonAnalysisMonitor::onSessionLogonDetected(int sessionID, const QString &domainName,
                                                    const QString &userName)
{
    logDebug(0) << "Received New Session launch  SessionID: " << sessionID << " Domain Name: " << domainName
                << " User : " << userName;
    // The flag is also cleared when the thread ends, so logons reported after that are dropped
    // here instead of piling up in a map that nobody reads.
    if (!m_initialized) {
        qWarning() << "Received new session event before initialize";
        return;
    }
    O1SessionLogonInfo logon;
    logon.domainName = domainName.toLower();
    logon.userName = userName.toLower();
    logon.sessionID = sessionID;
    // Held from the key search to the insert, so no other change to the map can take the chosen
    // key in between.
    const QMutexLocker locker(&m_pendingLock);
    // The launch time is the key: a second logon in the same millisecond takes the next
    // free one rather than replacing the first.
    qlonglong key = vplat::Clock::currentMSecsSinceEpoch();
    // If 1000 and 1001 are taken, a logon at 1000 is stored under 1002 and becomes ready 2 ms
    // later than its real time would allow.
    while (m_pendingLogons.contains(key))
        ++key;
    m_pendingLogons.insert(key, logon);
}

TimestampedSessionLogonInfoMap O1LogonAnalysisMonitor::pendingLogons() const
{
    const QMutexLocker locker(&m_pendingLock);
    return m_pendingLogons;
}

void O1LogonAnalysisMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    logDebug(0) << "Started O1LogonAnalysisMonitor thread";
    for (;;) {
        // The wait comes first, so the first pass runs one interval after the start. A failed wait
        // ends the loop too; carrying on would spin without a pause.
        if (vplat::waitForAny(m_waitHandles, vplat::scaledMs(m_interval)) != vplat::WaitTimeout) {
            qWarning() << "Got close event or wait failed, going to stop logon analysis monitor";
            break;
        }
        // An exception that left run() would end the process. One thrown during the analysis
        // leaves the pending map untouched, so the same logons are tried again at the next pass.
        try {
            if (!collectLogonEvent())
                logDebug(0) << "collectLogonEvent no data available. Continuing loop.";
        } catch (...) {
            qWarning() << " Exception thrown";
        }
    }
    unInitialize();
}

void O1LogonAnalysisMonitor::unInitialize()
{
    logDebug(0) << "About to uninitialize O1LogonAnalysisMonitor";
    // Cuts every connection from this object's signals. QThread emits finished() after run()
    // returns, so slots connected to it are not called.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    m_initialized = false;
}

bool O1LogonAnalysisMonitor::isReadyForDataCollection(qint64 launchTime) const
{
    const qint64 now = vplat::Clock::currentMSecsSinceEpoch();
    const qint64 elapsed = now - launchTime;
    logDebug(0) << "Session Launched at : " << launchTime << "Current Time: " << now
                << " Time since launch : " << elapsed;
    // At a time scale of 1, a logon stored at 1000000 is refused at 1149999 and accepted at
    // 1150000. A clock set back makes the elapsed time smaller and postpones the analysis.
    if (elapsed < vplat::scaledMs(qint64(ReadyAfterMs)))
        return false;
    logDebug(0) << "Good time to collect logon analysis events";
    return true;
}

bool O1LogonAnalysisMonitor::collectLogonEvent()
{
    logDebug(0) << "O1LogonAnalysisMonitor collectLogonEvent";
    const TimestampedSessionLogonInfoMap pending = pendingLogons();
    TimestampedSessionLogonInfoMap analysed;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
        // A stop waits for one logon at most; the rest stay pending.
        if (vplat::waitForAny(m_waitHandles, 0) != vplat::WaitTimeout)
            break;
        if (!isReadyForDataCollection(it.key()))
            continue;
        O1SessionLogonInfo logon = it.value();
        logDebug(0) << "Logon analysis will be done for :  " << logon.sessionID << " Domain\\User: "
                    << logon.domainName << logon.userName;
        O1LogAnalyzeEvent event;
        // When the logon event is not found, the entry still joins the batch, without phases or
        // logon time, and is not tried again.
        if (event.getLoginEventDetails(logon.domainName, logon.userName)) {
            logDebug(0) << "======================================== Find Session Init time";
            logDebug(0) << "Logon Time: " << event.logonTime().toString(kTimeFormat) << "Logon duration breakup: ";
            logon.logonTime = event.logonTime();
            int total = 0;
            logDebug(0) << "======================================== Going to find user Profile  time";
            // The order of these calls matters: each phase measures its gap from the records
            // appended before it. The total goes to the trace only.
            total += getSessionPhaseDetails(UserProfile, event, logon);
            logDebug(0) << "======================================== Going to find GPO time";
            total += getSessionPhaseDetails(GPO, event, logon);
            logDebug(0) << "======================================== Going to find GP Script time";
            total += getSessionPhaseDetails(GPOScripts, event, logon);
            logDebug(0) << "======================================== Going to find UserInit (Pre-Shell) time";
            total += getSessionPhaseDetails(PreShell, event, logon);
            logDebug(0) << "Total duration: " << total;
        }

        // The domain name is replaced only after the phases are measured, because the GPO lookups
        // above match on the name from the notification. Local and AzureAD accounts have no domain
        // to look up, and a failed lookup keeps the short name.
        QString computerName;
        O1SystemInfo::getComputerName(computerName);
        if (logon.domainName.compare(computerName, Qt::CaseInsensitive) == 0) {
            qWarning() << "This is local user, FQDN for this machine will not be looked up";
        } else if (logon.domainName.compare(QLatin1String("AzureAD"), Qt::CaseInsensitive) == 0) {
            qWarning() << "This is AzureAD user, FQDN for this machine will not be looked up";
        } else {
            QString dnsName;
            if (O1SystemInfo::getDomainFQDN(logon.domainName, dnsName)) {
                qWarning() << "getFQDN succeeded for given domain: " << logon.domainName << " FQDN is " << dnsName;
                logon.domainName = dnsName;
            } else {
                qWarning() << "failed to getFQDN for given domain: " << logon.domainName;
            }
        }
        analysed.insert(it.key(), logon);
    }

    logDebug(0) << "Removing sessions from already done analysis map " << pending.size();
    {
        // Removes by key just what was analysed; logons that arrived during the pass stay for a
        // later one.
        const QMutexLocker locker(&m_pendingLock);
        for (auto it = analysed.cbegin(); it != analysed.cend(); ++it) {
            const O1SessionLogonInfo removed = m_pendingLogons.take(it.key());
            logDebug(0) << "Logon analysis done for :  " << removed.sessionID << " User: " << removed.userName
                        << " removed from map " << m_pendingLogons.size();
        }
    }
    // Emitted after the lock is released, so a directly connected slot may report a logon without
    // deadlocking. A pass cut short by a stop still delivers what it finished.
    if (!analysed.isEmpty())
        Q_EMIT logonTimeAnalysisAvailable(analysed);
    return true;
}

// Appends a record even when the phase is not found; its times are then invalid and both durations
// 0.
int O1LogonAnalysisMonitor::getSessionPhaseDetails(LogonPhase phase, O1LogAnalyzeEvent event,
                                                   O1SessionLogonInfo &logonInfo)
{
    QDateTime start;
    QDateTime end;
    switch (phase) {
    case SessionInit:
        event.getSessionInitPhase(start, end);
        break;
    case UserProfile:
        event.getUserProfilePhase(start, end);
        break;
    case GPO:
        event.getGPOPhase(logonInfo.domainName, logonInfo.userName, start, end);
        break;
    case GPOScripts:
        event.getGPOScriptsPhase(logonInfo.domainName, logonInfo.userName, start, end);
        break;
    case PreShell:
        event.getPreShellPhase(start, end);
        break;
    }
    // No span of this logon is longer than the time from the logon to this analysis.
    const qint64 windowMs = millisecondsBetween(logonInfo.logonTime, vplat::Clock::nowUtc());
    LogonPhaseRecord record;
    record.phaseName = phaseName(phase);
    record.startTime = start;
    record.endTime = end;
    record.phaseTime = measuredSpan(start, end, windowMs);

    if (phase != SessionInit) {
        // The gap runs from the latest end found before this phase.
        QDateTime previousEnd = logonInfo.logonTime;
        // UserProfile counts from the logon time, later phases from the newest record with a valid
        // end. If UserProfile ended at 10:00:04.000, GPO was not found and GPO Scripts starts at
        // 10:00:05.500, the gap is 1500 ms. With no earlier end at all it is 0.
        if (phase != UserProfile) {
            previousEnd = QDateTime();
            for (auto it = logonInfo.logonPhases.crbegin(); it != logonInfo.logonPhases.crend(); ++it) {
                if (it->endTime.isValid()) {
                    previousEnd = it->endTime;
                    break;
                }
            }
        }
        // The raw value is for the trace: a phase starting 200 ms before the previous one ended
        // logs -200 but records 0.
        const qint64 gap = millisecondsBetween(previousEnd, start);
        record.interimTime = measuredSpan(previousEnd, start, windowMs);
        logDebug(0) << "Previous Phase End Time: " << previousEnd.toUTC().toString(kTimeFormat)
                    << "This phase:" << record.phaseName << "Start time: " << start.toUTC().toString(kTimeFormat)
                    << "Interim delay: " << gap;
    }
    // Appended after the search above, which would otherwise find this phase's own end.
    logonInfo.logonPhases.append(record);
    logDebug(0) << record.phaseName << "Start Time: " << start.toString(kTimeFormat) << end.toString(kTimeFormat)
                << "Time spent (msecs): " << record.phaseTime << "Interim delay (msecs): " << record.interimTime;
    return record.phaseTime + record.interimTime;
}
