#include "powersavingmanager/powersavingmanager.h"

PowerSavingManager::PowerSavingManager(QObject *parent)
    : O1ControlJsonCallback(parent)
{
}

PowerSavingManager::~PowerSavingManager() = default;

bool PowerSavingManager::isIdleShownConnection(const int &sessionID)
{
    Q_UNUSED(sessionID);
    return false;
}
