#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QScopedPointer>
#include <QString>
#include <QUrl>

class O1FileDownloader;
class QThread;
class VMAgentModule;

// Installs, upgrades and configures the BRTL display-protocol plugin on its own thread,
// "BRTLMaintenanceManagerThread": downloads "brtlSetup.msi", checks its signer, runs it
// with msiexec, then runs the plugin's configuration tool on a temporary file that holds
// the configuration. One download and one program run at a time.
class BRTLMaintenanceManager : public QObject {
    Q_OBJECT

public:
    explicit BRTLMaintenanceManager(QObject *parent = nullptr);
    ~BRTLMaintenanceManager() override;

    void setAgentModule(VMAgentModule *module) { m_agentModule = module; }
    void start();
    void stop();

    // The version named by the last accepted request; read from the module's thread.
    QString pluginVersion() const;
    QString configFilePath() const { return m_configFilePath; }
    QThread *thread() const { return m_thread; }
    // The two forms of the maker's name the installer must be signed with.
    static QList<QString> acceptedPublisherNames();
    // The installer package in the program folder.
    static QString installerPath();

    QString createConfigFile(const QString &configuration);
    void performBRTLConfig();

Q_SIGNALS:
    void brtlPluginMaintenanceStarted();
    void upgradeFailed();
    void upgradeSuccess();
    void upgradeCheckFailed();
    void upgradeNotAvailable();
    void brtlPluginConfigSucceeded();
    void brtlPluginConfigFailed();

public Q_SLOTS:
    void onStartTakingAction();
    void onStopTakingAction();
    void onChangeBRTLPluginStatus(const QString brtlInstallationURL, const QString brtlVersion,
                                  const QString brtlConfig);
    void onChangeBRTLPluginConfig(const QString brtlVersion, const QString brtlConfig);

private Q_SLOTS:
    void onInstallerDownloaded(QString installerPath);
    void onInstallerDownloadFailed(QUrl url, QString localPath, QString errorText);
    void onUpgradeCheckFailed();
    void OnbrtlInstallerProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onReadbrtlInstallerErrorOutput();
    void onReadbrtlInstallerOutput();
    void OnBRTLConfigHelperProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    bool isRunInProgress() const;
    void setPluginVersion(const QString &version);
    // Deletes the configuration file of the current request and forgets it, so no later
    // run is handed a path whose file is gone.
    void deleteConfigFile();

    VMAgentModule *m_agentModule = nullptr;
    QProcess *m_process = nullptr;
    QString m_configFilePath;
    QThread *m_thread = nullptr;
    QScopedPointer<O1FileDownloader, QScopedPointerDeleteLater> m_downloader;
    mutable QMutex m_versionLock;
    QString m_pluginVersion;
};
