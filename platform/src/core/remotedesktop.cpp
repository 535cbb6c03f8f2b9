/*
 * Answers terminal-services calls from the host's sessions file rather than from a live system. A
 * query loads the sessions model, picks the session by id and copies fields out. Disconnect and
 * log-off edit the file, and a watcher subscription turns changes of that file into event flags on
 * the opened server handles. waitSystemEvent sleeps on a handle's event until a wanted flag, a
 * flush or the close arrives. A failed operation returns false, or an invalid handle, with the
 * last error set.
 */
#include "vplat/remotedesktop.h"

#include "core/sessionsmodel.h"
#include "linux/processes_linux.h"
#include "vplat/clock.h"
#include "vplat/computeridentity.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/hostwatcher.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"
#include "vplat/wait.h"

#include <QDir>
#include <QJsonArray>
#include <QMutex>

#include <mutex>

namespace vplat {

namespace detail {
// Held through shared_ptr by a handle and by the waits running on it. Once the state is shared,
// the counters and flags are read and changed under lock; hostRoot is set before that and stays
// fixed.
struct WtsServerState {
    QString hostRoot;
    QMutex lock;
    // Event flags that have arrived and that no wait has taken yet. They add up by OR, so two
    // log-offs before a wait show as one flag.
    quint32 pending = 0;
    // A count rather than a flag: a wait that entered at 3 finds 4 after a flush and aborts, while
    // one that enters afterwards starts from 4 and stays.
    quint64 flushes = 0;
    int waiters = 0;
    bool closed = false;
    // Set whenever an event, a flush or the close wants a waiter to look again.
    Event wake = Event::create(true, false);
};
}  // namespace detail

namespace {

using detail::WtsServerState;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr qint64 kEpochDifference = 116444736000000000LL;
// The last FILETIME that FileTimeToSystemTime takes (year 30827).
constexpr qint64 kMaxFileTime = 0x7FFF35F4F06C7FFFLL;

// Brings a root to one spelling so that the hub can compare roots as strings: /srv/a/../b/ becomes
// /srv/b. An empty root must stay empty, since QDir would take it for the current directory.
QString wtsRoot(const QString &root)
{
    return root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absolutePath());
}

// The WTS events a change of sessions.json stands for; none when its sessions did not
// change.
quint32 eventsOf(const QJsonObject &before, const QJsonObject &after)
{
    // Indexes the rows by session id. With a duplicate id the later row replaces the earlier one,
    // and a missing sessions array gives an empty index.
    const auto rows = [](const QJsonObject &file) {
        QHash<quint32, QJsonObject> byId;
        const QJsonArray sessions = file.value(QLatin1String("sessions")).toArray();
        for (const QJsonValue &row : sessions) {
            const QJsonObject session = row.toObject();
            byId.insert(quint32(session.value(QLatin1String("id")).toDouble(-1)), session);
        }
        return byId;
    };
    const QHash<quint32, QJsonObject> old = rows(before);
    const QHash<quint32, QJsonObject> now = rows(after);
    quint32 flags = WtsEventNone;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto previous = old.constFind(it.key());
        if (previous == old.cend()) {
            flags |= WtsEventCreate | WtsEventLogon;
            continue;
        }
        if (*previous == it.value())
            continue;
        const int state = it.value().value(QLatin1String("state")).toInt(int(WtsActive));
        const int was = previous->value(QLatin1String("state")).toInt(int(WtsActive));
        // Whole rows were compared above, so a change of another field, say a new user, gets here
        // and is reported as a state change alone.
        if (state == was) {
            flags |= WtsEventStateChange;
            continue;
        }
        flags |= WtsEventStateChange;
        // Going from active to disconnected gives StateChange and Disconnect together. A state
        // named in none of these branches, such as WtsListen, gives StateChange alone.
        if (state == int(WtsDisconnected))
            flags |= WtsEventDisconnect;
        else if (state == int(WtsActive) || state == int(WtsConnected))
            flags |= WtsEventConnect;
        else if (state == int(WtsDown) || state == int(WtsReset))
            flags |= WtsEventLogoff;
    }
    for (auto it = old.cbegin(); it != old.cend(); ++it) {
        if (!now.contains(it.key()))
            flags |= WtsEventDelete;
    }
    return flags;
}

// The opened servers of this process. One subscription to sessions.json on the host
// watcher turns every change of the sessions into events of every open handle.
class ServerHub {
public:
    static ServerHub &instance()
    {
        static ServerHub hub;
        return hub;
    }

    void add(const std::shared_ptr<WtsServerState> &server)
    {
        // Subscribing takes the watcher's dispatch lock, which is held while changes are
        // dispatched into this hub: never subscribe while holding the hub's lock.
        std::call_once(m_subscribed, [this] {
            Host::instance().watcher().subscribe(RemoteDesktop::fileName(),
                                                 [this](const QJsonObject &before, const QJsonObject &after) {
                                                     dispatch(before, after);
                                                 });
        });
        QMutexLocker locker(&m_lock);
        m_servers.append(server);
    }

    void remove(const WtsServerState *server)
    {
        QMutexLocker locker(&m_lock);
        m_servers.removeIf([server](const std::weak_ptr<WtsServerState> &entry) {
            const auto alive = entry.lock();
            return !alive || alive.get() == server;
        });
    }

private:
    // Called by the watcher with the file's contents before and after a change. It takes the hub's
    // lock first and a server's lock second; closeServer lets go of the server's lock before
    // calling remove, so the two are not taken in the opposite order.
    void dispatch(const QJsonObject &before, const QJsonObject &after)
    {
        const quint32 flags = eventsOf(before, after);
        if (flags == WtsEventNone)
            return;
        const QString root = wtsRoot(Host::instance().hostRoot());
        QMutexLocker locker(&m_lock);
        for (const std::weak_ptr<WtsServerState> &entry : std::as_const(m_servers)) {
            const std::shared_ptr<WtsServerState> server = entry.lock();
            if (!server || server->hostRoot != root)
                continue;
            // Flags are added and the event is set under the lock that a waiter holds while it
            // checks and resets, so a change cannot slip in between the two.
            QMutexLocker serverLock(&server->lock);
            server->pending |= flags;
            // The handle's own event, closed only with the handle, whose waits then fail.
            static_cast<void>(server->wake.set());
        }
    }

    std::once_flag m_subscribed;
    QMutex m_lock;
    // Weak, so that a handle dropped without closeServer does not live on through the hub.
    QList<std::weak_ptr<WtsServerState>> m_servers;
};

bool wtsFail(Win32Error code)
{
    setLastError(code);
    return false;
}

// Usable for a call: the local server (null) or an opened server not yet closed.
bool usable(const WtsServer &server, const std::shared_ptr<WtsServerState> &state)
{
    if (server.isNull())
        return true;
    QMutexLocker locker(&state->lock);
    return !state->closed;
}

// A session logged off or reset: its user has left it.
bool ended(const sessionsmodel::Session &session)
{
    return session.state == int(WtsDown) || session.state == int(WtsReset);
}

QVariantMap sessionMatch(quint32 sessionId)
{
    return {{QStringLiteral("sessionId"), sessionId}};
}

}  // namespace

// A handle without state stands for the local server and is valid; an opened one is valid until
// closeServer marks it closed.
bool WtsServer::isValid() const
{
    if (!m_state)
        return true;
    QMutexLocker locker(&m_state->lock);
    return !m_state->closed;
}

RemoteDesktop::RemoteDesktop(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString RemoteDesktop::fileName()
{
    return QStringLiteral("sessions.json");
}

// Opens this computer alone, by its own NetBIOS name in any letter case; another name or an empty
// host root gives ErrorInvalidParameter. Failure returns a handle whose state is closed, because a
// handle without state would pass for the local server. Such a state never joins the hub.
WtsServer RemoteDesktop::openServer(const QString &netbiosName)
{
    WtsServer server;
    if (const auto code = Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("openServer"),
                                                  {{QStringLiteral("name"), netbiosName}})) {
        setLastError(Win32Error(*code));
        // An invalid handle: a closed state no call accepts.
        server.m_state = std::make_shared<WtsServerState>();
        server.m_state->closed = true;
        return server;
    }
    QString ownName;
    if (m_hostRoot.isEmpty() || !Host::instance().identity().netbiosName(&ownName)
        || ownName.compare(netbiosName, Qt::CaseInsensitive) != 0) {
        setLastError(ErrorInvalidParameter);
        server.m_state = std::make_shared<WtsServerState>();
        server.m_state->closed = true;
        return server;
    }
    server.m_state = std::make_shared<WtsServerState>();
    server.m_state->hostRoot = wtsRoot(m_hostRoot);
    ServerHub::instance().add(server.m_state);
    return server;
}

// Closing twice, or closing the local server, does nothing. The handle keeps its closed state
// instead of being reset, so later calls on it are refused rather than treated as local.
void RemoteDesktop::closeServer(WtsServer &server)
{
    const std::shared_ptr<WtsServerState> state = server.m_state;
    if (!state)
        return;
    {
        // Only the thread that turns closed to true goes on, so the event is closed once. The lock
        // ends with this block, before the hub's lock is taken.
        QMutexLocker locker(&state->lock);
        if (state->closed)
            return;
        state->closed = true;
    }
    ServerHub::instance().remove(state.get());
    // A waiter on the closed event wakes with a failed wait.
    state->wake.close();
}

bool RemoteDesktop::flushWaits(const WtsServer &server)
{
    const std::shared_ptr<WtsServerState> state = server.m_state;
    if (!state)
        return wtsFail(ErrorInvalidHandle);
    QMutexLocker locker(&state->lock);
    if (state->closed)
        return wtsFail(ErrorInvalidHandle);
    ++state->flushes;
    // The handle's own event, closed only with the handle, whose waits then fail.
    static_cast<void>(state->wake.set());
    return true;
}

// Blocks until an event in eventMask is pending; flags that arrived before the call are taken at
// once. There is no time limit, so without events it takes a flush or a close to end the wait. The
// local server has no state to wait on and gets ErrorInvalidHandle.
bool RemoteDesktop::waitSystemEvent(const WtsServer &server, quint32 eventMask, quint32 *eventFlags)
{
    if (const auto code = Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("waitSystemEvent")))
        return wtsFail(Win32Error(*code));
    const std::shared_ptr<WtsServerState> state = server.m_state;
    if (!state)
        return wtsFail(ErrorInvalidHandle);
    quint64 flushes = 0;
    {
        QMutexLocker locker(&state->lock);
        if (state->closed)
            return wtsFail(ErrorInvalidHandle);
        flushes = state->flushes;
        ++state->waiters;
    }
    for (;;) {
        {
            QMutexLocker locker(&state->lock);
            // Tested before the events, so an aborted wait leaves pending flags in place for the
            // next one.
            if (state->closed || state->flushes != flushes) {
                --state->waiters;
                return wtsFail(ErrorOperationAborted);
            }
            const quint32 taken = state->pending & eventMask;
            if (taken != 0) {
                // Takes the flags asked for and leaves the rest: with Create and Logon pending, a
                // mask of Logon returns Logon and keeps Create. With a null eventFlags they are
                // consumed all the same.
                state->pending &= ~eventMask;
                --state->waiters;
                if (eventFlags)
                    *eventFlags = taken;
                return true;
            }
            // The handle's own event, closed only with the handle, whose waits then fail.
            static_cast<void>(state->wake.reset());
        }
        // The event was reset under the lock after nothing was found, so a change since then has
        // set it again and this wait returns at once. After waking, the loop checks afresh, as
        // another waiter may have taken the flags.
        if (waitForOne(state->wake, Infinite) == WaitFailed) {
            QMutexLocker locker(&state->lock);
            --state->waiters;
            return wtsFail(ErrorOperationAborted);
        }
    }
}

int RemoteDesktop::pendingWaits(const WtsServer &server)
{
    const std::shared_ptr<WtsServerState> state = server.m_state;
    if (!state)
        return 0;
    QMutexLocker locker(&state->lock);
    return state->waiters;
}

bool RemoteDesktop::enumerateSessions(const WtsServer &server, QList<WtsSessionEntry> *sessions)
{
    if (const auto code = Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("enumerateSessions")))
        return wtsFail(Win32Error(*code));
    // Two causes share this branch and isValid tells them apart: a closed handle gives
    // ErrorInvalidHandle, a good handle with a null list ErrorInvalidParameter.
    if (!usable(server, server.m_state) || !sessions)
        return wtsFail(server.isValid() ? ErrorInvalidParameter : ErrorInvalidHandle);
    const auto model = sessionsmodel::load(m_hostRoot);
    sessions->clear();
    sessions->reserve(model->sessions.size());
    for (const sessionsmodel::Session &session : model->sessions)
        sessions->append(WtsSessionEntry{session.id, session.state, session.station, session.user, session.domain});
    return true;
}

bool RemoteDesktop::queryText(quint32 sessionId, int infoClass, QString *text)
{
    if (const auto code =
            Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("queryText"),
                                    {{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("infoClass"), infoClass}}))
        return wtsFail(Win32Error(*code));
    const auto model = sessionsmodel::load(m_hostRoot);
    const sessionsmodel::Session *session = model->session(sessionId);
    if (!session)
        return wtsFail(ErrorSessionNotFound);
    QString value;
    switch (infoClass) {
    case WtsInfoInitialProgram:
        value = session->initialProgram;
        break;
    case WtsInfoUserName:
        // After a log-off or reset the row may still hold the user's name, but the caller gets an
        // empty text and success.
        value = ended(*session) ? QString() : session->user;
        break;
    case WtsInfoWinStationName:
        value = session->station;
        break;
    case WtsInfoDomainName:
        value = ended(*session) ? QString() : session->domain;
        break;
    default:
        return wtsFail(ErrorInvalidParameter);
    }
    if (!text)
        return wtsFail(ErrorInvalidParameter);
    *text = value;
    return true;
}

bool RemoteDesktop::querySessionInfo(quint32 sessionId, WtsSessionInfo *info)
{
    if (const auto code =
            Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("querySessionInfo"), sessionMatch(sessionId)))
        return wtsFail(Win32Error(*code));
    const auto model = sessionsmodel::load(m_hostRoot);
    const sessionsmodel::Session *session = model->session(sessionId);
    if (!session)
        return wtsFail(ErrorSessionNotFound);
    if (!info)
        return wtsFail(ErrorInvalidParameter);
    // Zero stands for a time that was not recorded and stays zero; converted, it would become
    // 1970-01-01 as a FILETIME, 116444736000000000.
    const auto fileTime = [](qint64 ms) { return ms == 0 ? 0 : fileTimeFromUtcMs(ms); };
    info->state = session->state;
    info->sessionId = session->id;
    info->winStationName = session->station;
    info->domainName = ended(*session) ? QString() : session->domain;
    info->userName = ended(*session) ? QString() : session->user;
    info->connectTime = fileTime(session->connectMs);
    info->disconnectTime = fileTime(session->disconnectMs);
    info->lastInputTime = fileTime(session->lastInputMs);
    info->logonTime = fileTime(session->logonMs);
    info->currentTime = fileTimeFromUtcMs(Clock::currentMSecsSinceEpoch());
    return true;
}

bool RemoteDesktop::queryClientAddress(quint32 sessionId, WtsClientAddress *address)
{
    if (const auto code =
            Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("queryClientAddress"), sessionMatch(sessionId)))
        return wtsFail(Win32Error(*code));
    const auto model = sessionsmodel::load(m_hostRoot);
    const sessionsmodel::Session *session = model->session(sessionId);
    if (!session)
        return wtsFail(ErrorSessionNotFound);
    if (!address)
        return wtsFail(ErrorInvalidParameter);
    *address = session->client;
    return true;
}

// Joins two sources: the processes of a Linux host, counted as session 0, and those listed with
// the sessions. An id that matches no session gives an empty list and success.
bool RemoteDesktop::enumerateProcesses(const WtsServer &server, quint32 sessionIdOrAny,
                                       QList<WtsProcessEntry> *processes)
{
    if (const auto code = Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("enumerateProcesses"),
                                                  sessionMatch(sessionIdOrAny)))
        return wtsFail(Win32Error(*code));
    if (!usable(server, server.m_state))
        return wtsFail(ErrorInvalidHandle);
    if (!processes)
        return wtsFail(ErrorInvalidParameter);
    const auto model = sessionsmodel::load(m_hostRoot);
    processes->clear();
    const bool all = sessionIdOrAny == WtsAnySession;
    if (Host::instance().mode() == HostMode::Linux && (all || sessionIdOrAny == 0))
        *processes = proclinux::processes();
    for (const sessionsmodel::Session &session : model->sessions) {
        if (all || session.id == sessionIdOrAny)
            *processes += session.processes;
    }
    return true;
}

// Builds a token from the session's SID, user and domain. A session with nobody on it, or one
// logged off or reset, answers ErrorNoToken, while an unknown id answers ErrorSessionNotFound.
bool RemoteDesktop::queryUserToken(quint32 sessionId, UserToken *token)
{
    if (const auto code =
            Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("queryUserToken"), sessionMatch(sessionId)))
        return wtsFail(Win32Error(*code));
    const auto model = sessionsmodel::load(m_hostRoot);
    const sessionsmodel::Session *session = model->session(sessionId);
    if (!session)
        return wtsFail(ErrorSessionNotFound);
    if (!session->hasUser() || ended(*session))
        return wtsFail(ErrorNoToken);
    if (!token)
        return wtsFail(ErrorInvalidParameter);
    *token = UserToken::forUser(model->sidOf(*session), session->user, session->domain);
    return true;
}

namespace {

// Changes a session's state for a disconnect or a log-off of the agent, and journals it.
// Only a session with a user on it can be ended; disconnecting a disconnected session
// changes nothing and succeeds.
bool endSession(const QString &hostRoot, bool usableServer, quint32 sessionId, bool wait, const char *operation,
                int newState)
{
    if (const auto code =
            Faults(hostRoot).take(QStringLiteral("wts"), QLatin1String(operation), sessionMatch(sessionId)))
        return wtsFail(Win32Error(*code));
    if (!usableServer)
        return wtsFail(ErrorInvalidHandle);
    // Set once a session that can be ended is found, even if nothing has to be written; that is
    // how a repeated disconnect succeeds.
    bool done = false;
    const qint64 now = Clock::currentMSecsSinceEpoch();
    // The edit returns whether it changed the file. Both sessions and session are copies, so the
    // changed row has to go back into the array and the array back into the file.
    const bool stored = StateFiles(hostRoot).update(RemoteDesktop::fileName(), [&](QJsonObject &file) {
        QJsonArray sessions = file.value(QLatin1String("sessions")).toArray();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            QJsonObject session = sessions.at(i).toObject();
            if (quint32(session.value(QLatin1String("id")).toDouble(-1)) != sessionId)
                continue;
            const int state = session.value(QLatin1String("state")).toInt(int(WtsActive));
            // An unknown id and a row that cannot be ended both leave done false and end as
            // ErrorSessionNotFound, so logging off twice fails the second time.
            if (session.value(QLatin1String("user")).toString().isEmpty() || state == int(WtsDown)
                || state == int(WtsReset) || state == int(WtsListen))
                return false;
            done = true;
            if (state == newState)
                return false;
            session.insert(QStringLiteral("state"), newState);
            // A disconnected session keeps its process list and gets the time of the disconnect; a
            // log-off takes the list away.
            if (newState == int(WtsDisconnected))
                session.insert(QStringLiteral("disconnectMs"), now);
            else
                session.remove(QStringLiteral("processes"));
            sessions.replace(i, session);
            file.insert(QStringLiteral("sessions"), sessions);
            return true;
        }
        return false;
    });
    // A change the sessions' file did not take never happened, whatever the edit found.
    const Win32Error refusal = stored ? ErrorSuccess : lastError();
    // The update's error has been read by now, because the journal entry below can overwrite the
    // last error.
    if (!stored)
        done = false;
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(Journal(hostRoot).append(QStringLiteral("wts"),
                                               QJsonObject{{QStringLiteral("action"), QLatin1String(operation)},
                                                           {QStringLiteral("sessionId"), qint64(sessionId)},
                                                           {QStringLiteral("wait"), wait},
                                                           {QStringLiteral("result"), done}}));
    if (!stored)
        return wtsFail(refusal);
    return done ? true : wtsFail(ErrorSessionNotFound);
}

}  // namespace

// The handle's usability is passed on as a flag, so that a registered fault still answers first.
// wait is journaled and does not change what the call does.
bool RemoteDesktop::disconnectSession(const WtsServer &server, quint32 sessionId, bool wait)
{
    return endSession(m_hostRoot, usable(server, server.m_state), sessionId, wait, "disconnectSession",
                      int(WtsDisconnected));
}

bool RemoteDesktop::logoffSession(const WtsServer &server, quint32 sessionId, bool wait)
{
    return endSession(m_hostRoot, usable(server, server.m_state), sessionId, wait, "logoffSession", int(WtsDown));
}

bool RemoteDesktop::sendMessage(const WtsServer &server, quint32 sessionId, const QString &title,
                                const QString &message, quint32 style, quint32 timeoutSec, bool wait,
                                quint32 *response)
{
    if (const auto code =
            Faults(m_hostRoot).take(QStringLiteral("wts"), QStringLiteral("sendMessage"), sessionMatch(sessionId)))
        return wtsFail(Win32Error(*code));
    if (!usable(server, server.m_state))
        return wtsFail(ErrorInvalidHandle);
    const auto model = sessionsmodel::load(m_hostRoot);
    const sessionsmodel::Session *session = model->session(sessionId);
    if (!session || session->state == int(WtsDown))
        return wtsFail(ErrorSessionNotFound);
    // Without wait the answer is IdAsync. With it, the session's stored answer is returned at
    // once, or IdTimeout where that is 0; timeoutSec is journaled, not waited for.
    const quint32 answer = !wait ? IdAsync : (session->answer != 0 ? session->answer : IdTimeout);
    // The journal is where the simulated session shows the message: one it did not take
    // was never shown (its code from appendLine).
    if (!Journal(m_hostRoot)
             .append(QStringLiteral("wts"), QJsonObject{{QStringLiteral("action"), QStringLiteral("sendMessage")},
                                                        {QStringLiteral("sessionId"), qint64(sessionId)},
                                                        {QStringLiteral("title"), title},
                                                        {QStringLiteral("message"), message},
                                                        {QStringLiteral("style"), qint64(style)},
                                                        {QStringLiteral("timeout"), qint64(timeoutSec)},
                                                        {QStringLiteral("wait"), wait},
                                                        {QStringLiteral("response"), qint64(answer)}}))
        return wtsFail(lastError());
    if (response)
        *response = answer;
    return true;
}

// Converts 100-ns units to milliseconds, rounding down on both sides of 1970: one unit before the
// epoch leaves a remainder of -1 and gives -1 ms, where plain division would give 0. A value out
// of range gives an invalid QDateTime.
QDateTime fileTimeToUtc(qint64 fileTime)
{
    if (fileTime < 0 || fileTime > kMaxFileTime)
        return {};
    // Whole milliseconds, as SYSTEMTIME carries them.
    const qint64 ms = (fileTime - kEpochDifference) / 10000 - ((fileTime - kEpochDifference) % 10000 < 0 ? 1 : 0);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// One second after the epoch, 1000 ms, becomes 116444736010000000. The caller must stay below
// about 9.1e14 ms, where the sum would no longer fit 64 bits.
qint64 fileTimeFromUtcMs(qint64 msSinceEpoch)
{
    return msSinceEpoch * 10000 + kEpochDifference;
}

}  // namespace vplat
