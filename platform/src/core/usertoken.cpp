/*
 * Hands out a user's SID, name and domain until the token is closed. Copies share one Data record,
 * so closing one empties the answers of them all; a process-wide mutex guards the closed flag.
 */
#include "vplat/usertoken.h"

#include <QMutex>

namespace vplat {

namespace {
QMutex g_tokenLock;
}

UserToken UserToken::forUser(const QString &userSid, const QString &userName, const QString &domain)
{
    UserToken token;
    token.m_data = std::make_shared<Data>(Data{userSid, userName, domain, false});
    return token;
}

bool UserToken::isValid() const
{
    QMutexLocker lock(&g_tokenLock);
    return m_data && !m_data->closed;
}

void UserToken::close()
{
    // The record is marked, not freed, because other copies may still point to it.
    QMutexLocker lock(&g_tokenLock);
    if (m_data)
        m_data->closed = true;
}

QString UserToken::userSid() const
{
    QMutexLocker lock(&g_tokenLock);
    return m_data && !m_data->closed ? m_data->sid : QString();
}

QString UserToken::userName() const
{
    QMutexLocker lock(&g_tokenLock);
    return m_data && !m_data->closed ? m_data->name : QString();
}

QString UserToken::domain() const
{
    QMutexLocker lock(&g_tokenLock);
    return m_data && !m_data->closed ? m_data->domain : QString();
}

}  // namespace vplat
