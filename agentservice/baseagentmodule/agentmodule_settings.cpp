// AgentModule: the stored registration settings, the deployment configuration's values in
// the settings store, the backup and restore of the store and the migration of an old
// per-account tree.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "common/commonfuncs.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "o1localsecrets.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "o1platformsecurestore.h"
#include "o1security.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "o1storedfile.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QtDebug>

#include <optional>

namespace {

const QString kPassphraseKey = QStringLiteral("key");
const QString kSummaryFrame = QStringLiteral("+") + QString(63, QLatin1Char('-'));

// A flag or number stored as text: 0 for empty text, text that is not a decimal integer
// or one beyond 32 bits.
int settingsTextToInt(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// The whole content of one store, as the other store takes it in.
QByteArray settingsContent(const O1SettingsStore &store)
{
    QByteArray buffer;
    QBuffer device(&buffer);
    device.open(QIODevice::ReadWrite);
    QDataStream stream(&device);
    stream << store;
    return buffer;
}

void settingsTakeContent(O1SettingsStore &store, const QByteArray &buffer)
{
    QDataStream stream(buffer);
    stream >> store;
}

QString settingsNowText()
{
    return QDateTime::currentDateTime().toString(Qt::TextDate);
}

// Opens the vault with the passphrase the secure store keeps; false, warned, when there is
// none or it does not unlock the vault. A passphrase file or key files that are there and
// did not read in this call are named in *unread: neither is missing nor damaged.
bool openVaultWithStoredPassphrase(QString *unread = nullptr)
{
    const QString path = O1Path::instance()->getSecStorePath();
    O1PlatformSecureStore secureStore;
    secureStore.setFile(path);
    logDebug(0) << path;
    if (secureStore.unread()) {
        if (unread)
            *unread = QStringLiteral("the passphrase file ") + path;
        return false;
    }
    const QString passphrase = secureStore.getValue(kPassphraseKey);
    if (passphrase.isEmpty()) {
        qWarning() << "Key not found: " << kPassphraseKey;
        return false;
    }
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    if (vault.open(passphrase) != o1works::O1SecVault::Opened) {
        // The flag tells of this open's reads.
        if (unread && vault.keyEntriesUnread())
            *unread = QStringLiteral("the secure vault's key files in ") + O1Path::instance()->getSecVaultRealPath();
        qWarning() << "Failed to unlock";
        return false;
    }
    return true;
}

// What could not be written, and why when the disk had no room for it: the platform's last
// error of the failed write.
QString notWritten(const QString &what)
{
    const bool noRoom = vplat::lastError() == vplat::ErrorDiskFull;
    return what + (noRoom ? QStringLiteral(" could not be written: no room on the disk")
                          : QStringLiteral(" could not be written"));
}

// Why a new vault did not take the passphrase, from what the call returned: the platform's
// last error may be of another call by then.
QString passphraseNotSet(int result)
{
    switch (result) {
    case o1works::O1SecVault::PassphraseEntriesMissing:
        return QStringLiteral(" has no key files to take the passphrase");
    case o1works::O1SecVault::PassphraseNotChanged:
        return QStringLiteral(" could not be written with the passphrase");
    default:
        return QStringLiteral(" did not open with the built-in passphrase (") + QString::number(result)
               + QLatin1Char(')');
    }
}

// The secrets file, named for the log, when it does not give the secrets the stores of the
// registration are kept under (the passphrase file's entropy, the vault's passphrases) now:
// every one of those stores is unread until it does. Empty when it gives them, its own or
// the built-in ones.
QString unreadSecretsFile()
{
    if (deriveSecureStoreEntropy() && o1works::O1SecVault::passphrasesRead())
        return QString();
    return QStringLiteral("the secrets file ") + o1works::O1LocalSecrets().filePath();
}

// A file that is there and does not read now, under the bound of the store that reads it;
// its absence is no failure.
bool isThereAndUnread(const QString &path, qint64 maxBytes)
{
    QByteArray bytes;
    return o1settings::readStoredFile(path, maxBytes, &bytes, "The file could not be read:")
           == o1settings::StoredFile::Unread;
}

}  // namespace

bool AgentModule::loadRegistrationSettings()
{
    logDebug(0) << "Loading registration settings";
    O1Path *paths = O1Path::instance();
    m_unreadRegistrationFile = unreadSecretsFile();
    if (!m_unreadRegistrationFile.isEmpty())
        return false;
    // A vault the start could not set up without the secrets is set up now that they read:
    // one that has no key entries yet is made.
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    if (vault.initRefused())
        vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
    if (!openVaultWithStoredPassphrase(&m_unreadRegistrationFile))
        return false;

    O1SettingsStore store;
    const QString currentMac = getMacAddress();
    const QString storePath = paths->getUserClientSettingsStorePath();
    // A store that is there and did not read is neither damaged nor empty: nothing is
    // restored over it, nothing written, and no registration made in its place.
    const auto storeRead = [&store, &storePath, this] {
        store.setFile(storePath);
        if (!store.unread())
            return true;
        m_unreadRegistrationFile = QStringLiteral("the settings store ") + storePath;
        return false;
    };
    if (!storeRead())
        return false;
    const auto text = [&store](const char *key) { return store.getValue(QLatin1String(key), QString()); };
    const auto integer = [&store](const char *key) { return store.getIntValue(QLatin1String(key), 0); };

    m_templateRegKey = text("templateRegKey");
    if (m_templateRegKey.isEmpty()) {
        logDebug(0) << "Template key not found, possible corruption of settings store,restore of settings will be "
                       "attempted";
        if (restoreUserClientSettings()) {
            logDebug(0) << "Successfully restored User Client backup settings";
            if (!storeRead())
                return false;
            m_templateRegKey = text("templateRegKey");
        } else if (!m_unreadRegistrationFile.isEmpty()) {
            return false;
        } else {
            logDebug(0) << "Failed to restore User Client backup settings";
        }
    }

    m_registerWithToken = settingsTextToInt(text("registerWithToken")) != 0;
    m_lastMaintenanceTime = text("vmLastMaintennaceTimeUTC");
    m_danglingState = integer("vmIsDangling");
    const QString danglingReason = text("vmIsDanglingBecause");
    if (m_danglingState == 1) {
        qWarning() << "Old system where MAC address was checked, set it back as active VM";
        setDanglingVM(0, QString());
    }
    m_vmMacAddr = text("vmMacAddr");
    m_vmBiosGuid = text("vmBiosGuid");
    if (m_vmBiosGuid.isEmpty())
        setBiosGUIDOnceForOldVM();
    setSharedText(m_adminEmail, text("adminEmail"));
    setSharedText(m_vmName, text("vmName"));
    m_deletedVM = integer("vmIsDeleted") != 0;
    m_bprtWriteError = integer("bprtWriteError");
    m_autoRestart = integer("autoRestart") != 0;
    if (m_autoRestart) {
        // One-shot: the flag covers this run only. A store of its own, so that what the
        // calls above have stored since this one was read stays.
        O1SettingsStore reset;
        reset.setFile(paths->getUserClientSettingsStorePath());
        reset.setIntValue(QStringLiteral("autoRestart"), 0);
        if (!reset.writeToFile())
            qWarning() << "The maintenance restart's flag could not be cleared: the next start counts as a "
                          "maintenance restart too";
    }
    const QString currentBiosGuid = O1AgentUtils::getBiosGUID();
    QString first;
    QDebug(&first).nospace() << "\n" << kSummaryFrame << "\nAuto registered with Control generated Token :"
                             << m_registerWithToken << "\nAuthorizing admin: " << m_adminEmail
                             << "\nVMName :        [" << m_vmName << "]"
                             << "\nVM Mac Address (at VM registration):  [" << m_vmMacAddr << "] "
                             << "\nCurrent MAC address: [" << currentMac << "] "
                             << "\nBIOS GUID (at VM registration):  [" << m_vmBiosGuid << "] "
                             << "\nCurrent BIOS GUID: [" << currentBiosGuid << "] "
                             << "\nLast upgrade/reset time UTC:        [" << m_lastMaintenanceTime << "]"
                             << "\nVM is dangling (0 is good):" << m_danglingState << "\nReason: [" << danglingReason
                             << "]" << "\nIs Service start due to Maintenance [" << m_autoRestart << "]"
                             << "\nVM is deleted by Control (false is good):" << m_deletedVM << "\"\n"
                             << kSummaryFrame;
    logDebug(0).noquote() << first;

    m_templateMacAddr = text("templateMacAddr");
    m_templateFQDN = text("templateFQDN");
    setSharedText(m_vmRegKey, text("vmRegKey"));
    m_templateLastInfoHash = text("templateLastInfoHash");
    m_configStatus = settingsTextToInt(text("configStatus"));
    m_credentialsKey = text("credentialsKey");
    if (m_deletedVM && !m_credentialsKey.isEmpty())
        deleteDeletedVMCredential();
    m_unregistrationAcceptedKey = text("unregistrationAcceptedKey");

    const QString vmKey = vmRegKey();
    if (!vmKey.isEmpty())
        setRegistrationKey(vmKey);
    else if (!m_templateRegKey.isEmpty())
        setRegistrationKey(m_templateRegKey);

    m_initialSetupComplete = integer("initialSetupComplete") != 0;
    m_setupCompleteRun = integer("setupCompleteRun");
    const QString setupCompleteRunState = text("setupCompleteRunState");
    m_runOnceRun = integer("runOnceRun");
    const QString runOnceRunState = text("runOnceRunState");
    m_suspendedVM = integer("vmIsSuspend") == 1;
    m_vmSuspendTimestamp = text("vmSuspendTimestamp");
    m_appliedPolicyHash = text("appliedPolicyHash");
    const QString preMigrationTemplateKey = text("preMigrationtemplateRegKey");
    m_preMigrationVMRegKey = text("preMigrationVMRegKey");
    const QString preMigrationBiosGuid = text("preMigrationVMBiosGuid");
    if (!preMigrationTemplateKey.isEmpty() || !m_preMigrationVMRegKey.isEmpty())
        logDebug(0).noquote() << "\n" + kSummaryFrame + "\nPre Pool migration details: Template Reg key: "
                                     + O1AgentUtils::getKeyPrefix(preMigrationTemplateKey) + " VM Reg Key : "
                                     + O1AgentUtils::getKeyPrefix(m_preMigrationVMRegKey) + " Bios GUID : "
                                     + preMigrationBiosGuid + "\n" + kSummaryFrame;

    const QString restoreDate = text("settingsStoreRestoreDate");
    m_customStartupStopOnFailure = integer("customStartupStopOnFailure") != 0;
    m_customScriptRunOnResume = integer("customScriptRunOnResume") != 0;
    m_customStartupScriptPreviouslyFailed = integer("customScriptPreviousRunFail") != 0;
    m_velmoraConfigMgr.aadPackageName = text("aadPackageName");
    m_awsTemplateSelfLink = text("AWSTemplateSelfLink");
    m_awsVmSelfLink = text("AWSVmSelfLink");
    m_gcpTemplateSelfLink = text("GCPTemplateSelfLink");
    m_gcpVmSelfLink = text("GCPVmSelfLink");
    m_azureTemplateSelfLink = text("AzureTemplateSelfLink");
    m_azureVmSelfLink = text("AzureVmSelfLink");
    if (m_maintenanceManager)
        m_maintenanceManager->setUpgradeAttemptCount(integer("upgradeAttemptCount"));

    QString second;
    QDebug(&second).nospace() << "\n" << kSummaryFrame << "\nThis is recovered setting :[" << !restoreDate.isEmpty()
                              << "] Recovery date :" << restoreDate
                              << "\nTemplate Reg key: " << O1AgentUtils::getKeyPrefix(m_templateRegKey)
                              << "\nAuto registered with Control generated Token :" << m_registerWithToken
                              << "\nTemplate MacAddress:    " << m_templateMacAddr << "\nMacFQDN:       "
                              << m_templateFQDN << "\nTemplate Info hash: " << m_templateLastInfoHash
                              << "\nMultiUser: [       " << bool(m_multiUserHost) << "]"
                              << "\nControl Server   : " << getControlUrl()
                              << "\nVM Reg Key:      " << O1AgentUtils::getKeyPrefix(vmKey)
                              << "\nVMName :        [" << m_vmName << "]"
                              << "\nVM Mac Address (at VM registration):  [" << m_vmMacAddr << "] "
                              << "\nCurrent MAC address: [" << currentMac << "] "
                              << "\nBIOS GUID (at VM registration):  [" << m_vmBiosGuid << "] "
                              << "\nCurrent BIOS GUID: [" << currentBiosGuid << "] "
                              << "\nInitial Setup of VM is Complete ? [" << m_initialSetupComplete << "]"
                              << "\nDomain Configuration Status (0 is good): " << m_configStatus
                              << "\nSetupComplete run status (0 is not run)" << m_setupCompleteRun << "\nReason: ["
                              << setupCompleteRunState << "]" << "\nRunOnce run status (0 is not run)" << m_runOnceRun
                              << "\nReason: [" << runOnceRunState << "]" << "\nIsVMSuspend [" << m_suspendedVM << "]"
                              << "\nVMSuspendTimestamp (UTC): [" << m_vmSuspendTimestamp << "]"
                              << "\nCustom Startupscript stop on failure: [" << m_customStartupStopOnFailure << "]"
                              << "\nCustom Startupscript run on resume: [" << m_customScriptRunOnResume << "]"
                              << "\nCustom Startupscript previous run fail: [" << m_customStartupScriptPreviouslyFailed
                              << "]" << "\naws template Self Link: [" << m_awsTemplateSelfLink << "]"
                              << "\naws VM Self Link: [" << m_awsVmSelfLink << "]"
                              << "\ngcp template Self Link: [" << m_gcpTemplateSelfLink << "]"
                              << "\ngcp VM self link: [" << m_gcpVmSelfLink << "]"
                              << "\nAzure template Self Link: [" << m_azureTemplateSelfLink << "]"
                              << "\nAzure VM self link: [" << m_azureVmSelfLink << "]\n"
                              << kSummaryFrame;
    logDebug(0).noquote() << second;

    if (m_templateRegKey.isEmpty()) {
        qWarning() << "Failed to unlock";
        return false;
    }

    const bool configPresent = settingsTextToInt(text("velmoraConfigPresent")) != 0;
    const bool useSecureCredentials = settingsTextToInt(text("useSecureCredentials")) != 0;
    const QString adminDomain = text("adminDomain");
    const QString adminUserName = text("adminUserName");
    const QString domainOU = text("domainOU");
    const QString domainFQDN = text("domainFQDN");
    const bool doNotJoinDomain = settingsTextToInt(text("doNotJoinDomain")) != 0;
    m_velmoraConfigMgr.setVelmoraConfigCredentialsInfo(useSecureCredentials, m_credentialsKey);
    const bool useSecureKeyVault = settingsTextToInt(text("useSecureKeyVaultCredentials")) != 0;
    m_keyVaultCredentialsKey = text("keyvaultcredentialsKey");
    m_velmoraConfigMgr.setVelmoraConfigKeyVaultInfo(useSecureKeyVault, m_keyVaultCredentialsKey, text("keyvaultname"));
    m_velmoraConfigMgr.credentialsWriteError = integer("credentialsWriteError");
    m_velmoraConfigMgr.keyVaultCredentialsWriteError = integer("keyvaultcredentialsWriteError");
    m_velmoraConfigMgr.setVelmoraConfigDomainJoin(adminDomain, adminUserName, domainOU, domainFQDN, configPresent,
                                                  doNotJoinDomain);

    const int count = integer("localGroupInfoCount");
    logDebug(0) << "Total local groups " << count;
    QList<O1VelmoraConfigMgr::O1LocalGroupJoin> groups;
    for (int n = 0; n < count; ++n) {
        const QString key = QStringLiteral("localGroupInfo") + QString::number(n);
        const QString entry = store.getValue(key, QString());
        logDebug(0) << "Local group info " << key << " Read " << entry;
        const QStringList parts = entry.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
        if (parts.size() != 3) {
            qWarning() << "Did not find all components of local group addition in " << entry;
            continue;
        }
        O1VelmoraConfigMgr::O1LocalGroupJoin group;
        group.domain = parts.at(0);
        group.domainAccountName = parts.at(1);
        group.localGroup = parts.at(2);
        groups.append(group);
        logDebug(0) << "Key: " << key << " Domain Name: " << group.domain << " Domain Account Name: "
                    << group.domainAccountName << " Local Group Name: " << group.localGroup;
    }
    m_velmoraConfigMgr.setVelmoraConfigLocalGroupInfo(groups);

    const int runOnceNeedsReboot = integer("runOnceNeedsReboot");
    const int runOnceStopOnFailure = integer("runOnceStopOnFailure");
    logDebug(0) << "RunOnce script details from settings store Needs Reboot: (" << runOnceNeedsReboot
                << ") StopOnFailure : (" << runOnceStopOnFailure << ")";
    m_velmoraConfigMgr.setVelmoraConfigRunOnceInfo(runOnceNeedsReboot != 0, runOnceStopOnFailure != 0);
    loadModuleRegistrationSettings(store);
    return true;
}

void AgentModule::loadModuleRegistrationSettings(O1SettingsStore &) {}

QString AgentModule::getCredentialKeyForSecureVault(const char *key, QString *why)
{
    const auto failed = [why](const char *text) {
        if (why)
            *why = QLatin1String(text);
        return QString();
    };
    O1PlatformSecureStore secureStore;
    secureStore.setFile(O1Path::instance()->getSecStorePath());
    const QString passphrase = secureStore.getValue(kPassphraseKey);
    if (passphrase.isEmpty()) {
        qWarning() << "Key not found, template has to be registered to perform this operation: " << kPassphraseKey;
        return failed("the machine is not registered (no key for the secured vault)");
    }
    if (o1works::O1SecVault::instance().open(passphrase) != o1works::O1SecVault::Opened) {
        qWarning() << "Failed to unlock the secured vault from given key";
        return failed("the secured vault did not open with its key");
    }
    if (!key)
        return QString();
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    if (store.readFailed())
        return failed("the settings store could not be read");
    const QString value = store.getValue(QLatin1String(key), QString());
    return value.isEmpty() ? failed("no credential is stored") : value;
}

void AgentModule::setRegistrationKey(QString key)
{
    setSharedText(m_registrationKey, key);
}

void AgentModule::setBiosGUIDOnceForOldVM()
{
    const QString guid = O1AgentUtils::getBiosGUID();
    logDebug(0) << "BIOS GUID is not present, will save current as last one : " << guid;
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    m_vmBiosGuid = guid;
    store.setValue(QStringLiteral("vmBiosGuid"), guid);
    if (!store.writeToFile())
        qWarning() << "The BIOS GUID could not be stored, the next start stores the one it finds";
}

void AgentModule::readNStoreVelmoraConfig()
{
    const QString path = O1Path::instance()->getConfigFilePath();
    logDebug(0) << "Reading velmora config file : already read?  :"
                << (m_velmoraConfigMgr.velmoraConfigPresent ? "true" : "false");
    if (m_velmoraConfigMgr.velmoraConfigPresent) {
        // Absent only when the system says so: a new file whose look failed would be skipped
        // and then deleted with the registration, and its values lost.
        // Under the bound of the read that follows, and wiped at once: the file holds the
        // domain account's password.
        QByteArray bytes;
        const o1settings::StoredFile found = o1settings::readStoredFile(
            path, O1VelmoraConfigMgr::kMaxConfigBytes, &bytes, "The deployment configuration file could not be read:");
        o1works::cleanse(bytes);
        if (found == o1settings::StoredFile::Absent) {
            logDebug(0) << "Domain Join , required values are already present in secured storage, new config file "
                           "does not exist";
            return;
        }
        logDebug(0) << "Domain Join , required values are already present in secured storage, but new file exists "
                       "will read it.";
    }
    const bool present = m_velmoraConfigMgr.readVelmoraConfig(path);
    logDebug(0) << "Going to save the Velmora Config details in secured storage, it's  "
                << (present ? "Present" : "Absent");
    if (present)
        saveVelmoraConfigDetails();
}

bool AgentModule::saveVelmoraConfigDetails()
{
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        qWarning() << "Failed to open secured settings file, unable to read Velmora Config";
    logDebug(0) << "Going to save VelmoraConfig values to storage";
    putVelmoraConfigDetails(store);
    if (store.writeToFile()) {
        m_velmoraConfigUnstored = false;
        m_velmoraConfigMgr.settleReplacedCredentials(true);
        return true;
    }
    // Its credential stays unsettled: the registration's write names it, or drops it.
    m_velmoraConfigUnstored = true;
    qWarning() << "The deployment configuration could not be stored in the settings store: its file stays, and the "
                  "registration's write takes its values";
    return false;
}

void AgentModule::saveLateVelmoraConfigCredential()
{
    if (saveVelmoraConfigDetails()) {
        if (m_velmoraConfigFileDue)
            removeReadVelmoraConfigFile();
        return;
    }
    if (!m_velmoraConfigFileDue)
        return;
    // The registration's write went before: nothing else carries the record in this run.
    qWarning() << "The deployment configuration's late credential could not be stored: the earlier one stays, "
                  "and the configuration file with it for the next start";
    m_velmoraConfigMgr.settleReplacedCredentials(false);
    m_velmoraConfigFileDue = false;
}

bool AgentModule::writeWithVelmoraConfig(O1SettingsStore &store)
{
    const bool withConfig = m_velmoraConfigUnstored;
    if (withConfig)
        putVelmoraConfigDetails(store);
    const bool stored = store.writeToFile();
    if (withConfig) {
        m_velmoraConfigUnstored = !stored;
        m_velmoraConfigMgr.settleReplacedCredentials(stored);
        if (stored)
            logDebug(0) << "The deployment configuration is stored with the registration";
    }
    return stored;
}

void AgentModule::putVelmoraConfigDetails(O1SettingsStore &store) const
{
    const O1VelmoraConfigMgr &config = m_velmoraConfigMgr;
    store.setIntValue(QStringLiteral("velmoraConfigPresent"), 1);
    store.setValue(QStringLiteral("useSecureCredentials"), QString::number(config.useSecureCredentials ? 1 : 0));
    store.setValue(QStringLiteral("doNotJoinDomain"), QString::number(config.doNotJoinDomain ? 1 : 0));
    // A key, or in its place the code of the write the store refused; with neither, the
    // stored ones stay as they are.
    const auto storeKey = [&store](const char *keyName, const char *errorName, const QString &key, long writeError) {
        if (!key.isEmpty()) {
            store.setValue(QLatin1String(keyName), key);
            store.remove(QLatin1String(errorName));
        } else if (writeError != 0) {
            store.remove(QLatin1String(keyName));
            store.setIntValue(QLatin1String(errorName), int(writeError));
        }
    };
    if (!config.credentialsKey.isEmpty())
        logDebug(0) << "Credentials Key exists saving that key in Secured Vault";
    storeKey("credentialsKey", "credentialsWriteError", config.credentialsKey, config.credentialsWriteError);
    store.setValue(QStringLiteral("useSecureKeyVaultCredentials"),
                   QString::number(config.useSecureKeyVaultCredentials ? 1 : 0));
    if (!config.keyVaultCredentialsKey.isEmpty())
        logDebug(0) << "Key Vault Credentials Key exists saving that key in Secured Vault";
    storeKey("keyvaultcredentialsKey", "keyvaultcredentialsWriteError", config.keyVaultCredentialsKey,
             config.keyVaultCredentialsWriteError);
    if (config.doNotJoinDomain) {
        qWarning() << "DoNotJoinDomain is set clearing up credentials";
        store.setValue(QStringLiteral("domainOU"), QString());
        store.setValue(QStringLiteral("domainFQDN"), QString());
    } else {
        store.setValue(QStringLiteral("domainOU"), config.domainOU);
        store.setValue(QStringLiteral("domainFQDN"), config.domainFQDN);
        if (!config.keyVaultName.isEmpty())
            store.setValue(QStringLiteral("keyvaultname"), config.keyVaultName);
    }
    logDebug(0) << "Saved local group info count: " << config.localGroupInfo.size();
    store.setIntValue(QStringLiteral("localGroupInfoCount"), int(config.localGroupInfo.size()));
    for (qsizetype n = 0; n < config.localGroupInfo.size(); ++n) {
        const O1VelmoraConfigMgr::O1LocalGroupJoin &entry = config.localGroupInfo.at(n);
        const QString key = QStringLiteral("localGroupInfo") + QString::number(n);
        logDebug(0) << "Key: " << key << " Domain Name: " << entry.domain << " Domain Account Name: "
                    << entry.domainAccountName << " Local Group Name: " << entry.localGroup;
        store.setValue(key, entry.domain + QLatin1Char(',') + entry.domainAccountName + QLatin1Char(',')
                                + entry.localGroup);
    }
    logDebug(0) << "Store RunOnce script details in settings store Needs Reboot (" << config.runOnceScript.needsReboot
                << ") Stop on failure : (" << config.runOnceScript.stopOnFailure << ")";
    store.setIntValue(QStringLiteral("runOnceNeedsReboot"), config.runOnceScript.needsReboot ? 1 : 0);
    store.setIntValue(QStringLiteral("runOnceStopOnFailure"), config.runOnceScript.stopOnFailure ? 1 : 0);
    store.setIntValue(QStringLiteral("customStartupStopOnFailure"), config.customStartupScript.stopOnFailure ? 1 : 0);
    store.setIntValue(QStringLiteral("customScriptRunOnResume"), config.customScriptRunOnResume ? 1 : 0);
    store.setValue(QStringLiteral("aadPackageName"), config.aadPackageName);
    store.setIntValue(QStringLiteral("doNotJoinAAD"), config.doNotJoinAAD ? 1 : 0);
    if (config.needsTemplateJoin) {
        store.setValue(QStringLiteral("templateOU"), config.templateJoinOU);
        store.setIntValue(QStringLiteral("needsTemplateDomainJoin"), 1);
    }
    // The entries the new keys replace are listed in the write that forgets them.
    config.listReplacedCredentials(store);
}

void AgentModule::eraseVelmoraConfig()
{
    m_velmoraConfigMgr.wipeSecretString();
    qWarning() << "Going to erase VelmoraConfig details";
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    logDebug(0) << "Going to remove VelmoraConfig values from storage";
    for (const char *key : {"velmoraConfigPresent", "adminDomain", "adminUserName", "domainPWD", "domainFQDN"})
        store.remove(QLatin1String(key));
    if (!store.writeToFile()) {
        qWarning() << "The VelmoraConfig values could not be removed from storage, they stay";
        return;
    }
    logDebug(0) << "Done removing VelmoraConfig values from storage";
}

// A store that holds no registration is not worth a backup: it would replace a good one.
void AgentModule::backupUserClientSettings()
{
    logDebug(0) << "AgentModule::backupUserClientSettings";
    O1Path *paths = O1Path::instance();
    if (!openVaultWithStoredPassphrase())
        return;
    O1SettingsStore mainStore;
    mainStore.setFile(paths->getUserClientSettingsStorePath());
    if (mainStore.getValue(QStringLiteral("templateRegKey"), QString()).isEmpty()) {
        qWarning() << "Settings store holds no registration, the backup is not replaced";
        return;
    }
    const QByteArray content = settingsContent(mainStore);
    logDebug(0) << "Completed reading settings store";

    // The new backup replaces the old one in a single step: a write that fails keeps it.
    O1SettingsStore backup;
    backup.setFile(paths->getUserClientSettingsBackupStorePath());
    if (backup.unread()) {
        qWarning() << "Settings store backup could not be read, it is not replaced";
        return;
    }
    settingsTakeContent(backup, content);
    if (!backup.writeToFile())
        qWarning() << "Settings store backup could not be written, the previous backup stays";
    logDebug(0) << "TemplateRegKey length in backup file"
                << backup.getValue(QStringLiteral("templateRegKey"), QString()).size();
    logDebug(0) << "VMRegKey length in backup file" << backup.getValue(QStringLiteral("vmRegKey"), QString()).size();
}

// The backup is read whole before the main store is touched: a backup that cannot be
// read, or holds no registration, leaves the main store as it is; so does a write that
// fails, since the new content replaces the file in a single step.
bool AgentModule::restoreUserClientSettings()
{
    logDebug(0) << "AgentModule::restoreUserClientSettings";
    if (!isUserClientSettingsBackupPresent()) {
        logDebug(0) << "UserClientSettings backup not found";
        return false;
    }
    O1Path *paths = O1Path::instance();
    O1SettingsStore backup;
    const QString backupPath = paths->getUserClientSettingsBackupStorePath();
    backup.setFile(backupPath);
    if (backup.unread()) {
        qWarning() << "UserClientSettings backup could not be read, it is not restored";
        m_unreadRegistrationFile = QStringLiteral("the settings store's backup ") + backupPath;
        return false;
    }
    if (backup.readFailed() || backup.getValue(QStringLiteral("templateRegKey"), QString()).isEmpty()) {
        qWarning() << "UserClientSettings backup cannot be read or holds no registration, it is not restored";
        return false;
    }
    const QByteArray content = settingsContent(backup);

    O1SettingsStore mainStore;
    const QString mainPath = paths->getUserClientSettingsStorePath();
    mainStore.setFile(mainPath);
    // Only a store whose bytes read and hold no registration is replaced.
    if (mainStore.unread()) {
        qWarning() << "UserClientSettings could not be read, the backup is not restored over it";
        m_unreadRegistrationFile = QStringLiteral("the settings store ") + mainPath;
        return false;
    }
    settingsTakeContent(mainStore, content);
    mainStore.setValue(QStringLiteral("configStatus"), QStringLiteral("0"));
    mainStore.setValue(QStringLiteral("settingsStoreRestoreDate"), settingsNowText());
    if (!mainStore.writeToFile()) {
        qWarning() << "UserClientSettings backup could not be written to the settings store";
        return false;
    }
    const auto text = [&mainStore](const char *key) { return mainStore.getValue(QLatin1String(key), QString()); };
    m_templateRegKey = text("templateRegKey");
    m_templateMacAddr = text("templateMacAddr");
    m_templateFQDN = text("templateFQDN");
    setSharedText(m_vmRegKey, text("vmRegKey"));
    m_vmMacAddr = text("vmMacAddr");
    m_vmBiosGuid = text("vmBiosGuid");
    setSharedText(m_adminEmail, text("adminEmail"));
    setSharedText(m_vmName, text("vmName"));
    return true;
}

// Absent only when the system says it is not there: a backup whose look fails is there all
// the same, and its read tells the rest.
bool AgentModule::isUserClientSettingsBackupPresent()
{
    logDebug(0) << "AgentModule::isUserClientSettingsBackupPresent";
    const QString path = O1Path::instance()->getUserClientSettingsBackupStorePath();
    QByteArray bytes;
    const bool present = o1settings::readStoredFile(path, O1SettingsStore::kMaxFileBytes, &bytes,
                                                    "The settings store's backup could not be read:")
                         != o1settings::StoredFile::Absent;
    logDebug(0) << path << (present ? " exist." : " does not exist.");
    return present;
}

QString AgentModule::findUnreadRegistrationFile() const
{
    const QString secrets = unreadSecretsFile();
    if (!secrets.isEmpty())
        return secrets;
    O1Path *paths = O1Path::instance();
    // Read as the start reads it: a file whose bytes read and do not unprotect is unread.
    O1PlatformSecureStore secureStore;
    secureStore.setFile(paths->getSecStorePath());
    if (secureStore.unread())
        return QStringLiteral("the passphrase file ") + paths->getSecStorePath();
    // The entries the registration's files need, by their names: a listing of the folder
    // that failed would name none of them.
    if (!o1works::O1SecVault::instance().entriesReadWhole(
            {paths->getUserClientSettingsStorePath(), paths->getUserClientSettingsBackupStorePath()}))
        return QStringLiteral("the secure vault's files in ") + paths->getSecVaultRealPath();
    if (isThereAndUnread(paths->getUserClientSettingsStorePath(), O1SettingsStore::kMaxFileBytes))
        return QStringLiteral("the settings store ") + paths->getUserClientSettingsStorePath();
    if (isThereAndUnread(paths->getUserClientSettingsBackupStorePath(), O1SettingsStore::kMaxFileBytes))
        return QStringLiteral("the settings store's backup ") + paths->getUserClientSettingsBackupStorePath();
    return QString();
}

AgentModule::OldTreeMigration AgentModule::migrateOldTree()
{
    O1Path *paths = O1Path::instance();
    const QString oldFolder = paths->getOldBasePath();
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    const bool wasPending = m_migrationPending;
    // A removal that stopped half-way holds nothing that is not in the data tree.
    paths->finishOldTreeRemoval();
    QString unread;
    const O1Path::OldTree found = paths->checkIfPerformCopyFromOldPath(&unread);
    if (found == O1Path::OldTree::Unread) {
        vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
        m_migrationFailure = unread + QStringLiteral(" could not be read");
        m_migrationPending = true;
        qWarning().noquote() << "Whether the old version's files are to be carried over is not known ("
                                    + m_migrationFailure + "), nothing is carried over yet";
        return OldTreeMigration::Pending;
    }
    if (found != O1Path::OldTree::CopyFromOldPath) {
        if (found == O1Path::OldTree::BothExist) {
            if (oldTreeCarriedOver()) {
                logDebug(0) << "The old version's files were carried over by an earlier start, their removal is "
                               "finished now ("
                            << oldFolder << ")";
                removeCarriedOverOldTree();
            } else {
                qWarning() << "Old and new path (improperly created?)both exist. If this is error condition, Stop "
                              "service , delete "
                           << paths->getBasePath() << "  and start service again";
            }
        } else {
            paths->removeEmptyOldFolders();
            if (wasPending)
                qWarning() << "The old version's files are no longer there to carry over, the start goes on with "
                              "the data folder as it is ("
                           << oldFolder << ")";
        }
        vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
        m_migrationPending = false;
        m_migrationFailure.clear();
        return OldTreeMigration::Gone;
    }
    QString failure;
    const OldTreeCopy copy = copyOldSettingstoNewFolder(&failure);
    vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
    if (copy == OldTreeCopy::Copied) {
        m_migrationPending = false;
        m_migrationFailure.clear();
        return OldTreeMigration::Migrated;
    }
    // Only files that read and do not decipher tell of a registration lost for good, and
    // only a finished backup lets the old tree go: anything else may pass, and the old tree
    // is the only copy of the registration until it has been carried over. It is lost only
    // once it is gone: one that stays would end every start the same way.
    if (copy == OldTreeCopy::Undecipherable && m_oldTreeBackedUp) {
        logDebug(0) << "Old directory cannot be decrypted, removing it now (" << oldFolder
                    << "). It's backed up here if needed (" << paths->getOldBackupPath() << ")";
        logDebug(0) << "Run reregister_poolvm to bring this VM back in the pool, only Persistent VMs can be revived";
        if (paths->removeBackedUpOldTree()) {
            m_migrationPending = false;
            return OldTreeMigration::Lost;
        }
        failure = QStringLiteral("they do not decipher and could not be removed from ") + oldFolder;
    } else if (copy == OldTreeCopy::Undecipherable) {
        failure = QStringLiteral("its safety copy ") + paths->getOldBackupPath() + QStringLiteral(" could not be made");
    }
    qWarning() << "Old directory could not be carried over, keeping it for another attempt (" << oldFolder << ")";
    m_migrationFailure = failure;
    m_migrationPending = true;
    return OldTreeMigration::Pending;
}

bool AgentModule::oldTreeCarriedOver()
{
    O1Path *paths = O1Path::instance();
    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
    if (!openVaultWithStoredPassphrase())
        return false;
    O1SettingsStore live;
    live.setFile(paths->getUserClientSettingsStorePath());
    const auto liveText = [&live](const char *key) { return live.getValue(QLatin1String(key), QString()); };
    const QString templateKey = liveText("templateRegKey");
    const QString vmKey = liveText("vmRegKey");
    if (live.readFailed() || liveText("movedFromOldLocation").isEmpty() || templateKey.isEmpty())
        return false;

    O1PlatformSecureStore oldSecureStore;
    oldSecureStore.setFile(paths->getOldSecStorePath());
    const QString passphrase = oldSecureStore.getValue(kPassphraseKey);
    if (oldSecureStore.unread() || passphrase.isEmpty())
        return false;
    // Read where it lies: nothing is made in the old tree for an entry it lacks.
    const QString oldVault = paths->getOldSecVaultPath();
    vault.setFolder(oldVault.toLower(), oldVault);
    bool same = false;
    if (vault.open(passphrase) == o1works::O1SecVault::Opened) {
        O1SettingsStore old;
        old.setFile(paths->getOldUserClientSettingsStorePath());
        const QString oldVmKey = old.getValue(QStringLiteral("vmRegKey"), QString());
        // The live store may have gone on from the old tree's template registration to a
        // machine's: the old tree then holds nothing the live store does not.
        same = !old.readFailed() && old.getValue(QStringLiteral("templateRegKey"), QString()) == templateKey
               && (oldVmKey.isEmpty() || oldVmKey == vmKey);
    }
    vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
    return same;
}

bool AgentModule::removeCarriedOverOldTree()
{
    O1Path *paths = O1Path::instance();
    // Kept without overwriting: a copy that stopped half-way is completed.
    if (!copyDirectoryRecursively(paths->getOldBasePath(), paths->getOldBackupPath(), false)) {
        qWarning() << "The old version's files could not be copied to their safety copy, they stay until a later "
                      "start ("
                   << paths->getOldBackupPath() << ")";
        return false;
    }
    logDebug(0) << "Old directory succesfuly BACKED UP " << paths->getOldBasePath();
    return paths->removeOldTree();
}

// The override file is waited for first: the migration, pending or not, comes after it.
QString AgentModule::registrationFault() const
{
    return m_migrationPending && !m_overrideUnread ? QStringLiteral("The old version's files could not be carried over")
                                                   : QStringLiteral("The registration's files could not be read");
}

QString AgentModule::registrationFaultDetail() const
{
    return m_migrationPending && !m_overrideUnread ? m_migrationFailure : m_unreadRegistrationFile;
}

// Resumable: an attempt that stopped half-way is taken up again at the next start. The
// safety copy keeps what it already holds, "sec.store" and the Config files replace the
// ones copied before, and the new vault is made afresh (no new settings store exists yet,
// or the migration would not run). The old vault and tree stay until the new settings
// store has been written and read back, and the safety copy is whole.
AgentModule::OldTreeCopy AgentModule::copyOldSettingstoNewFolder(QString *failure)
{
    O1Path *paths = O1Path::instance();
    const QString oldFolder = paths->getOldBasePath();
    m_oldTreeBackedUp = copyDirectoryRecursively(oldFolder, paths->getOldBackupPath(), false);
    if (m_oldTreeBackedUp)
        logDebug(0) << "Old directory succesfuly BACKED UP " << oldFolder;

    O1PlatformSecureStore oldSecureStore;
    oldSecureStore.setFile(paths->getOldSecStorePath());
    logDebug(0) << "Loading registration settings from old location " << paths->getOldSecStorePath();
    if (oldSecureStore.unread()) {
        qWarning() << "The old passphrase file could not be read";
        *failure = QStringLiteral("the old passphrase file ") + paths->getOldSecStorePath()
                   + QStringLiteral(" could not be read");
        return OldTreeCopy::Failed;
    }
    const QString passphrase = oldSecureStore.getValue(kPassphraseKey);
    if (passphrase.isEmpty()) {
        qWarning() << "Key not found: " << kPassphraseKey;
        return OldTreeCopy::Undecipherable;
    }
    if (!paths->copyFilesFromOldPath(paths->getOldSecStorePath(), paths->getSecStorePath())) {
        *failure = QStringLiteral("the old passphrase file could not be copied to ") + paths->getSecStorePath();
        return OldTreeCopy::Failed;
    }
    if (!paths->copyFilesFromOldPath(paths->getOldConfigPath(), paths->getConfigPath())) {
        *failure = QStringLiteral("the old configuration files could not be copied to ") + paths->getConfigPath();
        return OldTreeCopy::Failed;
    }

    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    const QString oldVault = paths->getOldSecVaultPath();
    // Read where it lies: nothing is made in the old tree for an entry it lacks.
    vault.setFolder(oldVault.toLower(), oldVault);
    if (vault.open(passphrase) != o1works::O1SecVault::Opened) {
        // The flag tells of this open's reads.
        if (vault.keyEntriesUnread()) {
            qWarning() << "The old vault's key files could not be read";
            *failure =
                QStringLiteral("the old vault's key files in ") + oldVault + QStringLiteral(" could not be read");
            return OldTreeCopy::Failed;
        }
        qWarning() << "Failed to unlock";
        return OldTreeCopy::Undecipherable;
    }
    logDebug(0) << "Unlocked old vault";
    O1SettingsStore oldStore;
    oldStore.setFile(paths->getOldUserClientSettingsStorePath());
    if (oldStore.unread()) {
        qWarning() << "Old settings could not be read";
        *failure = QStringLiteral("the old settings store ") + paths->getOldUserClientSettingsStorePath()
                   + QStringLiteral(" could not be read");
        return OldTreeCopy::Failed;
    }
    if (oldStore.readFailed()) {
        qWarning() << "Old settings could not be deciphered with the old vault";
        return OldTreeCopy::Undecipherable;
    }
    const QByteArray content = settingsContent(oldStore);
    logDebug(0) << "Read old settings ";

    // Asked before the new vault's folder is emptied: without it nothing can be made there.
    const std::optional<QString> builtIn = o1works::O1SecVault::defaultPassphrase();
    if (!builtIn) {
        *failure = QStringLiteral("the secrets file ") + o1works::O1LocalSecrets().filePath()
                   + QStringLiteral(" could not be read");
        return OldTreeCopy::Failed;
    }
    // What an attempt that stopped half-way made of the new vault goes whole first: a new
    // vault is never made among files that stayed of an old one.
    vplat::Files::TreeLeft left;
    if (!vplat::Host::instance().files().removeFolderTree(paths->getSecVaultRealPath(), &left)) {
        qWarning() << "The new vault's folder could not be emptied" << paths->getSecVaultRealPath() << "Error: ("
                   << left.firstError << ")" << left.entries << "entries stay, the first:" << left.firstPath;
        *failure = QStringLiteral("the new vault's folder ") + paths->getSecVaultRealPath()
                   + QStringLiteral(" could not be emptied");
        return OldTreeCopy::Failed;
    }
    paths->createPath(paths->getSecVaultRealPath());
    vault.init(paths->getSecVaultPath(), paths->getSecVaultRealPath());
    logDebug(0) << "New sec vault init";
    if (passphrase != *builtIn) {
        const int changed = vault.setPassphrase(*builtIn, passphrase);
        if (changed != o1works::O1SecVault::PassphraseChanged) {
            *failure = QStringLiteral("the new vault in ") + paths->getSecVaultRealPath()
                       + passphraseNotSet(changed);
            logDebug(0) << "New sec vault change pin Err: " << changed;
            return OldTreeCopy::Failed;
        }
    }
    const int opened = vault.open(passphrase);
    logDebug(0) << "New sec vault change pin Err: " << opened;
    if (opened != o1works::O1SecVault::Opened) {
        *failure =
            QStringLiteral("the new vault in ") + paths->getSecVaultRealPath() + QStringLiteral(" could not be opened");
        return OldTreeCopy::Failed;
    }

    const QString newPath = paths->getUserClientSettingsStorePath();
    {
        O1SettingsStore newStore;
        newStore.setFile(newPath);
        settingsTakeContent(newStore, content);
        const QString templateKey = newStore.getValue(QStringLiteral("templateRegKey"), QString());
        const QString vmKey = newStore.getValue(QStringLiteral("vmRegKey"), QString());
        logDebug(0) << "New settings file created. Able to read templateRegKey " << templateKey.size();
        logDebug(0) << "New settings file created. Able to read VMRegKey " << vmKey.size();
        newStore.setValue(QStringLiteral("movedFromOldLocation"), settingsNowText());
        if (!vmKey.isEmpty()) {
            logDebug(0) << "Initial setupcomplete set to true for VM as VMRegKey exists" << vmKey.size();
            newStore.setIntValue(QStringLiteral("initialSetupComplete"), 1);
        }
        // A store there that did not read is neither written over nor removed.
        if (!newStore.writeToFile()) {
            *failure = newStore.unread()
                           ? QStringLiteral("the new settings store ") + newPath + QStringLiteral(" could not be read")
                           : notWritten(QStringLiteral("the new settings store ") + newPath);
            qWarning() << "New settings file could not be written, old directory is kept";
            return OldTreeCopy::Failed;
        }
    }
    O1SettingsStore check;
    check.setFile(newPath);
    if (check.readFailed() || check.getValue(QStringLiteral("movedFromOldLocation"), QString()).isEmpty()) {
        qWarning() << "New settings file could not be read back, old directory is kept";
        *failure = QStringLiteral("the new settings store ") + newPath + QStringLiteral(" could not be read back");
        QFile::remove(newPath);
        return OldTreeCopy::Failed;
    }

    // The registration is carried over whatever becomes of the old tree: one that stays is
    // recognised as carried over at the next start, which finishes its removal.
    logDebug(0) << "Old directory succesfuly copied, removing it now " << oldFolder;
    removeCarriedOverOldTree();
    return OldTreeCopy::Copied;
}
