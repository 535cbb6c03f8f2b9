#include "vmagentmodule.h"

#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1settingsstore.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/vmwebsocketmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include <QtDebug>

namespace {

const QString kOnPremProvider = QStringLiteral("OMPREM");

}  // namespace

VMAgentModule::VMAgentModule(QObject *parent)
    : AgentModule(parent)
{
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
    }
    m_workFlowControl->process();
    return true;
}

void VMAgentModule::unInitialize()
{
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

void VMAgentModule::takeActionOnSessions(int sessionID, SessionAction action, bool auditEvent)
{
    Q_UNUSED(sessionID)
    Q_UNUSED(action)
    Q_UNUSED(auditEvent)
}

void VMAgentModule::sendMessageToSessions(int sessionID, const QString &title, const QString &message, int timeout)
{
    Q_UNUSED(sessionID)
    Q_UNUSED(title)
    Q_UNUSED(message)
    Q_UNUSED(timeout)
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
}

void VMAgentModule::onVMStopMonitoring()
{
    AgentModule::onVMStopMonitoring();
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
    AgentModule::performPostStartupScriptActivity();
}

QString VMAgentModule::getCloudProviderType()
{
    return m_cloudProviderType;
}

void VMAgentModule::constructSystemInfoPayload(QJsonObject &payload)
{
    Q_UNUSED(payload)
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

void VMAgentModule::onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                               int timeGapForAction, SessionAction action, bool auditEvent)
{
    Q_UNUSED(sessionID)
    Q_UNUSED(title)
    Q_UNUSED(message)
    Q_UNUSED(timeGapForAction)
    Q_UNUSED(action)
    Q_UNUSED(auditEvent)
}

void VMAgentModule::onTakeMachineActionHandler(const QString &messageID, const QString &title,
                                               const QString &message, int totalTimeout, int totalWarnings,
                                               MachineAction actionOnMachine)
{
    Q_UNUSED(messageID)
    Q_UNUSED(title)
    Q_UNUSED(message)
    Q_UNUSED(totalTimeout)
    Q_UNUSED(totalWarnings)
    Q_UNUSED(actionOnMachine)
}

void VMAgentModule::onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout,
                                              int totalWarnings, MachineAction actionOnMachine)
{
    Q_UNUSED(drainModeStartTime)
    Q_UNUSED(totalTimeout)
    Q_UNUSED(totalWarnings)
    Q_UNUSED(actionOnMachine)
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
    AgentModule::onVLStartUpScriptProcessFinished(strFileName);
}

void VMAgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    AgentModule::onVLStartUpScriptFinishedWithError(strFileName, exitCode);
}

void VMAgentModule::onVLStartUpScriptNotExecuted()
{
    AgentModule::onVLStartUpScriptNotExecuted();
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
}

void VMAgentModule::onSetRdpSessionsSentStatus(const bool isSessionSent)
{
    Q_UNUSED(isSessionSent)
}

void VMAgentModule::onRetrySessionUpdateForSSLShutdownError()
{
}

void VMAgentModule::onAppsListUpdateSent()
{
}
