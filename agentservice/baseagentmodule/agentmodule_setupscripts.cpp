// AgentModule: the deployment's set-up scripts (pre-set-up, set-up-complete, run-once,
// custom start-up), what their outcomes continue, and their run statuses in the store.
#include "baseagentmodule/agentmodule.h"

#include "o1log.h"
#include "o1settingsstore.h"
#include "scriptmanager/o1scriptmanager.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include <QtDebug>

namespace {

// Decides which pair of finish handlers a script's outcome goes to; Other gets only a log line.
// The pre-set-up script has no value here because its outcome comes in through two slots of its
// own.
enum class SetupScriptKind { Other, SetupComplete, RunOnce, CustomStartup };

// By file name alone, without case: the folder does not matter.
SetupScriptKind setupScriptKind(const QString &path)
{
    QString name = path;
    // Either separator may come last in a Windows path, so the later of the two wins. With none
    // present both searches give -1 and the whole text is kept. For example C:\cfg/VLRunOnce.PS1
    // is cut at the slash and lowered to vlrunonce.ps1, which is RunOnce.
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(slash + 1).toLower();
    if (name == QLatin1String("vlsetupcomplete.cmd") || name == QLatin1String("vlsetupcomplete.ps1"))
        return SetupScriptKind::SetupComplete;
    if (name == QLatin1String("vlrunonce.cmd") || name == QLatin1String("vlrunonce.ps1"))
        return SetupScriptKind::RunOnce;
    if (name == QLatin1String("vlcustomstartup.ps1"))
        return SetupScriptKind::CustomStartup;
    return SetupScriptKind::Other;
}

// Writes one script's run status and its text; false when it is not stored.
bool setupScriptStoreRunStatus(const char *statusKey, const char *textKey, int status, const QString &text)
{
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file, unable to read Velmora Config";
        return false;
    }
    store.setIntValue(QLatin1String(statusKey), status);
    store.setValue(QLatin1String(textKey), text);
    return store.writeToFile();
}

// A refused restart is only logged. Nothing is returned, so the callers end there without having
// run the set-up checks.
void setupScriptRestart()
{
    if (!O1AgentUtils::o1RestartCommand())
        qWarning() << "Failed to initiate shutdown command, this can happen if another shutdown is in progress. "
                      "Manual restart might be required";
}

}  // namespace

void AgentModule::onScriptExecutionStarted(const QString &fileName)
{
    logDebug(0).noquote() << fileName + QStringLiteral(" : Execution started");
}

void AgentModule::onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot)
{
    logDebug(0) << "Execution of (" << scriptPath << ")complete NeedsRebbot " << bNeedsReboot;
    switch (setupScriptKind(scriptPath)) {
    case SetupScriptKind::SetupComplete:
        setupCompleteScriptFinished(scriptOutput, bNeedsReboot);
        return;
    case SetupScriptKind::RunOnce:
        runOnceScriptFinished(scriptOutput, bNeedsReboot);
        return;
    case SetupScriptKind::CustomStartup:
        customStartupScriptFinished(scriptOutput);
        return;
    case SetupScriptKind::Other:
        logDebug(0) << "Unsupported script at this point";
        return;
    }
}

// Mirrors the success slot, but carries the stop flag in place of the reboot flag. The exit code
// is handed on, though the three handlers leave it unnamed and decide by bStopOnFailure alone.
void AgentModule::onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode,
                                                   const QString &errorString, int bStopOnFailure)
{
    qWarning() << "Execution of (" << scriptPath << ") completed with error StopOnFailure: " << bStopOnFailure;
    switch (setupScriptKind(scriptPath)) {
    case SetupScriptKind::SetupComplete:
        setupCompleteScriptFinishedWithError(exitCode, errorString, bStopOnFailure);
        return;
    case SetupScriptKind::RunOnce:
        runOnceScriptFinishedWithError(exitCode, errorString, bStopOnFailure);
        return;
    case SetupScriptKind::CustomStartup:
        customStartupScriptFinishedWithError(exitCode, errorString, bStopOnFailure);
        return;
    case SetupScriptKind::Other:
        logDebug(0) << "Unsupported script at this point";
        return;
    }
}

void AgentModule::setupCompleteScriptFinished(const QString &statusText, int bNeedsReboot)
{
    // Run statuses in these handlers: 4 is success, 5 a set-up-complete or run-once failure that
    // is passed over, 6 a failure that stops them.
    setSetupCompleteRunStatus(4, statusText);
    // Saved before the reboot flag is looked at, since a restart ends this run. Without a reboot
    // the checks follow whatever the save gave; with one, the result goes through
    // statusStoredForRestart first.
    const bool statusStored = saveVelmoraConfigStatus(SETUP_COMPLETE_DONE);
    if (bNeedsReboot == 0)
        performSetupCompleteChecks();
    else if (statusStoredForRestart(statusStored))
        setupScriptRestart();
}

// Same course as the set-up-complete script, but success saves CONFIG_COMPLETE, while a failure
// that is passed over saves RUN_ONCE_DONE.
void AgentModule::runOnceScriptFinished(const QString &statusText, int bNeedsReboot)
{
    setRunOnceRunStatus(4, statusText);
    const bool statusStored = saveVelmoraConfigStatus(CONFIG_COMPLETE);
    if (bNeedsReboot == 0)
        performSetupCompleteChecks();
    else if (statusStoredForRestart(statusStored))
        setupScriptRestart();
}

void AgentModule::customStartupScriptFinished(const QString &)
{
    logDebug(0) << "AgentModule::customStartupScriptFinished";
    performPostCustomStartupScriptActivity();
}

void AgentModule::setupCompleteScriptFinishedWithError(int, const QString &errorText, int bStopOnFailure)
{
    // Any non-zero flag stops: the error goes out by signal, the failed state and status 6 are
    // saved, and performSetupCompleteChecks is not called. With 0 the same error is stored under
    // status 5, the state becomes SETUP_COMPLETE_DONE and the checks run as after a success.
    if (bStopOnFailure != 0) {
        Q_EMIT updateConfigErrorToControl(errorText);
        qWarning() << "Fatal error in script, will not continue with next steps";
        saveVelmoraConfigStatus(SETUP_COMPLETE_FAILED);
        setSetupCompleteRunStatus(6, errorText);
        return;
    }
    setSetupCompleteRunStatus(5, errorText);
    saveVelmoraConfigStatus(SETUP_COMPLETE_DONE);
    logDebug(0) << "Stop on failure is set to false, so continue with domain join";
    performSetupCompleteChecks();
}

void AgentModule::runOnceScriptFinishedWithError(int, const QString &errorText, int bStopOnFailure)
{
    logDebug(0) << "AgentModule::runOnceScriptFinishedWithError";
    if (bStopOnFailure != 0) {
        Q_EMIT updateConfigErrorToControl(errorText);
        qWarning() << "Fatal error in RunOnce script, will not continue with next steps";
        saveVelmoraConfigStatus(RUN_ONCE_FAILED);
        setRunOnceRunStatus(6, errorText);
        return;
    }
    setRunOnceRunStatus(5, errorText);
    saveVelmoraConfigStatus(RUN_ONCE_DONE);
    logDebug(0) << "Stop on failure is set to false, so continue with next steps";
    performSetupCompleteChecks();
}

void AgentModule::customStartupScriptFinishedWithError(int, const QString &errorText, int bStopOnFailure)
{
    logDebug(0) << "AgentModule::customStartupScriptFinishedWithError";
    if (bStopOnFailure != 0) {
        // The failure activity runs before the error signal is emitted. Unlike the two handlers
        // above, neither branch here saves a run status or configuration state directly.
        performPostCustomStartupScriptFailureActivity();
        Q_EMIT updateConfigErrorToControl(errorText);
        qWarning() << "Fatal error in Custom startup script, will not continue with next steps";
        return;
    }
    logDebug(0) << "Stop on failure is set to false, so continue with next steps";
    performPostCustomStartupScriptActivity();
}

void AgentModule::onVLPreSetupScriptProcessfinished(QString scriptPath)
{
    logDebug(0).noquote() << "Velmora script: " + scriptPath + " successfully Finished";
    setPreSetupCompleteRunStatus(4, QStringLiteral("VLPreSetup script run successfull"));
    saveVelmoraConfigStatus(PRE_SETUP_DONE);
    performSetupCompleteChecks();
}

void AgentModule::onVLPreSetupScriptFinishedWithError(QString scriptPath, int errorCode)
{
    // The slot is given only a code, so the text is taken from the pre-set-up script manager.
    // Without a manager the text is empty and the failure is still handled.
    const QString errorText = m_preSetupScriptManager ? m_preSetupScriptManager->lastErrorOutput() : QString();
    logDebug(0) << "Velmora script: " << scriptPath << " failed with Error Code: " << errorCode << " Error: "
                << errorText;
    // Stored before the stop setting is read, so the status is 6 even when set-up then goes on
    // with PRE_SETUP_DONE; status 5 is not used for this script.
    setPreSetupCompleteRunStatus(6, errorText);
    if (m_velmoraConfigMgr.preSetupCompleteScript.stopOnFailure) {
        Q_EMIT updateConfigErrorToControl(errorText);
        qWarning() << "Fatal error in preSetupComplete script, will not continue with next steps";
        saveVelmoraConfigStatus(PRE_SETUP_FAILED);
        return;
    }
    saveVelmoraConfigStatus(PRE_SETUP_DONE);
    performSetupCompleteChecks();
}

// Unlike the two setters below, this keeps no copy in a member and ignores the store's result, so
// the caller goes on either way.
void AgentModule::setPreSetupCompleteRunStatus(int status, const QString &text)
{
    logDebug(0) << "AgentModule::setPreSetupCompleteRunStatus" << "Pre Setup complete has been launched once, will be "
                                                                 "saved status";
    setupScriptStoreRunStatus("preSetupCompleteRun", "preSetupCompleteRunState", status, text);
}

// The member changes only after a successful write, so memory does not run ahead of the store;
// after a failed one m_setupCompleteRun keeps its earlier value.
void AgentModule::setSetupCompleteRunStatus(int status, const QString &text)
{
    logDebug(0) << "Setup complete has been launched once, will be saved status";
    if (setupScriptStoreRunStatus("setupCompleteRun", "setupCompleteRunState", status, text))
        m_setupCompleteRun = status;
}

void AgentModule::setRunOnceRunStatus(int status, const QString &text)
{
    logDebug(0) << "RunOnce has been launched once, will be saved status";
    if (setupScriptStoreRunStatus("runOnceRun", "runOnceRunState", status, text))
        m_runOnceRun = status;
}

void AgentModule::saveCustomScriptRunStatus(const int value)
{
    logDebug(0) << "AgentModule::saveCustomScriptRunStatus";
    O1SettingsStore store;
    if (!store.setFile(O1Path::instance()->getUserClientSettingsStorePath())) {
        qWarning() << "Failed to open secured settings file, unable to read Velmora Config";
        return;
    }
    store.setIntValue(QStringLiteral("customScriptPreviousRunFail"), value);
    if (!store.writeToFile())
        qWarning() << "The custom script's run status could not be stored, the next start reads the earlier one";
}

// True means the script was started, not that it has finished; false covers a missing manager, a
// file that is absent or cannot be opened, and a failed start.
bool AgentModule::startVLCustomStartupScript()
{
    logDebug(0) << "AgentModule::startVLCustomStartupScript";
    O1VelmoraConfigMgr::O1ScriptDetails script;
    // The file name has to match the one setupScriptKind looks for, apart from case. If only one
    // side is renamed, the finished script is sorted as Other and neither custom start-up handler
    // runs.
    script.scriptPath = O1Path::instance()->getConfigPath() + QStringLiteral("/VLCustomStartup.ps1");
    script.stopOnFailure = m_customStartupStopOnFailure;
    script.needsReboot = false;
    if (!m_scriptManager)
        return false;
    switch (m_scriptManager->checkIfScriptExists(script)) {
    case -1:
        logDebug(0) << "Couldn't open file: " << script.scriptPath;
        return false;
    case 0:
        logDebug(0) << "File does not exist: " << script.scriptPath;
        return false;
    case 1:
        if (m_scriptManager->executeSetupScript(script)) {
            logDebug(0) << "Started script: " << script.scriptPath;
            return true;
        }
        logDebug(0) << "File found and executed, but failed to start: " << script.scriptPath;
        return false;
    default:
        return false;
    }
}
