#include "vmagentmodule.h"

#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1settingsstore.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/vmwebsocketmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/timescale.h"

#include <QtDebug>

namespace {

const QString kOnPremProvider = QStringLiteral("OMPREM");
constexpr int kSessionUpdateIntervalMs = 1800000;
constexpr int kSSLShutdownRetryMs = 60000;
constexpr int kPostSessionUpdateDelayMs = 30000;

}  // namespace

VMAgentModule::VMAgentModule(QObject *parent)
    : AgentModule(parent)
{
    connect(&m_sessionUpdateTimer, &QTimer::timeout, this,
            [this]() { Q_EMIT sendVMSessionsToControl(SessionUpdateTimer); });
    m_postSessionUpdateTimer.setSingleShot(true);
    connect(&m_postSessionUpdateTimer, &QTimer::timeout, this, &VMAgentModule::performPostSessionUpdateMonitoring);
}

VMAgentModule::~VMAgentModule() = default;

bool VMAgentModule::initialize(QMap<QString, QString> &params)
{
    if (!AgentModule::initialize(params))
        return false;
    m_vmOverrideSettings.readOverrideFile();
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
    AgentModule::disconnectResourceMonitoring();
}

void VMAgentModule::connectResourceMonitoring()
{
    AgentModule::connectResourceMonitoring();
}

void VMAgentModule::takeVMSuspendAction(bool suspend)
{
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
    AgentModule::onVMStartMonitoring();
    if (isMonitoringStarted()) {
        connectReports();
        // The first session scan would arm it; no session tracker runs yet.
        if (m_dataCollections.value(QStringLiteral("diskPerfData")) == nullptr)
            m_postSessionUpdateTimer.start(vplat::scaledMs(kPostSessionUpdateDelayMs));
    }
}

void VMAgentModule::onVMStopMonitoring()
{
    m_postSessionUpdateTimer.stop();
    AgentModule::onVMStopMonitoring();
    m_sessionUpdateTimer.stop();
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

void VMAgentModule::constructSystemInfoPayload(QJsonObject &/*payload*/)
{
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
    AgentModule::onVMRegistrationSucceeded(vmRegKey, vmName, bIsNonPersistent, response);
}

void VMAgentModule::onTakeSessionActionHandler(int /*sessionID*/, const QString &/*title*/, const QString &/*message*/,
                                               int /*timeGapForAction*/, SessionAction /*action*/, bool /*auditEvent*/)
{
}

void VMAgentModule::onTakeMachineActionHandler(const QString &/*messageID*/, const QString &/*title*/,
                                               const QString &/*message*/, int /*totalTimeout*/, int /*totalWarnings*/,
                                               MachineAction /*actionOnMachine*/)
{
}

void VMAgentModule::onBelatedDrainModeHandler(const QString &/*drainModeStartTime*/, int /*totalTimeout*/,
                                              int /*totalWarnings*/, MachineAction /*actionOnMachine*/)
{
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
    AgentModule::performSetupCompleteChecks();
}

void VMAgentModule::saveVelmoraConfigDetails()
{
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
