#include "rdsessions/rdsessionsmanager.h"

RDSessionsManager::RDSessionsManager(QObject *parent)
    : QObject(parent)
{
}

RDSessionsManager::~RDSessionsManager() = default;

QList<O1SessionInfo *> RDSessionsManager::getRDPSessionsList()
{
    return {};
}

QList<O1ProcessInfo *> RDSessionsManager::getRDPProcessList(int sessionID)
{
    Q_UNUSED(sessionID)
    return {};
}
