/*
 * Writes one session record to the debug log, turning its stored millisecond texts into readable
 * local times on the way.
 */
#include "rdsessions/o1sessioninfo.h"

#include "o1log.h"

#include <QDateTime>
#include <QtDebug>

namespace {

// A time field as the local time it stands for; a field that is not a number counts as 0.
QString localTimeText(const QString &msSinceEpoch)
{
    // Empty text converts to 0 as well, so a session whose times could not be read is printed with
    // the epoch, 1970-01-01 00:00 UTC shifted to local time.
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch.toLongLong(nullptr, 10))
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
}

}  // namespace

O1SessionInfo::O1SessionInfo(QObject *parent)
    : QObject(parent)
{
}

O1SessionInfo::~O1SessionInfo() = default;

void O1SessionInfo::printDeatils() const
{
    // QDebug would put quotes around each QString and a space between items; both are switched
    // off, so the spacing comes from the literals alone.
    logDebug(0).noquote().nospace() << "Session ID: " << m_sessionID << " Domain: " << m_domainName
                                    << " User: " << m_userName << "Session State: " << m_state
                                    << "Client Address: " << m_clientAddress
                                    << " Initial Program: " << m_sessionInitProgram
                                    << " Session Name: " << m_sessionName
                                    << "Time logged on : " << localTimeText(m_logonTime)
                                    << "Time connected : " << localTimeText(m_connectTime)
                                    << "Time disconnected : " << localTimeText(m_disConnectTime)
                                    << "Time Last input: " << localTimeText(m_lastInputTime);
}
