/*
 * Starts and stops the managers that carry out policy on the virtual desktop and passes incoming
 * policy payloads to them. The policy manager starts with the hash of the last applied policy,
 * read from the settings store; the BRTL maintenance manager is linked to it, and a successful
 * plugin configuration writes the hash back. Because stopping the policy managers also ends the
 * maintenance manager, that one has to be started after the policy manager. Time limits and the
 * velmora policy report create their objects on the first payload and reuse them afterwards.
 */
#include "vmagentmodule.h"

#include "o1log.h"

#include "calendermanager/o1calendermanager.h"
#include "datacollection/datacollection.h"
#include "maintenancemgr/brtlmaintenancemanager.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "o1settingsstore.h"
#include "policy/vmpolicymanager.h"
#include "powersavingmanager/powersavingmanager.h"
#include "timelimit/timelimitmanager.h"
#include "util/o1path.h"
#include "workflow/o1workflowcontrol.h"

#include <QVersionNumber>
#include <QtDebug>

// Can be called again, as it first ends the managers of an earlier start. If initialize fails it
// returns false without starting, and the new object stays in m_policyManager until
// stopPolicyManagers deletes it.
bool VMAgentModule::startPolicyManagerHelper()
{
    stopPolicyManagers();
    m_policyManager = new VMPolicyManager;
    if (!m_policyManager->initialize(this)) {
        logDebug(0) << "Failed to initialize policy manager , AgentModule will not start";
        return false;
    }
    // On a virtual desktop the hash the plugin configuration stored decides, not the base
    // module's.
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        qWarning() << "Failed to open secured settings file";
    // Handed over before start(), so the manager has the stored hash when it begins its work. With
    // no stored value it gets an empty string.
    m_policyManager->setAppliedPolicyHash(store.getValue(QStringLiteral("policyLastHash"), QString()));
    connect(m_policyManager, &O1PolicyManager::controlCommNetworkError, this, &AgentModule::onControlCommNetworkError,
            Qt::QueuedConnection);
    connect(m_policyManager, &O1PolicyManager::endpointAuthenticationError, this,
            &AgentModule::onEndpointAuthenticationError, Qt::QueuedConnection);
    m_policyManager->start();
    return true;
}

// Stops each manager before deleting it and sets the pointer to null, so a second call does
// nothing and startBRTLMaintenanceManager can make a new one.
void VMAgentModule::stopPolicyManagers()
{
    if (m_policyManager) {
        m_policyManager->stop();
        delete m_policyManager;
        m_policyManager = nullptr;
    }
    if (m_brtlMaintenanceManager) {
        // Drops every link from the manager's signals, whoever receives them, so that stopping it
        // sets off none of the handlers below.
        disconnect(m_brtlMaintenanceManager, nullptr, nullptr, nullptr);
        m_brtlMaintenanceManager->stop();
        delete m_brtlMaintenanceManager;
        m_brtlMaintenanceManager = nullptr;
    }
}

// Does nothing while a manager is held. The links to the policy manager are made here only, so one
// created later would not reach this maintenance manager.
void VMAgentModule::startBRTLMaintenanceManager()
{
    if (m_brtlMaintenanceManager)
        return;
    logDebug(0) << "VMAgentModule::startBRTLMaintenanceManager";
    // It has no parent object, so the module owns it through m_brtlMaintenanceManager and
    // stopPolicyManagers deletes it.
    auto *manager = new BRTLMaintenanceManager(nullptr);
    manager->setAgentModule(this);
    manager->start();
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(manager, &BRTLMaintenanceManager::upgradeFailed, this, &VMAgentModule::onBRTLPluginUpgradeFailed, queued);
    connect(manager, &BRTLMaintenanceManager::upgradeSuccess, this, &VMAgentModule::onBRTLPluginUpgradeSuccess, queued);
    connect(manager, &BRTLMaintenanceManager::upgradeNotAvailable, this,
            &VMAgentModule::onBRTLPluginUpgradeNotAvailable, queued);
    connect(manager, &BRTLMaintenanceManager::brtlPluginConfigSucceeded, this,
            &VMAgentModule::onBRTLPluginConfigSucceeded, queued);
    connect(manager, &BRTLMaintenanceManager::brtlPluginConfigFailed, this, &VMAgentModule::onBRTLPluginConfigFailed,
            queued);
    connect(manager, &BRTLMaintenanceManager::brtlPluginMaintenanceStarted, this,
            &VMAgentModule::onBRTLPluginMaintenanceStarted, queued);
    if (m_policyManager) {
        // No unique flag is needed here, as the manager was made just above and cannot be linked
        // yet.
        connect(m_policyManager, &VMPolicyManager::changeBRTLPluginStatus, manager,
                &BRTLMaintenanceManager::onChangeBRTLPluginStatus);
        connect(m_policyManager, &VMPolicyManager::changeBRTLPluginConfig, manager,
                &BRTLMaintenanceManager::onChangeBRTLPluginConfig);
    }
    m_brtlMaintenanceManager = manager;
}

void VMAgentModule::onBRTLPluginUpgradeFailed()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginUpgradeFailed";
}

void VMAgentModule::onBRTLPluginUpgradeSuccess()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginUpgradeSuccess";
    // The reason is set first so that it is in place when collectSystemInfo runs.
    setLastUpdateReason(QStringLiteral("MEDIA_EXTENSION_INSTALLED"));
    collectSystemInfo();
}

void VMAgentModule::onBRTLPluginUpgradeNotAvailable()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginUpgradeNotAvailable";
}

// Stores the policy's hash only if the installed plugin has the version the policy asked for.
// Otherwise the old hash stays in the store, and the policy does not count as applied at the next
// start.
void VMAgentModule::onBRTLPluginConfigSucceeded()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginConfigSucceeded";
    // Without a manager the received version is empty, so any installed version counts as a
    // mismatch.
    const QString received = m_brtlMaintenanceManager ? m_brtlMaintenanceManager->pluginVersion() : QString();
    QString installed;
    QString installLocation;
    getInstalledBRTLPluginInfo(installed, installLocation);
    // Compares number by number, not as text: 2.01 equals 2.1, but 2.1 and 2.1.0 differ because
    // the count of segments does.
    const bool mismatch = QVersionNumber::fromString(installed) != QVersionNumber::fromString(received);
    logDebug(0).noquote() << QStringLiteral("Installed BRTL version: %1 ,Received BRTL version: %2 ,Is BRTL version "
                                            "mismatch: %3")
                                 .arg(installed, received, mismatch ? QStringLiteral("true") : QStringLiteral("false"));
    if (mismatch) {
        logDebug(0) << "config was applied without upgrade, will not store hash";
        return;
    }
    const QString hash = m_policyManager ? m_policyManager->appliedPolicyHash() : QString();
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file";
        return;
    }
    // The same key and file are read in startPolicyManagerHelper; change them together or the hash
    // is not found again.
    store.setValue(QStringLiteral("policyLastHash"), hash);
    if (!store.writeToFile())
        qWarning() << "The applied policy's hash could not be stored, the next start applies it again";
}

// No hash is written, so the store keeps that of the policy applied before.
void VMAgentModule::onBRTLPluginConfigFailed()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginConfigFailed";
}

void VMAgentModule::onBRTLPluginMaintenanceStarted()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginMaintenanceStarted";
}

// Without a calendar manager the payload is dropped; it is not kept for later.
void VMAgentModule::onSetCalenderHoursHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetCalenderHoursHandler";
    if (m_calenderManager)
        m_calenderManager->restart(jsonPayload);
}

// The first payload creates the manager and its links; later ones only restart it with new limits.
// That is why the links inside the block need no unique flag.
void VMAgentModule::onSetTimeLimitsHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetTimeLimitsHandler";
    if (!m_timeLimitManager) {
        m_timeLimitManager = new TimeLimitManager(this);
        connect(m_timeLimitManager, &TimeLimitManager::takeSessionActionHandler, this,
                &VMAgentModule::onTakeSessionActionHandler);
        // Both maintenance signals lead to the same slot. They are linked only if the maintenance
        // manager exists at the first payload.
        if (m_maintenanceManager) {
            connect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, m_timeLimitManager,
                    &TimeLimitManager::onServiceMaintenanceRestart, Qt::QueuedConnection);
            connect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, m_timeLimitManager,
                    &TimeLimitManager::onServiceMaintenanceRestart, Qt::QueuedConnection);
        }
        // File audit follows the one user of a single-user desktop.
        if (!m_multiUserHost)
            connect(m_timeLimitManager, &TimeLimitManager::setupFileMonitorActivity, this,
                    &VMAgentModule::onSetupFileMonitorActivity);
    }
    // Comes after the links, so a file monitor request raised by the restart finds its slot, and
    // m_timeLimitManager is already set when that slot uses it.
    m_timeLimitManager->restart(jsonPayload);
}

// Keeps an unchanged copy of the policy for retries, then sends it through a collection made on
// the first call. That collection has interval 0 and is not started as a thread: a send happens
// only on a new policy or when the retry timer fires.
void VMAgentModule::onSendVelmoraPolicyDataToDCS(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSendVelmoraPolicyDataToDCS";
    m_velmoraPolicyData = jsonPayload;
    const QString type = QStringLiteral("velmoraPolicy");
    DataCollection *collector = m_dataCollections.value(type);
    if (!collector) {
        collector = new DataCollection(this, type, QStringLiteral("1.0"), 0, this);
        m_dataCollections.insert(type, collector);
        m_velmoraPolicyRetryTimer.setSingleShot(true);
        // After a successful send the same policy is not sent again.
        collector->setSendOnlyOnChange(true);
        // The unique flag matters for the two workflow links to the module, which
        // startDataCollection also makes. Without it a response could be handled twice.
        const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
        connect(&m_velmoraPolicyRetryTimer, &QTimer::timeout, this, &VMAgentModule::retryVelmoraPolicyInfo, queued);
        if (O1WorkFlowControl *workflow = m_workFlowControl) {
            connect(collector, &DataCollection::dataAvailable, workflow, &O1WorkFlowControl::onReportDataCollection,
                    queued);
            // The data collections' start links these too; a policy may come before it.
            connect(workflow, &O1WorkFlowControl::handleResponseForDataCollection, this,
                    &AgentModule::onHandleResponseForDataCollection, queued);
            connect(workflow, &O1WorkFlowControl::dataCollectionSentFailed, this,
                    &AgentModule::onDataCollectionSentFailed, queued);
        }
    }
    collector->setPayload(jsonPayload);
    collector->checkAndSendApi();
}

// Sends the policy stored last. If a newer one arrived after the failed send, the newer one goes
// out.
void VMAgentModule::retryVelmoraPolicyInfo()
{
    DataCollection *collector = m_dataCollections.value(QStringLiteral("velmoraPolicy"));
    if (!collector)
        return;
    // The policy as it came: the version the last send added must not change its hash.
    collector->setPayload(m_velmoraPolicyData);
    collector->checkAndSendApi();
}

// Stops the manager but keeps the object and its links, so the next time limits payload can
// restart it.
void VMAgentModule::stopTimeLimitsManager()
{
    if (m_timeLimitManager) {
        logDebug(0) << "Going to stop Time limits policy manager";
        m_timeLimitManager->stop();
    }
}
