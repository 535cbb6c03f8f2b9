#include "vmagentmodule.h"

#include "o1log.h"

#include "o1settingsstore.h"
#include "scriptmanager/vlscriptmanager.h"
#include "o1systeminfo.h"
#include "scriptmanager/productscriptenvironment.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/timescale.h"

#include <QJsonValue>
#include <QPointer>
#include <QUuid>
#include <QtDebug>

namespace {

// How long the OS partition resize may take before the registration goes on without it.
constexpr int kResizeOSPartitionWaitMs = 120000;

}  // namespace

void VMAgentModule::onAgentUnregistrationDone()
{
    unRegisterWatchDog();
    AgentModule::onAgentUnregistrationDone();
}

void VMAgentModule::onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                              QJsonObject response)
{
    m_nonPersistentVM = bIsNonPersistent;
    // A registration the base will refuse must leave the machine as it was: no resize,
    // directory change, rename or credential.
    if (!openRegistrationVault()) {
        AgentModule::onVMRegistrationSucceeded(vmRegKey, vmName, bIsNonPersistent, response);
        return;
    }
    const QJsonValue diskUpgrade = response.value(QLatin1String("diskUpgrade"));
    const bool resize = diskUpgrade.isBool() && diskUpgrade.toBool();
    logDebug(0) << "Disk Upgrade is set : " << (resize ? "true" : "false");
    QPointer<VMAgentModule> self(this);
    auto rest = [self, vmRegKey, vmName, bIsNonPersistent, response]() {
        if (!self)
            return;
        // Over a copy of the reply of its own: the token's write may outlive this call.
        const auto text = [response](const char *key) {
            const QJsonValue value = response.value(QLatin1String(key));
            return value.isString() ? value.toString() : QString();
        };
        // The rest of the registration, once the enrolment token's write is over.
        auto afterToken = [self, vmRegKey, vmName, bIsNonPersistent, response, text]() {
            const QString migrationType = text("vmMigrationAuthType");
            if (!migrationType.isEmpty()) {
                logDebug(0) << "VM MigrationAuthType is set to : " << migrationType;
                if (migrationType == QLatin1String("AAD"))
                    self->handleVMMigrationWithAADJoin();
                else if (migrationType == QLatin1String("AD"))
                    self->handleVMMigrationWithADJoin();
                else if (migrationType == QLatin1String("NO_AD"))
                    self->handleVMMigrationWithoutADandAADJoin();
                else
                    self->saveVelmoraConfigStatus(CONFIG_COMPLETE);
            } else if (self->m_directVMRegister) {
                logDebug(0) << "This is direct VM registration, setupcomplete is marked as completed";
                self->saveVelmoraConfigStatus(CONFIG_COMPLETE);
            } else {
                self->saveVelmoraConfigStatus(PRE_SETUP_PENDING);
            }
            const QString wvdToken = text("wvdRegistrationToken");
            if (!wvdToken.isEmpty()) {
                logDebug(0) << "Received WVD token, keeping it!";
                ProductScriptEnvironment::setWvdRegistrationToken(wvdToken);
            }
            self->m_vmRegistrationAuthType = text("authType");
            self->AgentModule::onVMRegistrationSucceeded(vmRegKey, vmName, bIsNonPersistent, response);
        };
        self->m_bprtToken = text("bprtToken");
        // A write error belongs to the registration whose token failed to be written: one
        // that brings no token (or writes its own) stores none, and no join fails on an
        // earlier one.
        self->m_bprtWriteError = 0;
        if (self->m_bprtToken.isEmpty()) {
            afterToken();
            return;
        }
        // The earlier registration's credential stays until the base handler has the
        // settings store name this one (or none) in its place. The token stays in the
        // module for the join: the write reads it there at each try.
        const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
        O1AgentUtils::O1CredWriteWithRetries(
            self,
            [self, target] { return O1AgentUtils::O1CredWriteBPRTCredentials(target, self->m_bprtToken); },
            [self, target, afterToken](long refusal) {
                if (refusal == 0) {
                    self->m_bprtCredentialsKey = target;
                } else {
                    // No join may run with an earlier registration's token: the key goes,
                    // and the join, when it is due, fails with this write's error.
                    self->m_bprtWriteError = refusal;
                    self->m_bprtCredentialsKey.clear();
                    self->clearBPRTToken();
                    qWarning() << "The BPRT token could not be stored, the AAD join will report error"
                               << self->m_bprtWriteError;
                }
                afterToken();
            });
    };
    if (resize)
        resizeOSPartition(rest);
    else
        rest();
}

void VMAgentModule::resizeOSPartition(const std::function<void()> &next)
{
    // A resize still under way ends first, with its own continuation.
    if (m_resizeScriptManager)
        onResizeOSPartitionEnded();
    auto *script = new VLScriptManager(O1Path::instance()->getScriptsPath() + QStringLiteral("/VLPreSetupComplete.ps1"),
                                       this);
    script->setParameterNames({QStringLiteral("-Operation")});
    m_resizeScriptManager = script;
    m_afterResize = next;
    connect(script, &VLScriptManager::scriptProcessFinished, this, &VMAgentModule::onResizeOSPartitionEnded,
            Qt::QueuedConnection);
    connect(script, &VLScriptManager::scriptProcessFinishedWithError, this, &VMAgentModule::onResizeOSPartitionEnded,
            Qt::QueuedConnection);
    if (!script->executeVLScript({QStringLiteral("-Operation"), QStringLiteral("ResizeOSPartition")})) {
        onResizeOSPartitionEnded();
        return;
    }
    m_resizeWaitTimer.setSingleShot(true);
    disconnect(&m_resizeWaitTimer, nullptr, this, nullptr);
    connect(&m_resizeWaitTimer, &QTimer::timeout, this, [this]() {
        qWarning() << "Wait Failed for ResizeOSPartition";
        onResizeOSPartitionEnded();
    });
    m_resizeWaitTimer.start(vplat::scaledMs(kResizeOSPartitionWaitMs));
}

void VMAgentModule::onResizeOSPartitionEnded()
{
    m_resizeWaitTimer.stop();
    if (m_resizeScriptManager) {
        m_resizeScriptManager->disconnect(this);
        // Releasing the runner ends a script still running.
        m_resizeScriptManager->deleteLater();
        m_resizeScriptManager = nullptr;
    }
    std::function<void()> next;
    next.swap(m_afterResize);
    if (next)
        next();
}

void VMAgentModule::handleVMMigrationWithAADJoin()
{
    m_aadJoinCount = 0;
    if (!storeSettings({{QStringLiteral("aadJoinCount"), QStringLiteral("0")}}))
        qWarning() << "The AAD join retry count could not be reset, a restart counts from the earlier one";
    logDebug(0) << "AAD unjoin will be performed";
    leaveAzureAD();
    logDebug(0) << "Received BPRT, AAD join will be performed";
    saveVelmoraConfigStatus(AAD_JOIN_PENDING);
}

void VMAgentModule::handleVMMigrationWithADJoin()
{
    QString computerName;
    O1SystemInfo::getComputerName(computerName);
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    const QString ou = store.getValue(QStringLiteral("domainOU"), QString());
    if (!ou.isEmpty())
        m_velmoraConfigMgr.domainOU = ou;
    long errorCode = 0;
    QString errorText;
    m_velmoraConfigMgr.performDomainRemoveFromAD(computerName, errorCode, errorText);
    logDebug(0) << "Domain removal operation status: " << errorText << "[" << errorCode << "]";
    logDebug(0) << "Received domain join details, domain join will be performed";
    saveVelmoraConfigStatus(DOMAIN_JOIN_PENDING);
}

void VMAgentModule::handleVMMigrationWithoutADandAADJoin()
{
    renameComputerToVMName();
    m_velmoraConfigMgr.doNotJoinDomain = true;
    saveVelmoraConfigDetails();
    saveVelmoraConfigStatus(SETUP_COMPLETE_DONE);
}

void VMAgentModule::performSetupCompleteChecks()
{
    logDebug(0) << "VMAgentModule::performSetupCompleteChecks" << "with Config status [" << m_configStatus << "]";
    m_setupStepRetryTimer.stop();
    if (m_stopping) {
        logDebug(0) << "The service stops, the set-up goes on at the next start";
        return;
    }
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
        performAADJoinStep();
        return;
    case PRE_SETUP_DONE:
    case SETUP_COMPLETE_DONE:
    case CONFIG_COMPLETE:
        // The enrolment token serves the Azure AD join alone: where none is due (not
        // configured, "doNotJoinAAD", or the set-up done) it leaves the credential manager.
        if (m_configStatus == CONFIG_COMPLETE || !(m_velmoraConfigMgr.velmoraConfigPresent && isAADJoinRequired()))
            cleanupBPRT();
        AgentModule::performSetupCompleteChecks();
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

bool VMAgentModule::isPlainFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && !name.contains(QLatin1Char(':')) && name != QLatin1String(".") && !name.contains(QLatin1String(".."));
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
        if (!isPlainFileName(driver)) {
            qWarning() << "GPU driver file name is not a plain file name, it is not passed: " << driver;
        } else {
            const QString path = O1Path::instance()->getConfigPath() + QLatin1Char('/') + driver;
            logDebug(0) << "GPU Driver file path: " << path;
            arguments << QStringLiteral("-driverFilePath") << path;
        }
    }
    const bool stopOnFailure = config.preSetupCompleteScript.stopOnFailure;
    // Only a script the system says is not there fails the set-up for good; a look that
    // failed, here or at the run's start, leaves the status at 2 for the step's next try.
    const auto lookFailed = [this] {
        return m_preSetupScriptManager->lastLook() == VLScriptManager::ScriptLook::Unread;
    };
    if (!m_preSetupScriptManager || !m_preSetupScriptManager->checkIfScriptExists(m_preSetupScriptManager->scriptPath())) {
        if (m_preSetupScriptManager && lookFailed()) {
            retrySetupStepLater("PreSetupComplete", kScriptUnread);
            return;
        }
        setPreSetupCompleteRunStatus(1, QStringLiteral("File does not exist"));
        saveVelmoraConfigStatus(PRE_SETUP_FAILED);
        return;
    }
    // Run status 2 once the run has begun (its outcome comes later, queued); a run put off
    // by a read that failed has not begun and stores none.
    const QString started = QStringLiteral("File found and executed");
    if (m_preSetupScriptManager->executeVLScript(arguments)) {
        setPreSetupCompleteRunStatus(2, started);
        return;
    }
    if (lookFailed()) {
        retrySetupStepLater("PreSetupComplete", kScriptUnread);
        return;
    }
    setPreSetupCompleteRunStatus(2, started);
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

void VMAgentModule::putVelmoraConfigDetails(O1SettingsStore &store) const
{
    store.setValue(QStringLiteral("doNotResize"), m_velmoraConfigMgr.doNotResizeDisk ? QStringLiteral("1")
                                                                                   : QStringLiteral("0"));
    AgentModule::putVelmoraConfigDetails(store);
}
