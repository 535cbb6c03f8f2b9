#include "vlconnectionmanager/vlconnectionmanager.h"

VLConnectionManager::VLConnectionManager(QObject *parent)
    : QObject(parent)
{
}

VLConnectionManager::~VLConnectionManager() = default;

void VLConnectionManager::addPendingConnections(const QJsonArray &connections)
{
    for (const QJsonValue &connection : connections)
        m_pendingConnections.append(connection);
}

QString VLConnectionManager::getUserConnectionId(int sessionID) const
{
    Q_UNUSED(sessionID)
    return QString();
}

void VLConnectionManager::onUpdateLastSessionUpdateTime(const int &/*sessionID*/, const QString &/*timeText*/)
{
}
