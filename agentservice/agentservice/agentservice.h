#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QString>
#include <QStringList>

class AgentModule;
class O1Log;

// The agent's application object: sets up folders, logger and crash handler, receives
// the service's start and stop as events, keeps the one-shot command of the start and
// hands it to the agent module, and reports to a waiting installer. After a stop, its
// destruction closes the log and then reports the service stopped.
class AgentService : public QCoreApplication {
    Q_OBJECT

public:
    // What the start command (or the console options) asked for; start() turns it into
    // the module's initialisation parameters, and the module reads the values that are
    // not among them (domain and key-vault credentials, test values) from here.
    struct StartOptions {
        bool registerTemplate = false;
        bool unregisterAgent = false;
        QString templateUser;
        QString templatePassword;
        QString authToken;
        QString templateRegKey;
        bool overrideMultiuser = false;
        bool directVMReg = false;
        bool saveAuthToken = false;
        bool skipConfig = false;
        bool securedCredentials = false;
        bool testCredentials = false;
        QString domainAdmin;
        QString domainPassword;
        QString credentialTestValue;
        bool updateAppList = false;
        bool controlAutoTemplate = false;
        bool vmPoolMigration = false;
        QString scriptsPath;
        bool securedKeyVaultCredentials = false;
        bool testKeyVaultCredentials = false;
        QString keyVaultAppId;
        QString keyVaultAppKey;
        QString keyVaultTestValue;
        QString authType;
    };

    // How the start command ends: start the module, or stop the service at once because
    // the command lacks what it needs.
    struct StartCommand {
        bool start = true;
        bool crashTest = false;
    };

    AgentService(const QString &folderName, int &argc, char **argv);
    ~AgentService() override;

    virtual bool initialize();
    void start();
    void stop();

    StartOptions &options() { return m_options; }
    const StartOptions &options() const { return m_options; }
    void setConsole(bool console) { m_console = console; }
    bool isConsole() const { return m_console; }
    AgentModule *module() const { return m_module; }

    // The installer's result; the module stores it before it asks to close.
    int installerResultCode() const { return m_installerResultCode; }
    const QString &installerMessage() const { return m_installerMessage; }
    void setInstallerResult(int code, const QString &message);

    // The start parameters of the service's start event (service name first): fills the
    // options as the command says.
    static StartCommand readStartParameters(const QStringList &parameters, StartOptions &options);
    static void parseDomainCredentials(const QStringList &parameters, StartOptions &options);
    static QString unescapePassword(const QString &value);
    // The module's initialisation parameters: always the same 19 keys.
    static QMap<QString, QString> buildInitParams(const StartOptions &options);

    [[nodiscard]] static int serviceControllerStart(const QStringList &arguments);
    [[nodiscard]] static int serviceControllerStop();
    static void serviceControllerRestart(const QString &folderName, const QStringList &arguments);

    // The result written when the module's initialisation fails and it stored none.
    static constexpr int InstallerResultInitFailed = 9;

protected:
    void customEvent(QEvent *event) override;
    void setModule(AgentModule *module) { m_module = module; }

protected Q_SLOTS:
    void onStartService();
    void onReadyToCloseService(bool bInstallReport);
    void onReadyToCloseServiceThruInstall();
    void onCrashService();

private:
    AgentModule *m_module = nullptr;
    StartOptions m_options;
    bool m_console = false;
    int m_installerResultCode = 0;
    QString m_installerMessage;
    bool m_installerResultStored = false;
    O1Log *m_logger = nullptr;
    QString m_folderName;
    bool m_dispatcherStarted = false;
    // stop() ran: the destructor reports the service stopped.
    bool m_stopped = false;
};

// Writes "installstatus.txt" beside the executable: {"message": ..., "result": ...}.
void writeStatusForInstaller(int result, const QString &message);
