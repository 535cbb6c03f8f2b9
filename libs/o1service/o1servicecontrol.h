#pragma once

#include <QString>
#include <QStringList>

// One service of the service control manager, by name. Every operation opens the manager
// and the service, does one thing and closes its handles; codes are Windows error codes
// (0 for success).
class O1ServiceControl {
public:
    explicit O1ServiceControl(const QString &serviceName);

    // startMode: 0 automatic start, 2 delayed automatic start, anything else on demand.
    [[nodiscard]] int installService(const QString &description, const QString &executablePath,
                                     const QStringList &dependencies, const QString &account, const QString &password,
                                     int startMode);
    bool isServiceInstalled();
    bool isServiceRunning();
    [[nodiscard]] int setServiceRecoveryActions();
    [[nodiscard]] bool startServiceWithArgs(const QStringList &arguments);
    // Asks the service to stop and waits about 2 s for it; true once it reports stopped.
    [[nodiscard]] bool stopService();
    [[nodiscard]] int uninstallService();

private:
    QString m_serviceName;
};
