#pragma once

#include <QObject>
#include <QString>

// The maintenance window and the agent's upgrade.
class O1MaintenanceManager : public QObject {
    Q_OBJECT

public:
    explicit O1MaintenanceManager(QObject *parent);
    ~O1MaintenanceManager() override;

    // Stops the manager and its download thread.
    void stop();

Q_SIGNALS:
    void maintenanceCheck(const QString &maintenanceCheckTime);
    void upgradeFailed();
    void upgradeNotAvailable();
    void serviceMaintenanceRestart();
    void agentAutoUpgrade();

public Q_SLOTS:
    void onStartAgentUpgrade(const QString &upgradeUrl);
    void onWebsocketMessageSent();
    void onRestartServiceForMaintenance();
};
