#pragma once

#include "vplat/remotedesktop.h"
#include "vplat/usertoken.h"

#include <QDateTime>
#include <QString>

// Stateless look-ups of one remote-desktop session by its id, straight from Remote Desktop
// Services on the local server; safe on any thread. An output is written only on success.
namespace WTSUtils {

// The session's information; only WtsInfoSessionInfo is answered (another class fails as
// an unknown class would).
bool getSpecificInfoFromId(unsigned long sessionId, int infoClass, vplat::WtsSessionInfo &info);
// A text class: initial program, user, WinStation or domain name.
bool getSpecificSessionDetailFromId(unsigned long sessionId, int infoClass, QString &detail);
// The client's address as text: dotted IPv4, "ipv6", "unspecified" or "unhandled".
bool getSpecificSessionAddressDetailFromId(unsigned long sessionId, QString &address);
// The SID of the session's first "explorer.exe", else of its last process.
void getWTSUserSID(int sessionId, QString &sid);
// The primary token of the session's user; the caller closes it.
bool getWTSUserToken(int sessionId, vplat::UserToken &token);

}  // namespace WTSUtils

// Reads the user name, then the domain name; always true, a failed read leaves its output.
bool getSessionUserAndDomain(int sessionId, QString &domainName, QString &userName);
// The session's last input, or a null date-time.
QDateTime getSessionLastInputTime(int sessionId);
// "DESKTOP", "RAIL", "ALTERNATE_SHELL" or "UNKNOWN", from the session's initial program.
QString getSessionType(int sessionId);
QString sessionTypeOfProgram(const QString &initialProgram);
// The same instant as the FILETIME, in UTC; null for a value the system rejects.
QDateTime fileTimeToUtcDateTime(qint64 fileTime);
