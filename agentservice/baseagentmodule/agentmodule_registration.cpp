// AgentModule: template and VM registration and unregistration, the stored registration
// settings, cloud self links and the domain-join type.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "agentservice/agentservice.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "o1systeminfo.h"
#include "util/awsinstanceinfo.h"
#include "util/azureinstanceinfo.h"
#include "util/gcpinstanceinfo.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/timescale.h"

#include <QNetworkReply>
#include <QRandomGenerator>
#include <QtDebug>

#include <limits>

namespace {

// The collector lives on its own thread until it has its answers or the agent goes down;
// the object stays for the module to read until un-initialisation. A collection started
// again replaces the earlier one, whose thread ends first.
template <typename Collector>
void startCollector(AgentModule *module, QThread *&thread, Collector *&collector, void (Collector::*collect)())
{
    if (thread) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    delete collector;
    thread = new QThread(module);
    collector = new Collector;
    collector->moveToThread(thread);
    QObject::connect(thread, &QThread::started, collector, collect);
    QObject::connect(collector, &Collector::taskFinished, thread, &QThread::quit);
    QObject::connect(module, &AgentModule::agentGoingDown, collector, &Collector::onStopTakingAction);
    thread->start(QThread::InheritPriority);
}

}  // namespace

void AgentModule::startAWSInstanceInfoCollector()
{
    logDebug(0) << "AgentModule::startAWSInstanceInfoCollector";
    startCollector(this, m_awsInstanceInfoThread, m_awsInstanceInfo, &AWSInstanceInfo::collectAWSInstanceInfo);
}

void AgentModule::startAzureInstanceInfoCollector()
{
    logDebug(0) << "AgentModule::startAzureInstanceInfoCollector";
    startCollector(this, m_azureInstanceInfoThread, m_azureInstanceInfo,
                   &AzureInstanceInfo::collectAzureInstanceInfo);
}

void AgentModule::startGCPInstanceInfoCollector()
{
    logDebug(0) << "AgentModule::startGCPInstanceInfoCollector";
    startCollector(this, m_gcpInstanceInfoThread, m_gcpInstanceInfo, &GCPInstanceInfo::collectGCPInstanceInfo);
}

void AgentModule::onTemplateRegistrationSucceeded(QString regKey, bool bGenerateNewPIN, QString templateURL)
{
    // From the workflow this ends a template run (a template, or a clone that registered
    // as one); start-up also calls it to keep the key of a direct VM registration.
    const bool fromWorkflow = m_workFlowControl && sender() == m_workFlowControl;
    if (bGenerateNewPIN) {
        logDebug(0) << "Generate new PIN for Secured Vault as this is first time template creation";
        if (!generateVaultPin()) {
            qWarning() << "Failed to unlock, there is existing security vault file on agent. Failed to unlock it for "
                          "storing new key.";
            setInstallerResult(InstallerResultVaultError, QString());
            Q_EMIT templateRegistrationDone();
            return;
        }
    }
    m_templateRegKey = regKey;
    QMap<QString, QString> values{
        {QStringLiteral("templateRegKey"), regKey},
        {QStringLiteral("directVMRegister"), QString::number(m_directVMRegister ? 1 : 0)},
        {QStringLiteral("multiUser"), QString::number(m_multiUserHost ? 1 : 0)},
        {QStringLiteral("registerWithToken"), QString::number(m_registerWithToken ? 1 : 0)}};
    if (fromWorkflow) {
        m_templateMacAddr = getMacAddress();
        m_templateFQDN = O1SystemInfo::getFQDN();
        values.insert(QStringLiteral("templateMacAddr"), m_templateMacAddr);
        values.insert(QStringLiteral("templateFQDN"), m_templateFQDN);
        if (!m_templateVMName.isEmpty())
            values.insert(QStringLiteral("templateVMName"), m_templateVMName);
    }
    storeSettings(values);
    if (!fromWorkflow)
        return;
    setInstallerResult(InstallerResultSucceeded, QStringLiteral("Template registration succeeded"));
    if (!templateURL.isEmpty())
        Q_EMIT startAgentUpgrade(templateURL);
    Q_EMIT templateRegistrationDone();
}

// The vault leaves its passphrase (the default one, or the one an earlier registration
// kept) for a random one, kept in the platform secure store. The passphrase is the random
// bytes as hexadecimal text, so that every draw gives a passphrase of full length. The
// vault and the store change together or not at all: a passphrase that is not stored
// would lock the vault for good at the next start.
bool AgentModule::generateVaultPin()
{
    O1PlatformSecureStore secureStore;
    if (!secureStore.setFile(O1Path::instance()->getSecStorePath())) {
        qWarning() << "Failed to open secure store, vault PIN not changed";
        return false;
    }
    QString current = secureStore.getValue(QStringLiteral("key"));
    if (current.isEmpty())
        current = o1works::O1SecVault::defaultPassphrase();
    QByteArray bytes(VaultPinBytes, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    const QString pin = QString::fromLatin1(bytes.toHex());
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    const o1works::O1SecVault::KeyEntries previous = vault.keyEntries();
    if (vault.setPassphrase(current, pin) != o1works::O1SecVault::PassphraseChanged) {
        qWarning() << "Failed to change the vault PIN";
        return false;
    }
    secureStore.setValue(QStringLiteral("key"), pin);
    if (secureStore.writeToFile())
        return true;
    if (vault.restoreKeyEntries(previous))
        qWarning() << "Failed to store the new vault PIN, the vault keeps its previous one";
    else
        qCritical() << "Failed to store the new vault PIN and to restore the previous one";
    return false;
}

void AgentModule::setInstallerResult(int code, const QString &message)
{
    if (auto *service = qobject_cast<AgentService *>(parent()))
        service->setInstallerResult(code, message);
}

void AgentModule::attemptTemplateRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs)
{
    const int delay = registrationRetryDelay(baseDelayMs);
    qWarning() << "Template registration failed (" << errorCode << ": " << errorText << "), will retry after "
               << delay << " ms";
    m_templateRegistrationRetryTimer.start(delay);
}

void AgentModule::attemptVMRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs)
{
    const int delay = registrationRetryDelay(baseDelayMs);
    qWarning() << "VM registration failed (" << errorCode << ": " << errorText << "), will retry after " << delay
               << " ms";
    m_vmRegistrationRetryTimer.start(delay);
}

// Between the base delay and twice that, spread so that many machines do not retry at
// once; never sooner than a too-many-requests answer asked for.
int AgentModule::registrationRetryDelay(int baseDelayMs)
{
    const unsigned int base = unsigned(baseDelayMs);
    int delay = vplat::scaledMs(int(getRandomNumberBetween(base, base * 2, base)));
    const int retryAfter = m_workFlowControl ? m_workFlowControl->retryAfterSeconds() : 0;
    if (retryAfter > 0 && qint64(retryAfter) * 1000 > delay)
        delay = int(qMin<qint64>(qint64(retryAfter) * 1000, std::numeric_limits<int>::max()));
    return delay;
}

void AgentModule::collectSelfLinkForVmReg()
{
    if (!m_awsTemplateSelfLink.isEmpty()) {
        logDebug(0) << "collecting AWS self link....";
        startAWSInstanceInfoCollector();
        connectSelfLinkCollector(m_awsInstanceInfo);
    } else if (!m_gcpTemplateSelfLink.isEmpty()) {
        logDebug(0) << "collecting GCP self link....";
        startGCPInstanceInfoCollector();
        connectSelfLinkCollector(m_gcpInstanceInfo);
    } else {
        Q_EMIT updateTemplateInformation();
    }
}

template <typename Collector>
void AgentModule::connectSelfLinkCollector(Collector *collector)
{
    if (!collector)
        return;
    disconnect(collector, &Collector::selfLinkAvailable, this, &AgentModule::compareSelfLinkandPerformVMReg);
    disconnect(collector, &Collector::selfLinkNotAvailable, this, &AgentModule::onSelfLinkNotAvailableForVMReg);
    connect(collector, &Collector::selfLinkAvailable, this, &AgentModule::compareSelfLinkandPerformVMReg,
            Qt::QueuedConnection);
    connect(collector, &Collector::selfLinkNotAvailable, this, &AgentModule::onSelfLinkNotAvailableForVMReg,
            Qt::QueuedConnection);
}

QString AgentModule::getDefaultScriptPathFromStore()
{
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        return QString();
    return store.getValue(QStringLiteral("defaultScriptPath"), QString());
}

void AgentModule::onAgentUnregistrationDone()
{
    logDebug(0) << "Agent un-registration done, all log files to be uploaded";
    Q_EMIT readyToCloseService(true);
}

QString AgentModule::getAWSSelfLink(bool bTemplate)
{
    return m_awsInstanceInfo ? m_awsInstanceInfo->getAWSSelfLink(bTemplate) : QString();
}

QString AgentModule::getGCPSelfLink(bool bTemplate)
{
    return m_gcpInstanceInfo ? m_gcpInstanceInfo->getGCPSelfLink(bTemplate) : QString();
}

QString AgentModule::getAzureSelfLink()
{
    return m_azureInstanceInfo ? m_azureInstanceInfo->getAzureSelfLink() : QString();
}

QString AgentModule::getDomainJoinType()
{
    if (m_velmoraConfigMgr.velmoraConfigPresent && isAADJoinRequired())
        return QStringLiteral("AAD");
    if (m_velmoraConfigMgr.velmoraConfigPresent && !m_velmoraConfigMgr.doNotJoinDomain)
        return QStringLiteral("AD");
    return QStringLiteral("NO_AD");
}

bool AgentModule::isAADJoinRequired()
{
    if (m_velmoraConfigMgr.doNotJoinAAD)
        return false;
    return !m_velmoraConfigMgr.aadPackageName.isEmpty() || !m_bprtCredentialsKey.isEmpty()
        || m_vmRegistrationAuthType == QLatin1String("AAD");
}

void AgentModule::onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                            QJsonObject response)
{
    Q_UNUSED(bIsNonPersistent)
    Q_UNUSED(response)
    setSharedText(m_vmRegKey, vmRegKey);
    setSharedText(m_vmName, vmName);
    setRegistrationKey(vmRegKey);
    m_vmMacAddr = getMacAddress();
    m_vmBiosGuid = O1AgentUtils::getBiosGUID();
    storeSettings({{QStringLiteral("vmRegKey"), m_vmRegKey},
                   {QStringLiteral("vmMacAddr"), m_vmMacAddr},
                   {QStringLiteral("vmBiosGuid"), m_vmBiosGuid}});
    onCheckForSysprepCompleteStatus();
}

void AgentModule::onVMRegistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "VM registration failed with network error: " << errorStr << "[" << error << "]";
    if (error == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed, template unregistered?, registration will not be attempted.";
        Q_EMIT vmRegistrationFailed(false);
        return;
    }
    attemptVMRegistration(QString::number(error), errorStr, RegistrationRetryBaseMs);
}

void AgentModule::onVMRegistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "VM registration failed with Control error: " << errorMessage << "[" << errorCode << "]";
    attemptVMRegistration(errorCode, errorMessage, RegistrationRetryBaseMs);
}

void AgentModule::onVMRegistrationFailed(bool uploadLogs)
{
    logDebug(0) << "VM registration given up";
    if (uploadLogs)
        Q_EMIT uploadAllLogFiles();
    Q_EMIT readyToCloseService(false);
}

void AgentModule::onAgentUnregistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "Agent unregistration failed with Network error: " << errorStr << "[" << error << "]";
    setInstallerResult(InstallerResultNetworkError, errorStr);
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onAgentUnregistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "Agent unregistration failed with Control error: " << errorMessage << "[" << errorCode << "]";
    setInstallerResult(InstallerResultControlError, errorMessage);
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onAgentUnregistrationSucceeded()
{
    logDebug(0) << "Agent unregistration succeeded ";
    setInstallerResult(InstallerResultSucceeded, QString());
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onTemplateRegistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "Template registration failed with network error: " << errorStr << "[" << error << "]";
    if (error == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed";
        setInstallerResult(InstallerResultNetworkError, errorStr);
        Q_EMIT templateRegistrationDone();
        return;
    }
    attemptTemplateRegistration(QString::number(error), errorStr, RegistrationRetryBaseMs);
}

// A control server that refuses the template will refuse it again: the run ends.
void AgentModule::onTemplateRegistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "Template registration failed with Control error: " << errorMessage << "[" << errorCode << "]";
    setInstallerResult(InstallerResultControlError, errorMessage);
    Q_EMIT templateRegistrationDone();
}

void AgentModule::onTemplateRegistrationDone()
{
    logDebug(0) << "Template registration done";
    Q_EMIT uploadAllLogFiles();
    if (QObject *service = parent()) {
        QTimer::singleShot(vplat::scaledMs(CloseAfterTemplateRegistrationMs), service, [service] {
            QMetaObject::invokeMethod(service, "onReadyToCloseServiceThruInstall");
        });
    }
}

void AgentModule::compareSelfLinkandPerformVMReg(QString vmTemplateSelfLink)
{
    const QString stored = !m_awsTemplateSelfLink.isEmpty() ? m_awsTemplateSelfLink : m_gcpTemplateSelfLink;
    if (vmTemplateSelfLink != stored && m_workFlowControl) {
        logDebug(0) << "Template and VM self link different, going for VM registration";
        m_workFlowControl->performPreVMRegistrationTasksAndSetNextState();
        m_workFlowControl->process();
        return;
    }
    logDebug(0) << "VM and template self link same, VM wont be registered, emitting updateTemplateInformation";
    Q_EMIT updateTemplateInformation();
}

void AgentModule::onSelfLinkNotAvailableForVMReg()
{
}

void AgentModule::onRetrySelfLinkCollection()
{
}

void AgentModule::onRetryVMRegistration()
{
    Q_EMIT retryVMRegistration();
}

void AgentModule::onRetryTemplateRegistration()
{
    Q_EMIT retryTemplateRegistration();
}

void AgentModule::setTemplateLastInfoHash(const QString &hash)
{
    logDebug(0) << "Template info hash will be saved " << hash;
    m_templateLastInfoHash = hash;
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file, unable to read Velmora Config";
        return;
    }
    store.setValue(QStringLiteral("templateLastInfoHash"), hash);
    store.writeToFile();
}
