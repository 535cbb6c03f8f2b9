#include "vmagentmodule.h"

#include "o1log.h"

#include "common/commonfuncs.h"
#include "logonanalysis/o1logonanalysismonitor.h"
#include "o1secvault.h"
#include "o1service.h"
#include "o1settingsstore.h"
#include "policy/vmpolicymanager.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/vmwebsocketmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/timescale.h"

#include <QThread>
#include <QtDebug>

#include <iterator>

namespace {

const QString kOnPremProvider = QStringLiteral("OMPREM");
constexpr int kPostSessionUpdateDelayMs = 30000;
const QString kSummaryFrame = QStringLiteral("+") + QString(63, QLatin1Char('-'));
// A session and a GPU batch every 150 s, of a sample every 30 s.
constexpr quint32 kPerfMonitorReportIntervalMs = 150000;
constexpr quint32 kPerfMonitorSamplesPerReport = 5;
// A pass over the logons every 90 s.
constexpr int kLogonAnalysisIntervalMs = 90000;
// The start's reads of the registration's files that did not read: about 30 s in all.
constexpr int kRegistrationStartPausesMs[] = {1000, 2000, 4000, 8000, 15000};
constexpr int kRegistrationStartTries = int(std::size(kRegistrationStartPausesMs));
// Then one read every 5 minutes: a disk that stumbled for longer is still waited for.
constexpr int kRegistrationSlowPauseMs = 300000;

}  // namespace

VMAgentModule::VMAgentModule(QObject *parent)
    : AgentModule(parent)
{
    m_useWatchDog = true;
    connect(&m_sessionUpdateTimer, &QTimer::timeout, this, &VMAgentModule::onHandleSessionUpdateOnTimer,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_postSessionUpdateTimer.setSingleShot(true);
    connect(&m_postSessionUpdateTimer, &QTimer::timeout, this, &VMAgentModule::performPostSessionUpdateMonitoring);
    m_registrationReadTimer.setSingleShot(true);
    connect(&m_registrationReadTimer, &QTimer::timeout, this, &VMAgentModule::onRegistrationRead);
}

VMAgentModule::~VMAgentModule()
{
    logDebug(0) << "VMAgentModule::~VMAgentModule";
    stopMachineAction();
    m_workers.requestStop();
    m_workers.join(ModuleWorkers::JoinBoundMs);
    stopPolicyManagers();
    if (m_fileMonitor || m_redirectedDriveMonitor)
        stopFileMonitorOperations();
    stopLogonAnalysisMonitor();
    stopSessionPolicyManagers();
    stopPowerSavingAndConnectionManagers(true);
    stopSessionTracker();
}

bool VMAgentModule::initialize(QMap<QString, QString> &params)
{
    logDebug(0) << "VMAgentModule::initialize";
    m_stopping = false;
    if (!AgentModule::initialize(params))
        return false;
    // A credential command's answer ends the run: nothing else starts meanwhile.
    if (m_credentialCommandPending)
        return true;
    if (m_overrideUnread) {
        waitForRegistrationFiles();
        return true;
    }
    return initializeAfterOverride();
}

bool VMAgentModule::initializeAfterOverride()
{
    m_vmOverrideSettings.readOverrideFile(m_overrideFile);
    initPreSetupScriptManager();
    if (m_registerTemplate) {
        logDebug(0) << "Register template flag set";
        if (m_overrideMultiuser) {
            qWarning() << "Template registration sent MultiUser Override. So set it to FALSE, no need to check OS";
            m_multiUserHost = false;
        } else {
            m_multiUserHost = O1AgentUtils::findIfMultiuserOS();
        }
    } else {
        logDebug(0) << "Template register not set, will read registration settings";
        // Files of the registration that are there but did not read (or an old version's
        // tree not carried over yet) hold the registration all the same: going on without
        // it would register anew and write over the stores, or unregister with no keys and
        // delete the data all the same.
        if (m_migrationPending || (!loadRegistrationSettings() && !m_unreadRegistrationFile.isEmpty())) {
            waitForRegistrationFiles();
            return true;
        }
        resumeCutDeletion();
    }
    return initializeWithRegistration();
}

void VMAgentModule::waitForRegistrationFiles()
{
    qWarning().noquote() << registrationFault() + " (" + registrationFaultDetail()
                                + "), the start reads them again for 30 s";
    m_registrationReadTries = 0;
    armRegistrationRead();
}

void VMAgentModule::armRegistrationRead()
{
    m_registrationReadTimer.start(vplat::scaledMs(m_registrationReadTries < kRegistrationStartTries
                                                      ? kRegistrationStartPausesMs[m_registrationReadTries]
                                                      : kRegistrationSlowPauseMs));
}

// Each try reads every file of the registration again: what did not read at an earlier try
// says nothing of this one.
bool VMAgentModule::registrationFilesUnread()
{
    // The key files alone first, quietly: the open warns of every entry it cannot read.
    if (!o1works::O1SecVault::instance().keyEntries().readWhole()) {
        m_unreadRegistrationFile =
            QStringLiteral("the secure vault's key files in ") + O1Path::instance()->getSecVaultRealPath();
        return true;
    }
    return !loadRegistrationSettings() && !m_unreadRegistrationFile.isEmpty();
}

void VMAgentModule::onRegistrationRead()
{
    if (m_stopping)
        return;
    ++m_registrationReadTries;
    // The override file comes first, as at the start: nothing it may change has run yet.
    if (m_overrideUnread) {
        if (readOverrideFileAgain()) {
            qWarning() << "The override file was read, the start goes on";
            if (!initializeWithOverride() || !initializeAfterOverride())
                endFailedStart();
            return;
        }
        readRegistrationFilesLater();
        return;
    }
    bool unread = false;
    if (m_migrationPending) {
        switch (migrateOldTree()) {
        case OldTreeMigration::Lost:
            // As a start that finds it so at once.
            endFailedStart();
            return;
        case OldTreeMigration::Pending:
            unread = true;
            break;
        case OldTreeMigration::Migrated:
        case OldTreeMigration::Gone:
            break;
        }
    }
    if (!unread)
        unread = registrationFilesUnread();
    if (!unread) {
        qWarning() << "The registration's files were read, the agent starts with its stored registration";
        resumeCutDeletion();
        if (initializeWithRegistration())
            return;
        endFailedStart();
        return;
    }
    readRegistrationFilesLater();
}

void VMAgentModule::readRegistrationFilesLater()
{
    const QString what = registrationFault() + QStringLiteral(" (") + registrationFaultDetail() + QStringLiteral(")");
    if (m_registrationReadTries < kRegistrationStartTries) {
        logDebug(0).noquote() << what + ", read" << m_registrationReadTries << "of" << kRegistrationStartTries;
    } else if (m_unregisterAgent) {
        refuseUnregistrationWithUnreadKeys();
        return;
    } else if (m_registrationReadTries == kRegistrationStartTries) {
        qCritical().noquote() << what + ", the agent does not register and reads them again every 5 minutes";
    } else {
        logDebug(0).noquote() << what + ", next read in 5 minutes";
    }
    armRegistrationRead();
}

bool VMAgentModule::initializeWithRegistration()
{
    setControlApiUrl(m_multiUserHost ? QStringLiteral("api/farmagent/v1/") : QStringLiteral("api/agent/v1/"));
    logDebug(0) << "Control Server   : " << getControlUrl();
    // A credential whose key went and whose delete failed is deleted again at each start
    // of a stored registration; the unregistration deletes them itself.
    if (!m_registerTemplate && !m_unregisterAgent)
        O1AgentUtils::deleteListedCredentials();

    createWorkFlowControl();
    if (!m_workFlowControl->initialize()) {
        qWarning() << "Failed to initialize workflow control, VMAgentModule will not start";
        return failStart(QStringLiteral("the workflow control did not start"));
    }
    if (m_updateAppList && !m_registerTemplate) {
        if (!(m_multiUserHost && !m_templateRegKey.isEmpty() && m_vmRegKey.isEmpty())) {
            qWarning() << "This operation is allowed only on multi-user RDSH templates "
                       << "Multi-user [" << m_multiUserHost << "]"
                       << "Is template [" << !m_templateRegKey.isEmpty() << "]"
                       << "Is VM [" << !m_vmRegKey.isEmpty() << "]";
            return failStart(QStringLiteral("the application list is updated on a multi-user template only"));
        }
        logDebug(0) << "Going to update template app list";
        if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl))
            workflow->onUpdateTemplateAppList();
    }
    m_workFlowControl->process();

    createLogonAnalysisMonitor();

    // The report signals carry these across queued connections.
    qRegisterMetaType<SessionUpdateReason>("SessionUpdateReason");
    qRegisterMetaType<AuditList>("AuditList");
    qRegisterMetaType<TimestampedSessionPerfData>("TimestampedSessionPerfData");
    qRegisterMetaType<TimestampedSessionRemoteFxData>("TimestampedSessionRemoteFxData");
    qRegisterMetaType<TimestampedGPUPerfData>("TimestampedGPUPerfData");
    qRegisterMetaType<TimestampedSessionLogonInfoMap>("TimestampedSessionLogonInfoMap");

    // The tracker scans only once monitoring runs; it is started then.
    stopSessionTracker();
    createSessionTracker();
    createCalenderManager();
    // A registration that failed is logged there: the module runs on without the pause
    // and resume notices.
    static_cast<void>(m_windowsPowerNotify.start());
    return true;
}

void VMAgentModule::createWorkFlowControl()
{
    delete m_workFlowControl;
    auto *workflow = new VMWorkFlowControl(this);
    m_workFlowControl = workflow;
    connect(workflow, &VMWorkFlowControl::sessionUpdateSent, this, &VMAgentModule::onSessionUpdateSent,
            Qt::QueuedConnection);
    connect(this, &VMAgentModule::notifySessionActionToControl, workflow, &VMWorkFlowControl::onNotifySessionAction);
}

void VMAgentModule::unInitialize()
{
    qWarning() << "VMAgentModule::unInitialize";
    m_stopping = true;
    m_registrationReadTimer.stop();
    // A credential write that waits for its next try makes it now, its last, and one the
    // stop starts is tried once: a stop has seconds, and the registration's rest follows.
    const O1AgentUtils::CredWriteStop credentialWrites;
    // An accepted registration waiting on the OS partition resize is stored now, as when
    // the resize's bound passes: otherwise the next start registers as a new machine.
    if (m_resizeScriptManager || m_afterResize) {
        qWarning() << "Wait Failed for ResizeOSPartition";
        onResizeOSPartitionEnded();
    }
    O1Service::instance()->onServiceStopProgress();
    m_windowsPowerNotify.stop();
    disconnect(&m_windowsPowerNotify, nullptr, nullptr, nullptr);
    m_sessionUpdateTimer.stop();
    // The workers call the module: none does once the stop returns, and they get a bound
    // to end before the module tears down what they used.
    stopMachineAction();
    m_workers.requestStop();
    m_workers.join(ModuleWorkers::JoinBoundMs);
    O1Service::instance()->onServiceStopProgress();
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
    // A deletion a stop cut is finished as at a service start: one that ends here leaves
    // the machine nothing to monitor and no Control to report to.
    if (resumeCutDeletion()) {
        qWarning() << "This machine is deleted, monitoring is not started";
        return;
    }
    // A start after a stop takes requests again: the workers of this run have a stop of
    // their own, and its threads a going-down event of their own.
    m_workers.restart();
    renewAgentGoingDownEvent();
    // The policy manager is there before the channel starts, which links its
    // notifications to it.
    startPolicyManagerHelper();
    AgentModule::onVMStartMonitoring();
    if (!isMonitoringStarted()) {
        stopPolicyManagers();
        return;
    }
    // A stop deleted the session tracker, the logon monitor and the calendar: a start
    // after it makes them again, or this run would refuse every session and session action
    // and ignore the work hours. They wait on this run's going-down event.
    if (!m_logonAnalysisMonitor)
        createLogonAnalysisMonitor();
    if (!m_rdSessionsManager)
        createSessionTracker();
    if (!m_calenderManager)
        createCalenderManager();
    startResourceMonitoringHelper();
    connectReports();
    connectPowerNotifications();
    connectMaintenanceRestart();
    if (m_logonAnalysisMonitor) {
        // Linked before its thread starts; a second start of monitoring links nothing twice.
        const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
        if (m_rdSessionsManager)
            connect(m_rdSessionsManager, &RDSessionsManager::sessionLogonDetected, m_logonAnalysisMonitor,
                    &O1LogonAnalysisMonitor::onSessionLogonDetected, queuedUnique);
        connect(m_logonAnalysisMonitor, &O1LogonAnalysisMonitor::logonTimeAnalysisAvailable, this,
                &VMAgentModule::onLogonTimeAnalysisAvailable, queuedUnique);
        logDebug(0) << "About to start Logon Analysis thread";
        m_logonAnalysisMonitor->start(QThread::InheritPriority);
    }
    startSessionTracker();
    if (m_rdSessionsManager && m_tsPerfMonitor)
        connect(m_rdSessionsManager, &RDSessionsManager::updatedVMSessions, m_tsPerfMonitor,
                &TSPerfMonitor::onUpdatedVMSessions, Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    connect(&m_sessionUpdateTimer, &QTimer::timeout, this, &VMAgentModule::onHandleSessionUpdateOnTimer,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_sessionUpdateTimer.setSingleShot(false);
    m_sessionUpdateTimer.start(vplat::scaledMs(SessionUpdateIntervalMs));
    enableCompleteMemoryDump();
    uninstallAADPackage();
    // The tracker's first scan arms it; without a tracker monitoring goes on all the same.
    if (!m_rdSessionsManager)
        armPostSessionUpdateMonitoring();
}

void VMAgentModule::armPostSessionUpdateMonitoring()
{
    if (m_dataCollections.value(QStringLiteral("diskPerfData")) == nullptr)
        m_postSessionUpdateTimer.start(vplat::scaledMs(kPostSessionUpdateDelayMs));
}

void VMAgentModule::onVMStopMonitoring()
{
    // Before anything the workers use goes: no worker calls the module after this, and
    // this run's workers are gone (or given up on) before a later start begins another.
    stopMachineAction();
    m_workers.requestStop();
    m_workers.join(ModuleWorkers::JoinBoundMs);
    m_postSessionUpdateTimer.stop();
    AgentModule::onVMStopMonitoring();
    logDebug(0) << "Stop monitoring of resources";
    m_sessionUpdateTimer.stop();
    disconnect(&m_sessionUpdateTimer, nullptr, nullptr, nullptr);
    if (m_rdSessionsManager)
        disconnect(m_rdSessionsManager, nullptr, nullptr, nullptr);
    stopPolicyManagers();
    stopFileMonitorOperations();
    stopPerfMonitors();
    stopLogonAnalysisMonitor();
    stopSessionPolicyManagers();
    stopPowerSavingAndConnectionManagers();
    stopSessionTracker();
    stopPowerSchemesSettingsMonitor();
    stopRegistryMonitoring();
    logDebug(0) << "Exiting " << "VMAgentModule::onVMStopMonitoring";
}

void VMAgentModule::createLogonAnalysisMonitor()
{
    delete m_logonAnalysisMonitor;
    m_logonAnalysisMonitor = new O1LogonAnalysisMonitor(this);
    m_logonAnalysisMonitor->initialize(kLogonAnalysisIntervalMs);
}

void VMAgentModule::stopLogonAnalysisMonitor()
{
    if (!m_logonAnalysisMonitor)
        return;
    logDebug(0) << "Waiting for Logon Analysis Monitor thread to stop";
    m_logonAnalysisMonitor->stop();
    delete m_logonAnalysisMonitor;
    m_logonAnalysisMonitor = nullptr;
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
    if (m_policyManager)
        connect(channel, &O1WebSocketManager::getUpdatedPolicy, m_policyManager, &O1PolicyManager::onGetUpdatedPolicy,
                automatic);
    if (auto *workflow = qobject_cast<VMWorkFlowControl *>(m_workFlowControl))
        connect(channel, &VMWebSocketManager::handleGetProcessList, workflow,
                &VMWorkFlowControl::onHandleGetProcessList, queued);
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

QString VMAgentModule::getCloudProviderType()
{
    return m_cloudProviderType;
}

qint64 VMAgentModule::getDesktopId()
{
    return m_desktopId;
}

void VMAgentModule::loadModuleRegistrationSettings(O1SettingsStore &store)
{
    logDebug(0) << "Loading VM Agent registration settings";
    const auto text = [&store](const char *key) { return store.getValue(QLatin1String(key), QString()); };
    const auto integer = [&store](const char *key) { return store.getIntValue(QLatin1String(key), 0); };

    // Stored as decimal text; one that is no 32-bit number counts as 0.
    m_multiUserHost = integer("multiUser") != 0;
    m_nonPersistentVM = integer("isNonPersistent") != 0;
    if (m_multiUserHost && m_nonPersistentVM) {
        qWarning() << "Since this MultiUser, this will change to Persistent Pool, Current Pool value: "
                   << m_nonPersistentVM;
        m_nonPersistentVM = false;
    }
    m_rdpSessionsHash = text("rdpSessionsHash");
    const int doNotResize = integer("doNotResize");
    const int preSetupCompleteRun = integer("preSetupCompleteRun");
    const QString preSetupCompleteRunState = text("preSetupCompleteRunState");
    m_velmoraConfigMgr.doNotJoinAAD = integer("doNotJoinAAD") != 0;
    m_bprtCredentialsKey = text("bprtCredentialsKey");
    m_vmRegistrationAuthType = text("auhType");
    const QString templateAuthType = text("auhTypeTemplate");
    m_aadJoinCount = integer("aadJoinCount");
    m_aadPkgUninstallCount = integer("aadPkgUninstallCount");
    m_velmoraConfigMgr.needsTemplateJoin = integer("needsTemplateDomainJoin") != 0;
    m_velmoraConfigMgr.templateJoinOU = text("templateOU");
    if (m_templateVMName.isEmpty())
        m_templateVMName = text("templateVMName");
    m_templateDomainJoinAfterUpgrade = integer("templateDomainJoinAfterUpgrade") != 0;

    QString summary;
    QDebug(&summary).nospace() << "\n" << kSummaryFrame << "\nNon-persistent  [" << m_nonPersistentVM << "]"
                               << "\nDoNotResize Disc  [" << doNotResize << "]"
                               << "\nPreSetupComplete run status (0 is not run)" << preSetupCompleteRun
                               << "\nReason: [" << preSetupCompleteRunState << "]"
                               << "\nAuth type from template: " << templateAuthType
                               << "\nAuth type from VM registration: " << m_vmRegistrationAuthType << "\n"
                               << kSummaryFrame;
    logDebug(0).noquote() << summary;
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

void VMAgentModule::onAgentReadyToTakeOn()
{
    logDebug(0) << "Agent is ready to take on..., will send message to Control";
    if (!m_lastSessionUpdateSent) {
        logDebug(0) << "VMAgentModule::onAgentReadyToTakeOn" << " last session update to control failed, will send again";
        Q_EMIT updateVMSessionsToControl(SessionUpdateResend);
    }
    AgentModule::onAgentReadyToTakeOn();
    answerCutDeletion();
}

void VMAgentModule::startResourceMonitoringHelper()
{
    // A machine the control server suspended, also before this start, quiets its monitors.
    connect(this, &AgentModule::handleSuspendVM, this, &VMAgentModule::onHandleSuspendVM, Qt::UniqueConnection);
    startPerfMonitors();
    if (isSuspendedVM()) {
        logDebug(0) << "emitted handleSuspendVM ";
        Q_EMIT handleSuspendVM();
    }
}

void VMAgentModule::startPerfMonitors()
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
    logDebug(0) << "Sending Perf counters for RD sessions ";
    m_tsSessionPerfData = tsSessionPerfData;
    m_tsSessionRemoteFxData = tsSessionRemoteFxData;
    Q_EMIT sendSessionPerfCounters();
}

void VMAgentModule::onGPUResourceUsageAvailable(TimestampedGPUPerfData timeStampedGPUPerfData)
{
    logDebug(0) << "Sending GPU Perf counters ";
    m_timeStampedGPUPerfData = timeStampedGPUPerfData;
    Q_EMIT sendGPUPerfCounters();
}
