/*
 * Keeps the remote desktop sessions of a simulated host as JSON rows in the state file that
 * RemoteDesktop::fileName() names. A session starts with logon, moves between Active and
 * Disconnected, and ends as Down or Reset; its row then stays until purge takes it out. Changes to
 * an existing row go through editSession, which finds, checks and rewrites it in one update of the
 * file, while logon and purge run updates of their own because they add or drop a row. Failures
 * come back as false or as id 0, with the reason in the caller's error string when there is one.
 */
#include "vplat/sim/simhost.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/remotedesktop.h"
#include "vplat/statefiles.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>

namespace vplat::sim {

namespace {

// Session id of the listener. A logon may not ask for it, and the search for the highest id skips
// it, so that a stored listener row does not push new ids up to 65537.
constexpr quint32 kListenerId = 65536;
// Lowest id handed out when the caller names none: the search in logon starts one below it, at 1,
// and adds 1.
constexpr quint32 kFirstUserSession = 2;

// A state without a name here comes back as its number, so error texts still show what the row
// holds.
QString stateName(int state)
{
    switch (state) {
    case int(WtsActive):
        return QStringLiteral("Active");
    case int(WtsConnected):
        return QStringLiteral("Connected");
    case int(WtsDisconnected):
        return QStringLiteral("Disconnected");
    case int(WtsListen):
        return QStringLiteral("Listen");
    case int(WtsReset):
        return QStringLiteral("Reset");
    case int(WtsDown):
        return QStringLiteral("Down");
    default:
        return QString::number(state);
    }
}

quint32 idOf(const QJsonObject &session)
{
    // Read through double because an id may use all 32 bits: toInt would fall back to its default
    // for anything above 2147483647.
    return quint32(session.value(QLatin1String("id")).toDouble(-1));
}

int stateOf(const QJsonObject &session)
{
    // A row without a state counts as Active, so it passes the checks that ask for a live session.
    return session.value(QLatin1String("state")).toInt(int(WtsActive));
}

// The result is always false, so a bool method can set the text and fail in one return statement.
// A null error pointer just drops the text.
bool refuse(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

// Applies an edit to the row of one session under the file's lock. The check says why
// the edit does not apply to the row as it is (an empty text when it does); the file is
// then left as it was.
bool editSession(const QString &root, quint32 id, QString *error,
                 const std::function<QString(const QJsonObject &)> &check,
                 const std::function<void(QJsonObject &)> &edit)
{
    // Starts as the answer for an id that no row has. The check overwrites it once the row is
    // found, and an empty text afterwards means the edit was made.
    QString why = QStringLiteral("no session %1").arg(id);
    const bool stored = StateFiles(root).update(RemoteDesktop::fileName(), [&](QJsonObject &file) {
        QJsonArray sessions = file.value(QLatin1String("sessions")).toArray();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            // This is a copy of the row: the edit takes effect only through the replace into the
            // array and the insert of the array into the file object.
            QJsonObject session = sessions.at(i).toObject();
            if (idOf(session) != id)
                continue;
            why = check(session);
            if (!why.isEmpty())
                return false;
            edit(session);
            sessions.replace(i, session);
            file.insert(QStringLiteral("sessions"), sessions);
            return true;
        }
        return false;
    });
    // Must come before the look at why: after an accepted edit that could not be written, why is
    // empty and would read as success.
    if (!stored)
        return refuse(error, QStringLiteral("cannot write the sessions of %1").arg(root));
    return why.isEmpty() ? true : refuse(error, why);
}

// The check of an edit that needs a user on the session, and, when states are given, the
// session in one of them.
std::function<QString(const QJsonObject &)> needsUser(quint32 id, QList<int> states = {})
{
    // The id and the states are captured by value because the returned function outlives this
    // call. An empty list of states accepts any state. With Active and Connected given, a
    // disconnected session 3 yields "session 3 is Disconnected".
    return [id, states](const QJsonObject &session) {
        if (session.value(QLatin1String("user")).toString().isEmpty())
            return QStringLiteral("session %1 has no user").arg(id);
        const int state = stateOf(session);
        if (!states.isEmpty() && !states.contains(state))
            return QStringLiteral("session %1 is %2").arg(id).arg(stateName(state));
        return QString();
    };
}

// States in which a session still counts as running for logoff, reset, setIdle and setPerf. Down
// and Reset are left out, so a second logoff of session 2 is refused with "session 2 is Down".
const QList<int> kLiveStates{int(WtsActive), int(WtsConnected), int(WtsDisconnected)};

}  // namespace

// Adds the user, then a session row with its first processes, and returns the session's id. An
// options.id of 0 asks for the next free number above the highest one; 0 as a result means
// failure, which is why the false from refuse is ignored here.
quint32 SimHost::Sessions::logon(const QString &domain, const QString &user, const LogonOptions &options,
                                 QString *error)
{
    if (domain.isEmpty() || user.isEmpty()) {
        refuse(error, QStringLiteral("a logon needs a domain and a user"));
        return 0;
    }
    // An empty client is allowed and leaves the row without a client entry; any other text has to
    // parse as an IPv4 or IPv6 address.
    if (!options.client.isEmpty() && QHostAddress(options.client).isNull()) {
        refuse(error, QStringLiteral("%1 is not an IP address").arg(options.client));
        return 0;
    }
    if (options.id == kListenerId) {
        refuse(error, QStringLiteral("session %1 is the listener").arg(options.id));
        return 0;
    }
    if (options.agoSeconds < 0) {
        refuse(error, QStringLiteral("a logon cannot lie in the future"));
        return 0;
    }
    // Checked before the user is added, so that a refused logon changes nothing.
    if (options.id != 0) {
        const QJsonArray sessions = list();
        for (const QJsonValue &value : sessions) {
            if (idOf(value.toObject()) == options.id) {
                refuse(error, QStringLiteral("session %1 exists").arg(options.id));
                return 0;
            }
        }
    }
    // Comes before the row is built, because both processes in it carry the SID, and so does the
    // registry key made at the end.
    const QString sid = Users{root}.add(domain, user, options.upn);
    if (sid.isEmpty()) {
        refuse(error, QStringLiteral("cannot add the user %1\\%2").arg(domain, user));
        return 0;
    }
    // Moves the logon into the past: an agoSeconds of 90 gives a time 90000 ms before the platform
    // clock's now. Logon, connect and last input all start at this one moment.
    const qint64 at = Clock::currentMSecsSinceEpoch() - options.agoSeconds * 1000;
    quint32 id = 0;
    QString why;
    const bool stored = StateFiles(root).update(RemoteDesktop::fileName(), [&](QJsonObject &file) {
        QJsonArray sessions = file.value(QLatin1String("sessions")).toArray();
        // With no user session stored this stays 1 and the new id is 2; with sessions 2 and 5 the
        // new id is 6, as gaps are not filled.
        quint32 highest = kFirstUserSession - 1;
        for (const QJsonValue &value : std::as_const(sessions)) {
            const quint32 existing = idOf(value.toObject());
            // Asked again inside the update, since the list read earlier may have changed by now.
            // The return comes before id is set, so id stays 0 and marks the refusal below.
            if (options.id != 0 && existing == options.id) {
                why = QStringLiteral("session %1 exists").arg(existing);
                return false;
            }
            if (existing != kListenerId)
                highest = qMax(highest, existing);
        }
        id = options.id != 0 ? options.id : highest + 1;
        // The counter lives in the file and goes up by one with each logon, so station names run
        // RDP-Tcp#0, RDP-Tcp#1 and so on. Purging a session does not turn it back.
        const int station = file.value(QLatin1String("nextStation")).toInt(0);
        file.insert(QStringLiteral("nextStation"), station + 1);
        // Gives each session its own block of process ids: session 2 gets 2100 for explorer.exe
        // and 2101 for rdpclip.exe. The modulo keeps the product within 32 bits, at most
        // 999999100, at the price that ids 1000000 apart share a block.
        const quint32 firstPid = 1000 * (id % 1000000) + 100;
        QJsonObject session{{QStringLiteral("id"), qint64(id)},
                            {QStringLiteral("state"), int(WtsActive)},
                            {QStringLiteral("station"), QStringLiteral("RDP-Tcp#%1").arg(station)},
                            {QStringLiteral("user"), user},
                            {QStringLiteral("domain"), domain},
                            {QStringLiteral("initialProgram"), options.initialProgram},
                            {QStringLiteral("logonMs"), at},
                            {QStringLiteral("connectMs"), at},
                            {QStringLiteral("lastInputMs"), at},
                            {QStringLiteral("processes"),
                             QJsonArray{QJsonObject{{QStringLiteral("pid"), qint64(firstPid)},
                                                    {QStringLiteral("image"), QStringLiteral("explorer.exe")},
                                                    {QStringLiteral("sid"), sid},
                                                    {QStringLiteral("threads"), 40},
                                                    {QStringLiteral("handles"), 1800}},
                                        QJsonObject{{QStringLiteral("pid"), qint64(firstPid + 1)},
                                                    {QStringLiteral("image"), QStringLiteral("rdpclip.exe")},
                                                    {QStringLiteral("sid"), sid},
                                                    {QStringLiteral("threads"), 8},
                                                    {QStringLiteral("handles"), 300}}}}};
        // An address that was not given has neither protocol, so no client is stored. The family
        // tells a reader which of the two address fields to expect, and toString stores the
        // address in its normal form.
        const QHostAddress client(options.client);
        if (client.protocol() == QAbstractSocket::IPv4Protocol)
            session.insert(QStringLiteral("client"), QJsonObject{{QStringLiteral("family"), int(AfInet)},
                                                                 {QStringLiteral("ipv4"), client.toString()}});
        else if (client.protocol() == QAbstractSocket::IPv6Protocol)
            session.insert(QStringLiteral("client"), QJsonObject{{QStringLiteral("family"), int(AfInet6)},
                                                                 {QStringLiteral("ipv6"), client.toString()}});
        sessions.append(session);
        file.insert(QStringLiteral("sessions"), sessions);
        return true;
    });
    // An id of 0 means the update turned the logon down and why holds the reason. With an id but
    // no stored file, why is empty and the write is to blame.
    if (id == 0 || !stored) {
        refuse(error, why.isEmpty() ? QStringLiteral("cannot write the sessions of %1").arg(root) : why);
        return 0;
    }
    // The key sits in the user's own hive under the session's number, so it can be made only now
    // that both the SID and the final id are known.
    if (options.redirectedDrives) {
        Registry{root}.createKey(QStringLiteral("HKEY_USERS\\%1\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                                                "Explorer\\SessionInfo\\%2\\MyComputer\\Namespace")
                                     .arg(sid)
                                     .arg(id));
    }
    return id;
}

// Short form with default options: the id is chosen here, and a failure shows only as 0.
quint32 SimHost::Sessions::logon(const QString &domain, const QString &user)
{
    return logon(domain, user, LogonOptions());
}

// Takes an Active or Connected session to Disconnected, dated agoSeconds back. Its processes stay
// in the row, unlike after logoff or reset.
bool SimHost::Sessions::disconnect(quint32 id, qint64 agoSeconds, QString *error)
{
    const qint64 at = Clock::currentMSecsSinceEpoch() - agoSeconds * 1000;
    return editSession(root, id, error, needsUser(id, {int(WtsActive), int(WtsConnected)}), [at](QJsonObject &session) {
        session.insert(QStringLiteral("state"), int(WtsDisconnected));
        session.insert(QStringLiteral("disconnectMs"), at);
    });
}

// Accepts a Disconnected session only. The connect and last input times move to now, while logonMs
// keeps the time of the original logon.
bool SimHost::Sessions::reconnect(quint32 id, QString *error)
{
    const qint64 now = Clock::currentMSecsSinceEpoch();
    return editSession(root, id, error, needsUser(id, {int(WtsDisconnected)}), [now](QJsonObject &session) {
        session.insert(QStringLiteral("state"), int(WtsActive));
        session.insert(QStringLiteral("connectMs"), now);
        session.insert(QStringLiteral("lastInputMs"), now);
    });
}

// Leaves the row in place as Down without processes, so the id stays taken until purge removes it.
bool SimHost::Sessions::logoff(quint32 id, QString *error)
{
    return editSession(root, id, error, needsUser(id, kLiveStates), [](QJsonObject &session) {
        session.insert(QStringLiteral("state"), int(WtsDown));
        session.remove(QStringLiteral("processes"));
    });
}

// Works as logoff does, but ends in the Reset state, so a reader can tell the two endings apart.
bool SimHost::Sessions::reset(quint32 id, QString *error)
{
    return editSession(root, id, error, needsUser(id, kLiveStates), [](QJsonObject &session) {
        session.insert(QStringLiteral("state"), int(WtsReset));
        session.remove(QStringLiteral("processes"));
    });
}

// Removes the row whatever its state or user. Its id may come back: with sessions 2 and 3, purging
// 3 lets the next logon have 3 again.
bool SimHost::Sessions::purge(quint32 id, QString *error)
{
    // Tells an id that no row has from a row that was taken out, which the result of the update
    // alone does not say.
    bool removed = false;
    const bool stored = StateFiles(root).update(RemoteDesktop::fileName(), [&](QJsonObject &file) {
        QJsonArray sessions = file.value(QLatin1String("sessions")).toArray();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            if (idOf(sessions.at(i).toObject()) == id) {
                sessions.removeAt(i);
                file.insert(QStringLiteral("sessions"), sessions);
                removed = true;
                return true;
            }
        }
        return false;
    });
    if (!stored)
        return refuse(error, QStringLiteral("cannot write the sessions of %1").arg(root));
    return removed ? true : refuse(error, QStringLiteral("no session %1").arg(id));
}

// Sets the last input back by secondsAgo: 300 puts it 300000 ms before now. A negative value would
// lie ahead of the clock and is refused before the file is touched.
bool SimHost::Sessions::setIdle(quint32 id, qint64 secondsAgo, QString *error)
{
    if (secondsAgo < 0)
        return refuse(error, QStringLiteral("the last input cannot lie in the future"));
    const qint64 at = Clock::currentMSecsSinceEpoch() - secondsAgo * 1000;
    return editSession(root, id, error, needsUser(id, kLiveStates),
                       [at](QJsonObject &session) { session.insert(QStringLiteral("lastInputMs"), at); });
}

// Replaces earlier counters as a whole instead of merging them. The reference capture holds
// because editSession runs the edit before it returns.
bool SimHost::Sessions::setPerf(quint32 id, const QJsonObject &counters, QString *error)
{
    return editSession(root, id, error, needsUser(id, kLiveStates),
                       [&counters](QJsonObject &session) { session.insert(QStringLiteral("perf"), counters); });
}

// Asks only that the row exists, so a session without a user, or one already ended, can be given a
// process too. A missing process list starts out empty, and a pid that is already listed is
// appended once more.
bool SimHost::Sessions::addProcess(quint32 id, const WtsProcessEntry &process, QString *error)
{
    return editSession(root, id, error, [](const QJsonObject &) { return QString(); }, [&process](QJsonObject &session) {
        QJsonArray processes = session.value(QLatin1String("processes")).toArray();
        processes.append(QJsonObject{{QStringLiteral("pid"), qint64(process.processId)},
                                     {QStringLiteral("image"), process.imageName},
                                     {QStringLiteral("sid"), process.userSid},
                                     {QStringLiteral("threads"), qint64(process.threadCount)},
                                     {QStringLiteral("handles"), qint64(process.handleCount)},
                                     {QStringLiteral("workingSet"), qint64(process.workingSet)},
                                     {QStringLiteral("peakWorkingSet"), qint64(process.peakWorkingSet)},
                                     {QStringLiteral("pagefile"), qint64(process.pagefileUsage)},
                                     {QStringLiteral("peakPagefile"), qint64(process.peakPagefileUsage)},
                                     {QStringLiteral("userTime"), process.userTime},
                                     {QStringLiteral("kernelTime"), process.kernelTime}});
        session.insert(QStringLiteral("processes"), processes);
    });
}

// Stores one standing answer in the row, with no demand on user or state; a later call overwrites
// it.
bool SimHost::Sessions::answerMessages(quint32 id, quint32 response, QString *error)
{
    return editSession(root, id, error, [](const QJsonObject &) { return QString(); },
                       [response](QJsonObject &session) { session.insert(QStringLiteral("answer"), qint64(response)); });
}

// Returns a copy as of this read; without a sessions entry the array is empty.
QJsonArray SimHost::Sessions::list() const
{
    return StateFiles(root).read(RemoteDesktop::fileName()).value(QLatin1String("sessions")).toArray();
}

// Looks in the users array of the same file. Domain and name are compared without regard to case,
// so CORP finds a row stored as corp; an unknown user gives an empty string.
QString SimHost::Sessions::sidOf(const QString &domain, const QString &user) const
{
    const QJsonArray users = StateFiles(root).read(RemoteDesktop::fileName()).value(QLatin1String("users")).toArray();
    for (const QJsonValue &value : users) {
        const QJsonObject row = value.toObject();
        if (row.value(QLatin1String("domain")).toString().compare(domain, Qt::CaseInsensitive) == 0
            && row.value(QLatin1String("name")).toString().compare(user, Qt::CaseInsensitive) == 0)
            return row.value(QLatin1String("sid")).toString();
    }
    return {};
}

QString SimHost::Sessions::stateText(int state)
{
    return stateName(state);
}

}  // namespace vplat::sim
