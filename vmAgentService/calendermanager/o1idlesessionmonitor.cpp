/*
 * Runs a thread that fetches a fresh list of session records each round, judges every record by
 * its state and its times, and reports the findings through signals that carry only the session
 * id. The first poll comes as soon as the thread starts, and later ones follow after a wait that
 * the stop event or the agent's going-down event can end. Ids of active sessions already reported
 * are kept between polls, so a session that stays over a limit is signalled once and not at each
 * poll. initialize() has to come before the thread is started, because the wait uses the event it
 * makes. The limits and the id lists are shared with the owner's thread and are touched only under
 * the lock, which is released before a signal goes out.
 */
#include "calendermanager/o1idlesessionmonitor.h"

#include "calendermanager/o1calendermanager.h"
#include "rdsessions/o1sessioninfo.h"
#include "vmagentmodule.h"

#include "o1log.h"

#include "vplat/clock.h"
#include "vplat/errors.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QtDebug>


namespace {

// Counts from the end of one poll to the start of the next, so the time a poll takes comes on top.
constexpr int kIdleMonitorPollMs = 30000;
const QString kIdleMonitorActive = QStringLiteral("ACTIVE");
const QString kIdleMonitorDisconnected = QStringLiteral("DISCONNECTED");
const QString kIdleMonitorTimeFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz");

}  // namespace

O1IdleSessionMonitor::O1IdleSessionMonitor(QObject *parent)
    : QThread(parent)
    , m_module(qobject_cast<VMAgentModule *>(parent))
{
    setObjectName(QStringLiteral("IdleSessionMonitor"));
}

O1IdleSessionMonitor::~O1IdleSessionMonitor()
{
    // takeSessionsList() is virtual, and by the time this body runs the override of a subclass is
    // gone. A subclass that overrides it must therefore end the thread before this destructor is
    // reached.
    if (isRunning())
        stop();
    else
        vplat::joinThread(this);   // a thread that ended by itself: its last poll comes first
    logDebug(0) << "O1IdleSessionMonitor::~O1IdleSessionMonitor";
}

bool O1IdleSessionMonitor::initialize()
{
    // Cleared so that a monitor stopped earlier does not skip the sessions of its first new poll.
    m_stopping = false;
    m_stopEvent = vplat::Event::create(true, false);
    if (!m_stopEvent.isValid()) {
        const int code = int(vplat::lastError());
        qWarning().noquote() << "Cannot create event Idle Session Monitor Error Code: " << code << " ["
                             << errorMessageText(code).trimmed() << "]";
        return false;
    }
    // May stay null; calendar-based checks then find no session timed out.
    m_calenderManager = m_module ? m_module->calenderManager() : nullptr;
    return true;
}

bool O1IdleSessionMonitor::stop()
{
    logDebug(0) << "O1IdleSessionMonitor will be stopped";
    if (isRunning()) {
        // The flag goes up before the event because they end different things: the flag is seen
        // between two sessions of a running poll, the event only in the wait after it.
        m_stopping = true;
        // An event that is closed or was never made fails the thread's wait at once, which ends
        // the thread as the set does.
        static_cast<void>(m_stopEvent.set());
        logDebug(0) << "O1IdleSessionMonitor waiting for it to finish";
    }
    // Joined even when the thread ended by itself (going down): the join is what orders
    // its last poll before the owner reads or deletes what that poll touched.
    vplat::joinThread(this);
    logDebug(0) << "O1IdleSessionMonitor stopped";
    return true;
}

void O1IdleSessionMonitor::stopAndDelete(O1IdleSessionMonitor *&monitor, QObject *owner)
{
    if (!monitor)
        return;
    // The links go first because the poll that stop() waits for can still emit, and the owner is
    // not to be called while it is ending the monitor.
    QObject::disconnect(monitor, nullptr, owner, nullptr);
    monitor->stop();
    delete monitor;
    // The reference makes this clear the caller's own pointer, so a second call returns at the
    // null check.
    monitor = nullptr;
}

void O1IdleSessionMonitor::setIdleTimeout(int seconds)
{
    const QMutexLocker locker(&m_lock);
    m_idleTimeout = seconds;
}

void O1IdleSessionMonitor::setDisconnectTimeout(int seconds)
{
    const QMutexLocker locker(&m_lock);
    m_disconnectTimeout = seconds;
}

void O1IdleSessionMonitor::setActiveTimeLimit(int seconds)
{
    const QMutexLocker locker(&m_lock);
    m_activeTimeLimit = seconds;
}

void O1IdleSessionMonitor::setUseOwnTimeouts(bool own)
{
    const QMutexLocker locker(&m_lock);
    m_useOwnTimeouts = own;
}

int O1IdleSessionMonitor::idleTimeout() const
{
    const QMutexLocker locker(&m_lock);
    return m_idleTimeout;
}

QList<int> O1IdleSessionMonitor::idleShownConnections() const
{
    const QMutexLocker locker(&m_lock);
    return QList<int>(m_idleShownConnections.cbegin(), m_idleShownConnections.cend());
}

QList<int> O1IdleSessionMonitor::timedoutSessionShownConnections() const
{
    const QMutexLocker locker(&m_lock);
    return QList<int>(m_timedoutSessionShownConnections.cbegin(), m_timedoutSessionShownConnections.cend());
}

bool O1IdleSessionMonitor::isPastLimit(int limitSeconds, const QString &instantMs, const char *logText) const
{
    // Tested before the time is parsed, so a check that is switched off neither reads its text nor
    // logs.
    if (limitSeconds <= 0)
        return false;
    // Whole seconds between two instants need no time zone: only the log line shows one.
    const qint64 sinceMs = instantMs.toLongLong();
    // The division drops the milliseconds and the limit itself still counts as within. With a
    // limit of 600, 600999 ms gives 600 and is not past it, while 601000 ms gives 601 and is. Text
    // that is no number reads as 0, so the time is counted from the epoch; an instant in the
    // future gives zero or less and is never past.
    const qint64 elapsed = (vplat::Clock::currentMSecsSinceEpoch() - sinceMs) / 1000;
    if (qint64(limitSeconds) >= elapsed)
        return false;
    logDebug(0).noquote() << logText
                          << QDateTime::fromMSecsSinceEpoch(sinceMs).toLocalTime().toString(kIdleMonitorTimeFormat);
    return true;
}

bool O1IdleSessionMonitor::isIdleTimedOutSession(const QString &lastInputTime)
{
    // idleTimeout() takes m_lock, which is not recursive, so none of these three checks may be
    // called with the lock held.
    return isPastLimit(idleTimeout(), lastInputTime, "Detected Idle timeout,Session has been idle since");
}

bool O1IdleSessionMonitor::isDisconnectTimedOutSession(const QString &disconnectTime)
{
    // The limit is copied in a short locked block, so the comparison and its logging run without
    // holding up the owner's setters.
    int limit = 0;
    {
        const QMutexLocker locker(&m_lock);
        limit = m_disconnectTimeout;
    }
    return isPastLimit(limit, disconnectTime, "Detected disconnect timeout,Session has been disconnected since");
}

bool O1IdleSessionMonitor::isActiveTimeLimitSession(const QString &logonTime)
{
    int limit = 0;
    {
        const QMutexLocker locker(&m_lock);
        limit = m_activeTimeLimit;
    }
    return isPastLimit(limit, logonTime, "Detected active timelimit, session was logged on: ");
}

QList<O1SessionInfo *> O1IdleSessionMonitor::takeSessionsList()
{
    return m_module ? m_module->getRDPSessionsList() : QList<O1SessionInfo *>();
}

void O1IdleSessionMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    logDebug(0) << "Started O1IdleSessionMonitor thread";
    for (;;) {
        // An exception costs only the rest of this poll; the thread goes on to its wait and tries
        // again next time.
        try {
            if (!checkSessionIdleStatus())
                logDebug(0) << "checkSessionIdleStatus no data available. Continuing loop.";
        } catch (...) {
            qWarning() << " Exception thrown";
        }
        QList<vplat::WaitHandle> handles;
        if (m_module)
            handles << m_module->getAgentGoingDownEvent();
        handles << m_stopEvent;
        // Only a time-out leads to another poll. Either event, and equally a failed wait, leaves
        // the loop, so a broken handle cannot turn it into a busy loop.
        if (vplat::waitForAny(handles, vplat::scaledMs(kIdleMonitorPollMs)) != vplat::WaitTimeout)
            break;
    }
    qWarning() << "Got close event or wait failed, going to stop idle session monitor";
    logDebug(0) << "IdleSesison thread exiting";
    unInitialize();
}

void O1IdleSessionMonitor::unInitialize()
{
    logDebug(0) << "About to uninitialize O1IdleSessionMonitor";
    // Drops every connection made from this object's signals, QThread's finished() included. That
    // one is emitted after run() returns, so a slot connected to it is not called, and a monitor
    // started again needs its connections made anew.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
}

bool O1IdleSessionMonitor::checkSessionIdleStatus()
{
    const QList<O1SessionInfo *> sessions = takeSessionsList();
    logDebug(0) << "Got sessions map from Sessions manager count [" << sessions.size() << "]";
    bool useOwn = false;
    {
        const QMutexLocker locker(&m_lock);
        // Read once, so that all sessions of a poll are judged in the same mode. The limits are
        // read per session and may change in the middle of a poll.
        useOwn = m_useOwnTimeouts;
    }
    O1CalenderManager *calendar = m_calenderManager;
    const auto calendarSays = [calendar](const QString &since) {
        return calendar != nullptr && calendar->isTimedOutSinceString(since);
    };

    for (const O1SessionInfo *session : sessions) {
        // The owner of a stopping monitor waits for this poll, and the rest of it would
        // judge by limits about to be replaced.
        if (isStopping()) {
            logDebug(0) << "O1IdleSessionMonitor stopping, rest of the poll skipped";
            // Leaves only the loop: the records not looked at are still released below.
            break;
        }
        const int id = session->sessionID().toInt();
        session->printDeatils();
        // A session in neither of the two states is passed over, and its entries in the lists stay
        // as they are.
        if (session->state() == kIdleMonitorDisconnected) {
            {
                const QMutexLocker locker(&m_lock);
                // Forgetting the id lets the session be reported afresh once it is active again.
                // An id is appended only when it is absent, so removing one entry is enough, and
                // removing a missing one does nothing.
                m_idleShownConnections.removeOne(id);
                m_timedoutSessionShownConnections.removeOne(id);
            }
            bool timedOut = false;
            if (useOwn) {
                // Evaluated before the active limit, so its log line appears even when the active
                // limit settles the result. Either limit alone is enough.
                const bool disconnectedTooLong = isDisconnectTimedOutSession(session->disConnectTime());
                if (isActiveTimeLimitSession(session->logonTime())) {
                    logDebug(0) << "Active time limit reached for disconnected session";
                    timedOut = true;
                } else {
                    timedOut = disconnectedTooLong;
                }
            } else {
                timedOut = calendarSays(session->disConnectTime());
            }
            if (timedOut) {
                logDebug(0) << "Session has been disconnected, action will be taken on [" << id << "]";
                // No list holds this back: the signal is repeated at each poll for as long as the
                // session stays disconnected past its limit.
                Q_EMIT detectedDisconnectedSession(id);
            }
        } else if (session->state() == kIdleMonitorActive) {
            bool wasIdleShown = false;
            bool wasTimedoutShown = false;
            {
                // The lock covers only the copying. It must be free at the emits below, since a
                // directly connected slot that asks for one of the lists would otherwise deadlock.
                const QMutexLocker locker(&m_lock);
                wasIdleShown = m_idleShownConnections.contains(id);
                wasTimedoutShown = m_timedoutSessionShownConnections.contains(id);
            }
            bool idle = false;
            // Stays false in calendar mode, so an id listed while own time-outs were in use is
            // removed at the next poll that finds the session active.
            bool over = false;
            if (useOwn) {
                idle = isIdleTimedOutSession(session->lastInputTime());
                over = isActiveTimeLimitSession(session->logonTime());
            } else {
                idle = calendarSays(session->lastInputTime());
            }
            if (over) {
                if (!wasTimedoutShown) {
                    {
                        const QMutexLocker locker(&m_lock);
                        // Listed before the signal, so a slot that reads the list already finds
                        // the id.
                        m_timedoutSessionShownConnections.append(id);
                    }
                    logDebug(0) << "Session active timeout, action will be taken on [" << id << "]";
                    Q_EMIT detectedActiveTimeLimitSession(id);
                } else {
                    logDebug(0) << "Session active timeout, timeout message already shown for [" << id << "]";
                }
            } else if (wasTimedoutShown) {
                logDebug(0) << "Session has become active, removed from session timeout list [" << id << "]";
                const QMutexLocker locker(&m_lock);
                m_timedoutSessionShownConnections.removeOne(id);
            }
            // Judged apart from the active limit, so one poll can report both for a session. With
            // an idle limit of 600, a session idle for 700 s is signalled and listed, the next
            // poll only logs it, input brings it below the limit and off the list, and a later
            // idle spell is signalled again.
            if (idle) {
                if (!wasIdleShown) {
                    {
                        const QMutexLocker locker(&m_lock);
                        m_idleShownConnections.append(id);
                    }
                    logDebug(0) << "Session has been idle, action will be taken on [" << id << "]";
                    Q_EMIT detectedIdleSession(id);
                } else {
                    logDebug(0) << "Session has been idle, idle message already shown for [" << id << "]";
                }
            } else if (wasIdleShown) {
                logDebug(0) << "Session has become active, removed from idle list [" << id << "]";
                const QMutexLocker locker(&m_lock);
                m_idleShownConnections.removeOne(id);
            }
        }
    }
    logDebug(0) << "Releasing all sessions list objects";
    const bool any = !sessions.isEmpty();
    // The records end with the poll, which is why the signals pass ids and no pointers.
    qDeleteAll(sessions);
    return any;
}
