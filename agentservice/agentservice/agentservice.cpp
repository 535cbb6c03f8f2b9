/*
 * Hosts the agent module inside a service or console process and takes it from start to reported
 * stop. The service's start event arrives in customEvent(), readStartParameters() turns its words
 * into options, and start() flattens those into the string map the module initialises from. A
 * module that initialises gets its own thread; one that does not usually leads to a status for the
 * installer and then to stop(). stop() joins and deletes the module and queues the end of the
 * event loop, and the destructor closes the log before it reports the service stopped. The
 * serviceController functions are static and act on the service from outside, so they need no
 * AgentService object.
 */
#include "agentservice/agentservice.h"

#include "common/commonfuncs.h"
#include "baseagentmodule/agentmodule.h"
#include "crashhandlerholder.h"
#include "o1log.h"
#include "o1service.h"
#include "o1velmoraagentservice.h"
#include "qserviceevent.h"
#include "util/o1path.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/files.h"
#include "vplat/namedevents.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QtDebug>

namespace {

const QString kServiceName = QStringLiteral("Velmora Agent");
const QString kInstallerEvent = QStringLiteral("Global\\installVelmoraAgent");
const QString kInstallStatusFile = QStringLiteral("/installstatus.txt");
const QString kRestartLogFile = QStringLiteral("velmorarestart.log");
// Stands for a secret wherever the system would otherwise have logged it.
const QString kMasked = QStringLiteral("######");

// 0x200000 is 2 * 1024 * 1024. The service's log and the restart log are set up with the same size
// and file count.
constexpr int MaxLogFileSize = 0x200000;
constexpr int MaxLogFiles = 30;
constexpr int DeleteLogsAfterDays = 6;
constexpr int CrashTestDelayMs = 60000;
// A failed stop is followed by a pause, the last one included, so the stop phase of a restart
// pauses for at most 11 * 1000 ms = 11 s before scaling, plus the time the stop calls take.
constexpr int RestartStopTries = 11;
constexpr int RestartStopPauseMs = 1000;
// Here the pause comes before the try: 41 * 20000 ms = 820 s, so a service that never comes up
// holds the restart for about 13 minutes 40 seconds before scaling.
constexpr int RestartStartTries = 41;
constexpr int RestartStartPauseMs = 20000;
constexpr int DispatcherEndWaitMs = 5000;

// The module's isSet() compares with exactly "1", so both ends of the parameter map depend on this
// spelling.
QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Both bounds are inclusive, and mid() cuts the range at the end of the list. The callers are log
// lines, so last has to stop short of a word that holds a secret: joined(p, 2, 4) logs words 2, 3
// and 4 and nothing after them.
QString joined(const QStringList &parameters, int first, int last)
{
    return parameters.mid(first, last - first + 1).join(QLatin1Char('*'));
}

// The value right after the first occurrence of the option, when there is one.
bool valueAfter(const QStringList &parameters, const QString &option, QString *value)
{
    // The match is exact and case-sensitive. When the option is absent or is the last word, *value
    // stays untouched, so the caller's earlier setting survives. The following word is taken as it
    // stands, even if it looks like an option.
    const int index = parameters.indexOf(option);
    if (index < 0 || index + 1 >= parameters.size())
        return false;
    *value = parameters.at(index + 1);
    return true;
}

// Takes at most one quote from either end, and the two ends are independent: "abc with only an
// opening quote still becomes abc. A lone quote becomes empty, because the second test then looks
// at an empty string.
QString withoutOuterQuotes(QString value)
{
    if (value.startsWith(QLatin1Char('"')))
        value.remove(0, 1);
    if (value.endsWith(QLatin1Char('"')))
        value.chop(1);
    return value;
}

}  // namespace

// argc is a reference because QCoreApplication keeps it for its whole life; the caller's argc and
// argv must outlive this object.
AgentService::AgentService(const QString &folderName, int &argc, char **argv)
    : QCoreApplication(argc, argv)
    , m_folderName(folderName)
{
}

AgentService::~AgentService()
{
    // The stop is the process's last word: a manager that sees the service stopped may
    // start the next instance at once, and that start takes the log files over. So the log
    // is closed and its live file renamed first; the module's workers ended or were given
    // up on before stop() returned.
    delete m_logger;
    m_logger = nullptr;
    if (m_stopped)
        O1Service::instance()->onServiceStopFinalized();
    // The dispatcher returns on its own thread once the stop was reported; let it finish
    // before the process tears down what it uses.
    if (m_dispatcherStarted)
        O1Service::instance()->wait(QDeadlineTimer(DispatcherEndWaitMs));
}

// The last call wins. The separate stored flag is needed because 0 is both a possible result and
// the initial value of the code, so the code alone cannot tell start() whether an outcome was
// given.
void AgentService::setInstallerResult(int code, const QString &message)
{
    m_installerResultCode = code;
    m_installerMessage = message;
    m_installerResultStored = true;
}

// The paths come first, since the log's folder, its file name and the crash dump folder are read
// from them; without them nothing else is set up and the result is false. setConsole() has to be
// called before this, as the mode decides whether the service is registered.
bool AgentService::initialize()
{
    O1Path *paths = O1Path::instance();
    if (!paths->init(m_folderName)) {
        qWarning() << "Failed to read required paths";
        return false;
    }
    O1Log *logger = O1Log::instance();
    // Matters when initialize() runs again and O1Log hands out another instance; on the first call
    // m_logger is null and nothing is deleted.
    if (m_logger && m_logger != logger)
        delete m_logger;
    m_logger = logger;
    logDebug(0) << "Before log initialize";
    m_logger->init(paths->getLogPath(), paths->getLogFileName(), paths->getCrashDumpPath(), MaxLogFileSize,
                   MaxLogFiles, false);
    m_logger->setDeleteLogsAfterDays(DeleteLogsAfterDays);
    logDebug(0) << "After log initialize";
    // Made absolute because a relative dump path would follow the process's working directory.
    installCrashHandler(crashHandlerHolder(), QFileInfo(paths->getCrashDumpPath()).absoluteFilePath());
    m_logger->getLogHandler()->cleanupOldLogFiles(MaxLogFiles);
    qWarning() << "log dir path " << paths->getLogPath();

    if (m_console) {
        qWarning() << "Launched as EXE";
    } else {
        O1Service *service = O1Service::instance();
        // Connected before initService(), so a signal raised from inside that call is not missed.
        // Queued, so that the slot runs from this object's event loop and not in the caller's
        // context.
        connect(service, &O1Service::startService, this, &AgentService::onStartService, Qt::QueuedConnection);
        service->initService(kServiceName, this);
    }
    return true;
}

// The keys are matched by exact spelling and case in AgentModule::readInitParams(); note authUser
// beside AuthPwd. A key changed on one side only reads as empty there, which means the option is
// silently off. Empty strings may be passed freely, as the module skips them.
QMap<QString, QString> AgentService::buildInitParams(const StartOptions &o)
{
    QMap<QString, QString> params;
    params.insert(QStringLiteral("authUser"), o.templateUser);
    params.insert(QStringLiteral("AuthPwd"), o.templatePassword);
    params.insert(QStringLiteral("TemplateRegKey"), o.templateRegKey);
    params.insert(QStringLiteral("AuthToken"), o.authToken);
    params.insert(QStringLiteral("OverrideMultiuser"), flag(o.overrideMultiuser));
    params.insert(QStringLiteral("SecuredCredentials"), flag(o.securedCredentials));
    params.insert(QStringLiteral("TestCredentials"), flag(o.testCredentials));
    params.insert(QStringLiteral("UpdateAppList"), flag(o.updateAppList));
    params.insert(QStringLiteral("DirectVMReg"), flag(o.directVMReg));
    params.insert(QStringLiteral("RegisterTemplate"), flag(o.registerTemplate));
    params.insert(QStringLiteral("UnregisterAgent"), flag(o.unregisterAgent));
    params.insert(QStringLiteral("ScriptsPath"), o.scriptsPath);
    params.insert(QStringLiteral("SecuredKeyVaultCredentials"), flag(o.securedKeyVaultCredentials));
    params.insert(QStringLiteral("TestKeyVaultCredentials"), flag(o.testKeyVaultCredentials));
    params.insert(QStringLiteral("ControlAutoTemplate"), flag(o.controlAutoTemplate));
    params.insert(QStringLiteral("VMPoolMigration"), flag(o.vmPoolMigration));
    params.insert(QStringLiteral("SaveAuthToken"), flag(o.saveAuthToken));
    params.insert(QStringLiteral("SkipConfig"), flag(o.skipConfig));
    params.insert(QStringLiteral("AuthType"), o.authType);
    return params;
}

// Has three ways out: no module closes the service without an installer report, a successful
// initialisation starts the module's thread, and a failed one settles what the installer and the
// credential test are told before the service ends.
void AgentService::start()
{
    qWarning() << "Started agent module";
    if (!m_module) {
        onReadyToCloseService(false);
        return;
    }
    m_module->setObjectName(QStringLiteral("O1AgentModule"));
    QMap<QString, QString> params = buildInitParams(m_options);
    // Connected before initialize(), so a request raised during it is kept. Queued, because the
    // slot ends in stop(), which joins the module's thread: run directly on that thread, it would
    // wait for itself.
    connect(m_module, &AgentModule::readyToCloseService, this, &AgentService::onReadyToCloseService,
            Qt::QueuedConnection);
    if (m_module->initialize(params)) {
        qWarning() << "About to start agentmodule";
        m_module->start(QThread::InheritPriority);
        return;
    }
    // An installer waiting on the result must not read a failed start as success: unless
    // the module stored an outcome, or initialisation got as far as a credential command
    // (which ends the start this way and leaves its own outcome), the failure itself is the
    // result. A credential command that was asked for but never ran is a failed start.
    const bool credentialCommandRan = m_module->credentialCommandRan();
    if (!credentialCommandRan && !m_installerResultStored)
        setInstallerResult(InstallerResultInitFailed,
                           QStringLiteral("Failed to initialize agent module, service will not start"));
    // A credential test also has a status of its own. It is filled in here only if the module has
    // not written it, so the answer of a test that did run is not overwritten. The module's own
    // reason is preferred, and the general text serves when it has none.
    if ((m_options.testCredentials || m_options.testKeyVaultCredentials) && !m_module->credentialTestStatusWritten()) {
        const QString failure = m_module->startFailure();
        m_module->credentialTestDidNotRun(failure.isEmpty() ? QStringLiteral("the agent module did not start") : failure);
    }
    if (!m_options.unregisterAgent) {
        // A credential command that ran also ends with initialize() returning false, and that is
        // no failed start, so the warning is left out. The report still follows and carries the
        // outcome the command left.
        if (!credentialCommandRan)
            qWarning() << "Failed to initialize agent module, service will not start";
        onReadyToCloseService(true);
    } else {
        // Ends the service with its own report.
        m_module->refuseFailedUnregistration();
    }
}

// May run more than once: the module is taken down on the first call, and a later one finds
// m_module null and skips that part. The order inside is fixed: uninitialise, leave the event
// loop, join, delete.
void AgentService::stop()
{
    qWarning() << "Service will be stopped";
    // The stopped report comes only as the process ends; until then no control may reach a
    // service that is already ending.
    O1Service::instance()->onServiceStopBegun();
    if (m_module) {
        // Comes before quit(), so the module's event loop is still running while its parts are
        // taken down.
        m_module->unInitialize();
        // Reported after each of the two long steps, because a service manager expects signs of
        // life from a service that takes long to stop.
        O1Service::instance()->onServiceStopProgress();
        m_module->quit();
        qWarning() << "Waiting for Service to stop";
        // The join must precede the delete: destroying a QThread whose thread still runs ends the
        // process with a fatal error.
        vplat::joinThread(m_module);
        delete m_module;
        m_module = nullptr;
        O1Service::instance()->onServiceStopProgress();
    }
    qWarning() << "Service stop finalize will be called";
    qWarning() << "Service stopped";
    // Reported as the process ends, once nothing of it is left to overlap the next
    // instance.
    m_stopped = true;
    // Queued, so a stop that happens before the event loop runs (a console start whose
    // module fails at once) still ends the loop instead of being lost.
    QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
}

// Handles the start and stop events of the service and ignores other types. The parsed options go
// into m_options, where start() and the module find them.
void AgentService::customEvent(QEvent *event)
{
    logDebug(0) << "Received custom event for service control " << int(event->type());
    if (event->type() == QEvent::Type(QServiceEvent::StartType)) {
        const auto *serviceEvent = static_cast<QServiceEvent *>(event);
        const StartCommand command = readStartParameters(serviceEvent->parameters(), m_options);
        // Armed before the module starts and independent of it: a crash test starts the agent
        // normally and faults about 60 s later, before scaling.
        if (command.crashTest)
            QTimer::singleShot(vplat::scaledMs(CrashTestDelayMs), this, &AgentService::onCrashService);
        if (command.start)
            start();
        else
            stop();
    } else if (event->type() == QEvent::Type(QServiceEvent::StopType)) {
        stop();
    }
}

// Undoes the doubling of quotes and carets and then drops one outer pair of quotes. For example
// "a""b^^c" becomes "a"b^^c", then "a"b^c", and finally a"b^c.
QString AgentService::unescapePassword(const QString &value)
{
    QString result = value;
    result.replace(QStringLiteral("\"\""), QStringLiteral("\""));
    result.replace(QStringLiteral("^^"), QStringLiteral("^"));
    return withoutOuterQuotes(result);
}

// Both options are optional and may stand anywhere in the list; one that is absent leaves its
// field as it was. Only the password is unescaped, the account name is taken literally.
void AgentService::parseDomainCredentials(const QStringList &parameters, StartOptions &options)
{
    QString value;
    if (valueAfter(parameters, QStringLiteral("--domainAdmin"), &value))
        options.domainAdmin = value;
    if (valueAfter(parameters, QStringLiteral("--domainPWD"), &value))
        options.domainPassword = unescapePassword(value);
}

// Expects the service name at position 0, --start at 2, the command at 3 and the command's own
// words from 4 on. Options are only ever set here, never cleared, so the caller passes a fresh
// object if nothing may carry over. The result says stop only where a command lacks something it
// cannot do without; an unknown command starts the agent normally.
AgentService::StartCommand AgentService::readStartParameters(const QStringList &p, StartOptions &o)
{
    StartCommand result;
    const int count = p.size();
    logDebug(0) << "Service started with number of arguments (" << count << ")";
    // An ordinary start without a command, such as one with just the service name, ends here with
    // start = true and the options untouched.
    if (count < 4 || p.at(2) != QLatin1String("--start"))
        return result;

    const QString &command = p.at(3);
    const QString trimmedCommand = command.trimmed();
    // Option names are compared through this trimming helper, while most values are read with
    // p.at(), so that spaces belonging to a password or token are kept.
    const auto at = [&p](int i) { return p.at(i).trimmed(); };
    const auto stop = [&result] {
        result.start = false;
        return result;
    };

    // Stands outside the chain below, which has no branch for this command, so its words still
    // pass through the --scriptsPath search. With four words the token stays empty.
    if (command == QLatin1String("--saveAuthToken")) {
        o.saveAuthToken = true;
        if (count > 4)
            o.authToken = p.at(4);
        logDebug(0) << "Auth token will be saved, required  parameters are present ";
    }
    QString value;
    // Looked up for whatever command was given, at any position.
    if (valueAfter(p, QStringLiteral("--scriptsPath"), &value)) {
        o.scriptsPath = value;
        logDebug(0) << "Scripts path: " << o.scriptsPath;
    }
    // Limited to words 2 and 3, because a secret may follow from position 4 on.
    qWarning() << "Service started with " << p.at(2) + QLatin1Char('*') + p.at(3);

    if (command == QLatin1String("--unregister")) {
        o.unregisterAgent = true;
        logDebug(0) << "Agent will be un-registered, required  parameters are present ";
    } else if (command == QLatin1String("--crash-test")) {
        qWarning() << "Got crash test request, will crash in a minute, hold on tight!";
        result.crashTest = true;
    } else if (command == QLatin1String("--updateApps")) {
        o.updateAppList = true;
        logDebug(0) << "Agent will send updated list of apps to Control, required  parameters are present ";
    } else if (trimmedCommand == QLatin1String("--template")) {
        // The full form is name, any word, --start, --template, --authUser, user, --authPWD,
        // password: eight words, so position 7 exists. Any other shape sets no option, and the
        // agent starts as without a command.
        if (count >= 8 && at(4) == QLatin1String("--authUser") && at(6) == QLatin1String("--authPWD")) {
            // Positions 2 to 6 only: position 7 is the password.
            qWarning() << "Service started with " << joined(p, 2, 6);
            o.templateUser = p.at(5);
            o.templatePassword = p.at(7);
            o.registerTemplate = true;
            qWarning() << "Template registartion happening without installer";
            logDebug(0) << "Template will be registered, required  parameters are present ";
            if (count == 9 && at(8) == QLatin1String("--overrideMultiuser")) {
                o.overrideMultiuser = true;
                qWarning() << "Template registration got MultiUser Override flag";
            }
        }
    } else if (trimmedCommand == QLatin1String("--secureCred")) {
        logDebug(0) << "Agent set secured credentials required  parameters are present ";
        // Two forms share this command: eight words store an administrator and password, six words
        // test a connection. The test form also sets securedCredentials, because the module looks
        // at testCredentials only inside that branch.
        if (count >= 8 && at(4) == QLatin1String("--domainAdmin") && at(6) == QLatin1String("--domainPWD")) {
            o.securedCredentials = true;
            o.domainAdmin = p.at(5);
            o.domainPassword = unescapePassword(p.at(7));
        } else if (count >= 6 && at(4) == QLatin1String("--testConnect")) {
            qWarning() << "Service started with " << joined(p, 2, 5);
            o.securedCredentials = true;
            o.testCredentials = true;
            QString ou = p.at(5);
            // The marker *#*#*# stands for a space inside the argument: Sales*#*#*#Users becomes
            // Sales Users. Outer quotes are removed afterwards.
            ou.replace(QStringLiteral("*#*#*#"), QStringLiteral(" "));
            o.credentialTestValue = withoutOuterQuotes(ou);
            qWarning() << "Domain OU to test: " << o.credentialTestValue;
        } else {
            qWarning() << "Did not get required parameter for secured credentials";
            return stop();
        }
    } else if (trimmedCommand == QLatin1String("--secureKeyVaultCred")) {
        logDebug(0) << "Agent set secured Key vault credentials";
        if (count >= 8 && at(4) == QLatin1String("--keyVaultAppID") && at(6) == QLatin1String("--keyVaultAppKey")) {
            o.securedKeyVaultCredentials = true;
            o.keyVaultAppId = p.at(5);
            o.keyVaultAppKey = p.at(7);
        } else if (count >= 7 && at(4) == QLatin1String("--testKeyVaultCred")) {
            // Stops at word 4, so neither of the two test values that follow reaches the log.
            qWarning() << "Service started with " << joined(p, 2, 4);
            o.securedKeyVaultCredentials = true;
            o.testKeyVaultCredentials = true;
            o.credentialTestValue = withoutOuterQuotes(p.at(5));
            o.keyVaultTestValue = p.at(6);
        } else {
            qWarning() << "Did not get required parameter for secured Key Vault credentials";
            return stop();
        }
    } else if (trimmedCommand == QLatin1String("--vmregister")) {
        logDebug(0) << "VM register  " << count;
        if (count >= 6 && at(4) == QLatin1String("--authToken")) {
            o.authToken = p.at(5);
            // Trimming serves the check alone: a token of nothing but spaces is refused, while an
            // accepted one is stored exactly as received.
            if (o.authToken.trimmed().isEmpty()) {
                qWarning() << "Received empty auth token, registration will not proceed";
                return stop();
            }
            logDebug(0) << "VM (with no template) will be registered, required  parameters are present ";
            if (count == 7 && at(6) == QLatin1String("--overrideMultiuser")) {
                o.overrideMultiuser = true;
                qWarning() << "VM (with no template) registration got MultiUser Override flag";
            }
            if (valueAfter(p, QStringLiteral("--scriptsPath"), &value)) {
                o.scriptsPath = value;
                logDebug(0) << "Scripts path: " << o.scriptsPath;
            }
            if (p.contains(QStringLiteral("--poolMigration"))) {
                o.vmPoolMigration = true;
                logDebug(0) << "Agent registration for pool migration";
            }
            if (p.contains(QStringLiteral("--skipConfig"))) {
                o.skipConfig = true;
                logDebug(0) << "Agent registration with skip post registration config";
            }
            // Domain credentials may accompany a registration; without them the two fields stay as
            // they are and the registration goes on.
            parseDomainCredentials(p, o);
            o.directVMReg = true;
        } else if (count >= 6 && at(4) == QLatin1String("--templateRegKey")) {
            o.templateRegKey = p.at(5);
            // The key registers machines under the template: it never goes to the log.
            logDebug(0) << "VM (with template) will be registered, required  parameters are present " << kMasked;
            if (count == 7 && at(6) == QLatin1String("--overrideMultiuser")) {
                o.overrideMultiuser = true;
                qWarning() << "VM (with template) registration got MultiUser Override flag";
            }
            o.directVMReg = true;
        }
    } else if (trimmedCommand == QLatin1String("--autoTemplate")) {
        // value() yields an empty string when there is no word 4, where at() would be out of
        // range: the count has not been checked for this command yet.
        logDebug(0) << "AutoTemplate will be registered, checking if required  parameters are present "
                    << p.value(4);
        if (count >= 6 && at(4) == QLatin1String("--authToken")) {
            o.authToken = p.at(5);
            if (o.authToken.trimmed().isEmpty()) {
                qWarning() << "Received empty auth token, registration will not proceed";
                return stop();
            }
            // Goes through the words in any order and skips unknown ones. The word after
            // --authType is consumed by the extra increment, so it is not also read as a flag;
            // --authType as the last word has no value and is ignored.
            for (int i = 5; i < count; ++i) {
                const QString item = at(i);
                if (item == QLatin1String("--overrideMultiuser")) {
                    o.overrideMultiuser = true;
                    qWarning() << "AutoTemplate registration got MultiUser Override flag";
                } else if (item == QLatin1String("--updateApps")) {
                    o.updateAppList = true;
                    qWarning() << "AutoTemplate registration got Send updated app list flag";
                } else if (item == QLatin1String("--controlAutoTemplate")) {
                    o.controlAutoTemplate = true;
                    qWarning() << "Control AutoTemplate registration is set";
                } else if (item == QLatin1String("--authType") && i + 1 < count) {
                    o.authType = at(i + 1);
                    qWarning() << "Template auth type set to : " << o.authType;
                    ++i;
                }
            }
            parseDomainCredentials(p, o);
            o.registerTemplate = true;
        } else {
            qWarning() << "Did not get required parameter for autotemplate registartion/test credentials";
            return stop();
        }
    }
    return result;
}

void AgentService::onStartService()
{
    // Tells the destructor that there is a dispatcher thread to wait for. A console run never gets
    // here and therefore does not wait.
    m_dispatcherStarted = true;
    O1Service::instance()->start(QThread::InheritPriority);
}

// The common end of the service. The status is written before the event is set, since the event is
// what tells the installer to read it. The event is opened and not created, so without a waiting
// installer this only logs; stop() follows in either case.
void AgentService::onReadyToCloseService(bool bInstallReport)
{
    if (bInstallReport) {
        writeStatusForInstaller(m_installerResultCode, m_installerMessage);
        vplat::NamedEvent event = vplat::Host::instance().namedEvents().open(kInstallerEvent);
        if (event.isValid()) {
            // Not set, the installer waits out its own bound before it reads the status.
            if (event.set())
                qWarning() << "signaled event for installer";
            else
                qWarning() << "Failed to signal event for installer" << vplat::lastError();
            event.close();
        } else {
            qWarning() << "Failed to open event for installer signalling" << vplat::lastError();
        }
    }
    qWarning() << "Service will be stopped now";
    stop();
}

// Closes with the installer report, whatever result is stored at that moment.
void AgentService::onReadyToCloseServiceThruInstall()
{
    qWarning() << "Waited for service to upload logs, now shutdown the service";
    onReadyToCloseService(true);
}

// Fires from the timer customEvent() arms. The address and the target are both volatile, so the
// compiler may not reason about the constant or drop the write.
void AgentService::onCrashService()
{
    qWarning() << "Going to crash service on Demand";
    // A write to the never-mapped first page: an access violation the crash handler sees
    // as an unhandled fault of the process.
    volatile quintptr address = 0x10;
    *reinterpret_cast<volatile int *>(address) = 0;
}

int AgentService::serviceControllerStart(const QStringList &arguments)
{
    qWarning() << "About to start the agent service";
    return O1VelmoraAgentService::serviceControllerStart(arguments);
}

// The restart loop takes 0 to mean that the service has stopped and anything else as a reason to
// try again.
int AgentService::serviceControllerStop()
{
    qWarning() << "About to stop the agent service with ";
    return O1VelmoraAgentService::serviceControllerStop();
}

// Runs without an AgentService object and logs to its own file, apart from the agent's log. The
// arguments are not used: the service is started with an empty list.
void AgentService::serviceControllerRestart(const QString &folderName, const QStringList &arguments)
{
    Q_UNUSED(arguments)
    O1Path *paths = O1Path::instance();
    // A failure is logged and the restart goes on, as it matters more than its log.
    if (!paths->init(folderName))
        qWarning() << "Failed to read required paths";
    qWarning() << "About to restart the agent service";
    logDebug(0) << "Before log initialize";
    O1Log *logger = O1Log::instance();
    logger->init(paths->getLogPath(), kRestartLogFile, paths->getCrashDumpPath(), MaxLogFileSize, MaxLogFiles,
                 false);

    bool stopped = false;
    for (int attempt = 0; attempt < RestartStopTries; ++attempt) {
        if (serviceControllerStop() == 0) {
            qWarning() << "Stopped the agent service, will start new instance";
            stopped = true;
            break;
        }
        qWarning() << "Service did not stop yet, will try again";
        QThread::msleep(quint64(vplat::scaledMs(RestartStopPauseMs)));
    }
    // A service that does not stop is left running: ending it by force could cut a
    // registration or an upgrade short. The start phase then finds it running.
    if (!stopped)
        qWarning() << "Service did not stop after all tries, it is left running and will not be killed";

    for (int attempt = 0; attempt < RestartStartTries; ++attempt) {
        // The pause comes first, which also gives the stopped instance time to end. A try counts
        // only when the start was not refused and the service is seen running right after it;
        // otherwise the next check is a full pause later.
        QThread::msleep(quint64(vplat::scaledMs(RestartStartPauseMs)));
        qWarning() << "About to start the agent service";
        // A start the manager refused (logged with its code) is tried again as one that has
        // not come up yet.
        if (O1VelmoraAgentService::serviceControllerStart({}) != O1VelmoraAgentService::StartRefused
            && isAgentServiceRunning())
            break;
        qWarning() << "Service did not start yet, will try again";
    }
    delete logger;
}

// The file name constant begins with a slash, so it is appended to the folder directly. A start
// that failed without an outcome of its own arrives here as result 9 with its message.
void writeStatusForInstaller(int result, const QString &message)
{
    qWarning() << "Writing status for installer";
    writeStatusFile(vplat::Host::instance().files().moduleFolder() + kInstallStatusFile,
                    {{QStringLiteral("result"), result}, {QStringLiteral("message"), message}});
}
