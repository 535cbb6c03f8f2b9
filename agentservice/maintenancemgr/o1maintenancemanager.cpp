#include "maintenancemgr/o1maintenancemanager.h"

O1MaintenanceManager::O1MaintenanceManager(QObject *parent)
    : QObject(parent)
{
}

O1MaintenanceManager::~O1MaintenanceManager() = default;

void O1MaintenanceManager::stop()
{
}

void O1MaintenanceManager::onStartAgentUpgrade(const QString &upgradeUrl)
{
    Q_UNUSED(upgradeUrl)
}

void O1MaintenanceManager::onWebsocketMessageSent()
{
}

void O1MaintenanceManager::onRestartServiceForMaintenance()
{
}
