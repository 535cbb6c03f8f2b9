// AgentModule: the one-shot credential commands (store or test the domain account and the
// key-vault credential) and the one place that replaces the stored domain account.
#include "baseagentmodule/agentmodule.h"

#include "agentservice/agentservice.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "o1systeminfo.h"
#include "util/o1adsutils.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtDebug>

namespace {

const QString kCredentialPassphraseKey = QStringLiteral("key");

// Overwrites the secret's characters where they are, so that every text sharing them (the
// application object's included) reads as zeros. Static data holds no secret read at run
// time and cannot be written.
void credentialWipeInPlace(QString &secret)
{
    if (secret.isEmpty())
        return;
    QChar *units = secret.data_ptr()->isMutable() ? const_cast<QChar *>(secret.constData()) : secret.data();
    for (qsizetype i = 0; i < secret.size(); ++i)
        units[i] = QLatin1Char('0');
}

// The same for a text the caller hands over as constant: its characters are written
// only where they live in a buffer of their own making, never by detaching the object.
void credentialWipeSharedInPlace(const QString &secret)
{
    if (secret.isEmpty() || !secret.data_ptr()->isMutable())
        return;
    QChar *units = const_cast<QChar *>(secret.constData());
    for (qsizetype i = 0; i < secret.size(); ++i)
        units[i] = QLatin1Char('0');
}

// The vault must open before a credential target may be kept in the settings store.
bool credentialVaultOpened()
{
    O1PlatformSecureStore secureStore;
    secureStore.setFile(O1Path::instance()->getSecStorePath());
    const QString passphrase = secureStore.getValue(kCredentialPassphraseKey);
    if (passphrase.isEmpty()) {
        qWarning() << "Key not found, template has to be registered to perform this operation: "
                   << kCredentialPassphraseKey;
        return false;
    }
    if (o1works::O1SecVault::instance().open(passphrase) != o1works::O1SecVault::Opened) {
        qWarning() << "Failed to unlock the secured vault from given key";
        return false;
    }
    return true;
}

// Writes the new entry first; only once the settings store names it are the previous
// entry and its key replaced. A refused write, or a store that cannot take the new key,
// leaves the machine with the credential it had and no entry that nothing names.
template <typename Write, typename Delete>
void credentialReplace(const char *settingsKey, Write write, Delete deleteEntry)
{
    const QString key = QLatin1String(settingsKey);
    const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
    if (!write(target))
        return;
    logDebug(0) << "Credentials stored successfully, saving that key in Secured Vault";
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    const QString previous = store.getValue(key, QString());
    store.setValue(key, target);
    if (!store.writeToFile()) {
        qWarning() << "The new credential's key could not be stored, the previous credential stays";
        deleteEntry(target);
        return;
    }
    if (!previous.isEmpty() && previous != target) {
        qWarning() << "Before storing new credentials, deleting previous credentials.";
        deleteEntry(previous);
    }
}

}  // namespace

void writeStatusForADSConnect(bool result, const QString &message)
{
    qWarning() << "Writing status for ADS Connection with secure credential";
    writeStatusFile(getModuleFolder() + QStringLiteral("/adsconnectstatus.txt"),
                    {{QStringLiteral("message"), message}, {QStringLiteral("result"), result}});
}

void AgentModule::setDomainCredentials()
{
    // The application object's own texts, so that the wipe reaches them as well.
    auto *service = qobject_cast<AgentService *>(parent());
    QString account = service ? service->options().domainAdmin : QString();
    QString password = service ? service->options().domainPassword : QString();
    setDomainCredentialsHelper(account, password);
    qWarning() << "Done writing Domain credentials, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

void AgentModule::setDomainCredentialsHelper(QString &account, QString &password)
{
    logDebug(0) << "AgentModule::setDomainCredentialsHelper";
    if (!credentialVaultOpened())
        return;
    credentialReplace(
        "credentialsKey",
        [&](const QString &target) { return O1AgentUtils::O1CredWriteDomainCredentials(target, account, password); },
        [](const QString &entry) { O1AgentUtils::O1CredDeleteDomainCredentials(entry); });
    credentialWipeInPlace(password);
}

void AgentModule::setKeyVaultCredentials()
{
    logDebug(0) << "AgentModule::setKeyVaultCredentials";
    auto *service = qobject_cast<AgentService *>(parent());
    const QString appId = service ? service->options().keyVaultAppId : QString();
    const QString appKey = service ? service->options().keyVaultAppKey : QString();
    setKeyVaultCredentialsHelper(appId, appKey);
    qWarning() << "Done writing Key vault credentials, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

void AgentModule::setKeyVaultCredentialsHelper(const QString &appId, const QString &appKey)
{
    logDebug(0) << "AgentModule::setKeyVaultCredentialsHelper";
    if (appId.isEmpty() || appKey.isEmpty()) {
        logDebug(0) << "Keyvault credentials can not be empty";
        return;
    }
    if (!credentialVaultOpened())
        return;
    credentialReplace(
        "keyvaultcredentialsKey",
        [&](const QString &target) { return O1AgentUtils::O1CredWriteKeyVaultCredentials(target, appId, appKey); },
        [](const QString &entry) { O1AgentUtils::O1CredDeleteCredentials(entry); });
    credentialWipeSharedInPlace(appKey);
}

void AgentModule::testDomainCredentials()
{
    logDebug(0) << "AgentModule::testDomainCredentials";
    m_credentialsKey = getCredentialKeyForSecureVault("credentialsKey");
    if (m_credentialsKey.isEmpty()) {
        qWarning() << "Credential key to test ADsOpenObject is Empty";
        m_credentialCommandRan = false;
        return;
    }
    auto *service = qobject_cast<AgentService *>(parent());
    const QString ou = service ? service->options().credentialTestValue : QString();
    QString errorText;
    const bool connected = O1AgentADSUtils::conectADsOpenObject(m_credentialsKey, ou, errorText, QString(), false);
    logDebug(0) << (connected ? "Successfully connected to ADsObject with secure credential"
                              : "Failed to connect to ADsObject with secure credential");
    qWarning() << "Done testing Domain crdentials, service will be stopped now";
    writeStatusForADSConnect(connected, errorText);
    Q_EMIT readyToCloseService(false);
}

void AgentModule::testKeyVaultCredentials()
{
    logDebug(0) << "AgentModule::testKeyVaultCredentials";
    m_keyVaultCredentialsKey = getCredentialKeyForSecureVault("keyvaultcredentialsKey");
    if (m_keyVaultCredentialsKey.isEmpty()) {
        qWarning() << "Credential key to test Key Vault is Empty";
        m_credentialCommandRan = false;
        return;
    }
    auto *service = qobject_cast<AgentService *>(parent());
    const QString ou = service ? service->options().credentialTestValue : QString();
    const QString keyVaultName = service ? service->options().keyVaultTestValue : QString();
    if (keyVaultName.trimmed().isEmpty()) {
        qWarning() << "KeyVaultName is Empty";
        m_credentialCommandRan = false;
        return;
    }
    QString errorText;
    const bool connected =
        O1AgentADSUtils::conectADsOpenObject(m_keyVaultCredentialsKey, ou, errorText, keyVaultName, true);
    logDebug(0) << (connected ? "Successfully connected to ADsObject with secure credential"
                              : "Failed to connect to ADsObject with secure credential");
    qWarning() << "Done testing Key Vault crdentials, service will be stopped now";
    writeStatusForADSConnect(connected, errorText);
    Q_EMIT readyToCloseService(false);
}
