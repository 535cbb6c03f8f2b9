// AgentModule: the one-shot credential commands (store or test the domain account and the
// key-vault credential) and the one place that replaces the stored domain account.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "agentservice/agentservice.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1settingsstore.h"
#include "o1systeminfo.h"
#include "util/o1adsutils.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/credentialstore.h"
#include "vplat/errors.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtDebug>

namespace {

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

// Writes the new entry first, tried again while the store refuses it and the secret is
// here; only once the settings store names it does the previous entry go, listed for its
// delete in that same write, so that no entry is ever left that nothing names. A write
// still refused keeps the credential the machine had; where it had none, the refusal's
// code takes the key's place (writeErrorKey), so that what needs the account reports the
// refusal rather than a credential not found. Empty once stored, otherwise why not; kept
// (when given) names the credential the store now keeps and the refusal kept in its place.
template <typename Write>
QString credentialReplace(const char *settingsKey, const char *writeErrorKey, quint32 type, Write write,
                          AgentModule::KeptCredential *kept = nullptr)
{
    const QString key = QLatin1String(settingsKey);
    const QString errorKey = QLatin1String(writeErrorKey);
    const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
    const long writeError = O1AgentUtils::O1CredWriteWithRetries([&] { return write(target); });
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    const QString previous = store.getValue(key, QString());
    if (kept) {
        kept->key = previous;
        kept->writeError = store.getIntValue(errorKey, 0);
    }
    if (writeError != 0) {
        const QString failure =
            QStringLiteral("the credential store refused its write ") + errorCodeText(writeError);
        qWarning().noquote() << "The credential was not stored: " + failure;
        if (previous.isEmpty()) {
            store.setIntValue(errorKey, int(writeError));
            if (!store.writeToFile())
                qWarning() << "The refused write's code could not be kept in the settings store either";
            else if (kept)
                kept->writeError = writeError;
        } else {
            qWarning() << "The previous credential stays";
        }
        return failure;
    }
    logDebug(0) << "Credentials stored successfully, saving that key in Secured Vault";
    store.setValue(key, target);
    store.remove(errorKey);
    const bool replaces = !previous.isEmpty() && previous != target;
    if (replaces)
        O1AgentUtils::listCredentialToDelete(store, type, previous);
    if (!store.writeToFile()) {
        const long storeError = long(vplat::lastError());
        qWarning() << "The new credential's key could not be stored, the previous credential stays";
        O1AgentUtils::deleteCredentialOrList(type, target);
        return QStringLiteral("its key could not be kept in the settings store ") + errorCodeText(storeError);
    }
    if (replaces)
        qWarning() << "Before storing new credentials, deleting previous credentials.";
    O1AgentUtils::deleteListedCredentials();
    if (kept)
        *kept = {target, 0};
    return QString();
}

// What a helper answers: stored when nothing says why not.
bool credentialStored(const QString &why, QString *failure)
{
    if (failure)
        *failure = why;
    return why.isEmpty();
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
    QString failure;
    if (!setDomainCredentialsHelper(account, password, &failure))
        refuseCredentialCommand(failure);
    qWarning() << "Done writing Domain credentials, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

bool AgentModule::setDomainCredentialsHelper(QString &account, QString &password, QString *failure,
                                             KeptCredential *kept)
{
    logDebug(0) << "AgentModule::setDomainCredentialsHelper";
    // The vault must open before a credential target may be kept in the settings store.
    QString why;
    getCredentialKeyForSecureVault(nullptr, &why);
    if (why.isEmpty()) {
        why = credentialReplace("credentialsKey", "credentialsWriteError", vplat::CredTypeDomainVisiblePassword,
                                [&](const QString &target) {
                                    return O1AgentUtils::O1CredWriteDomainCredentials(target, account, password);
                                },
                                kept);
        credentialWipeInPlace(password);
    }
    return credentialStored(why, failure);
}

void AgentModule::setKeyVaultCredentials()
{
    logDebug(0) << "AgentModule::setKeyVaultCredentials";
    auto *service = qobject_cast<AgentService *>(parent());
    const QString appId = service ? service->options().keyVaultAppId : QString();
    const QString appKey = service ? service->options().keyVaultAppKey : QString();
    QString failure;
    if (!setKeyVaultCredentialsHelper(appId, appKey, &failure))
        refuseCredentialCommand(failure);
    qWarning() << "Done writing Key vault credentials, service will be stopped now";
    Q_EMIT readyToCloseService(false);
}

bool AgentModule::setKeyVaultCredentialsHelper(const QString &appId, const QString &appKey, QString *failure)
{
    logDebug(0) << "AgentModule::setKeyVaultCredentialsHelper";
    QString why;
    if (appId.isEmpty() || appKey.isEmpty()) {
        logDebug(0) << "Keyvault credentials can not be empty";
        why = QStringLiteral("the application id and key must not be empty");
    } else {
        getCredentialKeyForSecureVault(nullptr, &why);
    }
    if (why.isEmpty()) {
        why = credentialReplace("keyvaultcredentialsKey", "keyvaultcredentialsWriteError", vplat::CredTypeGeneric,
                                [&](const QString &target) {
                                    return O1AgentUtils::O1CredWriteKeyVaultCredentials(target, appId, appKey);
                                });
        credentialWipeSharedInPlace(appKey);
    }
    return credentialStored(why, failure);
}

void AgentModule::refuseCredentialCommand(const QString &failure)
{
    qCritical().noquote() << "The credential was not stored: " + failure;
    setInstallerResult(InstallerResultTemplateFailed, QStringLiteral("The credential was not stored: ") + failure);
}

void AgentModule::credentialTestDidNotRun(const QString &why)
{
    writeStatusForADSConnect(false, QStringLiteral("The test did not run: ") + why);
    m_credentialTestStatusWritten = true;
}

void AgentModule::testDomainCredentials()
{
    logDebug(0) << "AgentModule::testDomainCredentials";
    QString why;
    m_credentialsKey = getCredentialKeyForSecureVault("credentialsKey", &why);
    if (m_credentialsKey.isEmpty()) {
        qWarning() << "Credential key to test ADsOpenObject is Empty";
        m_credentialCommandRan = false;
        credentialTestDidNotRun(why);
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
    m_credentialTestStatusWritten = true;
    Q_EMIT readyToCloseService(false);
}

void AgentModule::testKeyVaultCredentials()
{
    logDebug(0) << "AgentModule::testKeyVaultCredentials";
    QString why;
    m_keyVaultCredentialsKey = getCredentialKeyForSecureVault("keyvaultcredentialsKey", &why);
    if (m_keyVaultCredentialsKey.isEmpty()) {
        qWarning() << "Credential key to test Key Vault is Empty";
        m_credentialCommandRan = false;
        credentialTestDidNotRun(why);
        return;
    }
    auto *service = qobject_cast<AgentService *>(parent());
    const QString ou = service ? service->options().credentialTestValue : QString();
    const QString keyVaultName = service ? service->options().keyVaultTestValue : QString();
    if (keyVaultName.trimmed().isEmpty()) {
        qWarning() << "KeyVaultName is Empty";
        m_credentialCommandRan = false;
        credentialTestDidNotRun(QStringLiteral("no key vault name was given"));
        return;
    }
    QString errorText;
    const bool connected =
        O1AgentADSUtils::conectADsOpenObject(m_keyVaultCredentialsKey, ou, errorText, keyVaultName, true);
    logDebug(0) << (connected ? "Successfully connected to ADsObject with secure credential"
                              : "Failed to connect to ADsObject with secure credential");
    qWarning() << "Done testing Key Vault crdentials, service will be stopped now";
    writeStatusForADSConnect(connected, errorText);
    m_credentialTestStatusWritten = true;
    Q_EMIT readyToCloseService(false);
}
