#include "maintenancemgr/o1maintenancemanager.h"

#include "o1log.h"
#include "o1loggableurl.h"

#include <QDebug>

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
    // A download address may carry its signature in the query.
    logDebug(0) << "Agent received upgrade URL " << o1LoggableUrl(upgradeUrl);
    if (upgradeUrl.isEmpty()) {
        Q_EMIT upgradeNotAvailable();
        return;
    }
    qWarning() << "Agent upgrade is not built yet, the offered upgrade is not installed";
    Q_EMIT upgradeFailed();
}

void O1MaintenanceManager::onWebsocketMessageSent()
{
}

void O1MaintenanceManager::onRestartServiceForMaintenance()
{
}
