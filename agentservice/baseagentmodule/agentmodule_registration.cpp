// AgentModule: template and VM registration and unregistration, the stored registration
// settings, cloud self links and the domain-join type.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "agentservice/agentservice.h"
#include "baseagentmodule/registrationretry.h"
#include "loghandler.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "o1fileuploadcontroller.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1loggableurl.h"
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

#include "vplat/credentialstore.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QtDebug>

#include <functional>
#include <optional>

namespace {

// The collector lives on its own thread until it has its answers or the agent goes down;
// the object stays for the module to read until un-initialisation. A collection started
// again replaces the earlier one, whose thread ends first. beforeStart makes the
// connections that must be in place before the collector can report.
template <typename Collector>
void startCollector(AgentModule *module, QThread *&thread, Collector *&collector, void (Collector::*collect)(),
                    const std::function<void(Collector *)> &beforeStart = {})
{
    if (thread) {
        thread->quit();
        vplat::joinThread(thread);
        delete thread;
    }
    delete collector;
    thread = new QThread(module);
    vplat::traceThreadEnd(thread);
    collector = new Collector;
    collector->moveToThread(thread);
    QObject::connect(thread, &QThread::started, collector, collect);
    QObject::connect(collector, &Collector::taskFinished, thread, &QThread::quit);
    QObject::connect(module, &AgentModule::agentGoingDown, collector, &Collector::onStopTakingAction);
    if (beforeStart)
        beforeStart(collector);
    thread->start(QThread::InheritPriority);
}

// Starts a finished collection again; one that still runs is left alone.
bool restartCollectorThread(QThread *thread)
{
    if (!thread || thread->isRunning())
        return false;
    // Ended by itself: its last collection comes before the next one.
    vplat::joinThread(thread);
    thread->start(QThread::InheritPriority);
    return true;
}

// Far more than the data folder or its settings folder ever holds; past it a folder
// counts as one that did not list, and stays.
constexpr qsizetype kDataFolderEntriesBound = 4096;

// Adds what stays of one removal to what stays of the whole.
void addTreeLeft(vplat::Files::TreeLeft &left, const vplat::Files::TreeLeft &more)
{
    if (more.entries == 0)
        return;
    if (left.entries == 0) {
        left.firstPath = more.firstPath;
        left.firstError = more.firstError;
    }
    left.entries += more.entries;
}

// Removes every entry of the folder but those named in kept: a folder with its tree, any
// other entry as itself. A folder that is not there holds nothing; one that does not
// list stays as one entry.
void removeEntriesBut(vplat::Files &files, const QString &folder, const QStringList &kept,
                      vplat::Files::TreeLeft &left)
{
    QList<vplat::Files::FolderEntry> entries;
    if (!files.listFolder(folder, kDataFolderEntriesBound, &entries)) {
        const vplat::Win32Error error = vplat::lastError();
        if (error != vplat::ErrorPathNotFound && error != vplat::ErrorFileNotFound)
            addTreeLeft(left, {folder, error, 1});
        return;
    }
    for (const vplat::Files::FolderEntry &entry : std::as_const(entries)) {
        if (kept.contains(entry.name))
            continue;
        const QString path = folder + QLatin1Char('/') + entry.name;
        vplat::Files::TreeLeft entryLeft;
        if (entry.folder) {
            if (!files.removeFolderTree(path, &entryLeft))
                addTreeLeft(left, entryLeft);
        } else if (!files.deleteFileEntry(path) && vplat::lastError() != vplat::ErrorFileNotFound) {
            addTreeLeft(left, {path, vplat::lastError(), 1});
        }
    }
}

const char *const kTemplateRegistrationHead = "Failed to register Template VM with error: ";
const char *const kVMRegistrationHead = "Failed to register VM with error: ";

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
    // From the workflow a success ends a template run (a template, or a clone that the
    // server made one); start-up calls it only to keep the key of a direct VM registration.
    const bool fromWorkflow = m_workFlowControl && sender() == m_workFlowControl;
    logDebug(0) << "Template registration succeeded. " << O1AgentUtils::getKeyPrefix(regKey) << "Upgrade Url"
                << o1LoggableUrl(templateURL) << " Is direct VM registratin set [" << (m_directVMRegister ? "true" : "false")
                << "]";
    if (bGenerateNewPIN) {
        logDebug(0) << "Generate new PIN for Secured Vault as this is first time template creation";
        if (!generateVaultPin()) {
            qWarning() << "Failed to unlock, there is existing security vault file on agent. Failed to unlock it for "
                          "storing new key.";
            setInstallerResult(InstallerResultTemplateFailed, QString());
            Q_EMIT templateRegistrationDone();
            return;
        }
    }
    // Whatever keeps the vault's key now, the vault must open with it before anything is
    // stored: a registration kept in a vault that does not open is lost at the next start.
    O1PlatformSecureStore secureStore;
    secureStore.setFile(O1Path::instance()->getSecStorePath());
    const QString pin = secureStore.getValue(QStringLiteral("key"));
    if (pin.isEmpty())
        qWarning() << "Key not found: " << "key";
    // A vault still under the built-in passphrase moves over to the key; one that opens
    // with the key already is not tried with the built-in passphrase.
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    bool opened = !pin.isEmpty() && vault.open(pin) == o1works::O1SecVault::Opened;
    if (!opened && !pin.isEmpty()) {
        // A change that did not land shows in the open with the key that follows.
        if (const std::optional<QString> builtIn = o1works::O1SecVault::defaultPassphrase())
            static_cast<void>(vault.setPassphrase(*builtIn, pin));
        opened = vault.open(pin) == o1works::O1SecVault::Opened;
    }
    if (!opened) {
        qWarning() << "Failed to unlock, there is existing security vault file on agent. Failed to unlock it for "
                      "storing new key.";
        setInstallerResult(InstallerResultTemplateFailed, QString());
        Q_EMIT templateRegistrationDone();
        return;
    }

    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        qWarning() << "Failed to open secured settings file";
    if (m_vmPoolMigration) {
        store.setValue(QStringLiteral("preMigrationtemplateRegKey"),
                       store.getValue(QStringLiteral("templateRegKey"), QString()));
        const QString previousVmKey = store.getValue(QStringLiteral("vmRegKey"), QString());
        setSharedText(m_vmRegKey, QString());
        if (!previousVmKey.isEmpty()) {
            store.setValue(QStringLiteral("vmRegKey"), QString());
            store.setValue(QStringLiteral("preMigrationVMRegKey"), previousVmKey);
        }
        store.setValue(QStringLiteral("preMigrationVMBiosGuid"), store.getValue(QStringLiteral("vmBiosGuid"), QString()));
    }
    m_templateRegKey = regKey;
    store.setValue(QStringLiteral("templateRegKey"), regKey);
    store.remove(QStringLiteral("unregistrationAcceptedKey"));
    if (!m_directVMRegister) {
        const QString mac = getMacAddress();
        const QString fqdn = O1SystemInfo::getFQDN();
        store.setValue(QStringLiteral("templateMacAddr"), mac);
        store.setValue(QStringLiteral("templateFQDN"), fqdn);
        store.setValue(QStringLiteral("adminEmail"), m_userName);
        logDebug(0) << "Template stored values: reg key " << O1AgentUtils::getKeyPrefix(regKey) << " MacAddress: " << mac
                    << " MacFQDN: " << fqdn << " Multi-User: [" << (m_multiUserHost ? "true" : "false") << "]";
    }
    store.setValue(QStringLiteral("registerWithToken"), QString::number(m_registerWithToken ? 1 : 0));
    store.setValue(QStringLiteral("directVMRegister"), QString::number(m_directVMRegister ? 1 : 0));
    store.setValue(QStringLiteral("multiUser"), QString::number(m_multiUserHost ? 1 : 0));
    if (!m_authType.isEmpty())
        store.setValue(QStringLiteral("auhTypeTemplate"), m_authType);
    const QString awsLink = getAWSSelfLink(true);
    const QString gcpLink = getGCPSelfLink(true);
    const QString azureLink = getAzureSelfLink();
    if (!awsLink.isEmpty())
        store.setValue(QStringLiteral("AWSTemplateSelfLink"), awsLink);
    if (!gcpLink.isEmpty())
        store.setValue(QStringLiteral("GCPTemplateSelfLink"), gcpLink);
    if (!azureLink.isEmpty())
        store.setValue(QStringLiteral("AzureTemplateSelfLink"), azureLink);
    store.setValue(QStringLiteral("vmBiosGuid"), O1AgentUtils::getBiosGUID());
    if (!m_templateVMName.isEmpty())
        store.setValue(QStringLiteral("templateVMName"), m_templateVMName);
    if (!templateURL.isEmpty() && m_velmoraConfigMgr.needsTemplateJoin)
        store.setIntValue(QStringLiteral("templateDomainJoinAfterUpgrade"), 1);
    if (!writeWithVelmoraConfig(store)) {
        qWarning() << "Template registration could not be stored in the settings store";
        setInstallerResult(InstallerResultTemplateFailed, QString());
        Q_EMIT templateRegistrationDone();
        return;
    }
    m_unregistrationAcceptedKey.clear();

    // The rest of the registration goes on from the account's answer, whenever it comes:
    // the installer's result says whether the account it passed was stored.
    const auto rest = [this, templateURL, fromWorkflow](const QString &accountFailure) {
        loadRegistrationSettings();
        if (m_danglingState > 1)
            setDanglingVM(0, QString());
        // The template is registered; an account the installer passed and the credential
        // store refused is the installer's to hear of, as with the credential commands.
        if (accountFailure.isEmpty())
            setInstallerResult(InstallerResultTemplateStored, QString());
        else
            refuseCredentialCommand(accountFailure);
        if (!templateURL.isEmpty()) {
            logDebug(0) << "Template registration URL available " << o1LoggableUrl(templateURL);
            if (m_maintenanceManager)
                connect(this, &AgentModule::startAgentUpgrade, m_maintenanceManager,
                        &O1MaintenanceManager::onStartAgentUpgrade,
                        Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
            Q_EMIT startAgentUpgrade(templateURL);
            return;
        }
        // A clone that the server made a template ends its run even under a direct VM
        // registration: the service has nothing left to do as a VM.
        if (!m_directVMRegister || fromWorkflow)
            Q_EMIT templateRegistrationDone();
    };
    AgentService *service = qobject_cast<AgentService *>(parent());
    if (!service || service->options().domainAdmin.isEmpty() || service->options().domainPassword.isEmpty()) {
        logDebug(0) << "Secure credential are not present";
        rest(QString());
        return;
    }
    logDebug(0) << "Storing credential in secure store";
    QString account = service->options().domainAdmin;
    QString password = service->options().domainPassword;
    setDomainCredentialsHelper(account, password,
                               [rest](const QString &failure, const KeptCredential &) { rest(failure); });
    // The helper wipes the text the options share after its last try: zeros that a second
    // success in this process would store in place of the account's password.
    service->options().domainPassword.clear();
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
    logDebug(0) << O1Path::instance()->getSecStorePath();
    QString current = secureStore.getValue(QStringLiteral("key"));
    const std::optional<QString> builtIn = o1works::O1SecVault::defaultPassphrase();
    if (!builtIn) {
        qWarning() << "The vault's built-in passphrase could not be read, vault PIN not changed";
        return false;
    }
    if (current.isEmpty())
        current = *builtIn;
    QByteArray bytes(VaultPinBytes, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    const QString pin = QString::fromLatin1(bytes.toHex());
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    const o1works::O1SecVault::KeyEntries previous = vault.keyEntries();
    // A change that could not be undone would lock the vault for good if the new PIN is
    // not kept.
    if (!previous.readWhole()) {
        qWarning() << "The vault's key entries could not be read, vault PIN not changed";
        return false;
    }
    int changed = vault.setPassphrase(current, pin);
    // A migration that stopped half-way leaves the stored key beside a vault still under
    // the built-in passphrase: that vault takes the new PIN all the same.
    if (changed == o1works::O1SecVault::NotOpened && current != *builtIn) {
        logDebug(0) << "Stored vault key does not open the vault, the built-in passphrase is tried";
        changed = vault.setPassphrase(*builtIn, pin);
    }
    if (changed != o1works::O1SecVault::PassphraseChanged) {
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
    m_installerResult = code;
    m_installerMessage = message;
    if (auto *service = qobject_cast<AgentService *>(parent()))
        service->setInstallerResult(code, message);
}

void AgentModule::refreshSelfLinksForRetry(bool bTemplate)
{
    struct Source {
        const char *cloud;
        QThread *thread;
        bool exists;
        bool valid;
    };
    const QString gcp = getGCPSelfLink(bTemplate);
    const QString aws = getAWSSelfLink(bTemplate);
    const Source sources[] = {
        {"GCP", m_gcpInstanceInfoThread, m_gcpInstanceInfo != nullptr,
         bTemplate ? gcp.contains(QLatin1String("instanceTemplates"), Qt::CaseInsensitive)
                   : gcp.contains(QLatin1String("zones"), Qt::CaseInsensitive)
                         && gcp.contains(QLatin1String("instances"), Qt::CaseInsensitive)},
        {"AWS", m_awsInstanceInfoThread, m_awsInstanceInfo != nullptr,
         aws.contains(bTemplate ? QLatin1String("image") : QLatin1String("instance"), Qt::CaseInsensitive)},
        {"Azure", m_azureInstanceInfoThread, m_azureInstanceInfo != nullptr, !getAzureSelfLink().isEmpty()},
    };
    for (const Source &source : sources) {
        if (!source.exists)
            continue;
        const QString cloud = QLatin1String(source.cloud);
        if (source.valid) {
            logDebug(0).noquote() << "Got valid " + cloud + " self link";
        } else if (source.thread && source.thread->isRunning()) {
            logDebug(0).noquote() << "Did not get valid " + cloud + " self link, previous thread is still running";
        } else {
            logDebug(0).noquote() << "Did not get valid " + cloud + " self link previously, retry will be attempted";
            restartCollectorThread(source.thread);
        }
    }
}

bool AgentModule::scheduleRegistrationRetry(const char *head, const QString &errorCode, int firstDelayMs,
                                            QTimer &timer)
{
    const RegistrationRetryStep step =
        nextRegistrationRetry(m_registrationAttemptCount, m_registrationRetryInterval, firstDelayMs);
    if (step.giveUp) {
        qWarning() << head << errorCode << ", ... giving up.";
        return false;
    }
    if (step.shortRetry)
        qWarning() << head << errorCode << ", will retry Count (" << step.attempt << "\\" << RegistrationShortRetries
                   << ") after seconds " << RegistrationRetryBaseMs / 1000;
    else
        qWarning() << head << errorCode << ", tried (" << step.attempt << " will retry after "
                   << step.delayMs / RegistrationLongRetryStartMs << " minutes ";
    const int retryAfter = m_workFlowControl ? m_workFlowControl->retryAfterSeconds() : 0;
    timer.start(registrationRetryTimerMs(step.delayMs, retryAfter));
    return true;
}

void AgentModule::attemptTemplateRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs)
{
    Q_UNUSED(errorText)
    refreshSelfLinksForRetry(true);
    if (scheduleRegistrationRetry(kTemplateRegistrationHead, errorCode, baseDelayMs, m_templateRegistrationRetryTimer))
        return;
    setInstallerResult(InstallerResultTemplateFailed, QString());
    Q_EMIT templateRegistrationDone();
}

void AgentModule::attemptVMRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs)
{
    Q_UNUSED(errorText)
    refreshSelfLinksForRetry(false);
    if (!scheduleRegistrationRetry(kVMRegistrationHead, errorCode, baseDelayMs, m_vmRegistrationRetryTimer))
        Q_EMIT vmRegistrationFailed(true);
}

void AgentModule::collectSelfLinkForVmReg()
{
    logDebug(0) << "AgentModule::collectSelfLinkForVmReg";
    // The collector reports once its metadata requests are answered; its slots are
    // connected before its thread starts, so that no report can come first.
    if (!m_awsTemplateSelfLink.isEmpty()) {
        logDebug(0) << "collecting AWS self link....";
        logDebug(0) << "AgentModule::startAWSInstanceInfoCollector";
        startCollector<AWSInstanceInfo>(this, m_awsInstanceInfoThread, m_awsInstanceInfo,
                                        &AWSInstanceInfo::collectAWSInstanceInfo,
                                        [this](AWSInstanceInfo *collector) { connectSelfLinkCollector(collector); });
    } else if (!m_gcpTemplateSelfLink.isEmpty()) {
        logDebug(0) << "collecting GCP self link....";
        logDebug(0) << "AgentModule::startGCPInstanceInfoCollector";
        startCollector<GCPInstanceInfo>(this, m_gcpInstanceInfoThread, m_gcpInstanceInfo,
                                        &GCPInstanceInfo::collectGCPInstanceInfo,
                                        [this](GCPInstanceInfo *collector) { connectSelfLinkCollector(collector); });
    } else {
        Q_EMIT updateTemplateInformation();
    }
}

template <typename Collector>
void AgentModule::disconnectSelfLinkCollector(Collector *collector)
{
    disconnect(collector, &Collector::selfLinkAvailable, this, &AgentModule::compareSelfLinkandPerformVMReg);
    disconnect(collector, &Collector::selfLinkNotAvailable, this, &AgentModule::onSelfLinkNotAvailableForVMReg);
}

template <typename Collector>
void AgentModule::connectSelfLinkCollector(Collector *collector)
{
    if (!collector)
        return;
    disconnectSelfLinkCollector(collector);
    connect(collector, &Collector::selfLinkAvailable, this, &AgentModule::compareSelfLinkandPerformVMReg,
            Qt::QueuedConnection);
    connect(collector, &Collector::selfLinkNotAvailable, this, &AgentModule::onSelfLinkNotAvailableForVMReg,
            Qt::QueuedConnection);
}

QString AgentModule::getDefaultScriptPathFromStore()
{
    logDebug(0) << "AgentModule::getDefaultScriptPathFromStore";
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        return QString();
    return store.getValue(QStringLiteral("defaultScriptPath"), QString());
}

// Whatever the control server answered, the machine forgets its registration: its
// credentials, then the whole data root, which stays while a credential may be left.
void AgentModule::onAgentUnregistrationDone()
{
    qWarning() << "Agent un-registration done, all log files to be uploaded";
    // A credential is forgotten only once no entry of it is left: deleted, or none found.
    bool credentialsGone = true;
    long errorCode = 0;
    const auto deleteEntry = [&](const QString &target, bool (*remove)(const QString &, long &)) {
        long code = 0;
        if (target.isEmpty() || remove(target, code))
            return;
        credentialsGone = false;
        errorCode = code;
    };
    if (m_credentialsKey.isEmpty())
        qWarning() << "Credentials key was empty";
    deleteEntry(m_credentialsKey, O1AgentUtils::O1CredDeleteDomainCredentialsGone);
    // The key-vault application key and the BPRT token would otherwise outlive the
    // registration in the credential manager, with nothing left that names them.
    deleteEntry(m_keyVaultCredentialsKey, O1AgentUtils::O1CredDeleteCredentialsGone);
    deleteEntry(m_bprtCredentialsKey, O1AgentUtils::O1CredDeleteCredentialsGone);
    // And those whose key went earlier while their delete failed.
    long listedError = 0;
    if (!O1AgentUtils::deleteListedCredentials(&listedError) && credentialsGone) {
        credentialsGone = false;
        errorCode = listedError;
    }
    // The data folder is all that names a credential that may still be there: it stays,
    // and the unregistration run again deletes both.
    if (!credentialsGone) {
        const QString text =
            QStringLiteral("The credential store did not delete the machine's credentials ") + errorCodeText(errorCode);
        qCritical().noquote() << text + ", the data folder that names them is kept; run the unregistration again";
        setInstallerResult(InstallerResultControlError, text);
        Q_EMIT readyToCloseService(true);
        return;
    }
    LogHandler *logHandler = O1Log::instance()->getLogHandler();
    auto closeLogFile = [logHandler] {
        if (logHandler)
            Q_EMIT logHandler->closeCurrentFile();
    };
    closeLogFile();
    if (m_installerResult == InstallerResultUnregistered) {
        qWarning() << "Agent unregistration succeeded, will attempt to upload  logs ";
        closeLogFile();
    }
    qWarning() << "Data directory will be cleaned.";
    closeLogFile();
    // Only a folder that is gone makes the un-registration done; the service stops either
    // way, and what stays is named.
    const QString basePath = O1Path::instance()->getBasePath();
    vplat::Files::TreeLeft left;
    if (basePath.isEmpty() || removeDataFolder(basePath, &left)) {
        qWarning() << "Agent un-registration done, service will be stopped now";
    } else {
        qWarning() << "Data directory was not removed completely " << basePath << "Error: (" << left.firstError
                   << ")" << left.entries << "entries stay, the first:" << left.firstPath;
        // What stays may still be the machine's: the installer hears of it, as of any
        // unregistration that did not end.
        setInstallerResult(InstallerResultControlError,
                           QStringLiteral("The data folder ") + basePath
                               + QStringLiteral(" was not removed completely: %1 entries stay, the first: ")
                                     .arg(left.entries)
                               + left.firstPath + QLatin1Char(' ') + errorCodeText(long(left.firstError)));
    }
    Q_EMIT readyToCloseService(true);
}

// The settings store goes last, and only once nothing else of the folder stays: it holds
// the key whose unregistration the server took and the keys of what may still be the
// machine's, which a run again needs; the vault and the secure store that open it stay
// with it. Once the store is gone, a run again finds no registration and has nothing to
// ask the server.
bool AgentModule::removeDataFolder(const QString &basePath, vplat::Files::TreeLeft *left)
{
    O1Path *paths = O1Path::instance();
    vplat::Files &files = vplat::Host::instance().files();
    const QString store = paths->getUserClientSettingsStorePath();
    const QFileInfo storeInfo(store);
    const QString userSettings = storeInfo.path();
    removeEntriesBut(files, basePath,
                     {QFileInfo(userSettings).fileName(), QFileInfo(paths->getSecVaultRealPath()).fileName()}, *left);
    removeEntriesBut(files, userSettings, {storeInfo.fileName(), QFileInfo(paths->getSecStorePath()).fileName()},
                     *left);
    if (left->entries > 0) {
        vplat::setLastError(left->firstError);
        return false;
    }
    if (!files.deleteFileEntry(store) && vplat::lastError() != vplat::ErrorFileNotFound) {
        *left = {store, vplat::lastError(), 1};
        return false;
    }
    return files.removeFolderTree(basePath, left);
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
    // A token the credential manager refused still asks for the join, which then reports
    // the refusal.
    return !m_velmoraConfigMgr.aadPackageName.isEmpty() || !m_bprtCredentialsKey.isEmpty() || m_bprtWriteError != 0
        || m_vmRegistrationAuthType == QLatin1String("AAD");
}

bool AgentModule::openRegistrationVault()
{
    O1PlatformSecureStore secureStore;
    secureStore.setFile(O1Path::instance()->getSecStorePath());
    const QString pin = secureStore.getValue(QStringLiteral("key"));
    if (pin.isEmpty())
        qWarning() << "Key not found: " << "key";
    return o1works::O1SecVault::instance().open(pin) == o1works::O1SecVault::Opened;
}

void AgentModule::onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                            QJsonObject response)
{
    logDebug(0) << "VM registration success. key : " << O1AgentUtils::getKeyPrefix(vmRegKey) << " NonPersistent ["
                << (bIsNonPersistent ? "true" : "false") << "]"
                << " VM Name: " << vmName;
    // A registration kept while the vault is shut would be lost: nothing of it is kept (no
    // configuration, certificate or deleted configuration file), the control server hears
    // why, and the machine is not set up on a registration it will not find at the next
    // start.
    if (!openRegistrationVault()) {
        qWarning() << "Failed to unlock";
        Q_EMIT updateConfigErrorToControl(
            QStringLiteral("VM registration could not be stored: the secure vault did not open"));
        return;
    }
    readNStoreVelmoraConfigFromRegResp(response);
    auto text = [&response](const char *key) {
        const QJsonValue value = response.value(QLatin1String(key));
        return value.isString() ? value.toString() : QString();
    };
    m_certificateContent = text("certificateContent");
    m_certificateSecret = text("certificateSecret");
    m_localAdminUser = text("localAdminUser");
    m_localAdminPWD = text("localAdminPWD");
    if (!m_certificateContent.isEmpty())
        writeCertificateFile();

    m_vmMacAddr = getMacAddress();
    m_vmBiosGuid = O1AgentUtils::getBiosGUID();
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        qWarning() << "Failed to open secured settings file";
    // The BPRT credential the store names before this registration: it goes only once the
    // store names the new one, or none.
    const QString storedBprtKey = store.getValue(QStringLiteral("bprtCredentialsKey"), QString());
    const long storedBprtWriteError = store.getIntValue(QStringLiteral("bprtWriteError"), 0);
    store.setValue(QStringLiteral("vmRegKey"), vmRegKey);
    store.remove(QStringLiteral("unregistrationAcceptedKey"));
    store.setValue(QStringLiteral("vmMacAddr"), m_vmMacAddr);
    store.setValue(QStringLiteral("vmBiosGuid"), m_vmBiosGuid);
    store.setValue(QStringLiteral("isNonPersistent"), QString::number(bIsNonPersistent ? 1 : 0));
    store.setValue(QStringLiteral("vmName"), vmName);
    const QString awsLink = getAWSSelfLink(false);
    const QString gcpLink = getGCPSelfLink(false);
    const QString azureLink = getAzureSelfLink();
    if (!awsLink.isEmpty())
        store.setValue(QStringLiteral("AWSVmSelfLink"), awsLink);
    if (!gcpLink.isEmpty())
        store.setValue(QStringLiteral("GCPVmSelfLink"), gcpLink);
    if (!azureLink.isEmpty())
        store.setValue(QStringLiteral("AzureVmSelfLink"), azureLink);
    // No key (a token the credential manager refused) names no earlier registration's token.
    if (!m_bprtCredentialsKey.isEmpty())
        store.setValue(QStringLiteral("bprtCredentialsKey"), m_bprtCredentialsKey);
    else
        store.remove(QStringLiteral("bprtCredentialsKey"));
    if (m_bprtWriteError != 0)
        store.setIntValue(QStringLiteral("bprtWriteError"), int(m_bprtWriteError));
    else
        store.remove(QStringLiteral("bprtWriteError"));
    if (!m_vmRegistrationAuthType.isEmpty())
        store.setValue(QStringLiteral("auhType"), m_vmRegistrationAuthType);
    // The earlier BPRT credential is listed for its delete in the write that stops naming
    // it.
    const bool bprtReplaced = !storedBprtKey.isEmpty() && storedBprtKey != m_bprtCredentialsKey;
    if (bprtReplaced)
        O1AgentUtils::listCredentialToDelete(store, vplat::CredTypeGeneric, storedBprtKey);
    if (!writeWithVelmoraConfig(store)) {
        qWarning() << "VM registration could not be stored in the settings store";
        // The store still names its credential: that one stays, and one written for this
        // registration, which nothing names, goes.
        if (m_bprtCredentialsKey != storedBprtKey) {
            O1AgentUtils::deleteCredentialOrList(vplat::CredTypeGeneric, m_bprtCredentialsKey);
            m_bprtCredentialsKey = storedBprtKey;
        }
        m_bprtWriteError = storedBprtWriteError;
        Q_EMIT updateConfigErrorToControl(QStringLiteral("VM registration could not be stored in the settings store"));
        return;
    }
    if (bprtReplaced) {
        logDebug(0) << "The earlier BPRT credential is named no more, deleting it";
        O1AgentUtils::deleteListedCredentials();
    }
    m_unregistrationAcceptedKey.clear();
    // Only now: a registration that was not stored needs the deployment's configuration
    // (its domain join) again at the next try.
    removeReadVelmoraConfigFile();
    backupUserClientSettings();
    setSharedText(m_vmRegKey, vmRegKey);
    setSharedText(m_vmName, vmName);
    setRegistrationKey(vmRegKey);
    qputenv("velmora_vmname", vmName.toUtf8());
    onCheckForSysprepCompleteStatus();
}

bool AgentModule::writeCertificateFile()
{
    const QByteArray certificate = QByteArray::fromBase64(m_certificateContent.toLatin1());
    QFile file(O1Path::instance()->getConfigPath() + QStringLiteral("/cert.pfx"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(certificate) != certificate.size()
        || !file.flush()) {
        qWarning() << "Failed to write the certificate file " << file.fileName() << file.errorString();
        return false;
    }
    return true;
}

void AgentModule::onVMRegistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "VM registration failed with network error: " << errorStr << "(" << error << ")";
    if (error == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed, template unregistered?, registration will not be attempted.";
        Q_EMIT vmRegistrationFailed(false);
        return;
    }
    attemptVMRegistration(QString::number(error), errorStr, RegistrationRetryBaseMs);
}

// Only a pool that is not ready yet ("100", "103") or a token that is not ready ("111")
// is worth another try; any other refusal leaves the machine unregistered until a restart.
void AgentModule::onVMRegistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "VM registration failed with network error: " << errorMessage << "(" << errorCode << ")";
    if (errorCode != QLatin1String("100") && errorCode != QLatin1String("103") && errorCode != QLatin1String("111"))
        return;
    if (errorCode == QLatin1String("111") && m_firstBPRTNotReady) {
        logDebug(0) << "First BPRT not ready error from Control, VM registration retry interval will be reset";
        m_firstBPRTNotReady = false;
        m_registrationAttemptCount = 0;
        m_registrationRetryInterval = 0;
    }
    attemptVMRegistration(errorCode, errorMessage, RegistrationRetryBaseMs);
}

void AgentModule::onVMRegistrationFailed(bool uploadLogs)
{
    qWarning() << "VM registration failed , giving up retries Logs will  " << (uploadLogs ? " be " : " not be ")
               << "uploaded";
    if (!uploadLogs)
        qWarning() << "Logs will not be uploaded in this situation";
    eraseVelmoraConfig();
    // A configuration whose write did not land keeps its file for the next start; the
    // credential it wrote, which nothing names, goes.
    if (m_velmoraConfigUnstored)
        m_velmoraConfigMgr.settleReplacedCredentials(false);
    removeReadVelmoraConfigFile();
    Q_EMIT readyToCloseService(false);
}

void AgentModule::removeReadVelmoraConfigFile()
{
    const QString path = O1Path::instance()->getConfigFilePath();
    if (m_velmoraConfigMgr.configUnread) {
        qWarning() << "The deployment configuration " << path << " did not read, it stays for the next start";
        return;
    }
    if (m_velmoraConfigUnstored) {
        qWarning() << "The deployment configuration " << path << " is not stored, it stays for the next start";
        return;
    }
    if (m_velmoraConfigMgr.credentialWritesPending()) {
        qWarning() << "The deployment configuration " << path << " stays until its credential's write answers";
        m_velmoraConfigFileDue = true;
        return;
    }
    m_velmoraConfigFileDue = false;
    QFile::remove(path);
}

void AgentModule::endFailedStart()
{
    if (m_unregisterAgent) {
        refuseFailedUnregistration();
        return;
    }
    qWarning() << "Failed to initialize agent module, service will not start";
    setInstallerResult(AgentService::InstallerResultInitFailed,
                       QStringLiteral("Failed to initialize agent module, service will not start"));
    Q_EMIT readyToCloseService(true);
}

void AgentModule::refuseFailedUnregistration()
{
    // A start that failed loaded no key: nothing could be deleted from the credential
    // store, and the data folder is the only thing that names the machine's secrets.
    const QString failure =
        m_startFailure.isEmpty() ? QStringLiteral("the agent module did not start") : m_startFailure;
    const QString text = QStringLiteral("The agent did not start (") + failure
                         + QStringLiteral("): it is not unregistered and nothing is deleted; run the unregistration "
                                          "again");
    qCritical().noquote() << text;
    setInstallerResult(InstallerResultControlError, text);
    Q_EMIT readyToCloseService(true);
}

void AgentModule::refuseUnregistrationWithUnreadKeys()
{
    // Without the keys the server refuses the unregistration, and the data folder is the
    // only thing that names the machine's credentials.
    qCritical().noquote() << registrationFault() + " (" + registrationFaultDetail()
                                 + "), the agent is not unregistered and nothing is deleted; run the unregistration "
                                   "again";
    setInstallerResult(InstallerResultControlError,
                       registrationFault() + QStringLiteral(": ") + registrationFaultDetail());
    Q_EMIT readyToCloseService(true);
}

void AgentModule::onAgentUnregistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "Agent unregistration failed with Network error: " << errorStr << "(" << error << ")";
    setInstallerResult(InstallerResultNetworkError, errorStr);
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onAgentUnregistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "Agent unregistration failed with Control error: " << errorMessage << "(" << errorCode << ")";
    setInstallerResult(InstallerResultControlError, errorMessage);
    Q_EMIT agentUnregistrationDone();
}

QString AgentModule::unregistrationKey() const
{
    const QString vmKey = vmRegKey();
    return vmKey.isEmpty() ? m_templateRegKey : vmKey;
}

void AgentModule::onAgentUnregistrationSucceeded()
{
    qWarning() << "Agent unregistration succeeded ";
    // Kept before anything is deleted: a clean-up that does not finish is run again, and
    // that run must not ask the server about a machine it has dropped, with keys it no
    // longer knows.
    const QString key = unregistrationKey();
    if (!key.isEmpty() && key != m_unregistrationAcceptedKey) {
        m_unregistrationAcceptedKey = key;
        if (!storeSettings({{QStringLiteral("unregistrationAcceptedKey"), key}}))
            qWarning() << "The control server's acceptance of the unregistration could not be stored: a run again "
                          "asks it again";
    }
    setInstallerResult(InstallerResultUnregistered, QString());
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onTemplateRegistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "Template registration failed with network error: " << errorStr << "(" << error << ")";
    if (error == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed";
        setInstallerResult(InstallerResultAuthenticationFailed, errorStr);
    } else if (m_controlAutoTemplate) {
        attemptTemplateRegistration(QString::number(error), errorStr, RegistrationRetryBaseMs);
        return;
    } else {
        qWarning() << "Unhandled error in template registartion" << error;
        setInstallerResult(InstallerResultNetworkError, errorStr);
    }
    Q_EMIT templateRegistrationDone();
}

// Only an automatic template run waits for a control server that is not ready for it
// ("100", "103"); any other refusal ends the run.
void AgentModule::onTemplateRegistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "Template registration failed with Control error: " << errorMessage << "(" << errorCode << ")";
    if (m_controlAutoTemplate && (errorCode == QLatin1String("100") || errorCode == QLatin1String("103"))) {
        logDebug(0) << "Will retry template registration";
        attemptTemplateRegistration(errorCode, errorMessage, RegistrationRetryBaseMs);
        return;
    }
    setInstallerResult(errorCode == kControlErrorNotAllowed ? InstallerResultTemplateNotAllowed
                                                            : InstallerResultTemplateFailed,
                       QString());
    Q_EMIT templateRegistrationDone();
}

// The log files go with the installer's folder, so that its report has them; the service
// waits a little only while uploads are still queued.
void AgentModule::onTemplateRegistrationDone()
{
    qWarning() << "Template registration done, all log files to be uploaded";
    LogHandler *logHandler = O1Log::instance()->getLogHandler();
    if (logHandler)
        Q_EMIT logHandler->closeCurrentFile();
    if (m_installerResult == InstallerResultTemplateStored) {
        qWarning() << "Template registration succeeded, will attempt to upload  logs ";
        if (logHandler)
            Q_EMIT logHandler->closeCurrentFile();
    }
    Q_EMIT copyAllLogFiles(O1Path::instance()->getO1InstallLogPath() + QLatin1Char('/'));
    if (m_velmoraConfigMgr.needsTemplateJoin && m_installerResult == InstallerResultTemplateStored) {
        // The join ends the run itself, after its restart or its error report.
        performDomainJoinForTemplate();
        return;
    }
    if (m_fileUploadController && m_fileUploadController->pendingFileCount() > 0) {
        qWarning() << "There are pending logs for upload, scheduled service restart after some time";
        if (QObject *service = parent())
            QTimer::singleShot(vplat::scaledMs(CloseAfterTemplateRegistrationMs), service, [service] {
                QMetaObject::invokeMethod(service, "onReadyToCloseServiceThruInstall");
            });
        return;
    }
    Q_EMIT readyToCloseService(true);
}

void AgentModule::compareSelfLinkandPerformVMReg(QString vmTemplateSelfLink)
{
    logDebug(0) << "AgentModule::compareSelfLinkandPerformVMReg";
    if (m_awsInstanceInfo)
        disconnectSelfLinkCollector(m_awsInstanceInfo);
    else if (m_gcpInstanceInfo)
        disconnectSelfLinkCollector(m_gcpInstanceInfo);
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
    logDebug(0) << "AgentModule::onSelfLinkNotAvailableForVMReg";
    const RegistrationRetryStep step =
        nextRegistrationRetry(m_selfLinkAttemptCount, m_selfLinkRetryInterval, RegistrationRetryBaseMs);
    if (step.giveUp) {
        qWarning() << "Failed to collect self link";
        return;
    }
    if (step.shortRetry)
        qWarning() << "Failed to collect self link " << ", will retry Count (" << step.attempt << "\\"
                   << RegistrationShortRetries << ") after seconds " << RegistrationRetryBaseMs / 1000;
    else
        qWarning() << "Failed to collect self link , tried (" << step.attempt << " ) times, will retry after "
                   << step.delayMs / RegistrationLongRetryStartMs << " minutes ";
    m_selfLinkRetryTimer.start(registrationRetryTimerMs(step.delayMs, 0));
}

void AgentModule::onRetrySelfLinkCollection()
{
    if (m_awsInstanceInfo)
        restartCollectorThread(m_awsInstanceInfoThread);
    else if (m_gcpInstanceInfo)
        restartCollectorThread(m_gcpInstanceInfoThread);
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
    // A hash not stored only sends the same information again after the next start.
    if (!store.writeToFile())
        qWarning() << "Template info hash could not be stored";
}
