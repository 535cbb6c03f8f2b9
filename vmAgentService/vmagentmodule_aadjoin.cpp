#include "vmagentmodule.h"

#include "o1log.h"

#include "o1security.h"
#include "o1settingsstore.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include <QtDebug>

namespace {

const QString kAADJoinScript = QStringLiteral("VLAADJoin.ps1");
const QString kTempPackage = QStringLiteral("velmora_aadjoin_temp.ppkg");
const QString kProvisioningFolder = QStringLiteral("C:\\ProgramData\\microsoft\\provisioning");
constexpr int kAADJoinRetryLimit = 5;
const char *const kBPRTUnread = "BPRT credential could not be read";

QString aadJoinScriptPath()
{
    return O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kAADJoinScript;
}

// The names the script takes; "-BPRT" only says that the token waits on standard input.
void setAADJoinParameters(VLScriptManager *script)
{
    script->setParameterNames({QStringLiteral("-Operation"), QStringLiteral("-packagePath"),
                               QStringLiteral("-authType"), QStringLiteral("-AADJoinRetry"),
                               QStringLiteral("-bprtPkgPath")});
    script->setSwitchNames({QStringLiteral("-BPRT")});
}

}  // namespace

void VMAgentModule::performAADJoinStep()
{
    switch (m_configStatus) {
    case AAD_JOIN_IN_PROGRESS:
        qWarning() << "AAD join is pending, it'll be performed now";
        initAADJoinScriptManager();
        onPerformAADJoin();
        return;
    case AAD_JOIN_DONE:
        qWarning() << "Checking for AAD join status: " << m_configStatus;
        initAADJoinScriptManager();
        checkAADJoinStatus();
        return;
    case AAD_JOIN_FAILED: {
        qWarning() << "(Domain) Configuration: failed @last attempt: " << m_configStatus;
        initAADJoinScriptManager();
        m_aadJoinRetryUncounted = false;
        if (!m_bprtCredentialsKey.isEmpty() && m_aadJoinCount == kAADJoinRetryLimit) {
            logDebug(0) << "Done with AAD join retry, removing BPRT from crdentials store";
            cleanupBPRT();
        }
        if (!m_bprtCredentialsKey.isEmpty() && m_aadJoinCount < kAADJoinRetryLimit) {
            long errorCode = 0;
            QString errorText;
            if (readBPRTToken(errorCode, errorText)) {
                // Counted once the join's look at its script answered: a try that a failed
                // look put off, in this start or at the next, spends none.
                m_aadJoinRetryUncounted = true;
                // Only the member: a restart during the retry comes back to 14.
                m_configStatus = AAD_JOIN_IN_PROGRESS;
                m_aadJoinRetry = true;
                onPerformAADJoin();
                return;
            }
            // Only a token that is not there leaves the join to the status check.
            if (!O1AgentUtils::credentialNotFound(errorCode)) {
                retrySetupStepLater("AAD join", kBPRTUnread);
                return;
            }
        }
        checkAADJoinStatus();
        return;
    }
    case AAD_JOIN_PENDING: {
        qWarning() << "Pre AAD join reboot will be performed for computer name change";
        const bool stored = saveVelmoraConfigStatus(AAD_JOIN_IN_PROGRESS);
        renameComputerToVMName();
        if (!statusStoredForRestart(stored))
            return;
        if (!O1AgentUtils::o1RestartCommand())
            qWarning() << "Failed to initiate shutdown command, manual restart might be required";
        return;
    }
    default:
        return;
    }
}

void VMAgentModule::initAADJoinScriptManager()
{
    // A late result of the earlier step's runner must not drive this one.
    if (m_aadJoinScriptManager) {
        m_aadJoinScriptManager->disconnect(this);
        m_aadJoinScriptManager->deleteLater();
    }
    m_aadJoinScriptManager = new VLScriptManager(aadJoinScriptPath(), this);
    setAADJoinParameters(m_aadJoinScriptManager);
    connect(m_aadJoinScriptManager, &VLScriptManager::scriptProcessFinished, this,
            &VMAgentModule::onVLAADJoinScriptProcessfinished, Qt::QueuedConnection);
    connect(m_aadJoinScriptManager, &VLScriptManager::scriptProcessFinishedWithError, this,
            &VMAgentModule::onVLAADJoinScriptFinishedWithError, Qt::QueuedConnection);
}

QString VMAgentModule::configuredAADPackagePath() const
{
    const QString name = m_velmoraConfigMgr.aadPackageName;
    if (name.isEmpty())
        return QString();
    if (!isPlainFileName(name)) {
        qWarning() << "AAD package file name is not a plain file name, it is not passed: " << name;
        return QString();
    }
    return O1Path::instance()->getConfigPath() + QLatin1Char('/') + name;
}

void VMAgentModule::onPerformAADJoin()
{
    logDebug(0) << "VMAgentModule::onPerformAADJoin";
    // The token sent for this join never reached the credential manager: the server hears
    // of that write, and no join runs without the token it asked for.
    if (m_bprtWriteError != 0) {
        Q_EMIT updateConfigErrorToControl(QStringLiteral("BPRT Write Credentials failure [Error Code: ")
                                          + QString::number(m_bprtWriteError) + QStringLiteral("] ")
                                          + errorMessageText(int(m_bprtWriteError)).trimmed());
        qWarning() << "Fatal error in AAD join, will not continue with next steps";
        saveVelmoraConfigStatus(AAD_JOIN_FAILED);
        return;
    }
    if (m_bprtToken.isEmpty() && !m_bprtCredentialsKey.isEmpty()) {
        long errorCode = 0;
        QString errorText;
        if (!readBPRTToken(errorCode, errorText)) {
            // A store that did not read says nothing of the token: the join stays due.
            if (!O1AgentUtils::credentialNotFound(errorCode)) {
                retrySetupStepLater("AAD join", kBPRTUnread);
                return;
            }
            Q_EMIT updateConfigErrorToControl(QStringLiteral("BPRT Read Credentials failure [Error Code: ")
                                              + QString::number(errorCode) + QStringLiteral("] ") + errorText);
            qWarning() << "Fatal error in AAD join, will not continue with next steps";
            saveVelmoraConfigStatus(AAD_JOIN_FAILED);
            return;
        }
    }
    QStringList arguments{QStringLiteral("-Operation"), QStringLiteral("AADJoin")};
    QString packagePath;
    if (!m_bprtToken.isEmpty()) {
        packagePath = O1Path::instance()->getConfigPath() + QLatin1Char('/') + kTempPackage;
        arguments << QStringLiteral("-BPRT") << QStringLiteral("-packagePath") << packagePath;
    } else {
        packagePath = configuredAADPackagePath();
        arguments << QStringLiteral("-packagePath") << packagePath;
    }
    if (!m_vmRegistrationAuthType.isEmpty())
        arguments << QStringLiteral("-authType") << m_vmRegistrationAuthType;
    if (m_aadJoinRetry)
        arguments << QStringLiteral("-AADJoinRetry") << QStringLiteral("True");
    logDebug(0) << "AAD package file path: " << packagePath;
    if (!startAADJoinScript(arguments) || !m_aadJoinRetryUncounted)
        return;
    m_aadJoinRetryUncounted = false;
    ++m_aadJoinCount;
    qWarning() << "Current AAD join retry count: " << m_aadJoinCount;
    // The count in memory bounds this run's tries; a restart counts from the stored one.
    if (!storeSettings({{QStringLiteral("aadJoinCount"), QString::number(m_aadJoinCount)}}))
        qWarning() << "The AAD join retry count could not be stored";
}

void VMAgentModule::checkAADJoinStatus()
{
    logDebug(0) << "VMAgentModule::checkAADJoinStatus";
    const QString packagePath = m_bprtCredentialsKey.isEmpty()
                                    ? configuredAADPackagePath()
                                    : O1Path::instance()->getConfigPath() + QLatin1Char('/') + kTempPackage;
    logDebug(0) << "AAD package file path: " << packagePath;
    startAADJoinScript({QStringLiteral("-Operation"), QStringLiteral("AADJoinStatus"), QStringLiteral("-packagePath"),
                        packagePath});
}

bool VMAgentModule::startAADJoinScript(const QStringList &arguments)
{
    if (!m_aadJoinScriptManager)
        return true;
    if (arguments.contains(QStringLiteral("-BPRT"))) {
        // The runner wipes the bytes once the run has them; the local copy goes too.
        QByteArray payload = m_bprtToken.toUtf8();
        payload.append('\n');
        m_aadJoinScriptManager->setStandardInputPayload(payload);
        o1works::cleanse(payload);
    }
    if (m_aadJoinScriptManager->executeVLScript(arguments))
        return true;
    // A look at the script that failed is no failed join: the step stays where it is.
    if (m_aadJoinScriptManager->lastLook() == VLScriptManager::ScriptLook::Unread) {
        retrySetupStepLater("AAD join", kScriptUnread);
        return false;
    }
    Q_EMIT updateConfigErrorToControl(QStringLiteral("Could not execute VLAADJoin script"));
    qWarning() << "Fatal error in AAD join, will not continue with next steps";
    saveVelmoraConfigStatus(AAD_JOIN_FAILED);
    return true;
}

void VMAgentModule::onVLAADJoinScriptProcessfinished(const QString &scriptPath)
{
    logDebug(0).noquote() << "Velmora script: " + scriptPath + " successfully Finished";
    if (m_configStatus == AAD_JOIN_IN_PROGRESS) {
        saveVelmoraConfigStatus(AAD_JOIN_DONE);
    } else if (m_configStatus == AAD_JOIN_DONE || m_configStatus == AAD_JOIN_FAILED) {
        AgentConfigStatus next = RUN_ONCE_PENDING;
        if (!m_preMigrationVMRegKey.isEmpty()) {
            logDebug(0) << "This was AAD join for migrated VM, will mark status as complete";
            next = CONFIG_COMPLETE;
        } else if (m_velmoraConfigMgr.isVelmoraShellSetupRequired()) {
            logDebug(0) << "More Configuration processing info present, velmora config in progress";
            next = SHELL_SETUP_PENDING;
        } else {
            logDebug(0) << "After reboot, check if runonce script exists";
        }
        saveVelmoraConfigStatus(next);
        cleanupBPRT();
        m_aadJoinRetry = false;
    }
    performSetupCompleteChecks();
}

void VMAgentModule::onVLAADJoinScriptFinishedWithError(const QString &scriptPath, int errorCode)
{
    const QString errorOutput = m_aadJoinScriptManager ? m_aadJoinScriptManager->lastErrorOutput() : QString();
    logDebug(0).noquote() << "Velmora script: " + scriptPath + " failed with Error Code: " + QString::number(errorCode)
                                 + " Error: " + errorOutput;
    if (m_configStatus == AAD_JOIN_FAILED)
        qWarning() << "VM will not be monitored as AAD configuration still not recovered";
    saveVelmoraConfigStatus(AAD_JOIN_FAILED);
    qWarning() << "Failed AAD join attempts, will be reported to Control";
    Q_EMIT updateConfigErrorToControl(errorOutput);
}

void VMAgentModule::cleanupBPRT()
{
    // The token in memory goes whether or not a credential is stored.
    clearBPRTToken();
    if (m_bprtCredentialsKey.isEmpty() && m_bprtWriteError == 0)
        return;
    // The key is all that names the credential: it goes only with the credential, and a
    // later clean-up (at the latest the next start's set-up checks) deletes both.
    long errorCode = 0;
    if (!m_bprtCredentialsKey.isEmpty()
        && !O1AgentUtils::O1CredDeleteCredentialsGone(m_bprtCredentialsKey, errorCode)) {
        qWarning() << "BPRT credential could not be deleted, its key stays for a later clean-up";
        return;
    }
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    store.remove(QStringLiteral("bprtCredentialsKey"));
    store.remove(QStringLiteral("bprtWriteError"));
    // A key that stays names a credential gone: the next clean-up finds none and removes it.
    if (!store.writeToFile())
        qWarning() << "The deleted BPRT credential's key could not be removed from the settings store";
    m_bprtCredentialsKey.clear();
    m_bprtWriteError = 0;
}

bool VMAgentModule::readBPRTToken(long &errorCode, QString &errorText)
{
    char16_t *token = nullptr;
    if (!O1AgentUtils::O1CredReadBPRTCredentials(m_bprtCredentialsKey, token, errorCode, errorText))
        return false;
    clearBPRTToken();
    m_bprtToken = QString::fromUtf16(token);
    // The whole buffer is zeroed before it is freed.
    O1AgentUtils::releaseSecret(token);
    return true;
}

void VMAgentModule::clearBPRTToken()
{
    // Overwritten in place first: the released buffer keeps no copy.
    if (!m_bprtToken.isEmpty())
        m_bprtToken.fill(QChar(u'0'));
    m_bprtToken.clear();
}

void VMAgentModule::uninstallAADPackage()
{
    if (m_aadPkgUninstallCount >= 1)
        return;
    // The count says that the removal was tried: a look at its script that failed tried
    // nothing.
    if (VLScriptManager::lookAtScript(aadJoinScriptPath()) == VLScriptManager::ScriptLook::Unread) {
        qWarning() << "AAD package removal script could not be looked at, the removal waits for the next start";
        return;
    }
    ++m_aadPkgUninstallCount;
    // Stored before anything runs, so the removal is tried once per machine; a count that
    // cannot be stored leaves the removal to the next start.
    if (!storeSettings({{QStringLiteral("aadPkgUninstallCount"), QString::number(m_aadPkgUninstallCount)}})) {
        qWarning() << "AAD package removal count could not be stored, the removal waits for the next start";
        --m_aadPkgUninstallCount;
        return;
    }
    QStringList arguments{QStringLiteral("-Operation"), QStringLiteral("UninstallAADPkg")};
    const QString name = m_velmoraConfigMgr.aadPackageName;
    if (!name.isEmpty()) {
        logDebug(0) << "AAD package file name from template: " << name;
        if (isPlainFileName(name))
            arguments << QStringLiteral("-packagePath") << kProvisioningFolder + QLatin1Char('\\') + name;
        else
            qWarning() << "AAD package file name is not a plain file name, it is not passed: " << name;
    }
    arguments << QStringLiteral("-bprtPkgPath") << kProvisioningFolder + QLatin1Char('\\') + kTempPackage;
    if (m_aadPkgUninstallScriptManager)
        m_aadPkgUninstallScriptManager->deleteLater();
    m_aadPkgUninstallScriptManager = new VLScriptManager(aadJoinScriptPath(), this);
    setAADJoinParameters(m_aadPkgUninstallScriptManager);
    m_aadPkgUninstallScriptManager->executeVLScript(arguments);
}
