#include "baseagentmodule/agentmodule.h"

#include "o1log.h"

#include "vplat/host.h"

#include <QtDebug>

#include <openssl/provider.h>

namespace {

// Reads a key of the parameters; an absent key is added empty, as the map's readers
// expect every key to be there afterwards.
QString parameter(QMap<QString, QString> &params, const char *key)
{
    return params[QLatin1String(key)];
}

bool isSet(QMap<QString, QString> &params, const char *key)
{
    return parameter(params, key) == QLatin1String("1");
}

}  // namespace

AgentModule::AgentModule(QObject *parent)
    : QThread(parent)
{
}

AgentModule::~AgentModule() = default;

bool AgentModule::checkAndLoadOpenSSLProvider()
{
    const QString folder = vplat::Host::instance().files().moduleFolder();
    logDebug(0) << "CommonAppData directory is " << folder;
    if (!qputenv("OPENSSL_MODULES", folder.toUtf8()))
        qWarning() << "Failed to add environment variable OPENSSL_MODULES";
    m_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!m_legacyProvider) {
        qWarning() << "Failed to load Legacy provider,AgentModule will not start";
        return false;
    }
    m_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (!m_defaultProvider) {
        OSSL_PROVIDER_unload(m_legacyProvider);
        m_legacyProvider = nullptr;
        qWarning() << "Failed to load Default provider,AgentModule will not start";
        return false;
    }
    return true;
}

bool AgentModule::initialize(QMap<QString, QString> &params)
{
    if (!checkAndLoadOpenSSLProvider())
        return false;
    logDebug(0) << "About to initialize, reading initialization parameters";
    readInitParams(params);
    return true;
}

void AgentModule::readInitParams(QMap<QString, QString> &params)
{
    const auto copy = [&params](const char *key, QString *member) {
        const QString value = parameter(params, key);
        if (!value.isEmpty())
            *member = value;
    };
    copy("authUser", &m_userName);
    copy("AuthPwd", &m_password);
    copy("TemplateRegKey", &m_templateRegKey);
    copy("AuthToken", &m_authToken);
    if (!m_authToken.isEmpty())
        m_registerWithToken = true;
    copy("ScriptsPath", &m_scriptsPath);
    logDebug(0) << "SecuredCredentials" << " Value: " << parameter(params, "SecuredCredentials");
    m_securedCredentials = isSet(params, "SecuredCredentials");
    m_testCredentials = isSet(params, "TestCredentials");
    logDebug(0) << "SecuredKeyVaultCredentials" << " Value: " << parameter(params, "SecuredKeyVaultCredentials");
    m_securedKeyVaultCredentials = isSet(params, "SecuredKeyVaultCredentials");
    m_testKeyVaultCredentials = isSet(params, "TestKeyVaultCredentials");
    if (isSet(params, "DirectVMReg"))
        m_directVMRegister = true;
    if (isSet(params, "RegisterTemplate"))
        m_registerTemplate = true;
    if (isSet(params, "UnregisterAgent"))
        m_unregisterAgent = true;
    if (isSet(params, "ControlAutoTemplate"))
        m_controlAutoTemplate = true;
    if (isSet(params, "VMPoolMigration"))
        m_vmPoolMigration = true;
    if (isSet(params, "SaveAuthToken"))
        m_saveAuthToken = true;
    copy("AuthType", &m_authType);
}

void AgentModule::unInitialize()
{
    if (m_defaultProvider) {
        OSSL_PROVIDER_unload(m_defaultProvider);
        m_defaultProvider = nullptr;
    }
    if (m_legacyProvider) {
        OSSL_PROVIDER_unload(m_legacyProvider);
        m_legacyProvider = nullptr;
    }
}

void AgentModule::onAgentUnregistrationDone()
{
    logDebug(0) << "Agent un-registration done, all log files to be uploaded";
    Q_EMIT readyToCloseService(true);
}
