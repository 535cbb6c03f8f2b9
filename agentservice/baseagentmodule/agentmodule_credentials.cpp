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

#include <functional>
#include <memory>
#include <utility>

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

// A caller that gave no continuation wants none.
AgentModule::CredentialStored credentialAnswerTo(AgentModule::CredentialStored done)
{
    if (done)
        return done;
    return [](const QString &, const AgentModule::KeptCredential &) {};
}

// Writes the new entry first, tried again while the store refuses it and the secret is
// held; only once the settings store names it does the previous entry go, listed for its
// delete in that same write, so that no entry is ever left that nothing names. A write
// still refused keeps the credential the machine had; where it had none, the refusal's
// code takes the key's place (writeErrorKey), so that what needs the account reports the
// refusal rather than a credential not found. done gets, once the write is over, an empty
// text once stored, otherwise why not, and what the settings store then names.
template <typename Write>
void credentialReplace(QObject *context, const char *settingsKey, const char *writeErrorKey, quint32 type,
                       Write write, std::function<void()> wipe, AgentModule::CredentialStored done)
{
    const QString key = QLatin1String(settingsKey);
    const QString errorKey = QLatin1String(writeErrorKey);
    const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
    const auto settle = [key, errorKey, target, type, done](long writeError) {
        O1SettingsStore store;
        store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
        const QString previous = store.getValue(key, QString());
        AgentModule::KeptCredential kept{previous, store.getIntValue(errorKey, 0)};
        if (writeError != 0) {
            const QString failure =
                QStringLiteral("the credential store refused its write ") + errorCodeText(writeError);
            qWarning().noquote() << "The credential was not stored: " + failure;
            if (previous.isEmpty()) {
                store.setIntValue(errorKey, int(writeError));
                if (!store.writeToFile())
                    qWarning() << "The refused write's code could not be kept in the settings store either";
                else
                    kept.writeError = writeError;
            } else {
                qWarning() << "The previous credential stays";
            }
            done(failure, kept);
            return;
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
            done(QStringLiteral("its key could not be kept in the settings store ") + errorCodeText(storeError), kept);
            return;
        }
        if (replaces)
            qWarning() << "Before storing new credentials, deleting previous credentials.";
        O1AgentUtils::deleteListedCredentials();
        done(QString(), AgentModule::KeptCredential{target, 0});
    };
    O1AgentUtils::O1CredWriteWithRetries(
        context, [write, target] { return write(target); }, settle, std::move(wipe));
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
    const auto returned = std::make_shared<bool>(false);
    m_credentialCommandPending = true;
    setDomainCredentialsHelper(account, password, [this, returned](const QString &failure, const KeptCredential &) {
        endCredentialCommand("Domain credentials", failure, *returned);
    });
    *returned = true;
}

void AgentModule::setDomainCredentialsHelper(QString &account, QString &password, CredentialStored done)
{
    logDebug(0) << "AgentModule::setDomainCredentialsHelper";
    // The vault must open before a credential target may be kept in the settings store.
    QString why;
    getCredentialKeyForSecureVault(nullptr, &why);
    if (!why.isEmpty()) {
        if (done)
            done(why, KeptCredential{});
        return;
    }
    // Copies that share the caller's characters: the wipe in place after the last try
    // reaches the caller's texts as well.
    const QString user = account;
    QString secret = password;
    credentialReplace(
        this, "credentialsKey", "credentialsWriteError", vplat::CredTypeDomainVisiblePassword,
        [user, secret](const QString &target) {
            return O1AgentUtils::O1CredWriteDomainCredentials(target, user, secret);
        },
        [secret]() mutable { credentialWipeInPlace(secret); }, credentialAnswerTo(std::move(done)));
}

void AgentModule::setKeyVaultCredentials()
{
    logDebug(0) << "AgentModule::setKeyVaultCredentials";
    auto *service = qobject_cast<AgentService *>(parent());
    const QString appId = service ? service->options().keyVaultAppId : QString();
    const QString appKey = service ? service->options().keyVaultAppKey : QString();
    const auto returned = std::make_shared<bool>(false);
    m_credentialCommandPending = true;
    setKeyVaultCredentialsHelper(appId, appKey, [this, returned](const QString &failure, const KeptCredential &) {
        endCredentialCommand("Key vault credentials", failure, *returned);
    });
    *returned = true;
}

void AgentModule::setKeyVaultCredentialsHelper(const QString &appId, const QString &appKey, CredentialStored done)
{
    logDebug(0) << "AgentModule::setKeyVaultCredentialsHelper";
    QString why;
    if (appId.isEmpty() || appKey.isEmpty()) {
        logDebug(0) << "Keyvault credentials can not be empty";
        why = QStringLiteral("the application id and key must not be empty");
    } else {
        getCredentialKeyForSecureVault(nullptr, &why);
    }
    if (!why.isEmpty()) {
        if (done)
            done(why, KeptCredential{});
        return;
    }
    const QString id = appId;
    const QString key = appKey;
    credentialReplace(
        this, "keyvaultcredentialsKey", "keyvaultcredentialsWriteError", vplat::CredTypeGeneric,
        [id, key](const QString &target) { return O1AgentUtils::O1CredWriteKeyVaultCredentials(target, id, key); },
        [key] { credentialWipeSharedInPlace(key); }, credentialAnswerTo(std::move(done)));
}

void AgentModule::endCredentialCommand(const char *what, const QString &failure, bool startWentOn)
{
    m_credentialCommandPending = false;
    if (!failure.isEmpty())
        refuseCredentialCommand(failure);
    qWarning().noquote() << QStringLiteral("Done writing ") + QLatin1String(what)
                                + QStringLiteral(", service will be stopped now");
    // A start that went on while the write waited reports to the installer here; one that
    // ended with the command's answer reported already.
    Q_EMIT readyToCloseService(startWentOn);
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
