#pragma once

#include "vplat/codes.h"
#include "vplat/usertoken.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>

namespace vplat {

namespace detail {
struct WtsServerState;
}

// What an enumeration of sessions tells of one session.
struct WtsSessionEntry {
    quint32 sessionId = 0;
    int state = 0;
    QString sessionName;
    QString userName;
    QString domainName;
};

// A session's information (info class 24); the times are FILETIME values.
struct WtsSessionInfo {
    int state = 0;
    quint32 sessionId = 0;
    QString winStationName;
    QString domainName;
    QString userName;
    qint64 connectTime = 0;
    qint64 disconnectTime = 0;
    qint64 lastInputTime = 0;
    qint64 logonTime = 0;
    qint64 currentTime = 0;
};

// The client's address (info class 14): the family (AfUnspec, AfInet, AfInet6) and 20
// bytes, an IPv4 address in bytes 2 to 5, an IPv6 address in bytes 0 to 15.
struct WtsClientAddress {
    quint32 addressFamily = AfUnspec;
    QByteArray address = QByteArray(20, '\0');
};

// One process of a process enumeration.
struct WtsProcessEntry {
    quint32 sessionId = 0;
    quint32 processId = 0;
    QString imageName;
    QString userSid;
    quint32 threadCount = 0;
    quint32 handleCount = 0;
    quint64 pagefileUsage = 0;
    quint64 peakPagefileUsage = 0;
    quint64 workingSet = 0;
    quint64 peakWorkingSet = 0;
    qint64 userTime = 0;     // 100 ns units
    qint64 kernelTime = 0;
};

// A Remote Desktop server handle. A default (null) handle stands for the local server,
// as the current-server handle does; a handle that openServer gave stays valid until it
// is closed, after which every call with it fails with ErrorInvalidHandle.
class WtsServer {
public:
    WtsServer() = default;
    static WtsServer current() { return WtsServer(); }

    bool isNull() const { return !m_state; }
    bool isValid() const;   // the local server, or an opened one not yet closed

private:
    friend class RemoteDesktop;
    std::shared_ptr<detail::WtsServerState> m_state;
};

// Remote Desktop Services over the host's sessions.json, in both modes:
//
//   "sessions": [ { "id": 2, "state": 0, "station": "RDP-Tcp#0", "user": "alice",
//                   "domain": "CORP", "initialProgram": "", "client": { "family": 2,
//                   "ipv4": "10.0.0.7" }, "logonMs": ..., "connectMs": ...,
//                   "disconnectMs": ..., "lastInputMs": ..., "perf": { ... },
//                   "processes": [ { "pid": 4100, "image": "explorer.exe", "sid": "S-1-5-..." } ] } ]
//
// beside the users table that Accounts reads. A session without "state" is Active; the
// times are UTC milliseconds (absent: a zero FILETIME). Session 0, the console and the
// listener are rows like the others, so callers meet them as on the real system.
//
// Every change of the file (this process's writes at once, any other's through the host
// watcher) whose sessions differ wakes the waits of every opened server; events that come
// while nobody waits are kept per handle, so none is lost. Disconnects, log-offs and
// messages are journaled in "wts"; a log-off leaves the session Down until it is purged.
// In Linux mode a process enumeration of every session also lists the machine's real
// processes as session 0.
//
// Each call is a fault point of facility "wts" named as the call; the calls about one
// session match on "sessionId", openServer on "name".
class RemoteDesktop {
public:
    explicit RemoteDesktop(const QString &hostRoot);

    // WTSOpenServerExW for this machine's NetBIOS name (without case); another name, or a
    // host without a root, gives an invalid handle with ErrorInvalidParameter.
    WtsServer openServer(const QString &netbiosName);
    // WTSCloseServer: pending waits on the handle return false with ErrorOperationAborted.
    void closeServer(WtsServer &server);
    // The flush of WTSWaitSystemEvent: pending waits on the handle return false with
    // ErrorOperationAborted; later waits block again. false + ErrorInvalidHandle for a
    // null or closed handle.
    [[nodiscard]] bool flushWaits(const WtsServer &server);
    // WTSWaitSystemEvent: blocks until an event of the mask came since the previous return
    // (its flags in *eventFlags). A null or closed handle fails at once with
    // ErrorInvalidHandle.
    bool waitSystemEvent(const WtsServer &server, quint32 eventMask, quint32 *eventFlags);
    // How many waitSystemEvent calls on the handle have begun and not returned: a flush or
    // a close ends only those, so a test that flushes first makes sure its wait began.
    int pendingWaits(const WtsServer &server);

    bool enumerateSessions(const WtsServer &server, QList<WtsSessionEntry> *sessions);
    // WtsInfoInitialProgram, WtsInfoUserName, WtsInfoWinStationName, WtsInfoDomainName
    // (user and domain empty once the session was logged off or reset);
    // ErrorSessionNotFound for an unknown session, ErrorInvalidParameter for another class.
    bool queryText(quint32 sessionId, int infoClass, QString *text);
    bool querySessionInfo(quint32 sessionId, WtsSessionInfo *info);
    bool queryClientAddress(quint32 sessionId, WtsClientAddress *address);
    // WtsAnySession lists the processes of every session.
    bool enumerateProcesses(const WtsServer &server, quint32 sessionIdOrAny, QList<WtsProcessEntry> *processes);
    // WTSQueryUserToken: ErrorSessionNotFound for an unknown session, ErrorNoToken for a
    // session without a user.
    bool queryUserToken(quint32 sessionId, UserToken *token);
    // The session becomes Disconnected (its disconnect time now), or Down for a log-off.
    [[nodiscard]] bool disconnectSession(const WtsServer &server, quint32 sessionId, bool wait);
    [[nodiscard]] bool logoffSession(const WtsServer &server, quint32 sessionId, bool wait);
    // WTSSendMessageW: journaled; *response is IdAsync without wait, else the session's
    // scripted answer ("answer" of the session) or IdTimeout.
    [[nodiscard]] bool sendMessage(const WtsServer &server, quint32 sessionId, const QString &title,
                                   const QString &message, quint32 style, quint32 timeoutSec, bool wait,
                                   quint32 *response);

    static QString fileName();   // "sessions.json"

private:
    QString m_hostRoot;
};

// FileTimeToSystemTime: 100-ns intervals since 1601-01-01 UTC; values it rejects (negative,
// or past the year 30827) give a null date-time.
QDateTime fileTimeToUtc(qint64 fileTime);
qint64 fileTimeFromUtcMs(qint64 msSinceEpoch);

}  // namespace vplat
