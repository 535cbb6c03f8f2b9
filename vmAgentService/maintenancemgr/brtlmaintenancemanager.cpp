/*
 * Installs or upgrades the BRTL plugin from a URL and then runs its configuration tool. A status
 * request saves the configuration to a temporary file, downloads the package, checks it and passes
 * it to msiexec; exit code 0 leads on to the configuration tool. A configuration request enters at
 * that last step. One QProcess member serves both msiexec and the tool, and a non-null
 * m_downloader marks a download under way, so these two decide whether new work is accepted.
 * Failures reported through upgradeCheckFailed reach a queued slot that deletes the package and
 * the configuration file before it announces upgradeFailed.
 */
#include "maintenancemgr/brtlmaintenancemanager.h"

#include "common/commonfuncs.h"
#include "o1filedownloader.h"
#include "o1filesignature.h"
#include "o1log.h"
#include "o1loggableurl.h"
#include "util/o1path.h"
#include "vmagentmodule.h"

#include "vplat/childprograms.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/threadjoin.h"

#include <QDebug>
#include <QFile>
#include <QTextStream>
#include <QThread>

namespace {

// Both limits cover the start of a program, not its run; the manager's thread is blocked for that
// long at most.
constexpr int kInstallerStartTimeoutMs = 30000;
constexpr int kConfigToolStartTimeoutMs = 15000;

// Deletes the entry at the path, a link included, never what it leads to. One deletion
// answers whether anything lay there: only "not found" means that nothing did, and a look
// first could fail and leave a link in place. True when nothing is there any more.
bool deleteInstallerPackage(const QString &path)
{
    if (vplat::Host::instance().files().deleteFileEntry(path)) {
        logDebug(0) << "Deleted previous Installer file : " << path;
        return true;
    }
    // Read before anything else is called, since a later call could replace the error code.
    const vplat::Win32Error error = vplat::lastError();
    if (vplat::isNotFoundError(error))
        return true;
    logDebug(0) << "Failed to delete Installer file : " << path << " Error: " << error;
    return false;
}

// A path from a drive's root ("C:\Program Files\..."): the only form of an installed
// program's location that names one folder whatever the current one is.
bool isFullWindowsPath(const QString &path)
{
    // "C:\Tools" passes; "C:Tools", "\Tools", "\\server\share" and an empty string do not. The
    // length test comes first so that the indexing stays in range, and the 0x80 limit is needed
    // because isLetter() also accepts letters of other alphabets.
    return path.size() >= 3 && path.at(0).isLetter() && path.at(0).unicode() < 0x80 && path.at(1) == QLatin1Char(':')
           && (path.at(2) == QLatin1Char('\\') || path.at(2) == QLatin1Char('/'));
}

}  // namespace

BRTLMaintenanceManager::BRTLMaintenanceManager(QObject *parent)
    : QObject(parent)
    , m_thread(new QThread)
{
    vplat::traceThreadEnd(m_thread);
    m_thread->setObjectName(QStringLiteral("BRTLMaintenanceManagerThread"));
    connect(m_thread, &QThread::started, this, &BRTLMaintenanceManager::onStartTakingAction);
    connect(m_thread, &QThread::finished, this, &BRTLMaintenanceManager::onStopTakingAction);
    // Queued, so the clean-up runs from the event loop after the emitting function has returned,
    // and does not delete files or clear m_configFilePath in the middle of it.
    connect(this, &BRTLMaintenanceManager::upgradeCheckFailed, this, &BRTLMaintenanceManager::onUpgradeCheckFailed,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

BRTLMaintenanceManager::~BRTLMaintenanceManager()
{
    m_downloader.reset();
    // stop() must have ended the thread by now: Qt aborts when a running QThread is destroyed.
    delete m_thread;
    m_thread = nullptr;
    // Deleting a QProcess kills its program if that is still running.
    delete m_process;
    m_process = nullptr;
}

QList<QString> BRTLMaintenanceManager::acceptedPublisherNames()
{
    return getAgentPublisherNames();
}

QString BRTLMaintenanceManager::installerPath()
{
    // The name is fixed, so each download goes to the same path and the previous package has to go
    // first. The folder is joined without a separator and must end in one.
    return O1Path::instance()->getCommonDataPath() + QStringLiteral("brtlSetup.msi");
}

void BRTLMaintenanceManager::start()
{
    logDebug(0) << "BRTLMaintenanceManager::start";
    m_thread->start(QThread::InheritPriority);
    // From here on, slots reached through automatic connections run on the manager's own thread,
    // where they also create the downloader and the processes. Qt moves only an object without a
    // parent, and only when called from the thread it currently lives on.
    moveToThread(m_thread);
}

void BRTLMaintenanceManager::stop()
{
    logDebug(0) << "BRTLMaintenanceManager::stop";
    if (m_thread->isRunning()) {
        // quit() ends the event loop once the current slot has returned. Call this from another
        // thread, as the manager's own thread would wait for itself.
        m_thread->quit();
        vplat::joinThread(m_thread);
    }
}

QString BRTLMaintenanceManager::pluginVersion() const
{
    // The slots write the version on the manager's thread while other threads may ask for it; the
    // copy to return is made before the lock is released.
    const QMutexLocker locker(&m_versionLock);
    return m_pluginVersion;
}

void BRTLMaintenanceManager::setPluginVersion(const QString &version)
{
    const QMutexLocker locker(&m_versionLock);
    m_pluginVersion = version;
}

void BRTLMaintenanceManager::onStartTakingAction()
{
    logDebug(0) << "Starting " << "BRTLMaintenanceManager::onStartTakingAction";
}

void BRTLMaintenanceManager::onStopTakingAction()
{
    logDebug(0) << "Starting " << "BRTLMaintenanceManager::onStopTakingAction";
}

bool BRTLMaintenanceManager::isRunInProgress() const
{
    // m_process stays allocated after its program has ended, so the state is tested as well as the
    // pointer. A program that is still starting counts as in progress.
    return m_process && m_process->state() != QProcess::NotRunning;
}

void BRTLMaintenanceManager::onChangeBRTLPluginStatus(const QString brtlInstallationURL, const QString brtlVersion,
                                                      const QString brtlConfig)
{
    logDebug(0) << "BRTLMaintenanceManager::onChangeBRTLPluginStatus";
    // The package's address may carry its signature in the query.
    logDebug(0) << "URL: " << o1LoggableUrl(brtlInstallationURL) << " Version" << brtlVersion;
    if (brtlInstallationURL.isEmpty()) {
        qWarning() << "Received empty BRTL upgrade URL";
        Q_EMIT upgradeNotAvailable();
        return;
    }
    // A second request while the first one downloads is refused before it touches what
    // the first one installs and configures with.
    if (m_downloader) {
        Q_EMIT brtlPluginMaintenanceStarted();
        qWarning() << "Already another upgrade URL download going on?";
        Q_EMIT upgradeNotAvailable();
        return;
    }
    // Each request brings its own configuration, or none.
    m_configFilePath.clear();
    if (!brtlConfig.isEmpty()) {
        logDebug(0) << "brtlConfig will be saved to file";
        // Saved before the download, so that the file is ready when the installer finishes; until
        // then m_configFilePath alone remembers it.
        m_configFilePath = createConfigFile(brtlConfig);
    }
    setPluginVersion(brtlVersion);
    Q_EMIT brtlPluginMaintenanceStarted();
    const QString installer = installerPath();
    // The download truncates and writes what stands at the path, a link's target included:
    // it begins only once nothing is there.
    if (!deleteInstallerPackage(installer)) {
        // Takes the same way out as a failed download. There is no downloader yet, so the handler
        // only logs and emits upgradeCheckFailed, whose slot tries the deletion once more.
        onInstallerDownloadFailed(QUrl(brtlInstallationURL, QUrl::TolerantMode), installer,
                                  QStringLiteral("The previous installer could not be deleted"));
        return;
    }
    // From here until one of the two handlers resets it, the downloader makes further status and
    // configuration requests turn back.
    m_downloader.reset(new O1FileDownloader(brtlInstallationURL, installer, nullptr));
    m_downloader->initialize();
    connect(m_downloader.data(), &O1FileDownloader::fileDownloaded, this,
            &BRTLMaintenanceManager::onInstallerDownloaded);
    connect(m_downloader.data(), &O1FileDownloader::downloadFailed, this,
            &BRTLMaintenanceManager::onInstallerDownloadFailed);
    // Started after both connections are made, so a result that comes at once is not missed.
    m_downloader->startDownload();
}

void BRTLMaintenanceManager::onInstallerDownloadFailed(QUrl url, QString localPath, QString errorText)
{
    qWarning() << "Failed to download Installer from " << o1LoggableUrl(url) << " at " << localPath << " ,Error: "
               << o1LoggableText(errorText, url);
    // Disconnected before it is released, so the downloader cannot report a second result for the
    // same request.
    if (m_downloader)
        disconnect(m_downloader.data(), nullptr, this, nullptr);
    m_downloader.reset();
    Q_EMIT upgradeCheckFailed();
}

void BRTLMaintenanceManager::onInstallerDownloaded(QString installerPath)
{
    qWarning() << "Installer downloaded, going to verify its authenticity " << installerPath;
    if (m_downloader)
        disconnect(m_downloader.data(), nullptr, this, nullptr);
    m_downloader.reset();
    if (!QFile::exists(installerPath)) {
        qWarning() << "Failed to find Installer file :" << installerPath;
        return;
    }
    qWarning() << "Installer file exists : " << installerPath;
    // First of two tests the package must pass before msiexec gets it: the signature is checked
    // against the accepted publishers, then the write access to the file. Failing either one emits
    // upgradeCheckFailed, which gets the package deleted.
    if (!verifyFileSignature(installerPath, acceptedPublisherNames())) {
        qWarning() << "Verification of " << installerPath << " failed.";
        qWarning() << "Installer will not be executed.";
        Q_EMIT upgradeCheckFailed();
        return;
    }
    qWarning() << "continuing ....";
    // The running program may be an earlier installer or the configuration tool. Going on would
    // delete its QProcess below and kill it.
    if (isRunInProgress()) {
        qWarning() << "Setup is already in progress, can NOT take-in new request";
        return;
    }
    // msiexec runs the package with the service's rights: only administrators may be able
    // to have put it there or to swap it before it starts.
    if (!vplat::Host::instance().files().writableOnlyByAdministrators(installerPath)) {
        qCWarning(o1TraceLoggingCategory()) << "[" << "SECURITY_POSTURE_CHECK" << "]" << "Installer "
                                            << installerPath << " or its folder is writable by other accounts.";
        qWarning() << "Installer will not be executed.";
        Q_EMIT upgradeCheckFailed();
        return;
    }
    qWarning() << "Agent downloaded BRTL installer, it will be launched from : " << installerPath;
    delete m_process;
    m_process = new QProcess;
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    // Queued because the slot can go on to performBRTLConfig(), which deletes m_process; in a
    // direct call that would destroy the sender while it is still emitting.
    connect(m_process, &QProcess::finished, this, &BRTLMaintenanceManager::OnbrtlInstallerProcessFinished,
            Qt::QueuedConnection);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &BRTLMaintenanceManager::onReadbrtlInstallerOutput,
            Qt::QueuedConnection);
    connect(m_process, &QProcess::readyReadStandardError, this,
            &BRTLMaintenanceManager::onReadbrtlInstallerErrorOutput, Qt::QueuedConnection);
    // With /qn msiexec shows no windows, so nothing waits for an answer from a user.
    vplat::Host::instance().programs().start(*m_process, systemProgramPath(QStringLiteral("msiexec.exe")),
                                             {QStringLiteral("/i"), installerPath, QStringLiteral("/qn")});
    // Waits for the start only; the result arrives later in OnbrtlInstallerProcessFinished(). A
    // program that fails to start emits no finished signal, so the failure has to be reported
    // here.
    if (!m_process->waitForStarted(kInstallerStartTimeoutMs)) {
        qWarning() << "Failed to start the Upgrade Installer " << m_process->errorString();
        Q_EMIT upgradeCheckFailed();
    }
}

void BRTLMaintenanceManager::onReadbrtlInstallerOutput()
{
    // The call is queued, so it reads whatever process m_process holds by then, which need not be
    // the one that signalled.
    if (m_process)
        logDebug(0) << "BRTLMaintenanceManager::onReadbrtlInstallerOutput" << "["
                    << QString::fromUtf8(m_process->readAllStandardOutput()) << "]";
}

void BRTLMaintenanceManager::onReadbrtlInstallerErrorOutput()
{
    if (m_process)
        logDebug(0) << "BRTLMaintenanceManager::onReadbrtlInstallerErrorOutput" << "["
                    << QString::fromUtf8(m_process->readAllStandardError()) << "]";
}

void BRTLMaintenanceManager::OnbrtlInstallerProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    logDebug(0) << "BRTLMaintenanceManager::OnbrtlInstallerProcessFinished";
    logDebug(0) << "Exit code: " << exitCode << " Exit status: " << exitStatus;
    // Only 0 counts as installed. With any other code, 1603 for example, the configuration tool is
    // not run and the clean-up slot removes the saved configuration.
    if (exitCode != 0) {
        qWarning() << "Failed BRTL installation/upgrade [" << exitCode << "]";
        Q_EMIT upgradeCheckFailed();
        return;
    }
    // Reports the installation alone; the configuration that follows has its own success and
    // failure signals.
    Q_EMIT upgradeSuccess();
    qWarning() << "Going to perform config";
    if (!m_configFilePath.isEmpty())
        performBRTLConfig();
    else
        logDebug(0) << "Empty BRTL plugin configuration";
}

void BRTLMaintenanceManager::onUpgradeCheckFailed()
{
    qWarning() << "Upgrade failed, will delete downloaded installer";
    // A package that cannot be deleted here is met again by the next status request, which does
    // not download until the path is clear.
    deleteInstallerPackage(installerPath());
    // The configuration was for the plugin this request would have installed.
    deleteConfigFile();
    // Emitted last, so receivers hear of the failure after the clean-up has been attempted.
    Q_EMIT upgradeFailed();
}

void BRTLMaintenanceManager::onChangeBRTLPluginConfig(const QString brtlVersion, const QString brtlConfig)
{
    logDebug(0) << "BRTLMaintenanceManager::onChangeBRTLPluginConfig";
    // A download belongs to an installation whose own configuration follows it: a second
    // configuration now would take its place and leave the plugin without it.
    if (isRunInProgress() || m_downloader) {
        qWarning() << "Setup is already in progress , can NOT take-in new request for config";
        return;
    }
    setPluginVersion(brtlVersion);
    Q_EMIT brtlPluginMaintenanceStarted();
    m_configFilePath = createConfigFile(brtlConfig);
    performBRTLConfig();
}

// The caller keeps the returned path in m_configFilePath, and deleteConfigFile() removes the file
// later. An empty result means that no file was made.
QString BRTLMaintenanceManager::createConfigFile(const QString &configuration)
{
    if (configuration.isEmpty()) {
        qWarning() << "Empty configuration passed, will not be saved to file";
        return QString();
    }
    const QString path = vplat::Host::instance().files().createTempFile(O1Path::instance()->getDownloadPath(),
                                                                        QStringLiteral("Cnfg"));
    if (path.isEmpty()) {
        qWarning() << "Failed to create temp file name " << 0;
        return QString();
    }
    logDebug(0) << "Temp Config File Path : " << path;
    QFile file(path);
    if (file.open(QIODevice::ReadWrite)) {
        QTextStream stream(&file);
        stream << configuration << "\n";
        // The stream has a buffer of its own, which must reach the file before it is closed and
        // the tool reads it.
        stream.flush();
        file.close();
    } else {
        qWarning() << "Failed to open Config file";
    }
    return path;
}

void BRTLMaintenanceManager::performBRTLConfig()
{
    logDebug(0) << "BRTLMaintenanceManager::performBRTLConfig";
    // When the installer's finished slot calls this, msiexec has already ended, so the test lets
    // it through and its QProcess is replaced below.
    if (isRunInProgress()) {
        qWarning() << "Maintenance task " << m_process->program()
                   << " is already in progress, can NOT take-in new request ";
        return;
    }
    delete m_process;
    m_process = new QProcess;
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    connect(m_process, &QProcess::finished, this, &BRTLMaintenanceManager::OnBRTLConfigHelperProcessFinished,
            Qt::QueuedConnection);
    QString version;
    QString installLocation;
    // Without an agent module the location stays empty and the path test below refuses it.
    if (m_agentModule)
        m_agentModule->getInstalledBRTLPluginInfo(version, installLocation);
    // Anything but a full path would name a tool wherever the search for it leads.
    if (!isFullWindowsPath(installLocation)) {
        qWarning() << "BRTL plugin install location " << installLocation
                   << " is not a full path, configuration tool will not be run";
        Q_EMIT brtlPluginConfigFailed();
        deleteConfigFile();
        return;
    }
    // Joined without a separator: "C:\Tools\" gives "C:\Tools\ConfigurationTool.exe", while
    // "C:\Tools" would give "C:\ToolsConfigurationTool.exe".
    const QString program = installLocation + QStringLiteral("ConfigurationTool.exe");
    logDebug(0) << "Running Configuration Helper from : " << program << " with configuration from: "
                << m_configFilePath;
    // The tool gets the path of the file, not its text, so the file has to stay in place until the
    // tool has ended.
    vplat::Host::instance().programs().start(*m_process, program, {m_configFilePath});
    // No finished signal follows a failed start, so the failure is reported and the configuration
    // file deleted here.
    if (!m_process->waitForStarted(kConfigToolStartTimeoutMs)) {
        qWarning() << "Failed to start configuration " << m_process->errorString();
        Q_EMIT brtlPluginConfigFailed();
        deleteConfigFile();
    }
}

void BRTLMaintenanceManager::OnBRTLConfigHelperProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    logDebug(0) << "BRTLMaintenanceManager::OnBRTLConfigHelperProcessFinished";
    logDebug(0) << "Exit code: " << exitCode << " Exit status: " << exitStatus;
    // The finished process is only disconnected; the object stays until the next run replaces it
    // or the manager is destroyed.
    if (m_process)
        disconnect(m_process, nullptr, this, nullptr);
    if (exitCode == 0)
        Q_EMIT brtlPluginConfigSucceeded();
    else
        Q_EMIT brtlPluginConfigFailed();
    deleteConfigFile();
}

void BRTLMaintenanceManager::deleteConfigFile()
{
    // An empty path means there is nothing to delete, so the failure paths can call this whether
    // or not a configuration was saved.
    if (m_configFilePath.isEmpty())
        return;
    if (!QFile::remove(m_configFilePath))
        logDebug(0) << "Failed to delete config file : " << m_configFilePath;
    // Cleared even when the removal failed, so a later installation does not run the tool with an
    // old configuration.
    m_configFilePath.clear();
}
