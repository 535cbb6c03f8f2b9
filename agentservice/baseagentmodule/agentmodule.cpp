#include "baseagentmodule/agentmodule.h"

#include "common/commonfuncs.h"
#include "datacollection/datacollection.h"
#include "datacollection/diagnostictracesmanager.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "networking/ipmonitor.h"
#include "o1fileuploadcontroller.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "o1settingsstore.h"
#include "o1secvault.h"
#include "o1systeminfo.h"
#include "resourceusage/perfmonitor.h"
#include "scriptmanager/o1scriptmanager.h"
#include "scriptmanager/vlscriptmanager.h"
#include "uploadfile/o1fileuploader.h"
#include "uploadfile/o1hockeyappcrashrequestcreator.h"
#include "uploadfile/o1sentrycrashuploader.h"
#include "util/awsinstanceinfo.h"
#include "util/azureinstanceinfo.h"
#include "util/gcpinstanceinfo.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "agentservice/agentservice.h"
#include "o1platformsecurestore.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/network.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QtDebug>

#include <openssl/provider.h>

#include <limits>

namespace {

constexpr int LogUploadIntervalMs = 21600000;
constexpr int LogUploadPostponeMs = 1800000;
constexpr int WatchDogWaitMs = 60000;
constexpr int AzureADLeaveWaitMs = 10000;
constexpr int DanglingThreshold = 2;
constexpr int DanglingDeletedByControl = 3;
constexpr int DanglingAuthenticationFailure = 4;
constexpr int DanglingMaximum = 4;

const QString kWatchDogScript = QStringLiteral("VLWatchDog.ps1");
constexpr int RegistrationRetryBaseMs = 30000;
constexpr int CloseAfterTemplateRegistrationMs = 5000;
constexpr int VaultPinBytes = 15;
// Installer results of the registration runs.
constexpr int InstallerResultSucceeded = 0;
constexpr int InstallerResultNetworkError = 1;
constexpr int InstallerResultControlError = 2;
const QString kUnknownAgent = QStringLiteral("UNKNOWN_AGENT");

// Service endpoints and the data-collection channel.
constexpr int DataCollectionRetryMs = 300000;
const QString kDiagnosticTrace = QStringLiteral("diagnosticTrace");
constexpr quint32 DiagnosticTraceFlushMs = 10800000;
const QString kGenericData = QStringLiteral("genericData");
const QString kPerfData = QStringLiteral("perfData");
const QString kVersionSegment = QStringLiteral("/v1/");

// The start-up script.
const QString kStartUpScript = QStringLiteral("VLStartUp.ps1");
constexpr int StartUpScriptTimeoutMs = 600000;
constexpr qint64 StartUpScriptLogLimit = 0x200000;

// VM-information updates.
constexpr int HostLookupRetryMs = 30000;
constexpr int UpdateInfoRetryMs = 60000;

// Resource monitoring: a batch of five samples every 150000 ms.
constexpr quint32 ResourceReportIntervalMs = 150000;
constexpr quint32 ResourceSamplesPerReport = 5;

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
    m_templateRegistrationRetryTimer.setSingleShot(true);
    m_vmRegistrationRetryTimer.setSingleShot(true);
    connect(&m_templateRegistrationRetryTimer, &QTimer::timeout, this, &AgentModule::onRetryTemplateRegistration);
    connect(&m_vmRegistrationRetryTimer, &QTimer::timeout, this, &AgentModule::onRetryVMRegistration);
}

AgentModule::~AgentModule()
{
    logDebug(0) << "AgentModule::~AgentModule";
    delete m_workFlowControl;
    m_workFlowControl = nullptr;
    if (m_webSocketManager) {
        m_webSocketManager->stop();
        delete m_webSocketManager;
    }
    delete m_updateInfoTimer;
    // Whatever a stop left behind: the monitor threads end in their own destructors.
    delete m_perfMonitor;
    qDeleteAll(m_dataCollections);
    for (QThread *thread : {m_patchInfoThread, m_patchUpdateThread, m_invokeScriptThread,
                            m_invokeScriptDownloadThread, m_gcpInstanceInfoThread, m_awsInstanceInfoThread,
                            m_azureInstanceInfoThread, m_fileUploadThread}) {
        if (thread) {
            thread->quit();
            thread->wait();
        }
    }
    delete m_patchInfoThread;
    delete m_patchUpdateThread;
    delete m_invokeScriptThread;
    delete m_invokeScriptDownloadThread;
    delete m_patchInfoScriptManager;
    delete m_patchUpdateScriptManager;
    delete m_invokeScriptManager;
    delete m_startUpScriptManager;
    delete m_preSetupScriptManager;
    delete m_gcpInstanceInfo;
    delete m_awsInstanceInfo;
    delete m_azureInstanceInfo;
    if (m_defaultProvider)
        OSSL_PROVIDER_unload(m_defaultProvider);
    if (m_legacyProvider)
        OSSL_PROVIDER_unload(m_legacyProvider);
}

void AgentModule::run()
{
    logDebug(0) << "Agent module running";
    exec();
}

// ---------------------------------------------------------------------------------------
// Initialisation

bool AgentModule::checkAndLoadOpenSSLProvider()
{
    const QString folder = getModuleFolder();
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

    m_agentGoingDownEvent = vplat::Event::create(true, false);
    if (!m_agentGoingDownEvent.isValid()) {
        quint32 errorCode = 0;
        QString errorText;
        getLastErrorText(errorCode, errorText);
        qWarning() << "Cannot create event AgentGoingDown Error Code: " << errorCode << "[" << errorText << "]";
        return false;
    }

    QNetworkProxyFactory::setUseSystemConfiguration(true);

    O1Path *paths = O1Path::instance();
    if (paths->checkIfPerformCopyFromOldPath() && !copyOldSettingstoNewFolder()) {
        const QString oldFolder = paths->getOldBasePath();
        // Without a finished backup the old tree is the only copy of the machine's
        // registration: it stays for a later attempt.
        if (!m_oldTreeBackedUp) {
            qWarning() << "Old directory could not be backed up, keeping it (" << oldFolder << ")";
            return false;
        }
        logDebug(0) << "Old directory cannot be decrypted, removing it now (" << oldFolder
                    << "). It's backed up here if needed (" << oldFolder + QStringLiteral(" Backup") << ")";
        logDebug(0) << "Run reregister_poolvm to bring this VM back in the pool, only Persistent VMs can be revived";
        QDir(oldFolder).removeRecursively();
        QDir().rmdir(oldFolder);
        return false;
    }

    o1works::O1SecVault &vault = o1works::O1SecVault::instance();
    vault.init(paths->getSecVaultRealPath());

    m_overrideSettings.readOverrideFile();
    if (const auto url = m_overrideSettings.acceptedControlUrl()) {
        qWarning() << "Override Control URL specified : " << *url;
        setControlBaseUrl(*url);
    }
    if (const auto days = m_overrideSettings.acceptedDeleteLogsAfterDays()) {
        qWarning() << "Override delete Logs after days " << *days;
        O1Log::instance()->setDeleteLogsAfterDays(*days);
    }

    m_scriptManager = new O1ScriptManager(this);
    if (!m_scriptManager->initialize()) {
        qWarning() << "Failed to initialize Script Manager, AgentModule will not start";
        return false;
    }
    connect(m_scriptManager, &O1ScriptManager::scriptProcessFinished, this, &AgentModule::onScriptProcessFinished);
    connect(m_scriptManager, &O1ScriptManager::scriptProcessFinishedWithError, this,
            &AgentModule::onScriptProcessFinishedWithError);
    connect(m_scriptManager, &O1ScriptManager::scriptExecutionStarted, this, &AgentModule::onScriptExecutionStarted);

    m_multiUserHost = O1AgentUtils::findIfMultiuserOS();

    if (m_overrideSettings.uploadLogs())
        configureLogUploadController();
    else
        qWarning() << "Override uploadLogs specified Logs will NOT be uploaded to S3";

    QString banner;
    banner += QStringLiteral("+ Product          : ") + QStringLiteral("Velmora") + QLatin1Char('\n');
    banner += QStringLiteral("+ Velmora Version : ") + getAgentVersion() + QStringLiteral(" (64-bit)")
              + QLatin1Char('\n');
    banner += QStringLiteral("+ QT Version       : ") + QStringLiteral("6.3.2") + QLatin1Char('\n');
    banner += QStringLiteral("+ OpenSSL Build Version(Compile time)  : ") + QSslSocket::sslLibraryBuildVersionString()
              + QLatin1Char('\n');
    banner += QStringLiteral("+ OpenSSL Version(Run time)  : ") + QSslSocket::sslLibraryVersionString()
              + QLatin1Char('\n');
    banner += QStringLiteral("+ Multi-user Server: ") + QString::number(m_multiUserHost ? 1 : 0) + QLatin1Char('\n');
    O1Log::instance()->logOSVersionBanner(banner);

    m_maintenanceManager = new O1MaintenanceManager(this);

    if (m_saveAuthToken) {
        logDebug(0) << "Save auth token is set";
        QString key;
        if (!m_templateRegKey.isEmpty()) {
            logDebug(0) << "Template key detected";
            key = m_templateRegKey;
        } else {
            key = m_authToken;
        }
        if (key.isEmpty()) {
            logDebug(0) << "Empty AuthKey/Template key detected, can not proceed further";
        } else {
            m_directVMRegister = true;
            onTemplateRegistrationSucceeded(key, true, QString());
            if (!m_scriptsPath.isEmpty())
                storeSettings({{QStringLiteral("defaultScriptPath"), m_scriptsPath}});
        }
        return false;
    }
    if (m_directVMRegister) {
        logDebug(0) << "VM registration with " << (m_templateRegKey.isEmpty() ? "NO" : "")
                    << " template, save template key first";
        const QString key = m_templateRegKey.isEmpty() ? m_authToken : m_templateRegKey;
        onTemplateRegistrationSucceeded(key, !m_vmPoolMigration, QString());
    }
    if (m_securedCredentials) {
        logDebug(0) << "Set secured credentials";
        if (m_testCredentials)
            testDomainCredentials();
        else
            setDomainCredentials();
        return false;
    }
    if (m_securedKeyVaultCredentials) {
        logDebug(0) << "Set Key vault secured credentials";
        if (m_testKeyVaultCredentials)
            testKeyVaultCredentials();
        else
            setKeyVaultCredentials();
        return false;
    }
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

bool AgentModule::configureLogUploadController()
{
    startFileUploadControllerHelper();
    qWarning() << "Logs will be uploaded every [" << LogUploadIntervalMs << "]";
    m_fileUploadController->setPeriodicUpload(true, LogUploadIntervalMs);

    const QString crashDumpFolder = O1Path::instance()->getCrashDumpPath();
    m_crashRequestCreator = new O1HockeyAppCrashRequestCreator(this);
    m_fileUploadController->setCrashDumpUploadRequest(crashDumpFolder, m_crashRequestCreator);
    m_sentryCrashUploader = new O1SentryCrashUploader(this);
    m_fileUploadController->setSentryCrashDumpUpload(crashDumpFolder, m_sentryCrashUploader);

    connect(this, &AgentModule::resetFileUploadTimer, m_fileUploadController,
            &O1FileUploadController::onResetFileUploadTimer, Qt::QueuedConnection);
    m_fileUploadThread->start(QThread::InheritPriority);
    connect(this, &AgentModule::uploadAllLogFiles, m_fileUploadController,
            &O1FileUploadController::onUploadAllLogFiles, Qt::QueuedConnection);
    connect(this, &AgentModule::copyAllLogFiles, m_fileUploadController,
            &O1FileUploadController::onCopyAllLogFiles, Qt::QueuedConnection);
    return true;
}

bool AgentModule::startFileUploadControllerHelper()
{
    m_fileUploader = new O1FileUploader(this);
    m_fileUploadThread = new QThread(this);
    m_fileUploadController = new O1FileUploadController;
    m_fileUploadController->moveToThread(m_fileUploadThread);

    connect(m_fileUploadThread, &QThread::started, m_fileUploadController,
            &O1FileUploadController::onStartTakingAction);
    connect(m_fileUploadController, &O1FileUploadController::taskFinished, m_fileUploadThread, &QThread::quit);
    connect(this, &AgentModule::agentGoingDown, m_fileUploadController, &O1FileUploadController::onStopTakingAction);
    connect(m_fileUploadThread, &QThread::finished, m_fileUploadController, &QObject::deleteLater);
    connect(m_fileUploadThread, &QThread::finished, m_fileUploader, &QObject::deleteLater);

    O1Path *paths = O1Path::instance();
    return m_fileUploadController->initialize(this, m_fileUploader, paths->getLogPath(), paths->getLogFileName(),
                                              true);
}

// ---------------------------------------------------------------------------------------
// Monitoring and shut-down

void AgentModule::onVMStartMonitoring()
{
    logDebug(0) << "AgentModule::onVMStartMonitoring";
    createWebSocketManager();

    auto *ipMonitor = new IPMonitor(this, this);
    IPMonitor *previous = m_ipMonitor;
    m_ipMonitor = ipMonitor;
    if (previous) {
        // A running thread cannot be destroyed: the old monitor ends first.
        previous->stop();
        delete previous;
    }
    if (!m_ipMonitor->initialize())
        qWarning() << "Failed to initialize IP Monitoring";

    connect(this, &AgentModule::vmStopMonitoring, this, &AgentModule::onVMStopMonitoring, Qt::QueuedConnection);
    logDebug(0) << "Start monitoring of resources";

    if (!startWebsocketManagerHelper()) {
        qWarning() << "Failed to initialize websocket manager, AgentModule will not start";
        return;
    }
    m_monitoringStarted = true;

    if (m_ipMonitor) {
        m_ipMonitor->start(QThread::InheritPriority);
        connect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged,
                Qt::QueuedConnection);
    }

    m_webSocketManager->start();
    connect(m_webSocketManager, &O1WebSocketManager::startAgentUpgrade, m_maintenanceManager,
            &O1MaintenanceManager::onStartAgentUpgrade, Qt::QueuedConnection);
    connect(m_webSocketManager, &O1WebSocketManager::webSocketConnected, this, &AgentModule::onWebSocketConnected,
            Qt::QueuedConnection);
    connect(this, &AgentModule::wsAgentReadyToTakeOn, m_webSocketManager, &O1WebSocketManager::onAgentReadyToTakeOn,
            Qt::QueuedConnection);
    connect(this, &AgentModule::agentReadyToTakeOn, this, &AgentModule::onAgentReadyToTakeOn, Qt::QueuedConnection);
    connect(this, &AgentModule::updateNetworkChange, m_webSocketManager, &O1WebSocketManager::onUpdateNetworkChange,
            Qt::UniqueConnection);
    connect(m_webSocketManager, &O1WebSocketManager::controlCommNetworkError, this,
            &AgentModule::onControlCommNetworkError, Qt::QueuedConnection);
    connect(m_webSocketManager, &O1WebSocketManager::endpointAuthenticationError, this,
            &AgentModule::onEndpointAuthenticationError, Qt::QueuedConnection);
    connect(m_webSocketManager, &O1WebSocketManager::websocketMessageSentForUpgradeURL, m_maintenanceManager,
            &O1MaintenanceManager::onWebsocketMessageSent, Qt::QueuedConnection);

    startResourceMonitoringHelper();

    connect(this, &AgentModule::checkForUpgradeAvailability, m_webSocketManager,
            &O1WebSocketManager::onCheckIfAgentNeedsUpdate,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

bool AgentModule::startWebsocketManagerHelper()
{
    if (!m_webSocketManager) {
        qWarning() << "Failed to initialize websocket manager , AgentModule will not start";
        return false;
    }
    qRegisterMetaType<SessionAction>("SessionAction");
    qRegisterMetaType<MachineAction>("MachineAction");

    connect(m_webSocketManager, &O1WebSocketManager::takeSessionActionHandler, this,
            &AgentModule::onTakeSessionActionHandler);
    connect(m_webSocketManager, &O1WebSocketManager::takeMachineActionHandler, this,
            &AgentModule::onTakeMachineActionHandler);
    connect(m_webSocketManager, &O1WebSocketManager::belatedDrainModeHandler, this,
            &AgentModule::onBelatedDrainModeHandler);
    connect(this, &AgentModule::sendVMDeleteActionResponse, m_webSocketManager,
            &O1WebSocketManager::onSendVMDeleteActionResponse);

    if (!m_webSocketManager->initialize(this)) {
        qWarning() << "Failed to initialize websocket manager , AgentModule will not start";
        return false;
    }
    return true;
}

QString AgentModule::vmRegKey() const
{
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    return m_vmRegKey;
}

QString AgentModule::currentIPAddress() const
{
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    return m_ipAddress;
}

void AgentModule::setSharedText(QString &field, const QString &value)
{
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    field = value;
}

void AgentModule::startResourceMonitoringHelper()
{
    // A monitor of an earlier start ends before its replacement takes its place.
    if (m_perfMonitor) {
        m_perfMonitor->disconnect();
        m_perfMonitor->stop();
        delete m_perfMonitor;
    }
    logDebug(0) << "Performance will be monitored";
    m_perfMonitor = new PerfMonitor(this, this);
    if (!m_perfMonitor->initialize(ResourceReportIntervalMs, ResourceSamplesPerReport)) {
        qWarning() << "Failed to initialize Performance Monitor, AgentModule will not be able to send perfmonitor data";
        delete m_perfMonitor;
        m_perfMonitor = nullptr;
    }
    qRegisterMetaType<ResourceUsageMap>("ResourceUsageMap");
    qRegisterMetaType<TimestampedResourceUsageSamples>("TimestampedResourceUsageSamples");
    connectResourceMonitoring();
    if (m_workFlowControl) {
        connect(this, &AgentModule::sendResourceUsageData, m_workFlowControl,
                &O1WorkFlowControl::onUpdateResourceReportNoSamples, Qt::UniqueConnection);
        connect(this, &AgentModule::sendResourceUsageDataAtInterval, m_workFlowControl,
                &O1WorkFlowControl::onUpdateResourceReport, Qt::UniqueConnection);
    }
    if (m_perfMonitor)
        m_perfMonitor->start(QThread::InheritPriority);
}

void AgentModule::connectResourceMonitoring()
{
    if (m_perfMonitor)
        connect(m_perfMonitor, &PerfMonitor::resourceUsageAvailable, this, &AgentModule::onResourceUsageAvailable,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void AgentModule::disconnectResourceMonitoring()
{
    if (m_perfMonitor)
        disconnect(m_perfMonitor, &PerfMonitor::resourceUsageAvailable, this, &AgentModule::onResourceUsageAvailable);
}

void AgentModule::onVMStopMonitoring()
{
    logDebug(0) << "Stop monitoring of resources";
    Q_EMIT agentGoingDown();
    m_agentGoingDownEvent.set();

    if (m_workFlowControl)
        disconnect(this, nullptr, m_workFlowControl, nullptr);
    if (m_webSocketManager) {
        if (m_maintenanceManager)
            disconnect(m_webSocketManager, nullptr, m_maintenanceManager, nullptr);
        disconnect(m_webSocketManager, nullptr, this, nullptr);
    }
    if (m_perfMonitor)
        disconnect(m_perfMonitor, nullptr, nullptr, nullptr);

    if (m_webSocketManager) {
        m_webSocketManager->stop();
        delete m_webSocketManager;
        m_webSocketManager = nullptr;
    }
    if (m_perfMonitor) {
        logDebug(0) << "Waiting for PerfMonitor thread to stop";
        m_perfMonitor->stop();
        delete m_perfMonitor;
        m_perfMonitor = nullptr;
    }
    if (m_ipMonitor) {
        logDebug(0) << "Going to stop IP Monitor";
        m_ipMonitor->stop();
        IPMonitor *monitor = m_ipMonitor;
        m_ipMonitor = nullptr;
        delete monitor;
    }
    stopScriptRunner(m_patchInfoScriptManager, m_patchInfoThread, "Stopping patch info collection thread",
                     "Stopped patch info collection thread");
    stopScriptRunner(m_patchUpdateScriptManager, m_patchUpdateThread, "Stopping patch update thread",
                     "Stopped patch update thread");
    if (m_invokeScriptManager) {
        logDebug(0) << "Stopping Invoke script thread";
        for (QThread **thread : {&m_invokeScriptThread, &m_invokeScriptDownloadThread}) {
            if (*thread) {
                (*thread)->quit();
                (*thread)->wait();
                delete *thread;
                *thread = nullptr;
            }
        }
        logDebug(0) << "Stopped Invoke script thread";
        delete m_invokeScriptManager;
        m_invokeScriptManager = nullptr;
    }
    if (m_startUpScriptManager) {
        delete m_startUpScriptManager;
        m_startUpScriptManager = nullptr;
    }
    if (!m_dataCollections.isEmpty()) {
        for (DataCollection *collection : std::as_const(m_dataCollections)) {
            if (collection) {
                collection->stop();
                delete collection;
            }
        }
        m_dataCollections.clear();
    }
    if (m_workFlowControl) {
        m_workFlowControl->unInitialize();
        O1WorkFlowControl *workflow = m_workFlowControl;
        m_workFlowControl = nullptr;
        delete workflow;
    }
    m_monitoringStarted = false;
    logDebug(0) << "Exiting " << "AgentModule::onVMStopMonitoring";
}

void AgentModule::stopScriptRunner(VLScriptManager *&runner, QThread *&thread, const char *stopping,
                                   const char *stopped)
{
    if (!runner)
        return;
    logDebug(0) << stopping;
    if (thread) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    logDebug(0) << stopped;
    delete runner;
    runner = nullptr;
    thread = nullptr;
}

void AgentModule::stopVMMonitoring()
{
    if (m_monitoringStarted) {
        onVMStopMonitoring();
        logDebug(0) << "Done Stop Monitoring";
    } else {
        logDebug(0) << "VM Monitoring was not started";
    }
}

void AgentModule::pauseMonitoring()
{
    logDebug(0) << "AgentModule::pauseMonitoring";
    if (m_ipMonitor)
        disconnect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged);
}

void AgentModule::resumeMonitoring()
{
    logDebug(0) << "AgentModule::resumeMonitoring";
    if (!m_ipMonitor)
        return;
    disconnect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged);
    connect(m_ipMonitor, &IPMonitor::ipAddressChanged, this, &AgentModule::onIPAddressChanged, Qt::UniqueConnection);
}

void AgentModule::stopInstanceInfoThread(QThread *thread, const char *running, const char *stopped)
{
    if (!thread || !thread->isRunning())
        return;
    logDebug(0) << running;
    thread->quit();
    thread->wait();
    logDebug(0) << stopped;
}

void AgentModule::unInitialize()
{
    qWarning() << "AgentModule::unInitialize";
    disconnect(O1Log::instance()->getLogHandler(), &LogHandler::logFileReady, nullptr, nullptr);
    stopVMMonitoring();
    stopUpdateVMInfo();

    if (m_maintenanceManager) {
        disconnect(m_maintenanceManager, nullptr, nullptr, nullptr);
        m_maintenanceManager->stop();
    }
    if (m_fileUploadThread && m_fileUploadThread->isRunning()) {
        logDebug(0) << "File uploader thread is running waiting for it";
        m_fileUploadThread->quit();
        m_fileUploadThread->wait();
        logDebug(0) << "File uploader thread has stopped running";
    }

    stopInstanceInfoThread(m_gcpInstanceInfoThread, "GCPInstanceInfoThread thread is running stopping it",
                           "GCPInstanceInfoThread thread has stopped running");
    delete m_gcpInstanceInfo;
    m_gcpInstanceInfo = nullptr;
    stopInstanceInfoThread(m_awsInstanceInfoThread, "AWSInstanceInfoThread thread is running stopping it",
                           "AWSInstanceInfoThread thread has stopped running");
    delete m_awsInstanceInfo;
    m_awsInstanceInfo = nullptr;
    stopInstanceInfoThread(m_azureInstanceInfoThread, "AzureInstanceInfoThread thread is running stopping it",
                           "AzureInstanceInfoThread thread has stopped running");
    delete m_azureInstanceInfo;
    m_azureInstanceInfo = nullptr;

    if (m_preSetupScriptManager) {
        delete m_preSetupScriptManager;
        m_preSetupScriptManager = nullptr;
    }
    if (m_scriptManager) {
        disconnect(m_scriptManager, nullptr, nullptr, nullptr);
        m_scriptManager->unInitialize();
        delete m_scriptManager;
        m_scriptManager = nullptr;
    }

    blockSignals(true);
    disconnect(this, nullptr, nullptr, nullptr);

    if (m_agentGoingDownEvent.isValid()) {
        m_agentGoingDownEvent.close();
        m_agentGoingDownEvent = vplat::Event();
    }
    if (m_legacyProvider && m_defaultProvider) {
        OSSL_PROVIDER_unload(m_legacyProvider);
        OSSL_PROVIDER_unload(m_defaultProvider);
        m_legacyProvider = nullptr;
        m_defaultProvider = nullptr;
    }
    logDebug(0) << "Exiting " << "AgentModule::unInitialize";
}

// ---------------------------------------------------------------------------------------
// Events and actions

void AgentModule::onWebSocketConnected()
{
    if (m_firstConnection && isPersistentVM()) {
        logDebug(0) << "Very first websocket connection after service start for Persistent VM, will check Upgrade";
        Q_EMIT checkForUpgradeAvailability();
        return;
    }
    if (m_resumeConnection && isPersistentVM()) {
        logDebug(0) << "First websocket connection after resume for Persistent VM, will check Upgrade";
        m_resumeConnection = false;
        Q_EMIT checkForUpgradeAvailability();
    }
    Q_EMIT agentReadyToTakeOn();
}

void AgentModule::onAgentReadyToTakeOn()
{
    logDebug(0) << "Agent is ready to take on..., will send message to Control";
    if (m_firstConnection) {
        logDebug(0) << "Upgrade will not be checked for further web socket reconnections";
        m_firstConnection = false;
    }
    Q_EMIT wsAgentReadyToTakeOn();
}

void AgentModule::onControlCommNetworkError(int err, const QString &errorStr)
{
    qWarning() << "Control communication failed with network error: " << errorStr << "(" << err << ")";
    if (err == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed, NOT HANDLED here";
    } else if (err == QNetworkReply::ServiceUnavailableError) {
        qWarning() << "Error in control communication " << err;
        if (m_overrideSettings.uploadLogs())
            Q_EMIT resetFileUploadTimer(LogUploadPostponeMs);
    } else {
        qWarning() << "Error in control communication " << err;
    }
}

void AgentModule::onEndpointAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    Q_UNUSED(err)
    Q_UNUSED(errorStr)
    qWarning() << "AgentModule::onEndpointAuthenticationError";
    logDebug(0) << "Error response :" << errorResp;
    const QString status =
        QJsonDocument::fromJson(errorResp.toUtf8()).object().value(QStringLiteral("status")).toString();
    if (status == kUnknownAgent) {
        qWarning() << "Endpoint returned UNKNOWN_AGENT error, continuing the communication with endpoint/control";
        return;
    }
    if (m_danglingState >= DanglingThreshold) {
        qCritical() << "at this point this is a dangling VM , not part of any pool";
        return;
    }
    setDanglingVM(DanglingAuthenticationFailure, QStringLiteral("Control returned Authentication failure"));
    onVMStopMonitoring();
    stopUpdateVMInfo();
}

void AgentModule::onMaintenanceCheck(const QString &maintenanceCheckTime)
{
    logDebug(0) << "Its' time to perform maintenance check. Will perform upgrade check first";
    setLastMaintenanceTime(maintenanceCheckTime);
}

void AgentModule::setLastMaintenanceTime(const QString &maintenanceCheckTime)
{
    logDebug(0) << "Maintenance time in UTC saved as " << maintenanceCheckTime;
    storeSettings({{QStringLiteral("vmLastMaintennaceTimeUTC"), maintenanceCheckTime}});
}

void AgentModule::onSaveServiceAutoRestartFlag()
{
    logDebug(0) << "AgentModule::onSaveServiceAutoRestartFlag";
    storeSettings({{QStringLiteral("autoRestart"), QStringLiteral("1")}});
}

void AgentModule::onTimeoutUpload()
{
    qWarning() << "Got log upload on timer interval";
    Q_EMIT uploadAllLogFiles();
}

void AgentModule::setDanglingVM(int state, const QString &reason)
{
    if (state < 0 || state > DanglingMaximum)
        return;
    if (isOnPremDeployment()) {
        logDebug(0) << "VM is dangling, will save reason " << state << " Reason: " << reason;
        m_danglingState = state;
        storeSettings({{QStringLiteral("vmIsDangling"), QString::number(state)},
                       {QStringLiteral("vmIsDanglingBecause"), reason}});
    } else {
        qWarning() << "Cloud VM, will stop communication with Control.  Restart of Velmora Agent Service will attempt "
                      "communication again.";
        m_danglingState = state;
    }
}

void AgentModule::markAsDeletedVM()
{
    logDebug(0) << "VM is marked for deletion, will be saved status";
    m_deletedVM = true;
    storeSettings({{QStringLiteral("vmIsDeleted"), QStringLiteral("1")}});
}

void AgentModule::setVMSuspendConfig(bool suspend)
{
    logDebug(0) << "AgentModule::setVMSuspendConfig";
    QMap<QString, QString> values;
    if (suspend) {
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::TextDate);
        logDebug(0) << "VM received suspend at (UTC)" << now;
        m_suspendedVM = true;
        values.insert(QStringLiteral("vmIsSuspend"), QStringLiteral("1"));
        values.insert(QStringLiteral("vmSuspendTimestamp"), now);
    }
    storeSettings(values);
}

void AgentModule::takeVMSuspendAction(bool suspend)
{
    logDebug(0) << "AgentModule::takeVMSuspendAction";
    if (suspend == m_suspendedVM) {
        logDebug(0) << "VM is already in suspend state with state: " << (suspend ? "true" : "false")
                    << "  Ignoring redundant call";
        return;
    }
    setVMSuspendConfig(suspend);
    if (suspend) {
        logDebug(0) << "emitted handleSuspendVM";
        Q_EMIT handleSuspendVM();
    }
}

void AgentModule::takeRestartAction()
{
    logDebug(0) << "takeRestartAction called on " << QString::number(vplat::currentThreadId(), 16);
    O1AgentUtils::o1RestartCommand();
}

void AgentModule::takeShutdownAction()
{
    logDebug(0) << "takeShutdownAction called on " << QString::number(vplat::currentThreadId(), 16);
    O1AgentUtils::o1ShutdownCommand();
}

void AgentModule::takeVMDeleteCleanupAction(const QString &messageId)
{
    long errorCode = 0;
    QString errorText;
    QString domainName;
    if (O1AgentUtils::o1IsMachineInDomain(domainName)) {
        QString computerName;
        O1SystemInfo::getComputerName(computerName);
        m_velmoraConfigMgr.performDomainRemoveFromAD(computerName, errorCode, errorText);
        logDebug(0) << "Domain removal operation status: " << errorText << "[" << errorCode << "]";
    } else {
        leaveAzureAD();
    }
    if (!messageId.isEmpty())
        Q_EMIT sendVMDeleteActionResponse(messageId, errorCode, errorText);
    if (!m_credentialsKey.isEmpty())
        O1AgentUtils::O1CredDeleteDomainCredentials(m_credentialsKey);
    else
        qWarning() << "Credentials key was empty";
    m_pendingMachineActions &= ~MachineActionMarkForDelete;
    markAsDeletedVM();
    setDanglingVM(DanglingDeletedByControl, QStringLiteral("Marked as deleted by Control"));
    O1AgentUtils::o1ReleaseIp();
    Q_EMIT vmStopMonitoring();
}

void AgentModule::registerWatchDog()
{
    runWatchDog(QStringLiteral("RegisterWatchDog"), "Wait Failed for registerWatchDog");
}

void AgentModule::restartWatchDog()
{
    runWatchDog(QStringLiteral("RestartWatchDog"), "Wait Failed for restartWatchDog");
}

void AgentModule::unRegisterWatchDog()
{
    runWatchDog(QStringLiteral("UnRegisterWatchDog"), "Wait Failed for unRegisterWatchDog");
}

void AgentModule::runWatchDog(const QString &operation, const char *waitFailedWarning)
{
    auto *script =
        new VLScriptManager(O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kWatchDogScript, this);
    if (script->executeVLScript({QStringLiteral("-Operation"), operation})
        && !script->waitForFinished(vplat::scaledMs(WatchDogWaitMs)))
        qWarning() << waitFailedWarning;
    script->deleteLater();
}

void AgentModule::leaveAzureAD()
{
    auto *process = new QProcess;
    vplat::Host::instance().programs().start(*process, QStringLiteral("powershell.exe"),
                                             {QStringLiteral("dsregcmd /leave")});
    if (!process->waitForStarted()) {
        qWarning() << "Failed to start Azure AD leave: " << process->errorString();
    } else if (!process->waitForFinished(vplat::scaledMs(AzureADLeaveWaitMs))) {
        qWarning() << "Azure AD leave did not finish within " << AzureADLeaveWaitMs << " ms";
    } else {
        logDebug(0) << "Azure AD leave finished with exit code: " << process->exitCode();
    }
    process->deleteLater();
}

bool AgentModule::storeSettings(const QMap<QString, QString> &values)
{
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file";
        return false;
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value());
    store.writeToFile();
    return true;
}

// ---------------------------------------------------------------------------------------
// Cloud instance information

namespace {

// The collector lives on its own thread until it has its answers or the agent goes down;
// the object stays for the module to read until un-initialisation. A collection started
// again replaces the earlier one, whose thread ends first.
template <typename Collector>
void startCollector(AgentModule *module, QThread *&thread, Collector *&collector, void (Collector::*collect)())
{
    if (thread) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    delete collector;
    thread = new QThread(module);
    collector = new Collector;
    collector->moveToThread(thread);
    QObject::connect(thread, &QThread::started, collector, collect);
    QObject::connect(collector, &Collector::taskFinished, thread, &QThread::quit);
    QObject::connect(module, &AgentModule::agentGoingDown, collector, &Collector::onStopTakingAction);
    thread->start(QThread::InheritPriority);
}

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

// ---------------------------------------------------------------------------------------
// Small operations of the virtual table

bool AgentModule::isOnPremDeployment()
{
    return true;
}

bool AgentModule::isCustomStartupScriptSupported()
{
    return false;
}

void AgentModule::performPostCustomStartupScriptActivity()
{
    m_vmInfoReportingAllowed = true;
    m_customStartupScriptPreviouslyFailed = false;
}

void AgentModule::performPostCustomStartupScriptFailureActivity()
{
    m_vmInfoReportingAllowed = false;
    m_customStartupScriptPreviouslyFailed = true;
}

void AgentModule::performPostStartupScriptActivity()
{
    m_startUpScriptTimer.stop();
    if (m_startUpScriptManager)
        m_startUpScriptManager->stopScript();
    continueStartUp();
}

QString AgentModule::getCloudProviderType()
{
    return QString();
}

bool AgentModule::isSystemPowerResumed()
{
    return false;
}

void AgentModule::onUpgradeFailed()
{
}

void AgentModule::onUpgradeNotAvailable()
{
}

void AgentModule::onHandleUpdateInfoResponse(QString resp)
{
    Q_UNUSED(resp)
}

// ---------------------------------------------------------------------------------------
// Registration (the least that start-up needs of it)

bool AgentModule::copyOldSettingstoNewFolder()
{
    O1Path *paths = O1Path::instance();
    const QString oldFolder = paths->getOldBasePath();
    m_oldTreeBackedUp = false;
    if (!copyDirectoryRecursively(oldFolder, oldFolder + QStringLiteral(" Backup"), false)) {
        qWarning() << "Failed to back up " << oldFolder;
        return false;
    }
    m_oldTreeBackedUp = true;
    const bool storeCopied = paths->copyFilesFromOldPath(paths->getOldSecStorePath(), paths->getSecStorePath());
    const bool configCopied = paths->copyFilesFromOldPath(paths->getOldConfigPath(), paths->getConfigPath());
    return storeCopied && configCopied;
}

void AgentModule::onTemplateRegistrationSucceeded(QString regKey, bool bGenerateNewPIN, QString templateURL)
{
    // From the workflow this ends a template run (a template, or a clone that registered
    // as one); start-up also calls it to keep the key of a direct VM registration.
    const bool fromWorkflow = m_workFlowControl && sender() == m_workFlowControl;
    if (bGenerateNewPIN) {
        logDebug(0) << "Generate new PIN for Secured Vault as this is first time template creation";
        generateVaultPin();
    }
    m_templateRegKey = regKey;
    QMap<QString, QString> values{
        {QStringLiteral("templateRegKey"), regKey},
        {QStringLiteral("directVMRegister"), QString::number(m_directVMRegister ? 1 : 0)},
        {QStringLiteral("multiUser"), QString::number(m_multiUserHost ? 1 : 0)},
        {QStringLiteral("registerWithToken"), QString::number(m_registerWithToken ? 1 : 0)}};
    if (fromWorkflow) {
        m_templateMacAddr = getMacAddress();
        m_templateFQDN = O1SystemInfo::getFQDN();
        values.insert(QStringLiteral("templateMacAddr"), m_templateMacAddr);
        values.insert(QStringLiteral("templateFQDN"), m_templateFQDN);
        if (!m_templateVMName.isEmpty())
            values.insert(QStringLiteral("templateVMName"), m_templateVMName);
    }
    storeSettings(values);
    if (!fromWorkflow)
        return;
    setInstallerResult(InstallerResultSucceeded, QStringLiteral("Template registration succeeded"));
    if (!templateURL.isEmpty())
        Q_EMIT startAgentUpgrade(templateURL);
    Q_EMIT templateRegistrationDone();
}

// The vault leaves its default passphrase for a random one, kept in the platform secure
// store. The passphrase is the random bytes as hexadecimal text, so that every draw gives
// a passphrase of full length.
void AgentModule::generateVaultPin()
{
    O1PlatformSecureStore secureStore;
    if (!secureStore.setFile(O1Path::instance()->getSecStorePath())) {
        qWarning() << "Failed to open secure store, vault PIN not changed";
        return;
    }
    QString current = secureStore.getValue(QStringLiteral("key"));
    if (current.isEmpty())
        current = o1works::O1SecVault::defaultPassphrase();
    QByteArray bytes(VaultPinBytes, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    const QString pin = QString::fromLatin1(bytes.toHex());
    if (o1works::O1SecVault::instance().setPassphrase(current, pin) != o1works::O1SecVault::PassphraseChanged) {
        qWarning() << "Failed to change the vault PIN";
        return;
    }
    secureStore.setValue(QStringLiteral("key"), pin);
    secureStore.writeToFile();
}

void AgentModule::setInstallerResult(int code, const QString &message)
{
    if (auto *service = qobject_cast<AgentService *>(parent()))
        service->setInstallerResult(code, message);
}

void AgentModule::attemptTemplateRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs)
{
    const int delay = registrationRetryDelay(baseDelayMs);
    qWarning() << "Template registration failed (" << errorCode << ": " << errorText << "), will retry after "
               << delay << " ms";
    m_templateRegistrationRetryTimer.start(delay);
}

void AgentModule::attemptVMRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs)
{
    const int delay = registrationRetryDelay(baseDelayMs);
    qWarning() << "VM registration failed (" << errorCode << ": " << errorText << "), will retry after " << delay
               << " ms";
    m_vmRegistrationRetryTimer.start(delay);
}

// Between the base delay and twice that, spread so that many machines do not retry at
// once; never sooner than a too-many-requests answer asked for.
int AgentModule::registrationRetryDelay(int baseDelayMs)
{
    const unsigned int base = unsigned(baseDelayMs);
    int delay = vplat::scaledMs(int(getRandomNumberBetween(base, base * 2, base)));
    const int retryAfter = m_workFlowControl ? m_workFlowControl->retryAfterSeconds() : 0;
    if (retryAfter > 0 && qint64(retryAfter) * 1000 > delay)
        delay = int(qMin<qint64>(qint64(retryAfter) * 1000, std::numeric_limits<int>::max()));
    return delay;
}

void AgentModule::collectSelfLinkForVmReg()
{
    if (!m_awsTemplateSelfLink.isEmpty()) {
        logDebug(0) << "collecting AWS self link....";
        startAWSInstanceInfoCollector();
        connectSelfLinkCollector(m_awsInstanceInfo);
    } else if (!m_gcpTemplateSelfLink.isEmpty()) {
        logDebug(0) << "collecting GCP self link....";
        startGCPInstanceInfoCollector();
        connectSelfLinkCollector(m_gcpInstanceInfo);
    } else {
        Q_EMIT updateTemplateInformation();
    }
}

template <typename Collector>
void AgentModule::connectSelfLinkCollector(Collector *collector)
{
    if (!collector)
        return;
    disconnect(collector, &Collector::selfLinkAvailable, this, &AgentModule::compareSelfLinkandPerformVMReg);
    disconnect(collector, &Collector::selfLinkNotAvailable, this, &AgentModule::onSelfLinkNotAvailableForVMReg);
    connect(collector, &Collector::selfLinkAvailable, this, &AgentModule::compareSelfLinkandPerformVMReg,
            Qt::QueuedConnection);
    connect(collector, &Collector::selfLinkNotAvailable, this, &AgentModule::onSelfLinkNotAvailableForVMReg,
            Qt::QueuedConnection);
}

QString AgentModule::getDefaultScriptPathFromStore()
{
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath()))
        return QString();
    return store.getValue(QStringLiteral("defaultScriptPath"), QString());
}

void AgentModule::readNStoreVelmoraConfig()
{
}

void AgentModule::setDomainCredentials()
{
}

void AgentModule::testDomainCredentials()
{
}

void AgentModule::setKeyVaultCredentials()
{
}

void AgentModule::testKeyVaultCredentials()
{
}

bool AgentModule::loadRegistrationSettings()
{
    O1PlatformSecureStore secureStore;
    if (secureStore.setFile(O1Path::instance()->getSecStorePath())) {
        const QString passphrase = secureStore.getValue(QStringLiteral("key"));
        if (!passphrase.isEmpty() && o1works::O1SecVault::instance().open(passphrase) != o1works::O1SecVault::Opened)
            qWarning() << "Failed to open the secured vault with its PIN";
    }
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file";
        return false;
    }
    const auto read = [&store](const char *key) { return store.getValue(QLatin1String(key), QString()); };
    const QString templateRegKey = read("templateRegKey");
    if (!templateRegKey.isEmpty())
        m_templateRegKey = templateRegKey;
    setSharedText(m_vmRegKey, read("vmRegKey"));
    m_templateLastInfoHash = read("templateLastInfoHash");
    m_templateMacAddr = read("templateMacAddr");
    m_templateFQDN = read("templateFQDN");
    m_vmMacAddr = read("vmMacAddr");
    m_vmBiosGuid = read("vmBiosGuid");
    m_awsTemplateSelfLink = read("AWSTemplateSelfLink");
    m_awsVmSelfLink = read("AWSVmSelfLink");
    m_gcpTemplateSelfLink = read("GCPTemplateSelfLink");
    m_gcpVmSelfLink = read("GCPVmSelfLink");
    m_azureTemplateSelfLink = read("AzureTemplateSelfLink");
    m_azureVmSelfLink = read("AzureVmSelfLink");
    const int dangling = store.getIntValue(QStringLiteral("vmIsDangling"), 0);
    if (dangling > 0 && dangling <= DanglingMaximum)
        m_danglingState = dangling;
    m_deletedVM = read("vmIsDeleted") == QLatin1String("1");
    m_suspendedVM = read("vmIsSuspend") == QLatin1String("1");
    // One-shot in the store: the flag covers this run only.
    if (store.getIntValue(QStringLiteral("autoRestart"), 0) != 0) {
        m_autoRestart = true;
        store.setValue(QStringLiteral("autoRestart"), QStringLiteral("0"));
        store.writeToFile();
    }
    return true;
}

void AgentModule::onAgentUnregistrationDone()
{
    logDebug(0) << "Agent un-registration done, all log files to be uploaded";
    Q_EMIT readyToCloseService(true);
}

// ---------------------------------------------------------------------------------------
// Resource monitoring (the least that monitoring needs of it)

QString AgentModule::getIPAddress()
{
    const QStringList addresses = getIPv4Addresses();
    if (addresses.isEmpty()) {
        logDebug(0) << "Couldn't get IP address";
        return QString();
    }
    return addresses.first();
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
    return !m_velmoraConfigMgr.aadPackageName.isEmpty() || !m_bprtCredentialsKey.isEmpty()
        || m_vmRegistrationAuthType == QLatin1String("AAD");
}

void AgentModule::setIPAddress(const QString &ipAddress)
{
    logDebug(0) << "New IP Address " << ipAddress << " Old ip address : " << m_ipAddress;
    if (ipAddress == m_ipAddress) {
        logDebug(0) << "Same IP address obtained again, will not be reported to control";
    } else {
        const bool first = m_ipAddress.isEmpty();
        setSharedText(m_ipAddress, ipAddress);
        if (!first)
            Q_EMIT updateIPAddress(QStringLiteral("IP_ADDRESS_CHANGE"));
        else if (isSystemPowerResumed())
            Q_EMIT updateIPAddress(QStringLiteral("SYSTEM_POWER_RESUMED"));
        else if (m_autoRestart)
            Q_EMIT updateIPAddress(QStringLiteral("AGENT_SERVICE_START"));
        else
            Q_EMIT updateIPAddress(QStringLiteral("VM_REBOOT"));
    }
    Q_EMIT updateNetworkChange();
}

void AgentModule::onIPAddressChanged()
{
    getUpdatedNetworkDetails();
}

// ---------------------------------------------------------------------------------------
// Operations that registration, resource monitoring, scripts and uploads fill in; until
// they do, these leave the module as it is.

void AgentModule::startUpdateVMInfo()
{
    logDebug(0) << "AgentModule::startUpdateVMInfo";
    if (m_danglingState >= DanglingThreshold) {
        qWarning() << "VM has been deleted from Control. It'll not communicate with Control anymore";
        return;
    }
    delete m_updateInfoTimer;
    m_updateInfoTimer = new QTimer;
    m_updateInfoTimer->setSingleShot(true);
    const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(m_updateInfoTimer, &QTimer::timeout, this, &AgentModule::sendVMUpdateInfo, queuedUnique);

    if (O1WorkFlowControl *workflow = m_workFlowControl) {
        connect(workflow, &O1WorkFlowControl::updateServiceEndpoints, this, &AgentModule::onUpdateServiceEndpoints,
                Qt::QueuedConnection);
        connect(workflow, &O1WorkFlowControl::handleUpdateInfoResponse, this, &AgentModule::onHandleUpdateInfoResponse,
                Qt::QueuedConnection);
        connect(workflow, &O1WorkFlowControl::retryVMUpdateInfo, this, &AgentModule::onRetryUpdateInfo,
                Qt::QueuedConnection);
        connect(this, &AgentModule::updateIPAddress, workflow, &O1WorkFlowControl::onUpdateVMInfoToControl,
                Qt::QueuedConnection);
        connect(workflow, &O1WorkFlowControl::controlCommNetworkError, this, &AgentModule::onControlCommNetworkError,
                Qt::QueuedConnection);
        connect(workflow, &O1WorkFlowControl::endpointAuthenticationError, this,
                &AgentModule::onEndpointAuthenticationError, Qt::QueuedConnection);
    }

    getUpdatedNetworkDetails();

    if (O1MaintenanceManager *manager = m_maintenanceManager) {
        connect(this, &AgentModule::restartServiceForMaintenance, manager,
                &O1MaintenanceManager::onRestartServiceForMaintenance, queuedUnique);
        connect(manager, &O1MaintenanceManager::maintenanceCheck, this, &AgentModule::onMaintenanceCheck, queuedUnique);
        connect(manager, &O1MaintenanceManager::upgradeFailed, this, &AgentModule::onUpgradeFailed, queuedUnique);
        connect(manager, &O1MaintenanceManager::upgradeNotAvailable, this, &AgentModule::onUpgradeNotAvailable,
                queuedUnique);
        connect(manager, &O1MaintenanceManager::serviceMaintenanceRestart, this,
                &AgentModule::onSaveServiceAutoRestartFlag, Qt::QueuedConnection);
        connect(manager, &O1MaintenanceManager::agentAutoUpgrade, this, &AgentModule::onSaveServiceAutoRestartFlag,
                Qt::QueuedConnection);
    }
}

void AgentModule::stopUpdateVMInfo()
{
    logDebug(0) << "AgentModule::stopUpdateVMInfo";
    if (m_workFlowControl)
        disconnect(m_workFlowControl, &O1WorkFlowControl::retryVMUpdateInfo, nullptr, nullptr);
    if (m_updateInfoTimer) {
        disconnect(m_updateInfoTimer, nullptr, this, nullptr);
        m_updateInfoTimer->stop();
        delete m_updateInfoTimer;
        m_updateInfoTimer = nullptr;
    }
}

void AgentModule::constructSystemInfoPayload(QJsonObject &payload)
{
    Q_UNUSED(payload)
}

void AgentModule::onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                            QJsonObject response)
{
    Q_UNUSED(vmName)
    Q_UNUSED(bIsNonPersistent)
    Q_UNUSED(response)
    setSharedText(m_vmRegKey, vmRegKey);
    m_vmMacAddr = getMacAddress();
    m_vmBiosGuid = O1AgentUtils::getBiosGUID();
    storeSettings({{QStringLiteral("vmRegKey"), m_vmRegKey},
                   {QStringLiteral("vmMacAddr"), m_vmMacAddr},
                   {QStringLiteral("vmBiosGuid"), m_vmBiosGuid}});
    onCheckForSysprepCompleteStatus();
}

void AgentModule::onVMRegistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "VM registration failed with network error: " << errorStr << "[" << error << "]";
    if (error == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed, template unregistered?, registration will not be attempted.";
        Q_EMIT vmRegistrationFailed(false);
        return;
    }
    attemptVMRegistration(QString::number(error), errorStr, RegistrationRetryBaseMs);
}

void AgentModule::onVMRegistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "VM registration failed with Control error: " << errorMessage << "[" << errorCode << "]";
    attemptVMRegistration(errorCode, errorMessage, RegistrationRetryBaseMs);
}

void AgentModule::onVMRegistrationFailed(bool uploadLogs)
{
    logDebug(0) << "VM registration given up";
    if (uploadLogs)
        Q_EMIT uploadAllLogFiles();
    Q_EMIT readyToCloseService(false);
}

void AgentModule::onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot)
{
    Q_UNUSED(scriptPath)
    Q_UNUSED(scriptOutput)
    Q_UNUSED(bNeedsReboot)
}

void AgentModule::onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode,
                                                   const QString &errorString, int bStopOnFailure)
{
    Q_UNUSED(scriptPath)
    Q_UNUSED(exitCode)
    Q_UNUSED(errorString)
    Q_UNUSED(bStopOnFailure)
}

void AgentModule::onVLScriptExecutionStarted(QString fileName)
{
    Q_UNUSED(fileName)
}

void AgentModule::onVLScriptFinishedWithError(QString strFileName, int exitCode)
{
    Q_UNUSED(strFileName)
    Q_UNUSED(exitCode)
}

void AgentModule::onVLPatchesInfoScriptProcessfinished(QString strFileName)
{
    Q_UNUSED(strFileName)
}

void AgentModule::onVLPatchesInfoScriptProcessFinishedWithError(QString strFileName, int exitCode)
{
    Q_UNUSED(strFileName)
    Q_UNUSED(exitCode)
}

void AgentModule::onVLPatchesInfoScriptProcesstNotExecuted()
{
}

void AgentModule::onVLPatchesUpdateScriptProcessFinished(QString strFileName)
{
    Q_UNUSED(strFileName)
}

void AgentModule::onVLPatchesUpdateScriptFinishedWithError(QString strFileName, int exitCode)
{
    Q_UNUSED(strFileName)
    Q_UNUSED(exitCode)
}

void AgentModule::onVLPatchesUpdateScriptOutputAvailable(QString output)
{
    Q_UNUSED(output)
}

void AgentModule::onVLPatchesUpdateScriptNotExecuted()
{
}

void AgentModule::onVLStartUpScriptProcessFinished(QString strFileName)
{
    logDebug(0) << "Velmora script: " + strFileName + " successfully Finished";
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0) << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptOutputAvailable(QString output)
{
    Q_UNUSED(output)
}

void AgentModule::onVLStartUpScriptNotExecuted()
{
    logDebug(0) << "Startup script did not execute";
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptTimeout()
{
    logDebug(0) << "Startup script timed out before completion";
    performPostStartupScriptActivity();
}

void AgentModule::initVLStartUpScriptManager()
{
    logDebug(0) << "AgentModule::initVLStartUpScriptManager";
    if (m_startUpScriptManager) {
        logDebug(0) << "VL startup manager is already initialized";
        return;
    }
    m_startUpScriptManager =
        new VLScriptManager(O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kStartUpScript, nullptr);
    connect(m_startUpScriptManager, &VLScriptManager::scriptProcessFinished, this,
            &AgentModule::onVLStartUpScriptProcessFinished, Qt::QueuedConnection);
    connect(m_startUpScriptManager, &VLScriptManager::scriptProcessFinishedWithError, this,
            &AgentModule::onVLStartUpScriptFinishedWithError, Qt::QueuedConnection);
    connect(m_startUpScriptManager, &VLScriptManager::scriptExecutionStarted, this,
            &AgentModule::onVLScriptExecutionStarted, Qt::QueuedConnection);
    connect(m_startUpScriptManager, &VLScriptManager::scriptNotExecuted, this,
            &AgentModule::onVLStartUpScriptNotExecuted, Qt::QueuedConnection);
    m_startUpScriptTimer.setSingleShot(true);
    connect(&m_startUpScriptTimer, &QTimer::timeout, this, &AgentModule::onVLStartUpScriptTimeout,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void AgentModule::startVLStartUpScript()
{
    logDebug(0) << "AgentModule::startVLStartUpScript";
    if (!m_startUpScriptManager)
        return;
    const QString log = O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kStartUpScript
                        + QStringLiteral(".log");
    if (QFileInfo(log).size() > StartUpScriptLogLimit && !QFile::remove(log))
        logDebug(0) << "Failed to delete file:" + log;

    QStringList arguments;
    const QString provider = getCloudProviderType();
    if (!provider.isEmpty())
        arguments << QStringLiteral("-providerType") << provider;
    if (!m_gcpVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("GCP");
    else if (!m_awsVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("AWS");
    else if (!m_azureVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("AZURE");

    m_startUpScriptTimer.start(vplat::scaledMs(StartUpScriptTimeoutMs));
    logDebug(0) << "set timeout of:" << StartUpScriptTimeoutMs;
    m_startUpScriptManager->executeVLScript(arguments);
}

// The custom start-up script of a deployment is not run by this module: false, so the
// start-up goes on without it.
bool AgentModule::startVLCustomStartupScript()
{
    return false;
}

void AgentModule::continueStartUp()
{
    if (!startVLCustomStartupScript() && !m_monitoringStarted)
        onVMStartMonitoring();
}

void AgentModule::onInstallPatchesAction(QString jsonPayload)
{
    Q_UNUSED(jsonPayload)
}

void AgentModule::onPatchesUpdateTimeout()
{
}

void AgentModule::onUpdateServiceEndpoints(QString resp)
{
    logDebug(0) << "AgentModule::onUpdateServiceEndpoints";
    static const QStringList keys{kPerfData,
                                  QStringLiteral("sessionData"),
                                  QStringLiteral("rusageData"),
                                  QStringLiteral("gpuData"),
                                  QStringLiteral("patchesData"),
                                  QStringLiteral("connectionData"),
                                  kGenericData};
    const QJsonValue endpoints =
        QJsonDocument::fromJson(resp.toUtf8()).object().value(QStringLiteral("service-endpoints"));
    if (!endpoints.isUndefined() && !endpoints.isNull()) {
        const QJsonArray list = endpoints.toArray();
        for (const QJsonValue &element : list) {
            const QJsonObject endpoint = element.toObject();
            // Each element names one endpoint: the first key it holds, in the fixed order.
            for (const QString &key : keys) {
                const QJsonValue url = endpoint.value(key);
                if (url.isUndefined() || url.isNull())
                    continue;
                m_serviceEndpoints.insert(key, url.toString());
                logDebug(0) << "Service endpoint URL for " << key << " : " << m_serviceEndpoints.value(key);
                break;
            }
        }
    }
    if (m_serviceEndpointsReceived)
        return;

    auto *traces = new DiagnosticTracesManager(this, kDiagnosticTrace, QStringLiteral("1.0"), DiagnosticTraceFlushMs,
                                               this);
    delete m_dataCollections.value(kDiagnosticTrace);
    m_dataCollections.insert(kDiagnosticTrace, traces);
    if (m_workFlowControl)
        connect(traces, &DataCollection::dataAvailable, m_workFlowControl, &O1WorkFlowControl::onReportDataCollection,
                Qt::QueuedConnection);
    if (m_maintenanceManager) {
        connect(m_maintenanceManager, &O1MaintenanceManager::serviceMaintenanceRestart, traces,
                &DiagnosticTracesManager::onServiceMaintenanceRestart, Qt::QueuedConnection);
        connect(m_maintenanceManager, &O1MaintenanceManager::agentAutoUpgrade, traces,
                &DiagnosticTracesManager::onServiceMaintenanceRestart, Qt::QueuedConnection);
    }
    connect(this, &AgentModule::handleDiagnosticTraceFailure, traces,
            &DiagnosticTracesManager::onHandleDiagnosticTraceFailure, Qt::QueuedConnection);
    traces->initialize();

    initVLStartUpScriptManager();
    if (!m_autoRestart) {
        startVLStartUpScript();
    } else if (!(isCustomStartupScriptSupported() && m_customStartupScriptPreviouslyFailed
                 && startVLCustomStartupScript())) {
        continueStartUp();
    }
    m_serviceEndpointsReceived = true;
}

void AgentModule::onHandleResponseForDataCollection(QString payLoadType, int frequency)
{
    DataCollection *collection = m_dataCollections.value(payLoadType);
    if (!collection)
        return;
    if (payLoadType == QLatin1String("systemInfo")) {
        logDebug(0) << "stopping systeminfo retry timer";
        m_systemInfoRetryTimer.stop();
    } else if (payLoadType == QLatin1String("velmoraPolicy")) {
        logDebug(0) << "Stopping retry timer for velomraPolicyInfo";
        m_velmoraPolicyRetryTimer.stop();
    }
    collection->setLastSendAcknowledged(true);
    if (collection->checkAndUpdateFrequency(frequency))
        collection->updateApiFrequencyArgument();
}

void AgentModule::onDataCollectionSentFailed(QString payLoadType, QJsonObject payLoad)
{
    qWarning() << "Data collection sent failed for: " << payLoadType;
    DataCollection *collection = m_dataCollections.value(payLoadType);
    if (!collection)
        return;
    collection->setLastSendAcknowledged(false);
    if (payLoadType == QLatin1String("systemInfo")) {
        logDebug(0) << "Starting retry timer for systeminfo";
        m_systemInfoRetryTimer.start(vplat::scaledMs(DataCollectionRetryMs));
    } else if (payLoadType == QLatin1String("velmoraPolicy")) {
        logDebug(0) << "Starting retry timer for velomraPolicyInfo";
        m_velmoraPolicyRetryTimer.start(vplat::scaledMs(DataCollectionRetryMs));
    } else if (payLoadType == kDiagnosticTrace) {
        Q_EMIT handleDiagnosticTraceFailure(payLoad);
    }
}

// The provisioning steps before a completed configuration are not taken here: every
// status continues as a machine whose set-up is complete.
void AgentModule::performSetupCompleteChecks()
{
    logDebug(0) << "AgentModule::performSetupCompleteChecks" << "with Config status [" << m_configStatus << "]";
    logDebug(0) << "Sysprep complete, now start Update VM Info";
    startUpdateVMInfo();
}

void AgentModule::saveVelmoraConfigDetails()
{
}

void AgentModule::onHostLookedUp(QHostInfo host)
{
    if (host.error() != QHostInfo::NoError) {
        logDebug(0) << "Unable to resolve " << host.hostName() << "IP address. Lookup failed:" << host.errorString();
        // While monitoring runs, the next change of the address table looks up again.
        if (!m_monitoringStarted)
            QTimer::singleShot(vplat::scaledMs(HostLookupRetryMs), this, &AgentModule::onRetryGetUpdatedNetworkDetails);
        return;
    }
    logDebug(0) << host.hostName() << " resolved to : " << host.addresses();
    const QStringList addresses = getInterfaceForHost(host);
    if (!addresses.isEmpty())
        setIPAddress(addresses.first());
}

void AgentModule::onFQDNResolveResult(QHostInfo host)
{
    Q_UNUSED(host)
}

void AgentModule::onRetryGetUpdatedNetworkDetails()
{
    qWarning() << "Unable to resolve host, " << (m_monitoringStarted ? " will NOT " : "will") << "retry";
    if (!m_monitoringStarted)
        getUpdatedNetworkDetails();
}

void AgentModule::onAgentUnregistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "Agent unregistration failed with Network error: " << errorStr << "[" << error << "]";
    setInstallerResult(InstallerResultNetworkError, errorStr);
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onAgentUnregistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "Agent unregistration failed with Control error: " << errorMessage << "[" << errorCode << "]";
    setInstallerResult(InstallerResultControlError, errorMessage);
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onAgentUnregistrationSucceeded()
{
    logDebug(0) << "Agent unregistration succeeded ";
    setInstallerResult(InstallerResultSucceeded, QString());
    Q_EMIT agentUnregistrationDone();
}

void AgentModule::onResourceUsageAvailable(ResourceUsageMap resourceUsageReport,
                                           TimestampedResourceUsageSamples cpuSample,
                                           TimestampedResourceUsageSamples memorySamples)
{
    logDebug(0) << "Got CPU/Memory health report";
    if (setResourceUsageData(resourceUsageReport, cpuSample, memorySamples)) {
        logDebug(0) << "Sending first resource update";
        Q_EMIT sendResourceUsageData();
    } else {
        logDebug(0) << "Sending CPU/Memory health report on regular timer";
        Q_EMIT sendResourceUsageDataAtInterval();
    }
}

bool AgentModule::setResourceUsageData(const ResourceUsageMap &report, const TimestampedResourceUsageSamples &cpu,
                                       const TimestampedResourceUsageSamples &memory)
{
    const bool first = m_resourceUsageReport.isEmpty();
    m_resourceUsageReport = report;
    m_cpuSamples = cpu;
    m_memorySamples = memory;
    logDebug(0) << "CPU samples : " << m_cpuSamples.size() << "Memory samples : " << m_memorySamples.size();
    logDebug(0) << m_resourceUsageReport;
    return first;
}

void AgentModule::onTemplateRegistrationNetworkError(int error, const QString &errorStr)
{
    qWarning() << "Template registration failed with network error: " << errorStr << "[" << error << "]";
    if (error == QNetworkReply::AuthenticationRequiredError) {
        qWarning() << "Control Authentication failed";
        setInstallerResult(InstallerResultNetworkError, errorStr);
        Q_EMIT templateRegistrationDone();
        return;
    }
    attemptTemplateRegistration(QString::number(error), errorStr, RegistrationRetryBaseMs);
}

// A control server that refuses the template will refuse it again: the run ends.
void AgentModule::onTemplateRegistrationControlError(const QString &errorCode, const QString &errorMessage)
{
    qWarning() << "Template registration failed with Control error: " << errorMessage << "[" << errorCode << "]";
    setInstallerResult(InstallerResultControlError, errorMessage);
    Q_EMIT templateRegistrationDone();
}

void AgentModule::onTemplateRegistrationDone()
{
    logDebug(0) << "Template registration done";
    Q_EMIT uploadAllLogFiles();
    if (QObject *service = parent()) {
        QTimer::singleShot(vplat::scaledMs(CloseAfterTemplateRegistrationMs), service, [service] {
            QMetaObject::invokeMethod(service, "onReadyToCloseServiceThruInstall");
        });
    }
}

void AgentModule::onPerformVelmoraConfigCommands()
{
}

void AgentModule::onCheckForSysprepCompleteStatus()
{
    logDebug(0) << "AgentModule::onCheckForSysprepCompleteStatus";
    performSetupCompleteChecks();
}

void AgentModule::onScriptExecutionStarted(const QString &fileName)
{
    Q_UNUSED(fileName)
}

void AgentModule::onInvokeScriptStarted(QString fileName)
{
    Q_UNUSED(fileName)
}

void AgentModule::onInvokeScriptProcessFinished(QString strFileName)
{
    Q_UNUSED(strFileName)
}

void AgentModule::onInvokeScriptFinishedWithError(QString strFileName, int exitCode)
{
    Q_UNUSED(strFileName)
    Q_UNUSED(exitCode)
}

void AgentModule::onInvokeScriptNotExecuted()
{
}

void AgentModule::onPerformDomainJoin()
{
}

void AgentModule::removeLocalGroupInfo()
{
}

void AgentModule::onRetryUpdateInfo()
{
    // Only an already queued retry can arrive once the updates have stopped.
    if (!m_updateInfoTimer)
        return;
    logDebug(0) << "Start timer to send UpdateVMInfo to control " << UpdateInfoRetryMs / 1000 << "seconds";
    m_updateInfoTimer->stop();
    m_updateInfoTimer->start(vplat::scaledMs(UpdateInfoRetryMs));
}

void AgentModule::sendVMUpdateInfo()
{
    logDebug(0) << "AgentModule::sendVMUpdateInfo";
    if (m_updateInfoTimer)
        m_updateInfoTimer->stop();
    Q_EMIT updateIPAddress(m_lastUpdateReason);
}

void AgentModule::onVLPreSetupScriptProcessfinished(QString scriptPath)
{
    Q_UNUSED(scriptPath)
}

void AgentModule::onVLPreSetupScriptFinishedWithError(QString scriptPath, int errorCode)
{
    Q_UNUSED(scriptPath)
    Q_UNUSED(errorCode)
}

void AgentModule::collectSystemInfo()
{
}

void AgentModule::compareSelfLinkandPerformVMReg(QString vmTemplateSelfLink)
{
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
}

void AgentModule::onRetrySelfLinkCollection()
{
}

void AgentModule::onCheckAndDomainJoinTemplate()
{
}

void AgentModule::onInvokeScriptAction(QString jsonPayload)
{
    Q_UNUSED(jsonPayload)
}

void AgentModule::onInvokeScriptTimeout()
{
}

void AgentModule::onDoneInvokeScriptDownloadThread()
{
}

void AgentModule::onInvokeFileDownloadFailed(QUrl url, QString localPath, QString errorText)
{
    Q_UNUSED(url)
    Q_UNUSED(localPath)
    Q_UNUSED(errorText)
}

void AgentModule::onInvokeFileDownloaded(QString downloadPath)
{
    Q_UNUSED(downloadPath)
}

void AgentModule::onRetryVMRegistration()
{
    Q_EMIT retryVMRegistration();
}

void AgentModule::onRetryTemplateRegistration()
{
    Q_EMIT retryTemplateRegistration();
}

void AgentModule::clearIPAddress()
{
    logDebug(0) << "AgentModule::clearIPAddress";
    setSharedText(m_ipAddress, QString());
}

void AgentModule::getUpdatedNetworkDetails()
{
    logDebug(0) << "About to get updated network details";
    // The built-in control host, whatever the override file names: the log-upload URL
    // always keeps it.
    const QString host = QUrl(getLogUploadUrl()).host();
    logDebug(0) << "Resolving " << host << " IP address";
    vplat::NetworkFacts().lookupHost(host, this, SLOT(onHostLookedUp(QHostInfo)));
}

QString AgentModule::serviceEndpoint(const QString &dataType) const
{
    return m_serviceEndpoints.value(dataType);
}

QString AgentModule::getServiceEndpointURL(const QString &dataType) const
{
    if (dataType.isEmpty())
        return QString();
    const QString generic = m_serviceEndpoints.value(kGenericData);
    if (!generic.isEmpty())
        return generic + dataType;
    const QString perf = m_serviceEndpoints.value(kPerfData);
    if (perf.isEmpty())
        return QString();
    const qsizetype at = perf.indexOf(kVersionSegment);
    if (at < 0)
        return perf;
    return perf.left(at) + QStringLiteral("/v1/dataType/") + dataType;
}

void AgentModule::getResourceUsageData(ResourceUsageMap &report, TimestampedResourceUsageSamples &memorySamples,
                                       TimestampedResourceUsageSamples &cpuSamples)
{
    logDebug(0) << "AgentModule::getResourceUsageData";
    report = m_resourceUsageReport;
    memorySamples = m_memorySamples;
    cpuSamples = m_cpuSamples;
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
    store.writeToFile();
}
