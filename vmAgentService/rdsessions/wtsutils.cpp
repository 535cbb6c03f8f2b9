/*
 * Asks Remote Desktop Services on the local machine about one session at a time through
 * vplat::Host, and keeps nothing between calls. The WTSUtils functions read into a local variable
 * and copy it to the caller's output once the query has succeeded, so a value the caller preset
 * survives a failure. The free functions after the namespace build on them and turn raw answers
 * into names, a date-time or a session type. Several of those drop the success flag, so there a
 * failure shows in the output, not in the return value.
 */
#include "rdsessions/wtsutils.h"

#include "o1log.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"

#include <QList>
#include <QtDebug>

namespace {

// Call it straight after the failed query: it reads the thread's last error itself, and another
// system call in between could replace that value.
void warnQueryFailed(int infoClass, unsigned long sessionId)
{
    qWarning() << "WTSQuerySessionInformation failed for " << infoClass << ". sessionId = " << sessionId
               << " Error: " << vplat::lastError();
}

}  // namespace

namespace WTSUtils {

bool getSpecificInfoFromId(unsigned long sessionId, int infoClass, vplat::WtsSessionInfo &info)
{
    vplat::WtsSessionInfo read;
    // Any other class is refused before a query is made. The last error is set by hand so that the
    // log line and the caller see an invalid parameter instead of a stale code.
    if (infoClass != vplat::WtsInfoSessionInfo) {
        vplat::setLastError(vplat::ErrorInvalidParameter);
        warnQueryFailed(infoClass, sessionId);
        return false;
    }
    if (!vplat::Host::instance().wts().querySessionInfo(quint32(sessionId), &read)) {
        warnQueryFailed(infoClass, sessionId);
        return false;
    }
    info = read;
    return true;
}

bool getSpecificSessionDetailFromId(unsigned long sessionId, int infoClass, QString &detail)
{
    QString text;
    if (!vplat::Host::instance().wts().queryText(quint32(sessionId), infoClass, &text)) {
        warnQueryFailed(infoClass, sessionId);
        return false;
    }
    detail = text;
    return true;
}

bool getSpecificSessionAddressDetailFromId(unsigned long sessionId, QString &address)
{
    vplat::WtsClientAddress client;
    if (!vplat::Host::instance().wts().queryClientAddress(quint32(sessionId), &client)) {
        qWarning() << "WTSQuerySessionInformation failed for " << vplat::WtsInfoClientAddress << ". sessionId = "
                   << sessionId;
        return false;
    }
    // Stays the answer for an address family the switch does not name, and for an IPv4 entry of
    // fewer than six bytes. The function still returns true then, since the query itself worked.
    QString text = QStringLiteral("unhandled");
    switch (client.addressFamily) {
    case vplat::AfUnspec:
        text = QStringLiteral("unspecified");
        break;
    case vplat::AfInet:
        if (client.address.size() >= 6) {
            text = QStringLiteral("%1.%2.%3.%4")
                       .arg(quint8(client.address.at(2)))
                       .arg(quint8(client.address.at(3)))
                       .arg(quint8(client.address.at(4)))
                       .arg(quint8(client.address.at(5)));
        } else {
            qWarning() << "Exception while getting ipV4 address";
        }
        break;
    case vplat::AfInet6:
        text = QStringLiteral("ipv6");
        break;
    default:
        break;
    }
    address = text;
    return true;
}

void getWTSUserSID(int sessionId, QString &sid)
{
    logDebug(0) << "WTSUtils::getWTSUserSID";
    QList<vplat::WtsProcessEntry> processes;
    if (!vplat::Host::instance().wts().enumerateProcesses(vplat::WtsServer::current(), quint32(sessionId),
                                                          &processes)) {
        qWarning() << "Failed to enumerate processes for given session " << sessionId << " Error: ["
                   << vplat::lastError() << "]";
        return;
    }
    logDebug(0) << "Processes enumerated from session: " << sessionId << " Count: [" << processes.size() << "]";
    QString candidate;
    for (const vplat::WtsProcessEntry &process : std::as_const(processes)) {
        // Overwritten on each pass, so without an explorer.exe the last process decides. With
        // processes A, explorer.exe and C the loop stops at the second; with A, B and C it ends on
        // C's SID, and if that is empty, sid stays untouched.
        candidate = process.userSid;
        if (process.imageName.compare(QLatin1String("explorer.exe"), Qt::CaseInsensitive) == 0)
            break;
    }
    if (!candidate.isEmpty())
        sid = candidate;
}

bool getWTSUserToken(int sessionId, vplat::UserToken &token)
{
    vplat::UserToken userToken;
    if (!vplat::Host::instance().wts().queryUserToken(quint32(sessionId), &userToken)) {
        qWarning() << "Failed to get user token " << vplat::lastError();
        return false;
    }
    token = userToken;
    return true;
}

}  // namespace WTSUtils

bool getSessionUserAndDomain(int sessionId, QString &domainName, QString &userName)
{
    // The two reads are independent: a failed user name does not stop the domain name from being
    // read. As the result is constant, callers have to look at the strings.
    WTSUtils::getSpecificSessionDetailFromId(quint32(sessionId), vplat::WtsInfoUserName, userName);
    WTSUtils::getSpecificSessionDetailFromId(quint32(sessionId), vplat::WtsInfoDomainName, domainName);
    return true;
}

QDateTime getSessionLastInputTime(int sessionId)
{
    vplat::WtsSessionInfo info;
    if (!WTSUtils::getSpecificInfoFromId(quint32(sessionId), vplat::WtsInfoSessionInfo, info))
        return QDateTime();
    return fileTimeToUtcDateTime(info.lastInputTime);
}

QString getSessionType(int sessionId)
{
    QString program;
    // A failed read leaves program empty, which the next call classes as "DESKTOP", the same as a
    // session without an initial program.
    WTSUtils::getSpecificSessionDetailFromId(quint32(sessionId), vplat::WtsInfoInitialProgram, program);
    return sessionTypeOfProgram(program);
}

QString sessionTypeOfProgram(const QString &initialProgram)
{
    // The tests run in order. "RDPINIT.EXE" gives "RAIL" because case is ignored, but the whole
    // text must match, so a path ending in that name does not. "||Calc" gives "ALTERNATE_SHELL"
    // and "notepad.exe" gives "UNKNOWN".
    if (initialProgram.isEmpty())
        return QStringLiteral("DESKTOP");
    if (initialProgram.toLower() == QLatin1String("rdpinit.exe"))
        return QStringLiteral("RAIL");
    if (initialProgram.contains(QLatin1String("||")))
        return QStringLiteral("ALTERNATE_SHELL");
    return QStringLiteral("UNKNOWN");
}

QDateTime fileTimeToUtcDateTime(qint64 fileTime)
{
    return vplat::fileTimeToUtc(fileTime);
}
