// AgentModule: the start-up, custom start-up, patch and invoked scripts and what their
// outcomes continue.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "o1log.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/timescale.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

bool AgentModule::isCustomStartupScriptSupported()
{
    return false;
}

void AgentModule::performPostCustomStartupScriptActivity()
{
    m_vmInfoReportingAllowed = true;
    m_customStartupScriptPreviouslyFailed = false;
}

void AgentModule::performPostCustomStartupScriptFailureActivity()
{
    m_vmInfoReportingAllowed = false;
    m_customStartupScriptPreviouslyFailed = true;
}

// Ends the start-up script's run; a module that goes on with its start-up afterwards does
// so in its override.
void AgentModule::performPostStartupScriptActivity()
{
    m_startUpScriptTimer.stop();
    if (m_startUpScriptManager)
        m_startUpScriptManager->stopScript();
}

void AgentModule::onScriptProcessFinished(const QString &, const QString &, int)
{
}

void AgentModule::onScriptProcessFinishedWithError(const QString &, int, const QString &, int)
{
}

void AgentModule::onVLScriptExecutionStarted(QString fileName)
{
    logDebug(0).noquote() << fileName + " : Execution started";
}

void AgentModule::onVLScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
}

void AgentModule::onVLPatchesInfoScriptProcessfinished(QString)
{
}

void AgentModule::onVLPatchesInfoScriptProcessFinishedWithError(QString, int)
{
}

void AgentModule::onVLPatchesInfoScriptProcesstNotExecuted()
{
}

void AgentModule::onVLPatchesUpdateScriptProcessFinished(QString)
{
}

void AgentModule::onVLPatchesUpdateScriptFinishedWithError(QString, int)
{
}

void AgentModule::onVLPatchesUpdateScriptOutputAvailable(QString)
{
}

void AgentModule::onVLPatchesUpdateScriptNotExecuted()
{
}

void AgentModule::onVLStartUpScriptProcessFinished(QString strFileName)
{
    logDebug(0) << "Velmora script: " + strFileName + " successfully Finished";
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0) << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    performPostStartupScriptActivity();
}

// A status line of the start-up script: one JSON object whose "operationStatus" names
// the outcome becomes a configuration-status report; any other output is only logged by
// the runner.
void AgentModule::onVLStartUpScriptOutputAvailable(QString output)
{
    if (output.isEmpty())
        return;
    const QJsonObject line = QJsonDocument::fromJson(output.toUtf8()).object();
    const QString operationStatus = line.value(QStringLiteral("operationStatus")).toString();
    const QString operationDetail = line.value(QStringLiteral("operationDetail")).toString();
    const QString statusInfo = line.value(QStringLiteral("statusInfo")).toString();
    if (!operationStatus.isEmpty())
        Q_EMIT updateConfigStatusToControl(QStringLiteral("StartUpScript"), operationStatus, operationDetail,
                                           statusInfo);
}

void AgentModule::onVLStartUpScriptNotExecuted()
{
    logDebug(0) << "Startup script did not execute";
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptTimeout()
{
    logDebug(0) << "Startup script timed out before completion";
    performPostStartupScriptActivity();
}

void AgentModule::initVLStartUpScriptManager()
{
    logDebug(0) << "AgentModule::initVLStartUpScriptManager";
    if (m_startUpScriptManager) {
        logDebug(0) << "VL startup manager is already initialized";
        return;
    }
    m_startUpScriptManager =
        new VLScriptManager(O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kStartUpScript, nullptr);
    connect(m_startUpScriptManager, &VLScriptManager::scriptProcessFinished, this,
            &AgentModule::onVLStartUpScriptProcessFinished, Qt::QueuedConnection);
    connect(m_startUpScriptManager, &VLScriptManager::scriptProcessFinishedWithError, this,
            &AgentModule::onVLStartUpScriptFinishedWithError, Qt::QueuedConnection);
    connect(m_startUpScriptManager, &VLScriptManager::scriptExecutionStarted, this,
            &AgentModule::onVLScriptExecutionStarted, Qt::QueuedConnection);
    connect(m_startUpScriptManager, &VLScriptManager::scriptNotExecuted, this,
            &AgentModule::onVLStartUpScriptNotExecuted, Qt::QueuedConnection);
    // The script's status lines reach the control server as configuration statuses.
    connect(m_startUpScriptManager, &VLScriptManager::scriptStandardOutputAvailable, this,
            &AgentModule::onVLStartUpScriptOutputAvailable, Qt::QueuedConnection);
    if (m_workFlowControl)
        connect(this, &AgentModule::updateConfigStatusToControl, m_workFlowControl,
                &O1WorkFlowControl::onUpdateConfigStatusToControl,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_startUpScriptTimer.setSingleShot(true);
    connect(&m_startUpScriptTimer, &QTimer::timeout, this, &AgentModule::onVLStartUpScriptTimeout,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void AgentModule::startVLStartUpScript()
{
    logDebug(0) << "AgentModule::startVLStartUpScript";
    if (!m_startUpScriptManager)
        return;
    const QString log = O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kStartUpScript
                        + QStringLiteral(".log");
    if (QFileInfo(log).size() > StartUpScriptLogLimit && !QFile::remove(log))
        logDebug(0) << "Failed to delete file:" + log;

    QStringList arguments;
    const QString provider = getCloudProviderType();
    if (!provider.isEmpty())
        arguments << QStringLiteral("-providerType") << provider;
    if (!m_gcpVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("GCP");
    else if (!m_awsVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("AWS");
    else if (!m_azureVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("AZURE");

    m_startUpScriptManager->setScriptArguments(arguments);
    m_startUpScriptTimer.start(vplat::scaledMs(StartUpScriptTimeoutMs));
    logDebug(0) << "set timeout of:" << StartUpScriptTimeoutMs;
    m_startUpScriptManager->onExecuteVLScript();
}

// The custom start-up script of a deployment is not run by this module: false, so the
// start-up goes on without it.
bool AgentModule::startVLCustomStartupScript()
{
    return false;
}

void AgentModule::continueStartUp()
{
    if (!startVLCustomStartupScript() && !m_monitoringStarted)
        onVMStartMonitoring();
}

void AgentModule::onInstallPatchesAction(QString)
{
    // The request's parameters are not logged: they may carry credentials.
    qWarning() << "Patch installation is not built yet, the InstallPatches request is not carried out";
}

void AgentModule::onPatchesUpdateTimeout()
{
}

void AgentModule::onScriptExecutionStarted(const QString &)
{
}

void AgentModule::onInvokeScriptStarted(QString)
{
}

void AgentModule::onInvokeScriptProcessFinished(QString)
{
}

void AgentModule::onInvokeScriptFinishedWithError(QString, int)
{
}

void AgentModule::onInvokeScriptNotExecuted()
{
}

void AgentModule::onVLPreSetupScriptProcessfinished(QString)
{
}

void AgentModule::onVLPreSetupScriptFinishedWithError(QString, int)
{
}

void AgentModule::onInvokeScriptAction(QString)
{
    // The request's parameters are not logged: they may carry credentials.
    qWarning() << "Invoking scripts is not built yet, the InvokeScript request is not carried out";
}

void AgentModule::onInvokeScriptTimeout()
{
}

void AgentModule::onDoneInvokeScriptDownloadThread()
{
}

void AgentModule::onInvokeFileDownloadFailed(QUrl, QString, QString)
{
}

void AgentModule::onInvokeFileDownloaded(QString)
{
}
