#pragma once

#include "rdsallowedappinfo.h"
#include "wmiconnector.h"

#include <QMap>
#include <QString>

// The machine's published remote applications (Win32_TSPublishedApplication): read,
// published, rewritten and removed one by one. Nothing is cached; every call goes to WMI
// on the thread that initialised it.
class O1AppsAllowedList : public WMIConnector {
public:
    O1AppsAllowedList();
    ~O1AppsAllowedList() override;

    bool initialize() override;
    void uninitialize() override;

    // One entry per published application, keyed by its alias; entries of other keys stay.
    bool getAllAllowedApps(QMap<QString, RDSAllowedAppInfo> &apps);
    [[nodiscard]] bool addAllowedApp(const QString &alias, const QString &name, const QString &path,
                                     const QString &commandLine);
    [[nodiscard]] bool updateAllowedAppByAlias(const QString &alias, const QString &name, const QString &path,
                                               const QString &commandLine);
    [[nodiscard]] bool deleteAllowedAppByAlias(const QString &alias);

    // The object path of the application with this alias; the alias is escaped, so a
    // quote or a backslash in it addresses exactly that application.
    static QString objectPathOfAlias(const QString &alias);

private:
    bool getWMIInterface(const QString &objectPath, vplat::WmiObject *object);
    // Sets the app's properties on the instance and writes it back, logging either text.
    [[nodiscard]] bool putApp(vplat::WmiObject &instance, const QString &alias, const QString &name,
                              const QString &path, const QString &commandLine, const char *failedText,
                              const char *doneText);
    [[nodiscard]] bool setAppProperties(vplat::WmiObject &instance, const QString &alias, const QString &name,
                                        const QString &path, const QString &commandLine);
    static QString readText(const vplat::WmiObject &object, const QString &property);
};
