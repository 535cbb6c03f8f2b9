#pragma once

#include <QMap>
#include <QString>
#include <QThread>

struct ossl_provider_st;

// The agent module: prepared by initialize() on the main thread, then its thread runs an
// event loop until the application object stops it.
class AgentModule : public QThread {
    Q_OBJECT

public:
    explicit AgentModule(QObject *parent = nullptr);
    ~AgentModule() override;

    virtual bool initialize(QMap<QString, QString> &params);
    virtual void unInitialize();
    virtual void readInitParams(QMap<QString, QString> &params);
    bool checkAndLoadOpenSSLProvider();

public Q_SLOTS:
    virtual void onAgentUnregistrationDone();

Q_SIGNALS:
    // Asks the application object to stop the service; true when an installer waits for
    // the result.
    void readyToCloseService(bool bInstallReport);

protected:
    QString m_userName;
    QString m_password;
    QString m_templateRegKey;
    QString m_authToken;
    bool m_registerWithToken = false;
    QString m_scriptsPath;
    bool m_securedCredentials = false;
    bool m_testCredentials = false;
    bool m_securedKeyVaultCredentials = false;
    bool m_testKeyVaultCredentials = false;
    bool m_directVMRegister = false;
    bool m_registerTemplate = false;
    bool m_unregisterAgent = false;
    bool m_controlAutoTemplate = false;
    bool m_vmPoolMigration = false;
    bool m_saveAuthToken = false;
    QString m_authType;

private:
    ossl_provider_st *m_legacyProvider = nullptr;
    ossl_provider_st *m_defaultProvider = nullptr;
};
