// AgentModule: lifecycle, initialisation and parameters. The other concerns of the class
// live in agentmodule_<concern>.cpp beside this file.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "common/commonfuncs.h"
#include "datacollection/datacollection.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "networking/ipmonitor.h"
#include "o1fileuploadcontroller.h"
#include "o1log.h"
#include "o1settingsstore.h"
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
#include "workflow/o1workflowcontrol.h"

#include "vplat/threadjoin.h"
#include "vplat/wait.h"

#include <QDir>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QtDebug>

#include <openssl/provider.h>

#include <mutex>

namespace {

// Reads a key of the parameters; an absent key is added empty, as the map's readers
// expect every key to be there afterwards.
QString parameter(QMap<QString, QString> &params, const char *key)
{
    // Uses the non-const operator[], which inserts an empty string for a missing key; this is why
    // the map is passed by mutable reference.
    return params[QLatin1String(key)];
}

// Anything but exactly "1" counts as off, including "true", an empty value and a missing key.
bool isSet(QMap<QString, QString> &params, const char *key)
{
    return parameter(params, key) == QLatin1String("1");
}

}  // namespace

// The timers are single-shot, so a retry happens once per start() of its timer and has to be armed
// again. They belong to the thread that constructs the module, not to the one run() works on, and
// their slots run there.
AgentModule::AgentModule(QObject *parent)
    : QThread(parent)
{
    m_templateRegistrationRetryTimer.setSingleShot(true);
    m_vmRegistrationRetryTimer.setSingleShot(true);
    connect(&m_templateRegistrationRetryTimer, &QTimer::timeout, this, &AgentModule::onRetryTemplateRegistration);
    connect(&m_vmRegistrationRetryTimer, &QTimer::timeout, this, &AgentModule::onRetryVMRegistration);
    m_selfLinkRetryTimer.setSingleShot(true);
    connect(&m_selfLinkRetryTimer, &QTimer::timeout, this, &AgentModule::onRetrySelfLinkCollection);
    // A deployment file's credential answered after its read: the record is saved again.
    m_velmoraConfigMgr.setCredentialWriteOwner(this, [this] { saveLateVelmoraConfigCredential(); });
}

// Also covers a module that was deleted without unInitialize(), or whose initialisation stopped
// half way, so pointers may be null. Threads are ended and joined before the script managers and
// collectors they may be using are deleted.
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
    // quit() and the join do nothing harmful to a thread that has already ended.
    // m_fileUploadThread is not deleted by name below because it is a child of this object.
    for (QThread *thread : {m_patchInfoThread, m_patchUpdateThread, m_invokeScriptThread,
                            m_invokeScriptDownloadThread, m_gcpInstanceInfoThread, m_awsInstanceInfoThread,
                            m_azureInstanceInfoThread, m_fileUploadThread}) {
        if (thread) {
            thread->quit();
            vplat::joinThread(thread);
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
    // unInitialize() nulls both pointers when it unloads the providers, so they are not unloaded
    // twice.
    if (m_defaultProvider)
        OSSL_PROVIDER_unload(m_defaultProvider);
    if (m_legacyProvider)
        OSSL_PROVIDER_unload(m_legacyProvider);
}

// Just an event loop: it runs until AgentService::stop() calls quit(), and the objects living on
// this thread are served from here.
void AgentModule::run()
{
    // The service deletes the module, the script runners that ran here with it, after its
    // join.
    const vplat::ThreadEndTrace endTrace(this);
    logDebug(0) << "Agent module running";
    exec();
}

// Returns a copy made under the lock, so a monitoring thread can keep using its event while the
// member is being replaced.
vplat::Event AgentModule::getAgentGoingDownEvent() const
{
    const std::lock_guard<std::mutex> lock(m_goingDownLock);
    return m_agentGoingDownEvent;
}

void AgentModule::setAgentGoingDownEvent(const vplat::Event &event)
{
    const std::lock_guard<std::mutex> lock(m_goingDownLock);
    m_agentGoingDownEvent = event;
}

// Called for a run after a stop. A wait of 0 ms only polls: a timeout means the event is not set,
// so its run is still going and the event must stay.
void AgentModule::renewAgentGoingDownEvent()
{
    // Only a stopped run's event is replaced: the threads of a run still going (a second
    // start without a stop) keep the event their stop will set. A module not initialised
    // has none, and gets none here.
    if (!m_agentGoingDownEvent.isValid() || vplat::waitForOne(m_agentGoingDownEvent, 0) == vplat::WaitTimeout)
        return;
    const vplat::Event fresh = vplat::Event::create(true, false);
    // On failure the old event stays in place. It is still set, which is why threads that look at
    // it end at once instead of running without a way to be stopped.
    if (!fresh.isValid()) {
        quint32 errorCode = 0;
        QString errorText;
        getLastErrorText(errorCode, errorText);
        qWarning() << "Cannot create event AgentGoingDown Error Code: " << errorCode << "[" << errorText
                   << "], monitoring threads will end at once";
        return;
    }
    setAgentGoingDownEvent(fresh);
}

// Leaves either both providers loaded or neither. The environment variable comes first, because
// OpenSSL looks there for the legacy module. The default provider has to be loaded by name: once a
// provider is loaded explicitly, OpenSSL no longer falls back to the default one by itself.
bool AgentModule::checkAndLoadOpenSSLProvider()
{
    const QString folder = getModuleFolder();
    logDebug(0) << "CommonAppData directory is " << folder;
    if (!qputenv("OPENSSL_MODULES", folder.toUtf8()))
        qWarning() << "Failed to add environment variable OPENSSL_MODULES";
    m_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!m_legacyProvider) {
        qWarning() << "Failed to load Legacy provider,AgentModule will not start";
        return failStart(QStringLiteral("the OpenSSL legacy provider did not load"));
    }
    m_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (!m_defaultProvider) {
        // Restores the neither-loaded state, so that a later clean-up finds no half pair.
        OSSL_PROVIDER_unload(m_legacyProvider);
        m_legacyProvider = nullptr;
        qWarning() << "Failed to load Default provider,AgentModule will not start";
        return failStart(QStringLiteral("the OpenSSL default provider did not load"));
    }
    return true;
}

// Keeps the first reason, which is the cause; later failures are usually its consequences. It
// returns false so that callers can record the reason and leave in one statement.
bool AgentModule::failStart(const QString &why)
{
    if (m_startFailure.isEmpty())
        m_startFailure = why;
    return false;
}

// Runs on the caller's thread before the module's thread exists. True means the thread is to be
// started, which includes a start that must wait for an unreadable override file. False means the
// service ends, either for a reason stored by failStart() or because a one-shot command has done
// its work.
bool AgentModule::initialize(QMap<QString, QString> &params)
{
    if (!checkAndLoadOpenSSLProvider())
        return false;

    logDebug(0) << "About to initialize, reading initialization parameters";
    // Must precede the migration and the checks below, which branch on the flags read here.
    readInitParams(params);

    setAgentGoingDownEvent(vplat::Event::create(true, false));
    if (!m_agentGoingDownEvent.isValid()) {
        quint32 errorCode = 0;
        QString errorText;
        getLastErrorText(errorCode, errorText);
        qWarning() << "Cannot create event AgentGoingDown Error Code: " << errorCode << "[" << errorText << "]";
        return failStart(QStringLiteral("the event AgentGoingDown could not be created [Error Code: ")
                         + QString::number(errorCode) + QStringLiteral("] ") + errorText.trimmed());
    }

    // Applies to the whole process: Qt's network classes take their proxy from the system's
    // settings unless one is set explicitly.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    // Cleared before migrateOldTree(), so that the decisions below rest on this start and not on
    // an earlier one.
    m_migrationPending = false;
    m_migrationFailure.clear();
    m_unreadRegistrationFile.clear();
    m_overrideUnread = false;
    // Leaves the vault on the data tree's folder whatever it decides.
    if (migrateOldTree() == OldTreeMigration::Lost)
        return failStart(QStringLiteral("the old version's files do not decipher and were removed"));
    // A --vmregister start gives installerStart true and commandOnly false; --saveAuthToken alone
    // gives the reverse; a plain start or an unregistration gives false for both. A registration
    // thus takes precedence when it is combined with a credential command.
    const bool installerStart = m_registerTemplate || m_directVMRegister || m_vmPoolMigration;
    const bool commandOnly =
        !installerStart && (m_saveAuthToken || m_securedCredentials || m_securedKeyVaultCredentials);
    // A start that only runs a command ends as before; an ordinary one, and an
    // unregistration, stays up and tries the migration again (VMAgentModule).
    if (m_migrationPending && commandOnly)
        return failStart(QStringLiteral("the old version's files could not be carried over (") + m_migrationFailure
                         + QLatin1Char(')'));

    // Read once for this start. An administrator's override that is there and did not read
    // may name the control server, the logs' lifetime or the upgrade window: nothing it may
    // change goes on without it.
    m_overrideFile = O1OverrideFile::read(O1OverrideSettings::overrideFilePath());
    const bool overrideUnread = m_overrideFile.state() == O1OverrideFile::State::Unread;
    const QString overrideText = QStringLiteral("the override file ") + m_overrideFile.path();

    // An installer's registration meeting files of the registration that are there and do
    // not read would register a machine whose keys cannot be stored, or store them over
    // the registration those files hold, or register with another server than the
    // override's: it registers nothing and ends, with the result that lets the installer
    // run it again.
    if (installerStart) {
        // A pending migration is reason enough to refuse, so the files are examined only without
        // one. The override file is named before the registration's own files.
        if (!m_migrationPending)
            m_unreadRegistrationFile = overrideUnread ? overrideText : findUnreadRegistrationFile();
        if (m_migrationPending || !m_unreadRegistrationFile.isEmpty()) {
            qCritical().noquote() << registrationFault() + " (" + registrationFaultDetail()
                                         + "), nothing is registered; run the installer again";
            const QString why = m_migrationPending ? QStringLiteral("the old version's files could not be carried over (")
                                                         + m_migrationFailure + QLatin1Char(')')
                                                   : m_unreadRegistrationFile + QStringLiteral(" could not be read");
            // Stored before the failure is returned, so that the installer gets this result and
            // not the general one for a failed initialisation.
            setInstallerResult(InstallerResultTemplateFailed, QStringLiteral("The registration could not be stored: ") + why);
            return failStart(why);
        }
    }

    // Registrations have already returned by now, which leaves one-shot commands, ordinary starts
    // and unregistrations.
    if (overrideUnread) {
        if (commandOnly) {
            qCritical() << "The override file could not be read, the command does not run without it";
            const QString why = overrideText + QStringLiteral(" could not be read");
            setInstallerResult(InstallerResultTemplateFailed, QStringLiteral("The command did not run: ") + why);
            return failStart(why);
        }
        // The start waits for it as for a file of the registration (VMAgentModule). An
        // unregistration too: without the file it would go to another control server than
        // the one that holds the machine, and delete the data folder whatever it answered.
        m_unreadRegistrationFile = overrideText;
        // Returns true although initializeWithOverride() has not run: there is no script manager,
        // maintenance manager or log upload yet. Code that runs in this state has to cope with
        // their null pointers, as unInitialize() does.
        m_overrideUnread = true;
        return true;
    }
    return initializeWithOverride();
}

// Only reads the file again and updates the waiting state. On true the settings are not yet in
// effect; applying them and creating the remaining parts is the work of initializeWithOverride().
// On false the module keeps waiting and the message names the file once more.
bool AgentModule::readOverrideFileAgain()
{
    m_overrideFile = O1OverrideFile::read(O1OverrideSettings::overrideFilePath());
    if (m_overrideFile.state() != O1OverrideFile::State::Unread) {
        m_overrideUnread = false;
        m_unreadRegistrationFile.clear();
        return true;
    }
    m_unreadRegistrationFile = QStringLiteral("the override file ") + m_overrideFile.path();
    return false;
}

// Applies the override first, so that the control address and the log lifetime are in force before
// any part that depends on them is created. It is reached from initialize() when the override file
// did not end up unread. The one-shot commands come last, as they need the parts built above them.
bool AgentModule::initializeWithOverride()
{
    m_overrideSettings.readOverrideFile(m_overrideFile);
    // An empty optional means there is no accepted override, and the address in use stays as it
    // is. The log lifetime below works the same way and otherwise keeps the value the service set.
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
        return failStart(QStringLiteral("the script manager did not start"));
    }
    // Connected after a successful initialize() and cut again in unInitialize() before the manager
    // is deleted.
    connect(m_scriptManager, &O1ScriptManager::scriptProcessFinished, this, &AgentModule::onScriptProcessFinished);
    connect(m_scriptManager, &O1ScriptManager::scriptProcessFinishedWithError, this,
            &AgentModule::onScriptProcessFinishedWithError);
    connect(m_scriptManager, &O1ScriptManager::scriptExecutionStarted, this, &AgentModule::onScriptExecutionStarted);

    // Determined before the log upload is set up, because uploadIdentity() hands this value on,
    // and before the banner that prints it.
    m_multiUserHost = O1AgentUtils::findIfMultiuserOS();

    // The return value is not looked at: a machine in the dangling state goes without log upload,
    // and the initialisation continues.
    if (m_overrideSettings.uploadLogs())
        configureLogUploadController();
    else
        qWarning() << "Override uploadLogs specified Logs will NOT be uploaded to S3";

    QString banner;
    banner += QStringLiteral("+ Product          : ") + QStringLiteral("Velmora") + QLatin1Char('\n');
    banner += QStringLiteral("+ Velmora Version : ") + getAgentVersion() + QStringLiteral(" (64-bit)")
              + QLatin1Char('\n');
    banner += QStringLiteral("+ QT Version       : ") + QStringLiteral("6.3.2") + QLatin1Char('\n');
    // The build version and the run-time version are logged separately, since the library found at
    // run time may differ from the one Qt was built against.
    banner += QStringLiteral("+ OpenSSL Build Version(Compile time)  : ") + QSslSocket::sslLibraryBuildVersionString()
              + QLatin1Char('\n');
    banner += QStringLiteral("+ OpenSSL Version(Run time)  : ") + QSslSocket::sslLibraryVersionString()
              + QLatin1Char('\n');
    banner += QStringLiteral("+ Multi-user Server: ") + QString::number(m_multiUserHost ? 1 : 0) + QLatin1Char('\n');
    O1Log::instance()->logOSVersionBanner(banner);

    m_maintenanceManager = new O1MaintenanceManager(this);
    m_maintenanceManager->setUpgradeOverrides({m_overrideSettings.upgradeStartTime(),
                                               m_overrideSettings.upgradeEndTime(), m_overrideSettings.upgrade()});

    // Saves a key for later use and registers nothing over the network in this function. A
    // template key wins over the token when both were given; with neither, nothing is stored.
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
            if (!m_scriptsPath.isEmpty() && !storeSettings({{QStringLiteral("defaultScriptPath"), m_scriptsPath}}))
                qWarning() << "The default scripts' path could not be stored: the next start registers the VM "
                              "without them";
        }
        // Not necessarily a failure: the command is finished and has no use for the module's
        // thread. No reason is recorded with failStart() for it.
        return false;
    }
    if (m_directVMRegister) {
        logDebug(0) << "VM registration with " << (m_templateRegKey.isEmpty() ? "NO" : "")
                    << " template, save template key first";
        // The same preference as above: the template key if there is one, otherwise the token. The
        // second argument is true for a plain registration and false for a pool migration.
        const QString key = m_templateRegKey.isEmpty() ? m_authToken : m_templateRegKey;
        onTemplateRegistrationSucceeded(key, !m_vmPoolMigration, QString());
    }
    // Checked before the key vault command, so if both were asked for, only this one runs.
    if (m_securedCredentials) {
        logDebug(0) << "Set secured credentials";
        // Set before the command is tried, so that AgentService::start() can tell a command that
        // ran and failed from a start that never reached it.
        m_credentialCommandRan = true;
        if (m_testCredentials)
            testDomainCredentials();
        else
            setDomainCredentials();
        // A write the store refused is tried again with the service up; its answer ends it.
        return m_credentialCommandPending;
    }
    // Follows the same pattern as the domain credentials: mark as run, test or store, and keep the
    // service up only while a write is still pending.
    if (m_securedKeyVaultCredentials) {
        logDebug(0) << "Set Key vault secured credentials";
        m_credentialCommandRan = true;
        if (m_testKeyVaultCredentials)
            testKeyVaultCredentials();
        else
            setKeyVaultCredentials();
        return m_credentialCommandPending;
    }
    return true;
}

// Fills the members from the map AgentService::buildInitParams() made. Strings are taken over only
// when not empty, so a value already present is kept. The four credential flags follow the map in
// both directions, while the other flags can only be switched on here.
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
    // Looks at the member and not at the parameter, so a token held from before counts as well.
    if (!m_authToken.isEmpty())
        m_registerWithToken = true;
    copy("ScriptsPath", &m_scriptsPath);
    // Just the two command flags are logged from the map; the password, the token and the template
    // key stay out of the log.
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

// Sets up the controller completely before its thread starts, because from then on the controller
// is in use on that thread and should be reached through queued signals. False means that nothing
// was created.
bool AgentModule::configureLogUploadController()
{
    // The threshold itself already counts as dangling.
    if (m_danglingState >= DanglingThreshold) {
        qWarning() << "VM is in dangling state, log upload will not be attempted";
        return false;
    }
    startFileUploadControllerHelper();
    qWarning() << "Logs will be uploaded every [" << LogUploadIntervalMs << "]";
    m_fileUploadController->setPeriodicUpload(true, LogUploadIntervalMs);

    const QString crashDumpFolder = O1Path::instance()->getCrashDumpPath();
    // Those of an earlier run served a controller whose thread has ended.
    delete m_crashRequestCreator;
    m_crashRequestCreator = new O1HockeyAppCrashRequestCreator(this);
    // The controller is handed a plain pointer; the creator stays a child of the module and is
    // replaced when this function runs again. The same goes for the Sentry uploader below.
    m_fileUploadController->setCrashDumpUploadRequest(crashDumpFolder, m_crashRequestCreator);
    delete m_sentryCrashUploader;
    m_sentryCrashUploader = new O1SentryCrashUploader(this);
    m_fileUploadController->setSentryCrashDumpUpload(crashDumpFolder, m_sentryCrashUploader);

    // Queued explicitly, so the slot runs on the upload thread whichever thread emits the signal.
    // The two connections further down do the same.
    connect(this, &AgentModule::resetFileUploadTimer, m_fileUploadController,
            &O1FileUploadController::onResetFileUploadTimer, Qt::QueuedConnection);
    m_fileUploadThread->start(QThread::InheritPriority);
    connect(this, &AgentModule::uploadAllLogFiles, m_fileUploadController,
            &O1FileUploadController::onUploadAllLogFiles, Qt::QueuedConnection);
    connect(this, &AgentModule::copyAllLogFiles, m_fileUploadController,
            &O1FileUploadController::onCopyAllLogFiles, Qt::QueuedConnection);
    return true;
}

// Takes a snapshot under the lock, so the key, the address and the name belong together even while
// another thread changes them. getAgentType() is called before the lock is taken, so no other
// method runs while it is held.
AgentModule::UploadIdentity AgentModule::uploadIdentity()
{
    UploadIdentity identity;
    identity.agentType = getAgentType();
    const std::lock_guard<std::mutex> lock(m_sharedTextLock);
    identity.registrationKey = m_registrationKey;
    identity.adminEmail = m_adminEmail;
    identity.vmName = m_vmName;
    identity.multiUserHost = m_multiUserHost;
    return identity;
}

// For callers that hold just a QObject. A null pointer or an object of another class yields an
// identity with default values instead of an error.
AgentModule::UploadIdentity AgentModule::uploadIdentityOf(QObject *owner)
{
    if (auto *module = qobject_cast<AgentModule *>(owner))
        return module->uploadIdentity();
    return {};
}

// Creates the uploader, the controller and the thread and connects them, but leaves starting the
// thread to the caller.
bool AgentModule::startFileUploadControllerHelper()
{
    m_fileUploader = new O1FileUploader(this);
    // The thread of an earlier run was joined when that run stopped.
    delete m_fileUploadThread;
    m_fileUploadThread = new QThread(this);
    vplat::traceThreadEnd(m_fileUploadThread);
    // Has no parent on purpose: Qt refuses to move an object with a parent to another thread. Its
    // deletion is therefore tied to the thread's finished() signal below.
    m_fileUploadController = new O1FileUploadController;
    m_fileUploadController->moveToThread(m_fileUploadThread);

    connect(m_fileUploadThread, &QThread::started, m_fileUploadController,
            &O1FileUploadController::onStartTakingAction);
    // Direct: the thread's object lives on the module's thread, which a monitoring stop holds
    // while it waits for the thread's end.
    connect(m_fileUploadController, &O1FileUploadController::taskFinished, m_fileUploadThread, &QThread::quit,
            Qt::DirectConnection);
    // The controller lives on another thread, so this connection is delivered through that
    // thread's event loop, which must still be running when the signal is emitted.
    connect(this, &AgentModule::agentGoingDown, m_fileUploadController, &O1FileUploadController::onStopTakingAction);
    connect(m_fileUploadThread, &QThread::finished, m_fileUploadController, &QObject::deleteLater);

    O1Path *paths = O1Path::instance();
    if (!m_fileUploadController->initialize(this, m_fileUploader, paths->getLogPath(), paths->getLogFileName(),
                                            true)) {
        qWarning() << "Failed to initialize file upload controller, AgentModule will not start";
        return false;
    }
    return true;
}

// Only waits; the end must already have been asked for, by quit() or by the controller's
// taskFinished(). The controller is not deleted here, since deleteLater() sees to it when the
// thread finishes, and its pointer is just cleared. The uploader goes after the join because the
// controller works with it. The thread object stays until the next start replaces it.
void AgentModule::joinLogUploadThread()
{
    if (!m_fileUploadThread)
        return;
    vplat::joinThread(m_fileUploadThread);
    m_fileUploadController = nullptr;
    delete m_fileUploader;
    m_fileUploader = nullptr;
}

// Leaves the deletion of the collector to the caller, who may do it as soon as this returns.
// wasRunning steers the log lines alone; quit() and the join happen either way.
void AgentModule::stopInstanceInfoThread(QThread *thread, const char *running, const char *stopped)
{
    if (!thread)
        return;
    // A thread that ended by itself is joined too: its collector's last work comes before
    // the collector's deletion.
    const bool wasRunning = thread->isRunning();
    if (wasRunning)
        logDebug(0) << running;
    thread->quit();
    vplat::joinThread(thread);
    if (wasRunning)
        logDebug(0) << stopped;
}

// Called by AgentService::stop() while the module's thread still has its event loop. The order is:
// stop what produces work, join the worker threads, delete what they used, and only then silence
// the module, close the event and unload the providers. Null checks let it run after an
// initialisation that stopped early.
void AgentModule::unInitialize()
{
    qWarning() << "AgentModule::unInitialize";
    // A credential command's write waiting for its next try makes its last now.
    const O1AgentUtils::CredWriteStop credentialWrites;
    // Drops all receivers of this signal, so a log file completed during the stop no longer
    // reaches objects that are being taken down.
    disconnect(O1Log::instance()->getLogHandler(), &LogHandler::logFileReady, nullptr, nullptr);
    stopVMMonitoring();
    stopUpdateVMInfo();

    if (m_maintenanceManager) {
        // Disconnected before stop(), so that nothing it emits while stopping starts new work in
        // the module.
        disconnect(m_maintenanceManager, nullptr, nullptr, nullptr);
        m_maintenanceManager->stop();
    }
    // The thread may already have been joined by the monitoring stop or never have been started;
    // then there is nothing to wait for.
    if (m_fileUploadThread && m_fileUploadThread->isRunning()) {
        logDebug(0) << "File uploader thread is running waiting for it";
        m_fileUploadThread->quit();
        joinLogUploadThread();
        logDebug(0) << "File uploader thread has stopped running";
    }

    stopInstanceInfoThread(m_gcpInstanceInfoThread, "GCPInstanceInfoThread thread is running stopping it",
                           "GCPInstanceInfoThread thread has stopped running");
    // Deleted only after the join above, since the collector may be working until its thread ends.
    // The AWS and Azure collectors are handled alike.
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
        // Cuts the script result signals first, so that scripts ended by unInitialize() do not
        // call back into the module.
        disconnect(m_scriptManager, nullptr, nullptr, nullptr);
        m_scriptManager->unInitialize();
        delete m_scriptManager;
        m_scriptManager = nullptr;
    }

    // Comes after the steps that may still need the module's signals. From here on it emits
    // nothing, QThread's own finished() included, so the end of the thread can be noticed by a
    // join but not by a signal.
    blockSignals(true);
    disconnect(this, nullptr, nullptr, nullptr);

    // Closed after the threads above have been joined. The member is replaced by an invalid event,
    // which makes a later renewAgentGoingDownEvent() do nothing.
    if (m_agentGoingDownEvent.isValid()) {
        m_agentGoingDownEvent.close();
        setAgentGoingDownEvent(vplat::Event());
    }
    // The providers are loaded as a pair, so they are tested and unloaded as one. Clearing the
    // pointers keeps the destructor from unloading them again.
    if (m_legacyProvider && m_defaultProvider) {
        OSSL_PROVIDER_unload(m_legacyProvider);
        OSSL_PROVIDER_unload(m_defaultProvider);
        m_legacyProvider = nullptr;
        m_defaultProvider = nullptr;
    }
    logDebug(0) << "Exiting " << "AgentModule::unInitialize";
}

// Sets the given values and then writes the store once. False means that the file could not be
// set, in which case nothing is written, or that the write failed; callers have to check it, as no
// exception or retry follows.
bool AgentModule::storeSettings(const QMap<QString, QString> &values)
{
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file";
        return false;
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value());
    return store.writeToFile();
}

bool AgentModule::isOnPremDeployment()
{
    return true;
}

// Names no provider: the null QString returned also tests as empty.
QString AgentModule::getCloudProviderType()
{
    return QString();
}

bool AgentModule::isSystemPowerResumed()
{
    return false;
}
