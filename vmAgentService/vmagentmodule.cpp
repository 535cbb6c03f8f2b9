#include "vmagentmodule.h"

#include "common/commonfuncs.h"
#include "maintenancemgr/brtlmaintenancemanager.h"
#include "o1log.h"
#include "o1settingsstore.h"
#include "policy/vmpolicymanager.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "scriptmanager/vlscriptmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/vmwebsocketmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/errors.h"
#include "vplat/registrysettings.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QThread>
#include <QVersionNumber>
#include <QtDebug>

#include <limits>

namespace {

const QString kOnPremProvider = QStringLiteral("OMPREM");
constexpr int kSessionUpdateIntervalMs = 1800000;
constexpr int kSSLShutdownRetryMs = 60000;
// A belated drain with less time left than this warns the users once.
constexpr qint64 kBelatedDrainOneWarningSeconds = 120;
const QString kNoUserInvitationText = QStringLiteral(
    "Failed to get user information for the Remote Assistance session. The session information may be incorrect or "
    "the session may have ended. Refresh the session information and try again.");
constexpr int kNoUserInvitationCode = 4;

// How a refusal names the machine-action mode in force.
QString machineModeText(int modes)
{
    QString text = QStringLiteral("Invalid mode");
    if (modes & MachineActionDrain)
        text = QStringLiteral("in maintenance mode");
    if (modes & MachineActionMarkForDelete)
        text = QStringLiteral("in delete cleanup mode");
    else if (modes & MachineActionShutdown)
        text = QStringLiteral("being shutdown");
    else if (modes & MachineActionRestart)
        text = QStringLiteral("being restarted");
    return text;
}
constexpr int kPostSessionUpdateDelayMs = 30000;

}  // namespace

VMAgentModule::VMAgentModule(QObject *parent)
    : AgentModule(parent)
{
    m_useWatchDog = true;
    connect(&m_sessionUpdateTimer, &QTimer::timeout, this,
            [this]() { Q_EMIT sendVMSessionsToControl(SessionUpdateTimer); });
    m_postSessionUpdateTimer.setSingleShot(true);
    connect(&m_postSessionUpdateTimer, &QTimer::timeout, this, &VMAgentModule::performPostSessionUpdateMonitoring);
}

VMAgentModule::~VMAgentModule()
{
    waitForMachineActions();
    stopPolicyManagers();
}

bool VMAgentModule::initialize(QMap<QString, QString> &params)
{
    if (!AgentModule::initialize(params))
        return false;
    m_vmOverrideSettings.readOverrideFile();
    initPreSetupScriptManager();
    if (m_registerTemplate) {
        logDebug(0) << "Register template flag set";
        if (m_overrideMultiuser) {
            logDebug(0) << "Template registration sent MultiUser Override. So set it to FALSE, no need to check OS";
            m_multiUserHost = false;
        } else {
            m_multiUserHost = O1AgentUtils::findIfMultiuserOS();
        }
    } else {
        logDebug(0) << "Template register not set, will read registration settings";
        loadRegistrationSettings();
    }
    setControlApiUrl(m_multiUserHost ? QStringLiteral("api/farmagent/v1/") : QStringLiteral("api/agent/v1/"));
    logDebug(0) << "Control Server   : " << getControlUrl();

    delete m_workFlowControl;
    m_workFlowControl = new VMWorkFlowControl(this);
    if (!m_workFlowControl->initialize()) {
        qWarning() << "Failed to initialize workflow control, VMAgentModule will not start";
        return false;
    }
    if (m_updateAppList && !m_registerTemplate) {
        if (!(m_multiUserHost && !m_templateRegKey.isEmpty() && m_vmRegKey.isEmpty())) {
            qWarning() << "This operation is allowed only on multi-user RDSH templates " << m_multiUserHost
                       << !m_templateRegKey.isEmpty() << !m_vmRegKey.isEmpty();
            return false;
        }
        logDebug(0) << "Going to update template app list";
        if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl))
            workflow->onUpdateTemplateAppList();
    }
    m_workFlowControl->process();

    // The report signals carry these across queued connections.
    qRegisterMetaType<SessionUpdateReason>("SessionUpdateReason");
    qRegisterMetaType<AuditList>("AuditList");
    qRegisterMetaType<TimestampedSessionPerfData>("TimestampedSessionPerfData");
    qRegisterMetaType<TimestampedSessionRemoteFxData>("TimestampedSessionRemoteFxData");
    qRegisterMetaType<TimestampedGPUPerfData>("TimestampedGPUPerfData");
    qRegisterMetaType<TimestampedSessionLogonInfoMap>("TimestampedSessionLogonInfoMap");
    if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl)) {
        connect(workflow, &VMWorkFlowControl::sessionUpdateSent, this, &VMAgentModule::onSessionUpdateSent,
                Qt::QueuedConnection);
        connect(this, &VMAgentModule::notifySessionActionToControl, workflow,
                &VMWorkFlowControl::onNotifySessionAction);
    }
    return true;
}

void VMAgentModule::unInitialize()
{
    m_sessionUpdateTimer.stop();
    waitForMachineActions();
    AgentModule::unInitialize();
}

QString VMAgentModule::getAgentType()
{
    return m_multiUserHost ? QStringLiteral("FARM") : QStringLiteral("VDI");
}

bool VMAgentModule::isOnPremDeployment()
{
    return getCloudProviderType() == kOnPremProvider;
}

void VMAgentModule::disconnectResourceMonitoring()
{
    logDebug(0) << "VMAgentModule::disconnectResourceMonitoring";
    AgentModule::disconnectResourceMonitoring();
    if (m_tsPerfMonitor)
        disconnect(m_tsPerfMonitor, &TSPerfMonitor::tsPerfCountersAvailable, this,
                   &VMAgentModule::onTSPerfCountersAvailable);
    if (m_gpuPerfMonitor && m_workFlowControl)
        disconnect(m_gpuPerfMonitor, &GPUPerfMonitor::reportGPUtoControl, m_workFlowControl,
                   &O1WorkFlowControl::onUpdateVMInfoToControl);
}

void VMAgentModule::connectResourceMonitoring()
{
    logDebug(0) << "VMAgentModule::connectResourceMonitoring";
    AgentModule::connectResourceMonitoring();
    // Unique: a resume reconnects links that may still be in place.
    if (m_tsPerfMonitor)
        connect(m_tsPerfMonitor, &TSPerfMonitor::tsPerfCountersAvailable, this,
                &VMAgentModule::onTSPerfCountersAvailable,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    if (m_gpuPerfMonitor && m_workFlowControl)
        connect(m_gpuPerfMonitor, &GPUPerfMonitor::reportGPUtoControl, m_workFlowControl,
                &O1WorkFlowControl::onUpdateVMInfoToControl, Qt::UniqueConnection);
}

void VMAgentModule::takeVMSuspendAction(bool suspend)
{
    logDebug(0) << "VMAgentModule::takeVMSuspendAction";
    AgentModule::takeVMSuspendAction(suspend);
    m_pendingMachineActions &= ~MachineActionSuspend;
}

void VMAgentModule::takeActionOnSessions(int /*sessionID*/, SessionAction /*action*/, bool /*auditEvent*/)
{
}

void VMAgentModule::sendMessageToSessions(int /*sessionID*/, const QString &/*title*/, const QString &/*message*/,
                                          int /*timeout*/)
{
}

void VMAgentModule::readInitParams(QMap<QString, QString> &params)
{
    AgentModule::readInitParams(params);
    if (params[QStringLiteral("OverrideMultiuser")] == QLatin1String("1"))
        m_overrideMultiuser = true;
    if (params[QStringLiteral("UpdateAppList")] == QLatin1String("1"))
        m_updateAppList = true;
}

bool VMAgentModule::isPersistentVM()
{
    return !m_nonPersistentVM;
}

void VMAgentModule::onVMStartMonitoring()
{
    logDebug(0) << "VMAgentModule::onVMStartMonitoring";
    AgentModule::onVMStartMonitoring();
    if (!isMonitoringStarted())
        return;
    startPolicyManagerHelper();
    startResourceMonitoringHelper();
    connectChannelRequests();
    connectReports();
    if (m_rdSessionsManager && m_tsPerfMonitor)
        connect(m_rdSessionsManager, &RDSessionsManager::updatedVMSessions, m_tsPerfMonitor,
                &TSPerfMonitor::onUpdatedVMSessions, Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    // The first session scan would arm it; no session tracker runs yet.
    if (m_dataCollections.value(QStringLiteral("diskPerfData")) == nullptr)
        m_postSessionUpdateTimer.start(vplat::scaledMs(kPostSessionUpdateDelayMs));
}

void VMAgentModule::onVMStopMonitoring()
{
    m_postSessionUpdateTimer.stop();
    AgentModule::onVMStopMonitoring();
    stopRegistryMonitoring();
    m_sessionUpdateTimer.stop();
    stopPolicyManagers();
    stopPerfMonitors();
}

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
    m_policyManager->setAppliedPolicyHash(store.getValue(QStringLiteral("policyLastHash"), QString()));
    connect(m_policyManager, &O1PolicyManager::controlCommNetworkError, this, &AgentModule::onControlCommNetworkError,
            Qt::QueuedConnection);
    connect(m_policyManager, &O1PolicyManager::endpointAuthenticationError, this,
            &AgentModule::onEndpointAuthenticationError, Qt::QueuedConnection);
    m_policyManager->start();
    if (m_webSocketManager)
        connect(m_webSocketManager, &O1WebSocketManager::getUpdatedPolicy, m_policyManager,
                &O1PolicyManager::onGetUpdatedPolicy, Qt::UniqueConnection);
    return true;
}

void VMAgentModule::stopPolicyManagers()
{
    if (m_policyManager) {
        m_policyManager->stop();
        delete m_policyManager;
        m_policyManager = nullptr;
    }
    if (m_brtlMaintenanceManager) {
        disconnect(m_brtlMaintenanceManager, nullptr, nullptr, nullptr);
        m_brtlMaintenanceManager->stop();
        delete m_brtlMaintenanceManager;
        m_brtlMaintenanceManager = nullptr;
    }
}

void VMAgentModule::startBRTLMaintenanceManager()
{
    if (m_brtlMaintenanceManager)
        return;
    logDebug(0) << "VMAgentModule::startBRTLMaintenanceManager";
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
    setLastUpdateReason(QStringLiteral("MEDIA_EXTENSION_INSTALLED"));
    collectSystemInfo();
}

void VMAgentModule::onBRTLPluginUpgradeNotAvailable()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginUpgradeNotAvailable";
}

void VMAgentModule::onBRTLPluginConfigSucceeded()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginConfigSucceeded";
    const QString received = m_brtlMaintenanceManager ? m_brtlMaintenanceManager->pluginVersion() : QString();
    QString installed;
    QString installLocation;
    getInstalledBRTLPluginInfo(installed, installLocation);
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
    store.setValue(QStringLiteral("policyLastHash"), hash);
    store.writeToFile();
}

void VMAgentModule::onBRTLPluginConfigFailed()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginConfigFailed";
}

void VMAgentModule::onBRTLPluginMaintenanceStarted()
{
    logDebug(0) << "VMAgentModule::onBRTLPluginMaintenanceStarted";
}

void VMAgentModule::connectChannelRequests()
{
    auto *channel = qobject_cast<VMWebSocketManager *>(m_webSocketManager);
    if (!channel)
        return;
    // A second start of monitoring must not deliver a request twice.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    const auto automatic = Qt::UniqueConnection;
    connect(channel, &VMWebSocketManager::handleStartSessionAssistance, this,
            &VMAgentModule::onHandleStartSessionAssistance, automatic);
    connect(channel, &VMWebSocketManager::setCalenderHoursHandler, this, &VMAgentModule::onSetCalenderHoursHandler,
            queued);
    connect(channel, &VMWebSocketManager::setTimeLimitsHandler, this, &VMAgentModule::onSetTimeLimitsHandler, queued);
    connect(channel, &VMWebSocketManager::handleCanTakeConnection, this, &VMAgentModule::onHandleCanTakeConnection,
            automatic);
    connect(channel, &VMWebSocketManager::handletakeVMSuspendAction, this, &VMAgentModule::onTakeVMSuspendAction,
            automatic);
    connect(channel, &VMWebSocketManager::setPowerSavingConfigHandler, this,
            &VMAgentModule::onSetPowerSavingConfigHandler, queued);
    connect(this, &VMAgentModule::sendCanTakeSessionResponse, channel,
            &VMWebSocketManager::onSendCanTakeSessionResponse, automatic);
    connect(this, &VMAgentModule::sendStartSessionAssistanceResponse, channel,
            &VMWebSocketManager::onSendStartSessionAssistanceResponse, automatic);
    connect(channel, &VMWebSocketManager::handleVelmoraNameExtension, this,
            &VMAgentModule::onHandleVelmoraNameExtension, queued);
    connect(channel, &VMWebSocketManager::setVLConnectionConfigHandler, this,
            &VMAgentModule::onSetVLConnectionConfigHandler, queued);
    connect(channel, &VMWebSocketManager::stopVLConnectionActivity, this, &VMAgentModule::onStopVLConnectionActivity,
            queued);
    connect(channel, &VMWebSocketManager::sendVelmoraPolicyDataToDCS, this,
            &VMAgentModule::onSendVelmoraPolicyDataToDCS, queued);
    connect(this, &VMAgentModule::systemPowerResumed, channel, &VMWebSocketManager::onSystemPowerResumed, automatic);
}

void VMAgentModule::connectReports()
{
    auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl);
    if (!workflow)
        return;
    // A second start of monitoring must not deliver each report twice.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    const auto automatic = Qt::UniqueConnection;
    connect(this, &VMAgentModule::sendVMSessionsToControl, workflow, &VMWorkFlowControl::onUpdateVMSessionsToControl,
            queued);
    connect(this, &VMAgentModule::sendSessionPerfCounters, workflow, &VMWorkFlowControl::onUpdateSessionPerfCounters,
            automatic);
    connect(this, &VMAgentModule::sendGPUPerfCounters, workflow, &VMWorkFlowControl::onUpdateGPUPerfCounters,
            automatic);
    connect(this, &VMAgentModule::sendLogonTimeAnalysis, workflow, &VMWorkFlowControl::onSendLogonTimeAnalysis,
            automatic);
    connect(this, &VMAgentModule::sendFileMonitorAuditEvents, workflow,
            &VMWorkFlowControl::onSendFileMonitorAuditEvents, queued);
    connect(workflow, &O1WorkFlowControl::setRdpSessionsSentStatus, this, &VMAgentModule::onSetRdpSessionsSentStatus,
            queued);
    connect(workflow, &O1WorkFlowControl::retrySessionUpdateForSSLShutdownError, this,
            &VMAgentModule::onRetrySessionUpdateForSSLShutdownError, queued);
    connect(this, &VMAgentModule::sendPowerStatusToControl, workflow, &O1WorkFlowControl::onUpdateVMInfoToControl,
            automatic);
    connect(this, &VMAgentModule::updateSSLCertToControl, workflow, &O1WorkFlowControl::onUpdateVMInfoToControl,
            automatic);
    if (auto *channel = qobject_cast<VMWebSocketManager *>(m_webSocketManager))
        connect(channel, &VMWebSocketManager::handleGetProcessList, workflow,
                &VMWorkFlowControl::onHandleGetProcessList, queued);
    if (m_vlConnectionManager) {
        connect(m_vlConnectionManager, &VLConnectionManager::postVLConnectionData, workflow,
                &VMWorkFlowControl::onPostVLConnectionData, queued);
        connect(workflow, &VMWorkFlowControl::updateLastSessionUpdateTime, m_vlConnectionManager,
                &VLConnectionManager::onUpdateLastSessionUpdateTime, queued);
    }
    if (m_powerSavingManager)
        connect(m_powerSavingManager, &PowerSavingManager::sendPauseRequest, workflow,
                &VMWorkFlowControl::onSendPauseRequest, queued);
}

bool VMAgentModule::createWebSocketManager()
{
    if (m_webSocketManager) {
        m_webSocketManager->stop();
        delete m_webSocketManager;
    }
    m_webSocketManager = new VMWebSocketManager;
    return true;
}

bool VMAgentModule::isCustomStartupScriptSupported()
{
    return true;
}

void VMAgentModule::performPostCustomStartupScriptActivity()
{
    AgentModule::performPostCustomStartupScriptActivity();
}

void VMAgentModule::performPostStartupScriptActivity()
{
    logDebug(0) << "VMAgentModule::performPostStartupScriptActivity";
    AgentModule::performPostStartupScriptActivity();
    continueStartUp();
}

QString VMAgentModule::getCloudProviderType()
{
    return m_cloudProviderType;
}

qint64 VMAgentModule::getDesktopId()
{
    return m_desktopId;
}

bool VMAgentModule::isSystemPowerResumed()
{
    return m_systemPowerResumed;
}

bool VMAgentModule::loadRegistrationSettings()
{
    if (!AgentModule::loadRegistrationSettings())
        return false;
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        return false;
    m_templateDomainJoinAfterUpgrade =
        store.getValue(QStringLiteral("templateDomainJoinAfterUpgrade"), QString()) == QLatin1String("1");
    m_templateVMName = store.getValue(QStringLiteral("templateVMName"), QString());
    // The deployment configuration's values that the base does not read.
    m_velmoraConfigMgr.doNotJoinAAD = store.getIntValue(QStringLiteral("doNotJoinAAD"), 0) != 0;
    m_velmoraConfigMgr.needsTemplateJoin = store.getIntValue(QStringLiteral("needsTemplateDomainJoin"), 0) != 0;
    m_velmoraConfigMgr.templateJoinOU = store.getValue(QStringLiteral("templateOU"), QString());
    m_bprtCredentialsKey = store.getValue(QStringLiteral("bprtCredentialsKey"), QString());
    m_vmRegistrationAuthType = store.getValue(QStringLiteral("auhType"), QString());
    return true;
}

void VMAgentModule::onAgentUnregistrationDone()
{
    unRegisterWatchDog();
    AgentModule::onAgentUnregistrationDone();
}

void VMAgentModule::onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                              QJsonObject response)
{
    m_nonPersistentVM = bIsNonPersistent;
    // A fresh clone starts its provisioning with the pre-set-up script; a machine
    // registered directly is configured already.
    if (!m_vmPoolMigration)
        saveVelmoraConfigStatus(m_directVMRegister ? CONFIG_COMPLETE : PRE_SETUP_PENDING);
    AgentModule::onVMRegistrationSucceeded(vmRegKey, vmName, bIsNonPersistent, response);
}

void VMAgentModule::onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                               int timeGapForAction, SessionAction action, bool /*auditEvent*/)
{
    qWarning() << "Going to perform action on [" << sessionID << "] message: " << message << " title: " << title
               << " Timeout: [" << timeGapForAction << "]";
    if (!m_rdSessionsManager) {
        qWarning() << "RD Session manager not created yet, session management not started";
        return;
    }
    qWarning() << "Session actions are not built yet, session action " << int(action) << " is not carried out";
}

void VMAgentModule::onTakeMachineActionHandler(const QString &messageID, const QString &title,
                                               const QString &message, int totalTimeout, int totalWarnings,
                                               MachineAction actionOnMachine)
{
    qWarning() << "Going to perform action on machine message: " << message << " title: " << title << " Timeout: ["
               << totalTimeout << "]"
               << "Warnings: [" << totalWarnings << "]";
    // Leaving drain mode is the end of the drain, not an action of its own: it would
    // otherwise be refused by the very mode it ends.
    if (actionOnMachine == MachineActionOutOfDrain) {
        logDebug(0) << "Machine is taken out of drain mode";
        m_pendingMachineActions &= ~MachineActionDrain;
        return;
    }
    const int modes = m_pendingMachineActions;
    if ((modes & MachineActionDrain) && actionOnMachine != MachineActionMarkForDelete) {
        qWarning() << "Machine is already in drain mode, this request is ignored.";
        return;
    }
    if (modes & MachineActionMarkForDelete) {
        qWarning() << "Machine is already in delete cleanup mode, this request is ignored.";
        return;
    }
    if (modes & MachineActionSuspend) {
        qWarning() << "Machine is already in suspend mode, this request is ignored.";
        return;
    }
    if (m_machineActionThread && m_machineActionThread->isRunning()) {
        qWarning() << "Previous machine actions still being performed";
        if (actionOnMachine != MachineActionMarkForDelete)
            return;
        // The running action ends on its own and releases its thread; the clean-up goes on
        // beside it.
        m_machineActionThread = nullptr;
    }
    logDebug(0) << "Action requested on machine" << QString::number(vplat::currentThreadId(), 16);
    m_pendingMachineActions |= actionOnMachine;

    // Warnings to the users come with the session tracker: the action runs at once, on a
    // thread of its own, as it will after the last warning.
    QThread *thread = QThread::create([this, messageID, actionOnMachine] {
        if (actionOnMachine & MachineActionDrain)
            logDebug(0) << "Now going to take action for drain mode";
        if (actionOnMachine & MachineActionMarkForDelete) {
            logDebug(0) << "Now going to take deletion cleanup action";
            takeVMDeleteCleanupAction(messageID);
        } else if (actionOnMachine & MachineActionSuspend) {
            logDebug(0) << "Now going to take suspend action";
            takeVMSuspendAction(true);
        } else {
            takeActionOnSessions(-1, SessionActionLogoff, false);
            if (actionOnMachine & MachineActionShutdown) {
                logDebug(0) << "Now going to take shutdown action";
                takeShutdownAction();
            }
            if (actionOnMachine & MachineActionRestart) {
                logDebug(0) << "Now going to take restart action";
                takeRestartAction();
            }
        }
        logDebug(0) << "Done with machine action";
    });
    m_machineActionThread = thread;
    m_machineActionThreads.append(thread);
    connect(thread, &QThread::finished, this, &VMAgentModule::onTakesMachineActionFinished);
    thread->start(QThread::InheritPriority);
}

void VMAgentModule::onTakesMachineActionFinished()
{
    logDebug(0) << "Machine action finished , thread will be deleted";
    auto *thread = qobject_cast<QThread *>(sender());
    if (!thread)
        return;
    if (m_machineActionThread == thread)
        m_machineActionThread = nullptr;
    m_machineActionThreads.removeAll(thread);
    thread->deleteLater();
}

void VMAgentModule::waitForMachineActions()
{
    for (const QPointer<QThread> &thread : std::as_const(m_machineActionThreads)) {
        if (thread)
            thread->wait();
    }
}

void VMAgentModule::onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                              MachineAction actionOnMachine)
{
    qWarning() << "Going to perform belated Drain Action Started at " << drainModeStartTime << "Timeout: ["
               << totalTimeout << "]"
               << "Warnings: [" << totalWarnings << "]";
    QDateTime startUtc = QDateTime::fromString(drainModeStartTime, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    startUtc.setTimeSpec(Qt::UTC);
    const QDateTime startLocal = startUtc.toLocalTime();
    qWarning() << "Perform belated Drain Action Started at " << startUtc << " which is Local time: " << startLocal;
    const QDateTime endLocal = startLocal.addSecs(totalTimeout);
    const QDateTime now = QDateTime::currentDateTime();
    qWarning() << "Perform belated Drain Action end local time " << endLocal << " and current time is: " << now;
    // A start time in another form leaves no time at all.
    const qint64 left = endLocal.isValid() ? now.secsTo(endLocal) : 0;
    qWarning() << "Perform belated Drain Action totalTimeout left " << left;
    if (left < 1) {
        qWarning() << "Too late for this belated drain mode warning. No message will be shown. No action taken.";
        return;
    }
    onTakeMachineActionHandler(QString(), QString(), QString(), int(qMin<qint64>(left, std::numeric_limits<int>::max())),
                               left < kBelatedDrainOneWarningSeconds ? 1 : totalWarnings, actionOnMachine);
}

void VMAgentModule::onHandleCanTakeConnection(QString messageId)
{
    logDebug(0) << "Got canTakeConnection request";
    QString reason;
    const bool canTake = canTakeSessionshandler(reason);
    Q_EMIT sendCanTakeSessionResponse(messageId, canTake, reason);
}

bool VMAgentModule::canTakeSessionshandler(QString &reason)
{
    if (!m_rdSessionsManager) {
        reason = QStringLiteral("RD Session manager not created yet, session management not started, can't take sessions");
        qWarning() << "RD Session manager not created yet, session management not started, cant take sessions";
        return false;
    }
    const int modes = m_pendingMachineActions;
    if (modes != 0) {
        reason = QStringLiteral("Machine is ") + machineModeText(modes) + QStringLiteral(" , can NOT accept new sessions");
        qWarning() << reason;
        return false;
    }
    // The settings and session checks come with the session tracker: until then the
    // machine does not claim it can take a connection.
    reason = QStringLiteral("Connection admission is not built yet, can NOT accept new sessions");
    qWarning() << reason;
    return false;
}

void VMAgentModule::onHandleStartSessionAssistance(const QString &messageId, int sessionID, const QString &)
{
    logDebug(0) << "VMAgentModule::onHandleStartSessionAssistance" << " Session ID: " << sessionID;
    // Without the session tracker no session has a user the invitation could be made for.
    qWarning() << "Remote assistance invitations are not built yet, answering as for a session without a user";
    Q_EMIT sendStartSessionAssistanceResponse(messageId, kNoUserInvitationCode, kNoUserInvitationText, QString());
}

void VMAgentModule::onTakeVMSuspendAction(bool isVMSuspend)
{
    takeVMSuspendAction(isVMSuspend);
}

void VMAgentModule::onHandleVelmoraNameExtension(const bool isRegister)
{
    logDebug(0) << "Received Namespace extension to register: " << (isRegister ? "true" : "false");
    m_velmoraNameExtensionRegistered = isRegister;
    qWarning() << "Registering the namespace extension is not built yet";
}

void VMAgentModule::onSetCalenderHoursHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetCalenderHoursHandler";
    m_calendarHoursPolicy = jsonPayload;
}

void VMAgentModule::onSetTimeLimitsHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetTimeLimitsHandler";
    m_timeLimitsPolicy = jsonPayload;
}

void VMAgentModule::onSetPowerSavingConfigHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetPowerSavingConfigHandler";
    if (m_multiUserHost) {
        qWarning() << "PowerSavingPolicy for multi user OS not implemented";
        return;
    }
    m_powerSavingPolicy = jsonPayload;
}

void VMAgentModule::onSetVLConnectionConfigHandler(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSetVLConnectionConfigHandler";
    m_vlConnectionPolicy = jsonPayload;
}

void VMAgentModule::onStopVLConnectionActivity()
{
    logDebug(0) << "VMAgentModule::onStopVLConnectionActivity";
    m_vlConnectionPolicy = QJsonObject();
}

void VMAgentModule::onSendVelmoraPolicyDataToDCS(const QJsonObject &jsonPayload)
{
    logDebug(0) << "VMAgentModule::onSendVelmoraPolicyDataToDCS";
    m_velmoraPolicyData = jsonPayload;
}

void VMAgentModule::stopPowerSavingManager()
{
    if (m_powerSavingManager || !m_powerSavingPolicy.isEmpty())
        logDebug(0) << "VMAgentModule::stopPowerSavingManager";
    m_powerSavingPolicy = QJsonObject();
}

void VMAgentModule::stopTimeLimitsManager()
{
    if (!m_timeLimitsPolicy.isEmpty())
        logDebug(0) << "Going to stop Time limits policy manager";
    m_timeLimitsPolicy = QJsonObject();
}

void VMAgentModule::onUpgradeFailed()
{
    if (!isPersistentVM())
        return;
    logDebug(0) << "Upgrade failed , send ready signal";
    Q_EMIT agentReadyToTakeOn();
}

void VMAgentModule::onUpgradeNotAvailable()
{
    if (!isPersistentVM())
        return;
    logDebug(0) << "Upgrade is not available, send ready signal";
    Q_EMIT agentReadyToTakeOn();
}

void VMAgentModule::onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput,
                                            int bNeedsReboot)
{
    AgentModule::onScriptProcessFinished(scriptPath, scriptOutput, bNeedsReboot);
}

void VMAgentModule::onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode,
                                                     const QString &errorString, int bStopOnFailure)
{
    AgentModule::onScriptProcessFinishedWithError(scriptPath, exitCode, errorString, bStopOnFailure);
}

void VMAgentModule::onVLStartUpScriptProcessFinished(QString strFileName)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " successfully Finished";
    performPostStartupScriptActivity();
}

void VMAgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    performPostStartupScriptActivity();
}

void VMAgentModule::onVLStartUpScriptNotExecuted()
{
    logDebug(0) << "Startup script not executed......proceeding for custom script";
    performPostStartupScriptActivity();
}

void VMAgentModule::onUpdateServiceEndpoints(QString resp)
{
    AgentModule::onUpdateServiceEndpoints(resp);
}

void VMAgentModule::onHandleUpdateInfoResponse(QString resp)
{
    AgentModule::onHandleUpdateInfoResponse(resp);
}

void VMAgentModule::onAgentReadyToTakeOn()
{
    AgentModule::onAgentReadyToTakeOn();
}

void VMAgentModule::performSetupCompleteChecks()
{
    logDebug(0) << "VMAgentModule::performSetupCompleteChecks" << "with Config status [" << m_configStatus << "]";
    switch (m_configStatus) {
    case PRE_SETUP_PENDING:
        startPreSetupScript();
        return;
    case PRE_SETUP_FAILED:
        qWarning() << "(PreSetupComplete) Configuration: failed with Fatal error, VM monitoring will not start ";
        return;
    case AAD_JOIN_IN_PROGRESS:
    case AAD_JOIN_DONE:
    case AAD_JOIN_FAILED:
    case AAD_JOIN_PENDING:
        qWarning() << "The Azure AD join is not built yet, the configuration stops at status " << m_configStatus;
        return;
    default:
        AgentModule::performSetupCompleteChecks();
        return;
    }
}

void VMAgentModule::initPreSetupScriptManager()
{
    if (m_preSetupScriptManager)
        return;
    m_preSetupScriptManager =
        new VLScriptManager(O1Path::instance()->getScriptsPath() + QStringLiteral("/VLPreSetupComplete.ps1"), nullptr);
    // Only the two option names stay bare; a value is always a literal.
    m_preSetupScriptManager->setParameterNames({QStringLiteral("-resizeOSPartition"), QStringLiteral("-driverFilePath")});
    connect(m_preSetupScriptManager, &VLScriptManager::scriptProcessFinished, this,
            &AgentModule::onVLPreSetupScriptProcessfinished, Qt::QueuedConnection);
    connect(m_preSetupScriptManager, &VLScriptManager::scriptProcessFinishedWithError, this,
            &AgentModule::onVLPreSetupScriptFinishedWithError, Qt::QueuedConnection);
}

// The driver file is named by the deployment: only a plain file name of the Config
// folder is taken, so that it cannot point the script elsewhere.
void VMAgentModule::startPreSetupScript()
{
    const O1VelmoraConfigMgr &config = m_velmoraConfigMgr;
    logDebug(0) << "Do Not Resize disc: " << config.doNotResizeDisk;
    QStringList arguments;
    if (config.doNotResizeDisk)
        arguments << QStringLiteral("-resizeOSPartition") << QStringLiteral("False");
    const QString driver = config.gpuDriverFileName;
    if (!driver.isEmpty()) {
        if (driver.contains(QLatin1Char('/')) || driver.contains(QLatin1Char('\\')) || driver.contains(QLatin1Char(':'))
            || driver == QLatin1String(".") || driver.contains(QLatin1String(".."))) {
            qWarning() << "GPU driver file name is not a plain file name, it is not passed: " << driver;
        } else {
            const QString path = O1Path::instance()->getConfigPath() + QLatin1Char('/') + driver;
            logDebug(0) << "GPU Driver file path: " << path;
            arguments << QStringLiteral("-driverFilePath") << path;
        }
    }
    const bool stopOnFailure = config.preSetupCompleteScript.stopOnFailure;
    if (!m_preSetupScriptManager || !m_preSetupScriptManager->checkIfScriptExists(m_preSetupScriptManager->scriptPath())) {
        setPreSetupCompleteRunStatus(1, QStringLiteral("File does not exist"));
        saveVelmoraConfigStatus(PRE_SETUP_FAILED);
        return;
    }
    setPreSetupCompleteRunStatus(2, QStringLiteral("File found and executed"));
    if (m_preSetupScriptManager->executeVLScript(arguments))
        return;
    if (!stopOnFailure) {
        saveVelmoraConfigStatus(PRE_SETUP_DONE);
        performSetupCompleteChecks();
        return;
    }
    const QString error = QStringLiteral("Could not execute vlPreSetupComplete script");
    Q_EMIT updateConfigErrorToControl(error);
    qWarning() << "Fatal error in preSetupComplete script, will not continue with next steps";
    saveVelmoraConfigStatus(PRE_SETUP_FAILED);
    setPreSetupCompleteRunStatus(6, error);
}

void VMAgentModule::saveVelmoraConfigDetails()
{
    logDebug(0) << "VMAgentModule::saveVelmoraConfigDetails";
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    store.setValue(QStringLiteral("doNotResize"), m_velmoraConfigMgr.doNotResizeDisk ? QStringLiteral("1")
                                                                                   : QStringLiteral("0"));
    store.writeToFile();
    AgentModule::saveVelmoraConfigDetails();
}

QList<O1SessionInfo *> VMAgentModule::getRDPSessionsList()
{
    if (!m_rdSessionsManager) {
        qWarning() << "Session manager not available, no sessions to report";
        return {};
    }
    return m_rdSessionsManager->getRDPSessionsList();
}

QList<O1ProcessInfo *> VMAgentModule::getRDPProcessList(int sessionID)
{
    if (!m_rdSessionsManager)
        return {};
    return m_rdSessionsManager->getRDPProcessList(sessionID);
}

QString VMAgentModule::getUserConnectionId(int sessionID)
{
    return m_vlConnectionManager ? m_vlConnectionManager->getUserConnectionId(sessionID) : QString();
}

void VMAgentModule::onSessionUpdateSent()
{
    logDebug(0) << "Session update sent as next timer reset to [" << kSessionUpdateIntervalMs / 60000
                << " minutes]";
    m_sessionUpdateTimer.start(vplat::scaledMs(kSessionUpdateIntervalMs));
}

void VMAgentModule::onSetRdpSessionsSentStatus(const bool isSessionSent)
{
    logDebug(0) << "Last Session Update Send Status: " << isSessionSent;
    m_lastSessionUpdateSent = isSessionSent;
}

void VMAgentModule::onRetrySessionUpdateForSSLShutdownError()
{
    qWarning() << "Encountered SSL_shutdown:shutdown error, update session will be retried after: "
               << kSSLShutdownRetryMs;
    // The report that this expiry sends resets the usual interval when it gets through.
    m_sessionUpdateTimer.start(vplat::scaledMs(kSSLShutdownRetryMs));
}

void VMAgentModule::onAppsListUpdateSent()
{
    logDebug(0) << "Updated applications list sent to Control, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

namespace {

// A session and a GPU batch every 150 s, of a sample every 30 s.
constexpr quint32 kPerfMonitorReportIntervalMs = 150000;
constexpr quint32 kPerfMonitorSamplesPerReport = 5;

}  // namespace

void VMAgentModule::startResourceMonitoringHelper()
{
    // Monitors of an earlier start end before their replacements take their place.
    stopPerfMonitors();
    logDebug(0) << "Performance will be monitored";
    const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);

    m_tsPerfMonitor = new TSPerfMonitor(this);
    if (!m_tsPerfMonitor->initialize(kPerfMonitorReportIntervalMs, kPerfMonitorSamplesPerReport)) {
        qWarning() << "Failed to initialize TSPerformance Monitor, AgentModule will not be able to send RemoteFX "
                      "perfmonitor data";
        delete m_tsPerfMonitor;
        m_tsPerfMonitor = nullptr;
    } else {
        qRegisterMetaType<TimestampedSessionPerfData>("TimestampedSessionPerfData");
        qRegisterMetaType<TimestampedSessionRemoteFxData>("TimestampedSessionRemoteFxData");
        connect(m_tsPerfMonitor, &TSPerfMonitor::tsPerfCountersAvailable, this,
                &VMAgentModule::onTSPerfCountersAvailable, queuedUnique);
        m_tsPerfMonitor->start(QThread::InheritPriority);
    }

    m_gpuPerfMonitor = new GPUPerfMonitor(this);
    if (!m_gpuPerfMonitor->initialize(kPerfMonitorReportIntervalMs, kPerfMonitorSamplesPerReport)) {
        qWarning() << "Failed to initialize GPU Performance Monitor";
        delete m_gpuPerfMonitor;
        m_gpuPerfMonitor = nullptr;
        return;
    }
    qRegisterMetaType<TimestampedGPUPerfData>("TimestampedGPUPerfData");
    connect(m_gpuPerfMonitor, &GPUPerfMonitor::gpuResourceUsageAvailable, this,
            &VMAgentModule::onGPUResourceUsageAvailable, queuedUnique);
    if (m_workFlowControl)
        connect(m_gpuPerfMonitor, &GPUPerfMonitor::reportGPUtoControl, m_workFlowControl,
                &O1WorkFlowControl::onUpdateVMInfoToControl, Qt::UniqueConnection);
    m_gpuPerfMonitor->start(QThread::InheritPriority);
}

void VMAgentModule::stopPerfMonitors()
{
    if (m_rdSessionsManager && m_tsPerfMonitor)
        disconnect(m_rdSessionsManager, &RDSessionsManager::updatedVMSessions, m_tsPerfMonitor,
                   &TSPerfMonitor::onUpdatedVMSessions);
    if (m_tsPerfMonitor) {
        disconnect(m_tsPerfMonitor, nullptr, nullptr, nullptr);
        logDebug(0) << "Waiting for TSPerfMonitor thread to stop";
        m_tsPerfMonitor->stop();
        delete m_tsPerfMonitor;
        m_tsPerfMonitor = nullptr;
    }
    if (m_gpuPerfMonitor) {
        disconnect(m_gpuPerfMonitor, nullptr, nullptr, nullptr);
        logDebug(0) << "Waiting for GPUPerfMonitor thread to stop";
        m_gpuPerfMonitor->stop();
        delete m_gpuPerfMonitor;
        m_gpuPerfMonitor = nullptr;
    }
}

void VMAgentModule::onTSPerfCountersAvailable(TimestampedSessionPerfData tsSessionPerfData,
                                              TimestampedSessionRemoteFxData tsSessionRemoteFxData)
{
    m_tsSessionPerfData = tsSessionPerfData;
    m_tsSessionRemoteFxData = tsSessionRemoteFxData;
    Q_EMIT sendSessionPerfCounters();
}

void VMAgentModule::onGPUResourceUsageAvailable(TimestampedGPUPerfData timeStampedGPUPerfData)
{
    m_timeStampedGPUPerfData = timeStampedGPUPerfData;
    Q_EMIT sendGPUPerfCounters();
}
