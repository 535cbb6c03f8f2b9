/*
 * Turns a fetched policy reply into work for the machine. On a multi-user host the published
 * applications are gathered into a map keyed by alias, and the machine's allow list is then
 * brought into line with it. The plugin settings are compared with the installed version, and one
 * of two signals goes out, for an installation or for a configuration. Application work comes
 * before plugin work, and the policy hash is set after both.
 */
#include "policy/vmpolicymanager.h"

#include "o1appsallowedlist.h"
#include "o1log.h"
#include "rdsessions/o1sessioninfo.h"
#include "util/o1util.h"
#include "vmagentmodule.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVersionNumber>

namespace {

// A member that is absent, null or of another type reads as empty text.
QString policyText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

}  // namespace

VMPolicyManager::VMPolicyManager() = default;

VMPolicyManager::~VMPolicyManager()
{
    qDebug() << "Destroying Policy Manager ...";
}

void VMPolicyManager::handlePolicyResponse()
{
    logDebug(0) << "VMPolicyManager::handlePolicyResponse";
    const QJsonObject root = m_replyDocument.object();
    // The reply may carry signed download addresses and secrets.
    const QJsonDocument masked = QJsonDocument::fromJson(
        O1AgentUtils::obfuscatedJson(QJsonDocument(root).toJson(QJsonDocument::Compact)));
    logDebug(0).noquote() << "Root:  " << QString::fromUtf8(masked.toJson(QJsonDocument::Compact));
    auto *module = qobject_cast<VMAgentModule *>(m_agentModule);
    if (m_agentModule && m_agentModule->isMultiUserHost())
        handlePolicyForRDApplication();
    // An absent or null member leaves the plugin alone. An empty object still goes through, as
    // settings without address, version or configuration.
    const QJsonValue brtlSettings = root.value(QStringLiteral("brtlSettings"));
    if (!brtlSettings.isNull() && !brtlSettings.isUndefined()) {
        // Comes before the policy is applied, since applying it ends in one of the two plugin
        // signals, and a Qt signal with no receiver connected at that moment is lost.
        if (module)
            module->startBRTLMaintenanceManager();
        applyBRTLPolicy(QString::fromUtf8(QJsonDocument(brtlSettings.toObject()).toJson(QJsonDocument::Compact)));
    }
    setAppliedPolicyHash(m_pendingPolicyHash);
}

void VMPolicyManager::applyBRTLPolicy(const QString &brtlSettingsJson)
{
    logDebug(0) << "VMPolicyManager::applyBRTLPolicy";
    const QJsonObject settings = QJsonDocument::fromJson(brtlSettingsJson.toUtf8()).object();
    QString downloadUrl;
    QString version;
    const QJsonValue installInfo = settings.value(QStringLiteral("brtlInstallInfo"));
    if (!installInfo.isNull() && !installInfo.isUndefined()) {
        downloadUrl = policyText(installInfo.toObject(), QStringLiteral("downloadUrl"));
        version = policyText(installInfo.toObject(), QStringLiteral("version"));
    }
    QString configuration;
    const QJsonValue brtlConfiguration = settings.value(QStringLiteral("brtlConfiguration"));
    if (brtlConfiguration.isObject())
        configuration = QString::fromUtf8(QJsonDocument(brtlConfiguration.toObject()).toJson(QJsonDocument::Compact));
    else if (brtlConfiguration.isString())
        configuration = brtlConfiguration.toString();

    QString installedVersion;
    QString installLocation;
    if (auto *module = qobject_cast<VMAgentModule *>(m_agentModule))
        module->getInstalledBRTLPluginInfo(installedVersion, installLocation);
    // Versions are compared number by number: 1.9 is older than 1.10, which a comparison of the
    // texts would turn round. Empty text gives a version without segments, which sorts before 1.0.
    const QVersionNumber installed = QVersionNumber::fromString(installedVersion);
    const QVersionNumber received = QVersionNumber::fromString(version);
    logDebug(0).noquote() << QStringLiteral("Installed BRTL version: %1 ,Received BRTL version: %2 ,Is BRTL version "
                                            "mismatch: %3")
                                 .arg(installed.toString(), received.toString(),
                                      installed != received ? QStringLiteral("true") : QStringLiteral("false"));
    // With nothing installed the plugin is installed even if users are logged on. An installed 2.1
    // and a received 2.3 ask for an upgrade when no session is listed; with sessions, or with 2.1
    // or 2.0 received, only the configuration goes out. The sessions are listed last, so that work
    // is spared when the version test fails.
    if (installedVersion.isEmpty() || (installed < received && isBRTLPluginCanBeUpgraded()))
        Q_EMIT changeBRTLPluginStatus(downloadUrl, version, configuration);
    else
        Q_EMIT changeBRTLPluginConfig(version, configuration);
}

bool VMPolicyManager::isBRTLPluginCanBeUpgraded()
{
    auto *module = qobject_cast<VMAgentModule *>(m_agentModule);
    // Without a session manager nobody can tell that no user works on the plugin: the
    // installed one is only configured.
    if (!module || !module->rdSessionsManager()) {
        logDebug(0) << "No session manager to list the sessions, taking it that user sessions exist";
        logDebug(0) << "User sessions exist, cant perform BRTL plugin upgrade";
        return false;
    }
    // The listed objects belong to the caller, so the answer is noted first and they are deleted
    // on either path. A session of any state in the list holds the upgrade back.
    const QList<O1SessionInfo *> sessions = module->getRDPSessionsList();
    const bool none = sessions.isEmpty();
    qDeleteAll(sessions);
    if (!none) {
        logDebug(0) << "User sessions exist, cant perform BRTL plugin upgrade";
        return false;
    }
    logDebug(0) << "No User sessions exist, will perform BRTL plugin upgrade";
    return true;
}

void VMPolicyManager::handlePolicyForRDApplication()
{
    const QJsonValue applications = m_replyDocument.object().value(QStringLiteral("applications"));
    if (!applications.isArray())
        qWarning() << "No apps in the published app list";
    QMap<QString, RDSAllowedAppInfo> policyList;
    // A member of another type gives an empty array, and the empty map is applied like any other:
    // entries on the machine then count as unpublished and are deleted.
    const QJsonArray list = applications.toArray();
    for (const QJsonValue &element : list) {
        const QJsonObject app = element.toObject();
        const QString appName = policyText(app, QStringLiteral("appName"));
        const QString appPath = policyText(app, QStringLiteral("appPath"));
        const QString appParameter = policyText(app, QStringLiteral("appParameter"));
        const QString appAlias = policyText(app, QStringLiteral("appAlias"));
        if (appName.isEmpty())
            qWarning() << "Empty app name in the published app list";
        if (appPath.isEmpty())
            qWarning() << "Empty app path in the published app list";
        if (appAlias.isEmpty())
            qWarning() << "Empty app alias in the published app list";
        RDSAllowedAppInfo record;
        record.path = appPath;
        record.commandLine = appParameter;
        // The file name up to its first dot, whichever separator the path uses.
        const QString fileName = QFileInfo(QString(appPath).replace(QLatin1Char('\\'), QLatin1Char('/'))).fileName();
        // With no alias sent, C:\Tools\edit.v2.exe gives the alias edit. The name falls back on
        // this alias in turn, so the alias has to be settled first.
        record.alias = appAlias.isEmpty() ? fileName.section(QLatin1Char('.'), 0, 0) : appAlias;
        record.name = appName.isEmpty() ? record.alias : appName;
        logDebug(0) << "Published appname " << appName << " appPath: " << appPath << " appParameter: " << appParameter
                    << " appAlias: " << record.alias;
        // The alias is the key, so a record without one is left out, and of two records with the
        // same alias the later one stands.
        if (!record.alias.isEmpty())
            policyList.insert(record.alias, record);
    }
    onApplyAppPolicy(policyList);
}

// Compares by alias and changes the machine in two passes. With A and B on the machine and B and C
// published, the first pass deletes A and updates B, and the second adds C. The map is a copy, so
// the removals do not reach the caller's.
void VMPolicyManager::onApplyAppPolicy(QMap<QString, RDSAllowedAppInfo> policyList)
{
    logDebug(0) << "VMPolicyManager::onApplyAppPolicy";
    O1AppsAllowedList allowedList;
    if (!allowedList.initialize()) {
        qWarning() << "Failed to initialize the allow list manager";
        return;
    }
    QMap<QString, RDSAllowedAppInfo> machineList;
    if (!allowedList.getAllAllowedApps(machineList))
        qWarning() << "Failed to get existing allowed apps from WMI";
    for (auto it = machineList.cbegin(); it != machineList.cend(); ++it) {
        const RDSAllowedAppInfo &entry = it.value();
        logDebug(0) << it.key() << "Going to check App Alias: " << entry.alias << " in Control allowed app list";
        const auto wanted = policyList.constFind(entry.alias);
        if (wanted != policyList.cend()) {
            logDebug(0) << "App Name: " << entry.name << " Alias: " << entry.alias << " is already in the allowed app list";
            if (!allowedList.updateAllowedAppByAlias(entry.alias, wanted->name, wanted->path, wanted->commandLine))
                qWarning() << "Failed to update " << entry.alias << " from local allow-list";
        } else {
            logDebug(0) << "App Name: " << entry.name << " Alias: " << entry.alias
                        << " is NOT in the allowed app list, remove it from local list";
            if (!allowedList.deleteAllowedAppByAlias(entry.alias))
                qWarning() << "Failed to delete " << entry.name << " from local allow-list";
        }
        // Taken out after the last use of wanted, which points into this map. What is left after
        // the loop is what the machine lacks; removing an alias that is not there does nothing.
        policyList.remove(entry.alias);
    }
    for (auto it = policyList.cbegin(); it != policyList.cend(); ++it) {
        logDebug(0) << "Adding app to allowed apps:  " << it.key() << " Name: " << it->name << " Path: " << it->path
                    << "Command Line: " << it->commandLine;
        if (!allowedList.addAllowedApp(it->alias, it->name, it->path, it->commandLine))
            qWarning() << "Failed to add " << it->alias << " to local allow-list";
    }
}
