// AgentModule: the start-up, custom start-up, patch and invoked scripts and what their
// outcomes continue.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "o1filedownloader.h"
#include "o1filesignature.h"
#include "o1loggableurl.h"
#include "o1log.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <climits>

namespace {

const QString kPatchesScript = QStringLiteral("VLPatches.ps1");
const QString kPatchInfoFile = QStringLiteral("VLPatchInfo.json");
// Names both the file the downloaded script is stored under and, with ".log" added, the log its
// output is read back from. The download target, the log excerpt and the clean-up all build their
// paths from it.
const QString kInvokeScript = QStringLiteral("InvokeScript.ps1");
const QString kOSPatches = QStringLiteral("OSPatches");
const QString kInvokeConfigType = QStringLiteral("InvokeScript");
const QString kInvokeFailed = QStringLiteral("INVOKESCRIPT_COMMAND_FAILED");
// An installation without a limit of its own still keeps the maintenance check away
// for three hours.
constexpr qint64 PatchDefaultLimitMs = 10800000;
// Counted in bytes of the log file, before the text is decoded.
constexpr qint64 InvokeLogExcerptBytes = 1000;

// A server's limit in minutes as milliseconds; a limit beyond what a timer holds is held
// at the largest one.
qint64 scriptLimitMs(qint64 minutes)
{
    // The comparison comes before the multiplication, so a huge number from the server cannot
    // overflow. INT_MAX / 60000 is 35791: 35791 minutes become 2147460000 ms, which still fits an
    // int, while 35792 and above become INT_MAX. Callers pass only values above 0.
    return minutes > INT_MAX / 60000 ? qint64(INT_MAX) : minutes * 60000;
}

// The limit at the process's time scale, as a timer takes it.
int scriptTimerMs(qint64 limitMs)
{
    // The bounds are applied after the scaling, because the scaled value can leave the int range
    // even when limitMs was inside it.
    return int(qBound<qint64>(0, vplat::scaledMs(limitMs), qint64(INT_MAX)));
}

// "maximumTime": present, not null and integral, else 0.
qint64 scriptMaximumMinutes(const QJsonValue &value)
{
    // Text such as "30" or a fraction such as 1.5 also gives 0, which the callers read as no limit
    // given. A negative number passes through unchanged, so callers test for greater than 0 rather
    // than for not equal to 0.
    return value.isUndefined() || value.isNull() ? 0 : value.toInteger(0);
}

// A script that runs until limitMs from now must not be cut short by the maintenance
// restart: the next check moves to its end when it would come sooner.
void postponeMaintenanceForScript(O1MaintenanceManager *manager, qint64 limitMs, const char *remainingLabel)
{
    if (!manager)
        return;
    // Read before the postponement, since the log line is to show the time that was left until
    // then.
    const int remaining = manager->maintenanceTimer().remainingTime();
    // The limit goes over unscaled, unlike the value scriptTimerMs() gives the script's own timer.
    const int limit = int(qMin<qint64>(limitMs, INT_MAX));
    if (manager->postponeMaintenance(limit))
        logDebug(0) << remainingLabel << remaining / 60000 << ", It is postponed to time:  " << limit / 60000;
}

// A status line of a product script: one JSON object whose "operationStatus" names the
// outcome becomes a configuration-status report; any other output is only logged by the
// runner.
void relayScriptStatusLine(AgentModule *module, const QString &configType, const QString &output)
{
    if (output.isEmpty())
        return;
    // Text that is not JSON, or JSON that is not an object, gives an empty object here. All three
    // values are then empty and nothing is sent, so ordinary script output needs no separate test.
    const QJsonObject line = QJsonDocument::fromJson(output.toUtf8()).object();
    const QString operationStatus = line.value(QStringLiteral("operationStatus")).toString();
    const QString operationDetail = line.value(QStringLiteral("operationDetail")).toString();
    const QString statusInfo = line.value(QStringLiteral("statusInfo")).toString();
    // Only operationStatus decides whether a report goes out; the other two may be missing and are
    // then sent empty. The line {"operationStatus":"Error","operationDetail":"X"} is reported as
    // configType, "Error", "X" and an empty status info.
    if (!operationStatus.isEmpty())
        Q_EMIT module->updateConfigStatusToControl(configType, operationStatus, operationDetail, statusInfo);
}

// Ends the run of one kind under way (current names it; 0 once ended): its time limit and
// its thread. false when none is: a late outcome of a run that was already ended.
bool endCurrentRun(quint64 &current, QThread *thread, QTimer *limit, const char *kind)
{
    // The first outcome to arrive wins. When a script finishes just as its time-out is queued, the
    // first handler sets the id to 0 and the second one gets false here, so the end of a run is
    // reported and cleaned up once.
    if (current == 0) {
        logDebug(0) << kind << "outcome after its run ended, ignored";
        return false;
    }
    // Cleared before the timer and the thread are dealt with, so that whatever is still queued for
    // this run finds no current run.
    current = 0;
    // Patch information runs have no time limit and pass a null timer.
    if (limit)
        limit->stop();
    // The thread is ended together with the run because the request handlers go by isRunning() to
    // decide whether a new request can be taken.
    quitAndWait(thread);
    return true;
}

// A runner's events reach dispatch, queued on the module's thread, only while their run is
// the module's current run of that kind (*current): an event of an earlier run delivered
// after that run was ended, or after a later one began, is dropped.
template <typename Dispatch>
void connectCurrentRun(AgentModule *module, VLScriptManager *runner, const quint64 *current, const char *kind,
                       Dispatch dispatch)
{
    // The lambda keeps the address of the module's run id, not its value, and so compares with the
    // id that holds at delivery. The module is the context object: the lambda runs on its thread,
    // and the connection goes with the module, so the address is not used after it. kind is kept
    // as a pointer as well and has to be a string literal.
    QObject::connect(
        runner, &VLScriptManager::runEvent, module,
        [current, kind, dispatch](quint64 runId, VLScriptManager::RunEvent event, const QString &text, int exitCode) {
            // Between runs *current is 0, so an event carrying 0 would match by comparison alone;
            // that is why 0 is refused separately. If run 7 times out and run 8 begins, a late
            // event of run 7 is dropped both while *current is 0 and once it is 8.
            if (runId == 0 || runId != *current) {
                logDebug(0) << "Late event of an earlier" << kind << "run ignored, run:" << runId;
                return;
            }
            dispatch(event, text, exitCode);
        },
        Qt::QueuedConnection);
}

}  // namespace

bool AgentModule::isCustomStartupScriptSupported()
{
    return false;
}

// Clears the remembered failure and lets VM information be reported. The status is saved only when
// the flag changes, so repeated successes save nothing.
void AgentModule::performPostCustomStartupScriptActivity()
{
    m_vmInfoReportingAllowed = true;
    if (m_customStartupScriptPreviouslyFailed) {
        m_customStartupScriptPreviouslyFailed = false;
        saveCustomScriptRunStatus(0);
    }
}

// Counterpart of performPostCustomStartupScriptActivity(): holds back VM information and saves
// status 1 at the first failure only. The flag stays set until a success clears it.
void AgentModule::performPostCustomStartupScriptFailureActivity()
{
    m_vmInfoReportingAllowed = false;
    if (!m_customStartupScriptPreviouslyFailed) {
        m_customStartupScriptPreviouslyFailed = true;
        saveCustomScriptRunStatus(1);
    }
}

// Ends the start-up script's run; a module that goes on with its start-up afterwards does
// so in its override.
void AgentModule::performPostStartupScriptActivity()
{
    // The id goes to 0 first, so that events the runner still sends while it is being stopped are
    // dropped by connectCurrentRun(), and a queued time-out returns early. This runner is started
    // by a direct call and not through a thread, so it is stopped directly and not by
    // endCurrentRun().
    m_startUpRunId = 0;
    m_startUpScriptTimer.stop();
    if (m_startUpScriptManager)
        m_startUpScriptManager->stopScript();
}


void AgentModule::onVLScriptExecutionStarted(QString fileName)
{
    logDebug(0).noquote() << fileName + " : Execution started";
}

void AgentModule::onVLScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
}

void AgentModule::onVLStartUpScriptProcessFinished(QString strFileName)
{
    logDebug(0) << "Velmora script: " + strFileName + " successfully Finished";
    performPostStartupScriptActivity();
}

// A failed start-up script does not hold up the start-up: apart from the log line, failure,
// success, time-out and a script that did not run all continue in
// performPostStartupScriptActivity().
void AgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0) << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptOutputAvailable(QString output)
{
    relayScriptStatusLine(this, QStringLiteral("StartUpScript"), output);
}

void AgentModule::onVLStartUpScriptNotExecuted()
{
    logDebug(0) << "Startup script did not execute";
    performPostStartupScriptActivity();
}

void AgentModule::onVLStartUpScriptTimeout()
{
    // The run may have ended while its time-out was on its way: its start-up went on then.
    if (m_startUpRunId == 0)
        return;
    logDebug(0) << "Startup script timed out before completion";
    performPostStartupScriptActivity();
}

void AgentModule::initVLStartUpScriptManager()
{
    logDebug(0) << "AgentModule::initVLStartUpScriptManager";
    // A second call must not get to the connections below: Qt cannot recognise a repeated
    // connection to a lambda, so each event would be handled twice.
    if (m_startUpScriptManager) {
        logDebug(0) << "VL startup manager is already initialized";
        return;
    }
    m_startUpScriptManager =
        new VLScriptManager(O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kStartUpScript, nullptr);
    // The provider type comes from the control server: a text that looks like one of the
    // script's parameter names still reaches it as the value.
    m_startUpScriptManager->setParameterNames({QStringLiteral("-providerType"), QStringLiteral("-Cloud")});
    // The script's status lines reach the control server as configuration statuses.
    connectCurrentRun(this, m_startUpScriptManager, &m_startUpRunId, "start-up script",
                      [this](VLScriptManager::RunEvent event, const QString &text, int exitCode) {
                          // RunStarted is only logged and RunOutput is relayed as a status. The
                          // other three events are outcomes, and each of them ends the run.
                          switch (event) {
                          case VLScriptManager::RunStarted:
                              onVLScriptExecutionStarted(text);
                              break;
                          case VLScriptManager::RunOutput:
                              onVLStartUpScriptOutputAvailable(text);
                              break;
                          case VLScriptManager::RunFinished:
                              onVLStartUpScriptProcessFinished(text);
                              break;
                          case VLScriptManager::RunFinishedWithError:
                              onVLStartUpScriptFinishedWithError(text, exitCode);
                              break;
                          case VLScriptManager::RunNotExecuted:
                              onVLStartUpScriptNotExecuted();
                              break;
                          }
                      });
    // initPatchAndInvokeScriptManagers() makes the same connection. UniqueConnection keeps it
    // single whichever of the two runs first, so a status is delivered once. The cast is needed
    // because combining the two enum values with | gives an int.
    if (m_workFlowControl)
        connect(this, &AgentModule::updateConfigStatusToControl, m_workFlowControl,
                &O1WorkFlowControl::onUpdateConfigStatusToControl,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    m_startUpScriptTimer.setSingleShot(true);
    // Queued, so a time-out that was already posted still arrives after the timer is stopped. The
    // handler therefore checks the run id before it acts.
    connect(&m_startUpScriptTimer, &QTimer::timeout, this, &AgentModule::onVLStartUpScriptTimeout,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void AgentModule::startVLStartUpScript()
{
    logDebug(0) << "AgentModule::startVLStartUpScript";
    // Without initVLStartUpScriptManager() nothing is started, and no outcome follows that would
    // carry the start-up on.
    if (!m_startUpScriptManager)
        return;
    const QString log = O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kStartUpScript
                        + QStringLiteral(".log");
    // QFileInfo gives size 0 for a file that does not exist, so a first run attempts no removal.
    // An oversized log is deleted whole, not shortened, and a failed deletion does not stop the
    // script from being started.
    if (QFileInfo(log).size() > StartUpScriptLogLimit && !QFile::remove(log))
        logDebug(0) << "Failed to delete file:" + log;

    QStringList arguments;
    const QString provider = getCloudProviderType();
    // Name and value are added together or not at all, so the script never gets a parameter name
    // without its value.
    if (!provider.isEmpty())
        arguments << QStringLiteral("-providerType") << provider;
    // At most one -Cloud value is passed: the first link that is not empty wins, in the order GCP,
    // AWS, AZURE. With only the AWS link set the script gets -Cloud AWS; with none set the
    // parameter is left out.
    if (!m_gcpVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("GCP");
    else if (!m_awsVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("AWS");
    else if (!m_azureVmSelfLink.isEmpty())
        arguments << QStringLiteral("-Cloud") << QStringLiteral("AZURE");

    m_startUpScriptManager->setScriptArguments(arguments);
    // The id must be set before the script is launched; otherwise its first events would carry the
    // id of an earlier run and be dropped.
    beginScriptRun(m_startUpScriptManager, m_startUpRunId);
    // Started before the launch, so the time the launch itself takes counts towards the limit.
    m_startUpScriptTimer.start(vplat::scaledMs(StartUpScriptTimeoutMs));
    logDebug(0) << "set timeout of:" << StartUpScriptTimeoutMs;
    m_startUpScriptManager->onExecuteVLScript();
}


// All kinds of run draw from one counter, so two runs never share an id even when they are of
// different kinds. Incrementing before use makes the first id 1 when the counter starts at 0,
// which leaves 0 free to mean that no run is under way. Call it while the runner is idle and
// before its start.
void AgentModule::beginScriptRun(VLScriptManager *runner, quint64 &current)
{
    current = ++m_lastScriptRunId;
    runner->setRunId(current);
}

// The custom start-up script is always tried first. If it was started, monitoring is not begun
// here; if not, monitoring begins at once, unless it has already started.
void AgentModule::continueStartUp()
{
    if (!startVLCustomStartupScript() && !m_monitoringStarted)
        onVMStartMonitoring();
}


// -------------------------------------------------------------------------------------
// Patch information, patch installation and invoked scripts

void AgentModule::initPatchAndInvokeScriptManagers()
{
    // The installation runner stands for all three runners here: they are created together, and a
    // repeated call would replace them and double the lambda connections.
    if (m_patchUpdateScriptManager)
        return;
    logDebug(0) << "AgentModule::initPatchAndInvokeScriptManagers";
    const O1Path *paths = O1Path::instance();
    const QString patchesScript = paths->getScriptsPath() + QLatin1Char('/') + kPatchesScript;

    // Patch information and patch installation use the same script file with a different
    // -Operation. Each has its own runner, thread and run id, so ending one leaves the other
    // alone. No parent is given, since a QObject with a parent cannot be moved to another thread.
    m_patchInfoScriptManager = new VLScriptManager(patchesScript, nullptr);
    // These arguments are the same for each collection, so they are set once. The output path must
    // stay the one onVLPatchesInfoScriptProcessfinished() sends on.
    m_patchInfoScriptManager->setScriptArguments(
        {QStringLiteral("-Operation"), QStringLiteral("GetPatchInfo"), QStringLiteral("-OutputFile"),
         paths->getScriptsOutputPath() + QLatin1Char('/') + kPatchInfoFile});
    m_patchInfoThread = scriptRunnerThread(m_patchInfoScriptManager);
    connectCurrentRun(this, m_patchInfoScriptManager, &m_patchInfoRunId, "patch information",
                      [this](VLScriptManager::RunEvent event, const QString &text, int exitCode) {
                          // Only outcomes matter here. The result is in the output file, so start
                          // and output events are left out.
                          if (event == VLScriptManager::RunFinished)
                              onVLPatchesInfoScriptProcessfinished(text);
                          else if (event == VLScriptManager::RunFinishedWithError)
                              onVLPatchesInfoScriptProcessFinishedWithError(text, exitCode);
                          else if (event == VLScriptManager::RunNotExecuted)
                              onVLPatchesInfoScriptProcesstNotExecuted();
                      });

    m_patchUpdateScriptManager = new VLScriptManager(patchesScript, nullptr);
    m_patchUpdateThread = scriptRunnerThread(m_patchUpdateScriptManager);
    connectCurrentRun(this, m_patchUpdateScriptManager, &m_patchUpdateRunId, "patch installation",
                      [this](VLScriptManager::RunEvent event, const QString &text, int exitCode) {
                          // The installation's arguments are not set here because they name an
                          // input file that is new for each request. Its output lines are relayed
                          // while it runs, which is how the script reports its own progress and
                          // result.
                          if (event == VLScriptManager::RunFinished)
                              onVLPatchesUpdateScriptProcessFinished(text);
                          else if (event == VLScriptManager::RunFinishedWithError)
                              onVLPatchesUpdateScriptFinishedWithError(text, exitCode);
                          else if (event == VLScriptManager::RunOutput)
                              onVLPatchesUpdateScriptOutputAvailable(text);
                          else if (event == VLScriptManager::RunNotExecuted)
                              onVLPatchesUpdateScriptNotExecuted();
                      });

    // The invoked script comes from the server: its words stay text, and the runner takes
    // the signer and digest of the request that fetched it.
    m_invokeScriptManager =
        new VLScriptManager(paths->getDownloadPath() + QLatin1Char('/') + kInvokeScript, nullptr);
    m_invokeScriptManager->setValuesOnly(true);
    m_invokeScriptThread = scriptRunnerThread(m_invokeScriptManager);
    connectCurrentRun(this, m_invokeScriptManager, &m_invokeRunId, "invoked script",
                      [this](VLScriptManager::RunEvent event, const QString &text, int exitCode) {
                          // RunOutput is not handled: what an invoked script writes reaches the
                          // server as the log excerpt sent with its outcome.
                          if (event == VLScriptManager::RunStarted)
                              onInvokeScriptStarted(text);
                          else if (event == VLScriptManager::RunFinished)
                              onInvokeScriptProcessFinished(text);
                          else if (event == VLScriptManager::RunFinishedWithError)
                              onInvokeScriptFinishedWithError(text, exitCode);
                          else if (event == VLScriptManager::RunNotExecuted)
                              onInvokeScriptNotExecuted();
                      });

    // Queued delivery means a time-out can still arrive after its run has ended; both time-out
    // handlers rely on endCurrentRun() to recognise that.
    const auto queuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    m_patchInstallTimer.setSingleShot(true);
    connect(&m_patchInstallTimer, &QTimer::timeout, this, &AgentModule::onPatchesUpdateTimeout, queuedUnique);
    m_invokeScriptTimer.setSingleShot(true);
    connect(&m_invokeScriptTimer, &QTimer::timeout, this, &AgentModule::onInvokeScriptTimeout, queuedUnique);
    if (m_workFlowControl) {
        connect(this, &AgentModule::updateConfigStatusToControl, m_workFlowControl,
                &O1WorkFlowControl::onUpdateConfigStatusToControl, queuedUnique);
        connect(this, &AgentModule::sendPendingPatchesInfo, m_workFlowControl,
                &O1WorkFlowControl::onSendPendingPatchesInfo, queuedUnique);
    }
}

// Writes the request to a file for the script, sets the time limit, moves the maintenance check
// and starts the installation thread. The outcome arrives later through the runner's events or the
// timer.
void AgentModule::onInstallPatchesAction(QString jsonPayload)
{
    logDebug(0) << "AgentModule::onInstallPatchesAction";
    if (!m_patchUpdateScriptManager || !m_patchUpdateThread) {
        qWarning() << "Patch installation is not set up before monitoring starts, the request is ignored";
        return;
    }
    // Tested before anything is changed, because the input file name, the timer and the run id
    // still belong to the installation under way.
    if (m_patchUpdateThread->isRunning()) {
        logDebug(0) << "Previous patch update process is still running, new request is ignored";
        Q_EMIT updateConfigStatusToControl(kOSPatches, QStringLiteral("Error"), QStringLiteral("PATCH_COMMAND_FAILED"),
                                           QStringLiteral("PREVIOUS_COMMAND_IN_PROGRESS"));
        return;
    }
    // The payload is parsed and written out again in compact form, so the script's input is
    // well-formed JSON. A payload that cannot be parsed becomes an empty string.
    const QJsonDocument document = QJsonDocument::fromJson(jsonPayload.toUtf8());
    const QString compact =
        document.isNull() ? QString() : QString::fromUtf8(document.toJson(QJsonDocument::Compact));
    const QString inputFile = O1AgentUtils::createConfigFile(compact);
    if (inputFile.isEmpty()) {
        qWarning() << "Failed to create temp file, can not proceed with patch install";
        return;
    }
    // The limit is nested inside "patchParameters" here, while an invoked script has it at the top
    // level. If either level is missing the result is 0.
    const qint64 minutes = scriptMaximumMinutes(
        document.object().value(QStringLiteral("patchParameters")).toObject().value(QStringLiteral("maximumTime")));
    logDebug(0) << "Received patch update timeout: " << minutes;
    // A request without a limit starts no timer for the installation, but the default of 180
    // minutes still keeps maintenance away. With "maximumTime" 90, both use 5400000 ms, the timer
    // after scaling.
    qint64 limit = PatchDefaultLimitMs;
    if (minutes > 0) {
        limit = scriptLimitMs(minutes);
        m_patchInstallTimer.start(scriptTimerMs(limit));
    }
    postponeMaintenanceForScript(m_maintenanceManager, limit, "Remaining time for Maintenance(in minutes) : ");

    // Remembered so that endPatchInstallation() can delete the file whichever way the run ends.
    m_patchInputFile = inputFile;
    m_patchUpdateScriptManager->setScriptArguments({QStringLiteral("-Operation"), QStringLiteral("InstallPatches"),
                                                    QStringLiteral("-InputFile"), inputFile});
    beginScriptRun(m_patchUpdateScriptManager, m_patchUpdateRunId);
    m_patchUpdateThread->start(QThread::InheritPriority);
}

// Each outcome handler calls this first and returns on false, so a late outcome neither reports
// nor starts a collection.
bool AgentModule::endPatchInstallation()
{
    if (!endCurrentRun(m_patchUpdateRunId, m_patchUpdateThread, &m_patchInstallTimer, "Patch update"))
        return false;
    // The input file carries the server's request; it is of no use once the run is over.
    if (!m_patchInputFile.isEmpty()) {
        // Deleted only after endCurrentRun() has ended the thread, as the script may read the file
        // until then.
        QFile::remove(m_patchInputFile);
        m_patchInputFile.clear();
    }
    return true;
}

// No success status is sent from here; the script's own output lines carry it. The new collection
// tells the server what is still pending after the installation.
void AgentModule::onVLPatchesUpdateScriptProcessFinished(QString strFileName)
{
    if (!endPatchInstallation())
        return;
    logDebug(0) << "Velmora script: " + strFileName + " successfully Finished";
    startPatchesInfoCollection();
}

// Patch information is collected after a failure too, because part of the patches may have been
// installed before it.
void AgentModule::onVLPatchesUpdateScriptFinishedWithError(QString strFileName, int exitCode)
{
    if (!endPatchInstallation())
        return;
    logDebug(0) << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    startPatchesInfoCollection();
}

// Nothing was installed, so the pending patches have not changed and no collection follows. The
// script wrote no status of its own either, so the error is reported here.
void AgentModule::onVLPatchesUpdateScriptNotExecuted()
{
    if (!endPatchInstallation())
        return;
    logDebug(0) << "AgentModule::onVLPatchesUpdateScriptNotExecuted";
    Q_EMIT updateConfigStatusToControl(kOSPatches, QStringLiteral("Error"), QStringLiteral("PATCH_COMMAND_FAILED"),
                                       QStringLiteral("SCRIPT_NOT_EXECUTED"));
}

// The run is ended before the report, so no later status line of the script can follow the
// time-out. The collection then shows what was installed within the limit.
void AgentModule::onPatchesUpdateTimeout()
{
    if (!endPatchInstallation())
        return;
    logDebug(0) << "AgentModule::onPatchesUpdateTimeout";
    Q_EMIT updateConfigStatusToControl(kOSPatches, QStringLiteral("Error"), QStringLiteral("PATCH_COMMAND_TIMEDOUT"),
                                       QString());
    startPatchesInfoCollection();
}

void AgentModule::onVLPatchesUpdateScriptOutputAvailable(QString output)
{
    // A line of a run that was already ended no longer speaks for the installation.
    if (m_patchUpdateRunId != 0)
        relayScriptStatusLine(this, kOSPatches, output);
}

void AgentModule::startPatchesInfoCollection()
{
    logDebug(0) << "AgentModule::startPatchesInfoCollection";
    if (!m_patchInfoThread)
        return;
    // A collection still running is given up, since its answer may date from before the
    // installation. Its thread has to end first: QThread::start() does nothing on a running
    // thread. Its late events carry the old id and are dropped.
    if (m_patchInfoThread->isRunning()) {
        logDebug(0) << "Previous patch info collection thread is still running, restarting it";
        quitAndWait(m_patchInfoThread);
    }
    beginScriptRun(m_patchInfoScriptManager, m_patchInfoRunId);
    m_patchInfoThread->start(QThread::InheritPriority);
}

// The null timer means that a collection has no time limit; it ends by its own outcome or when a
// new one replaces it.
bool AgentModule::endPatchesInfoRun()
{
    return endCurrentRun(m_patchInfoRunId, m_patchInfoThread, nullptr, "Patch info");
}

void AgentModule::onVLPatchesInfoScriptProcessfinished(QString strFileName)
{
    if (!endPatchesInfoRun())
        return;
    logDebug(0) << "Velmora script: " + strFileName + " successfully Finished";
    // Passes on the path of the file, not its contents. This happens on success only, so after a
    // failed collection a file left by an earlier one is not sent as new.
    Q_EMIT sendPendingPatchesInfo(O1Path::instance()->getScriptsOutputPath() + QLatin1Char('/') + kPatchInfoFile);
}

void AgentModule::onVLPatchesInfoScriptProcessFinishedWithError(QString strFileName, int exitCode)
{
    if (!endPatchesInfoRun())
        return;
    logDebug(0) << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
}

void AgentModule::onVLPatchesInfoScriptProcesstNotExecuted()
{
    if (!endPatchesInfoRun())
        return;
    logDebug(0) << "AgentModule::onVLPatchesInfoScriptProcesstNotExecuted";
}

// Checks the request, clears the download target and starts the download on a thread of its own.
// The script is not run from here: onInvokeFileDownloaded() does that once the file has passed its
// checks.
void AgentModule::onInvokeScriptAction(QString jsonPayload)
{
    logDebug(0) << "AgentModule::onInvokeScriptAction";
    const QString progress = QStringLiteral("Progress");
    const QString error = QStringLiteral("Error");
    // Sent before any check, so each refusal below reaches the server after a start message.
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, progress, QStringLiteral("INVOKESCRIPT_COMMAND_STARTED"),
                                       QString());
    if (m_invokeScriptThread && m_invokeScriptThread->isRunning()) {
        logDebug(0) << "Previous Invoke script command process is still running, new request is ignored";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Previous script is still running"));
        return;
    }
    // A payload that is not a JSON object gives an empty one and is refused below for its empty
    // download url.
    const QJsonObject request = QJsonDocument::fromJson(jsonPayload.toUtf8()).object();
    const QString url = request.value(QStringLiteral("scriptDownloadPath")).toString();
    if (url.isEmpty()) {
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed, QStringLiteral("Empty download url"));
        return;
    }
    // The pointer is set from the start of a download until onDoneInvokeScriptDownloadThread()
    // clears it. Refusing here also keeps m_invokeScriptRequest from being replaced while its file
    // is still arriving.
    if (m_invokeScriptDownloadThread) {
        qWarning() << "Already another download going on";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Previous download in progress"));
        return;
    }
    if (!m_invokeScriptManager || !m_invokeScriptThread) {
        qWarning() << "Invoke script runner is not set up before monitoring starts, the request is ignored";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Script not executed due to unknown error"));
        return;
    }
    // Whatever lay there before is never what this request checks: a file that cannot go
    // would be run in place of the download, or have it written into it.
    // One deletion of the entry, a link included, answers whether anything lay there.
    const QString path = m_invokeScriptManager->scriptPath();
    // Both a successful deletion and a "not found" error leave the path free; any other error
    // refuses the request.
    if (!vplat::Host::instance().files().deleteFileEntry(path) && !vplat::isNotFoundError(vplat::lastError())) {
        qWarning() << "Failed to delete previous Invoke script file " << path << " Error: " << vplat::lastError();
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Previous script file could not be removed"));
        return;
    }
    // Only an accepted request decides what its download is checked against.
    m_invokeScriptRequest = jsonPayload;

    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, progress, QStringLiteral("INVOKESCRIPT_DOWNLOAD_STARTED"),
                                       QString());
    auto *thread = new QThread;
    vplat::traceThreadEnd(thread);
    auto *downloader = new O1FileDownloader(url, path, nullptr);
    // Moved before the thread starts, so that onStartDownload() runs on the download thread and
    // does not block the module.
    downloader->moveToThread(thread);
    // The downloader's start slot is private to it: reached by its signature.
    connect(thread, SIGNAL(started()), downloader, SLOT(onStartDownload()));
    // Qt carries out this deferred deletion as the thread finishes, so the downloader needs no
    // other owner.
    connect(thread, &QThread::finished, downloader, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &AgentModule::onDoneInvokeScriptDownloadThread);
    // The QThread object belongs to the thread that created it, not to the one it runs. A signal
    // sent from the download thread therefore reaches quit() through the creating thread's event
    // loop, which must not be blocked.
    connect(downloader, &O1FileDownloader::taskFinished, thread, &QThread::quit);
    connect(downloader, &O1FileDownloader::downloadFailed, this, &AgentModule::onInvokeFileDownloadFailed);
    connect(downloader, &O1FileDownloader::fileDownloaded, this, &AgentModule::onInvokeFileDownloaded);
    // Set before the start, so the download counts as under way from its first moment.
    m_invokeScriptDownloadThread = thread;
    thread->start(QThread::InheritPriority);
}

// Clearing the pointer is what lets the next request in. The QThread has no parent, so it is
// deleted here, through deleteLater() because this runs in answer to its own finished signal.
void AgentModule::onDoneInvokeScriptDownloadThread()
{
    logDebug(0) << "Invoke script File download thread done, deleting it";
    if (m_invokeScriptDownloadThread)
        m_invokeScriptDownloadThread->deleteLater();
    m_invokeScriptDownloadThread = nullptr;
}

// Ends the request, as there is nothing to run. The log gets the URL and the error text in their
// loggable forms, while the report carries the error text as received.
void AgentModule::onInvokeFileDownloadFailed(QUrl url, QString localPath, QString errorText)
{
    qWarning() << "Failed to download Invoke script from " << o1LoggableUrl(url) << " at " << localPath;
    qWarning() << "ErrorText: " << o1LoggableText(errorText, url);
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Error"), kInvokeFailed, errorText);
}

// Decides whether the downloaded file is run. It must have a signer named in the request, a valid
// signature by that signer and a matching digest, in that order. Each failed check sends its own
// reason and returns, leaving the file in place until a later request deletes it.
void AgentModule::onInvokeFileDownloaded(QString downloadPath)
{
    qWarning() << "Invoke script file downloaded: " << downloadPath;
    const QString error = QStringLiteral("Error");
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Progress"),
                                       QStringLiteral("INVOKESCRIPT_DOWNLOAD_COMPLETED"), QString());
    const QJsonObject request = QJsonDocument::fromJson(m_invokeScriptRequest.toUtf8()).object();
    const QString subject = request.value(QStringLiteral("scriptCertificateSubject")).toString();
    // A missing subject is a refusal, not a request to skip the signature check; the same holds
    // for a missing digest below.
    if (subject.isEmpty()) {
        qWarning() << "Received empty " << "scriptCertificateSubject";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Received empty scriptCertificateSubject"));
        return;
    }
    logDebug(0) << "Certificate subject provided, file will be checked against it";
    if (!verifyFileSignature(downloadPath, {subject})) {
        qWarning() << "Verification of " << downloadPath << " failed.";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Script certificate verification failed"));
        return;
    }
    logDebug(0) << "Verification of " << downloadPath << " Success.";
    const QString digest = request.value(QStringLiteral("scriptDownloadHash")).toString();
    if (digest.isEmpty()) {
        qWarning() << "Received empty " << "scriptDownloadHash";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Received empty scriptDownloadHash"));
        return;
    }
    // An empty result means that the file could not be read, which is reported separately from a
    // mismatch.
    const QString computed = VLScriptManager::fileSha256Base64(downloadPath);
    if (computed.isEmpty()) {
        qWarning() << "Could not open script: " << downloadPath << " for hash.";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Failed to calculate the hash"));
        return;
    }
    logDebug(0) << "Computed file sha256 hash to Base64: " << computed;
    // Compared as text, including case. A SHA-256 digest of 32 bytes is 44 characters in Base64,
    // so the same digest sent as 64 hexadecimal characters does not match.
    if (computed != digest) {
        qWarning() << "Hash mismatch for : " << downloadPath;
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed, QStringLiteral("Script hash mismatch"));
        return;
    }
    // Asked again because the download took time since the request was accepted. The arguments and
    // the digest must not be changed under a running script, and starting its thread again would
    // do nothing.
    if (!m_invokeScriptManager || !m_invokeScriptThread || m_invokeScriptThread->isRunning()) {
        qWarning() << "Invoke script runner is not ready, the downloaded script is not run";
        Q_EMIT updateConfigStatusToControl(kInvokeConfigType, error, kInvokeFailed,
                                           QStringLiteral("Script not executed due to unknown error"));
        return;
    }

    const qint64 minutes = scriptMaximumMinutes(request.value(QStringLiteral("maximumTime")));
    logDebug(0) << "Received max timeout: " << minutes;
    // Without a limit the script gets no timer and maintenance stays where it is, unlike an
    // installation with its default. With 15 minutes both use 900000 ms, the timer after scaling.
    if (minutes > 0) {
        const qint64 limit = scriptLimitMs(minutes);
        m_invokeScriptTimer.start(scriptTimerMs(limit));
        postponeMaintenanceForScript(m_maintenanceManager, limit, "Remaining time for Maintenance (in minutes) : ");
    }

    QList<QString> parameters;
    for (const char *name : {"parameter1", "parameter2"}) {
        // Only text values count: a missing, empty or numeric one is skipped without leaving a
        // gap. If only parameter2 is given, it becomes the script's first argument.
        const QString value = request.value(QLatin1String(name)).toString();
        if (!value.isEmpty())
            parameters << value;
    }
    // A request without parameters runs its script without any, never with the words of
    // an earlier request.
    m_invokeScriptManager->setScriptArguments(parameters);
    // The runner checks the file once more right before it starts it: a file changed after
    // the checks above is not run.
    m_invokeScriptManager->setAcceptedSignerNames({subject});
    m_invokeScriptManager->setExpectedDigest(digest);
    // The excerpt is of this run's output only.
    QFile::remove(O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kInvokeScript + QStringLiteral(".log"));
    // The arguments, the signer, the digest and the run id are all in place before the thread
    // starts, because the runner takes them from there.
    beginScriptRun(m_invokeScriptManager, m_invokeRunId);
    m_invokeScriptThread->start(QThread::InheritPriority);
}

bool AgentModule::endInvokeScriptRun()
{
    return endCurrentRun(m_invokeRunId, m_invokeScriptThread, &m_invokeScriptTimer, "Invoke script");
}

// Deletes the log and the script file. It must come after getInvokeScriptLogs(), which reads the
// same log.
void AgentModule::cleanUpInvokeScript()
{
    QFile::remove(O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kInvokeScript + QStringLiteral(".log"));
    if (m_invokeScriptManager)
        QFile::remove(m_invokeScriptManager->scriptPath());
}

void AgentModule::onInvokeScriptStarted(QString)
{
    if (m_invokeRunId == 0)
        return;
    logDebug(0) << "AgentModule::onInvokeScriptStarted";
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Progress"),
                                       QStringLiteral("INVOKESCRIPT_EXECUTION_STARTED"), QString());
}

// The run is ended before the log is read, so the excerpt is not taken while the script is still
// writing. The excerpt is an argument of the signal and is therefore read before the clean-up
// deletes the log.
void AgentModule::onInvokeScriptProcessFinished(QString strFileName)
{
    if (!endInvokeScriptRun())
        return;
    logDebug(0) << "Invoke script: " + strFileName + " successfully Finished";
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Success"),
                                       QStringLiteral("INVOKESCRIPT_COMMAND_SUCCEEDED"), getInvokeScriptLogs());
    cleanUpInvokeScript();
}

// Exit code 3 with the output "disk full" is reported as "Exit code 3: disk full". The code is
// filled in before the log text is appended, so a "%1" in the script's output is left as it is.
void AgentModule::onInvokeScriptFinishedWithError(QString strFileName, int exitCode)
{
    if (!endInvokeScriptRun())
        return;
    logDebug(0) << "Invoke script: " + strFileName + " finished with exit Code: " << exitCode;
    // A script that failed is reported as failed, with its code and what it wrote.
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Error"), kInvokeFailed,
                                       QStringLiteral("Exit code %1: ").arg(exitCode) + getInvokeScriptLogs());
    cleanUpInvokeScript();
}

// The excerpt holds what the script wrote up to its limit. If the script's own outcome was handled
// first, the run id is already 0 and no second report is sent.
void AgentModule::onInvokeScriptTimeout()
{
    logDebug(0) << "AgentModule::onInvokeScriptTimeout";
    if (!endInvokeScriptRun())
        return;
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Error"),
                                       QStringLiteral("INVOKESCRIPT_COMMAND_TIMEDOUT"), getInvokeScriptLogs());
    cleanUpInvokeScript();
}

// Sends a fixed text in place of a log excerpt, since the script did not run and wrote nothing.
void AgentModule::onInvokeScriptNotExecuted()
{
    if (!endInvokeScriptRun())
        return;
    logDebug(0) << "AgentModule::onInvokeScriptNotExecuted";
    Q_EMIT updateConfigStatusToControl(kInvokeConfigType, QStringLiteral("Error"), kInvokeFailed,
                                       QStringLiteral("Script not executed due to unknown error"));
}

// Returns the start of the invoked script's log. A log that is missing or cannot be opened gives
// an empty string, and the outcome is then reported without output.
QString AgentModule::getInvokeScriptLogs()
{
    const QString path =
        O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + kInvokeScript + QStringLiteral(".log");
    QFile log(path);
    if (!log.exists()) {
        qWarning() << "log file does not exist";
        return {};
    }
    if (log.size() >= InvokeLogExcerptBytes)
        qWarning() << "Invoke script log file size is: " << log.size() << " only first: " << InvokeLogExcerptBytes
                   << " bytes will be sent";
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // Reads at most the excerpt length, so a large log is never loaded whole: of 1500 bytes the
    // first 1000 are sent, of 200 all of them.
    const QByteArray head = log.read(InvokeLogExcerptBytes);
    log.close();
    return QString::fromUtf8(head);
}
