#include "vmagentmodule.h"

#include "o1log.h"

#include "o1settingsstore.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"

#include <QtDebug>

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
