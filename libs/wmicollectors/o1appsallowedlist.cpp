/*
 * Manages the published remote applications through WMI objects, with the alias as the key.
 * Reading runs one query and turns each object into an RDSAllowedAppInfo. Adding spawns a blank
 * instance from the class, while updating fetches the existing instance by its object path; both
 * then go through putApp(), which sets the properties and writes the instance back. Deleting needs
 * only the object path. initialize() must have connected before any of these can succeed.
 */
#include "o1appsallowedlist.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kPublishedAppClass = QStringLiteral("Win32_TSPublishedApplication");
// The command line given with the application is the one it must run with.
const QString kRequireCommandLine = QStringLiteral("2");

}  // namespace

O1AppsAllowedList::O1AppsAllowedList()
    : WMIConnector(QStringLiteral("\\\\.\\root\\cimv2\\TerminalServices"))
{
}

O1AppsAllowedList::~O1AppsAllowedList() = default;

bool O1AppsAllowedList::initialize()
{
    return initWMI();
}

void O1AppsAllowedList::uninitialize()
{
}

QString O1AppsAllowedList::objectPathOfAlias(const QString &alias)
{
    QString escaped = alias;
    // Backslashes have to be doubled before quotes are escaped; the other way round, the backslash
    // added before a quote would be doubled too. The alias a"b becomes a\"b between the outer
    // quotes.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return kPublishedAppClass + QStringLiteral(".Alias=\"") + escaped + QLatin1Char('"');
}

// A failed read, a null property and a value that is not convertible to text all give a null
// QString, so one missing property does not drop the application from the list.
QString O1AppsAllowedList::readText(const vplat::WmiObject &object, const QString &property)
{
    vplat::WmiValue value;
    bool isNull = false;
    if (vplat::failed(getProperty(object, property, &value, &isNull)) || isNull)
        return QString();
    // Texts go to QString as they are: an alias outside the ANSI code page must still
    // match the policy's.
    QString text;
    if (vplat::failed(toText(value, &text)))
        return QString();
    return text;
}

bool O1AppsAllowedList::getAllAllowedApps(QMap<QString, RDSAllowedAppInfo> &apps)
{
    if (!m_connected)
        return false;
    vplat::WmiEnumerator enumerator;
    // The services object is used directly here, which is why the connection is checked first. The
    // forward-only enumerator can be walked just once.
    const vplat::HResult hr = m_services.execQuery(QStringLiteral("WQL"), QStringLiteral("Select * from ") + kPublishedAppClass,
                                                   vplat::WbemFlagForwardOnly, &enumerator);
    qDebug() << "HResult for getAllAllowedApps : " << hr;
    if (vplat::failed(hr))
        return false;
    for (;;) {
        vplat::WmiObject object;
        // The end of the list and a failed step both stop the loop; the applications read so far
        // stay in the map and the result is still true.
        if (nextEnumObject(enumerator, &object, kPublishedAppClass) != vplat::HrOk)
            break;
        RDSAllowedAppInfo app;
        app.path = readText(object, QStringLiteral("Path"));
        app.name = readText(object, QStringLiteral("Name"));
        app.alias = readText(object, QStringLiteral("Alias"));
        app.commandLine = readText(object, QStringLiteral("CommandLineSetting"));
        qDebug() << "Local allowed list Alias: " << app.alias << " Name: " << app.name << "Path : " << app.path
                 << " CommandLine: " << app.commandLine;
        // The alias is the application's key; two applications may share a name.
        apps[app.alias] = app;
    }
    return true;
}

// Serves two kinds of path: the bare class name yields the class definition that addAllowedApp()
// spawns from, and a path with an alias yields that one application.
bool O1AppsAllowedList::getWMIInterface(const QString &objectPath, vplat::WmiObject *object)
{
    const vplat::HResult hr =
        callServices([&](vplat::WmiServices &services) { return services.getObject(objectPath, object); });
    qDebug() << "Result to get interface : " << hr;
    return vplat::succeeded(hr);
}

// Changes only the instance in memory; nothing reaches WMI until putApp() writes it. The first
// property that is refused ends the loop, and putApp() then gives up without writing.
bool O1AppsAllowedList::setAppProperties(vplat::WmiObject &instance, const QString &alias, const QString &name,
                                         const QString &path, const QString &commandLine)
{
    struct Property {
        const char *name;
        vplat::WmiValue value;
        const char *failure;
    };
    // Two values do not come from the caller: the command line setting and ShowInPortal. An update
    // therefore puts both back to these values, whatever the application had before.
    const Property properties[] = {
        {"Alias", vplat::WmiValue::fromBstr(alias), "PROP_ALIAS failed."},
        {"Name", vplat::WmiValue::fromBstr(name), "PROP_NAME failed."},
        {"Path", vplat::WmiValue::fromBstr(path), "PROP_PATH failed."},
        {"CommandLineSetting", vplat::WmiValue::fromBstr(kRequireCommandLine), "PROP_COMMANDLINESETTING failed."},
        {"RequiredCommandLine", vplat::WmiValue::fromBstr(commandLine), "PROP_REQUIREDCOMMANDLINE failed."},
        {"ShowInPortal", vplat::WmiValue::fromBool(false), "PROP_SHOWINPORTAL failed."},
    };
    for (const Property &property : properties) {
        const vplat::HResult hr = instance.put(QLatin1String(property.name), property.value);
        if (vplat::failed(hr)) {
            qWarning() << property.failure << hr;
            return false;
        }
    }
    return true;
}

bool O1AppsAllowedList::putApp(vplat::WmiObject &instance, const QString &alias, const QString &name,
                               const QString &path, const QString &commandLine, const char *failedText,
                               const char *doneText)
{
    if (!setAppProperties(instance, alias, name, path, commandLine)) {
        qWarning() << "Failed to set properties for app";
        return false;
    }
    // A missing connection is turned into an error code, so that it takes the same path as a
    // failed write. Flags of 0 mean create or update in WMI, so this one call serves both new and
    // existing applications.
    const vplat::HResult hr = m_connected ? m_services.putInstance(instance, 0) : vplat::HrRpcServerUnavailable;
    if (vplat::failed(hr)) {
        qWarning() << failedText << hr;
        return false;
    }
    qDebug() << doneText;
    return true;
}

bool O1AppsAllowedList::addAllowedApp(const QString &alias, const QString &name, const QString &path,
                                      const QString &commandLine)
{
    vplat::WmiObject classObject;
    if (!getWMIInterface(kPublishedAppClass, &classObject)) {
        qWarning() << "getWMIInterface failed";
        return false;
    }
    vplat::WmiObject instance;
    // A new instance comes from the class definition and has no alias until setAppProperties()
    // sets it.
    const vplat::HResult spawned = classObject.spawnInstance(&instance);
    qDebug() << "Result to get interface allowed app " << spawned;
    // Success alone is not enough: the instance must also be valid before properties are put on
    // it.
    if (vplat::failed(spawned) || !instance.isValid())
        return false;
    return putApp(instance, alias, name, path, commandLine, "App failed to add PutInstance failed.",
                  "App successfully added to alllow list");
}

bool O1AppsAllowedList::updateAllowedAppByAlias(const QString &alias, const QString &name, const QString &path,
                                                const QString &commandLine)
{
    vplat::WmiObject instance;
    // Fetching by alias fails when no such application exists, so an update does not create one.
    // The same alias is written back, which leaves the key unchanged.
    if (!getWMIInterface(objectPathOfAlias(alias), &instance)) {
        qWarning() << "getWMIInterface failed";
        return false;
    }
    return putApp(instance, alias, name, path, commandLine, "App failed to update PutInstance failed.",
                  "App successfully updated in local alllow list");
}

// Needs no fetch beforehand, since the escaped path alone names the instance. The result is false
// whenever the call reports a failure.
bool O1AppsAllowedList::deleteAllowedAppByAlias(const QString &alias)
{
    const QString path = objectPathOfAlias(alias);
    const vplat::HResult hr =
        callServices([&path](vplat::WmiServices &services) { return services.deleteInstance(path); });
    qDebug() << "HResult for deleteInstance of app by alias: " << alias << " Result :" << hr;
    return vplat::succeeded(hr);
}
