#include "powersavingmanager/powersavingmanager.h"

PowerSavingManager::PowerSavingManager(QObject *parent)
    : O1ControlJsonCallback(parent)
{
}

PowerSavingManager::~PowerSavingManager() = default;
