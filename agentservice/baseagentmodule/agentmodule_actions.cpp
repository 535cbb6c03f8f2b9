// AgentModule: machine actions, the dangling, deleted and suspended states, the watchdog
// and maintenance.
#include "baseagentmodule/agentmodule.h"
#include "baseagentmodule/agentmodule_p.h"

#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1systeminfo.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QProcess>
#include <QtDebug>

// Carries out what the control server or the maintenance manager asks of the machine, and keeps
// the machine's long-lived states. The dangling, deleted and suspended states follow one pattern:
// the member changes first, then the settings store, so a refused write costs the state at the
// next start but not in this run. A deletion joins several of them: directory removal, the deleted
// mark with its credential delete, the dangling state, the answer to the server, and last the
// signal that stops monitoring. The watchdog and Azure AD helpers start outside programs and block
// the calling thread for a bounded wait.
void AgentModule::onMaintenanceCheck(const QString &maintenanceCheckTime)
{
    logDebug(0) << "Its' time to perform maintenance check. Will perform upgrade check first";
    setLastMaintenanceTime(maintenanceCheckTime);
}

// startUpdateVMInfo hands the member to the maintenance manager's initialize, so the value set
// here is what the manager starts from next time.
void AgentModule::setLastMaintenanceTime(const QString &maintenanceCheckTime)
{
    m_lastMaintenanceTime = maintenanceCheckTime;
    logDebug(0) << "Maintenance time in UTC saved as " << maintenanceCheckTime;
    if (!storeSettings({{QStringLiteral("vmLastMaintennaceTimeUTC"), maintenanceCheckTime}}))
        qWarning() << "The maintenance time could not be stored: the next start shows the earlier one";
}

// Runs on both serviceMaintenanceRestart and agentAutoUpgrade, so that a restart the agent caused
// itself can be told from an ordinary one at the next start.
void AgentModule::onSaveServiceAutoRestartFlag()
{
    logDebug(0) << "AgentModule::onSaveServiceAutoRestartFlag";
    if (!storeSettings({{QStringLiteral("autoRestart"), QStringLiteral("1")}}))
        qWarning() << "The maintenance restart could not be stored: the next start counts as an ordinary one";
}

void AgentModule::onTimeoutUpload()
{
    qWarning() << "Got log upload on timer interval";
    Q_EMIT uploadAllLogFiles();
}

bool AgentModule::noLongerRegistered() const
{
    return m_danglingState >= DanglingThreshold;
}

void AgentModule::setDanglingVM(int state, const QString &reason)
{
    // Both ends are allowed: 0 and DanglingMaximum pass, while -1 or DanglingMaximum + 1 leaves
    // the member and the store as they were.
    if (state < 0 || state > DanglingMaximum)
        return;
    if (isOnPremDeployment()) {
        logDebug(0) << "VM is dangling, will save reason " << state << " Reason: " << reason;
        m_danglingState = state;
        if (!storeSettings({{QStringLiteral("vmIsDangling"), QString::number(state)},
                            {QStringLiteral("vmIsDanglingBecause"), reason}}))
            qWarning() << "The dangling state could not be stored: it holds for this run only";
    } else {
        // Nothing is written on this branch, so the state ends with the process and the next start
        // tries the server again. The on-premises branch stores both state and reason.
        qWarning() << "Cloud VM, will stop communication with Control.  Restart of Velmora Agent Service will attempt "
                      "communication again.";
        m_danglingState = state;
    }
}

void AgentModule::markAsDeletedVM()
{
    logDebug(0) << "VM is marked for deletion, will be saved status";
    m_deletedVM = true;
    if (!storeSettings({{QStringLiteral("vmIsDeleted"), QStringLiteral("1")}}))
        qWarning() << "The deletion could not be stored: it holds for this run only";
}

// Both ways: a resume that left the flag set would make every later suspend look
// redundant and keep the machine suspended across restarts.
void AgentModule::setVMSuspendConfig(bool suspend)
{
    logDebug(0) << "AgentModule::setVMSuspendConfig";
    QMap<QString, QString> values{{QStringLiteral("vmIsSuspend"), suspend ? QStringLiteral("1") : QStringLiteral("0")}};
    // A resume passes no timestamp to the store; a time is recorded for a suspend alone.
    if (suspend) {
        const QString now = QDateTime::currentDateTimeUtc().toString(Qt::TextDate);
        logDebug(0) << "VM received suspend at (UTC)" << now;
        values.insert(QStringLiteral("vmSuspendTimestamp"), now);
    }
    m_suspendedVM = suspend;
    if (!storeSettings(values))
        qWarning() << "The suspend state could not be stored: it holds for this run only";
}

// Acts on a change of state only. With m_suspendedVM true, a second suspend returns early, while a
// resume stores "0" and emits nothing.
void AgentModule::takeVMSuspendAction(bool suspend)
{
    logDebug(0) << "AgentModule::takeVMSuspendAction";
    if (suspend == m_suspendedVM) {
        logDebug(0) << "VM is already in suspend state with state: " << (suspend ? "true" : "false")
                    << "  Ignoring redundant call";
        return;
    }
    // The flag is set and stored before handleSuspendVM goes out, so whatever the signal triggers
    // already finds the machine marked as suspended.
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

// The order matters. The directory is left first because its result goes into the answer; the
// answer is handed over before the address is released and before monitoring stops, since that
// stop deletes the web socket manager which receives it. An empty messageId means nobody waits for
// an answer, and the clean-up runs all the same.
void AgentModule::takeVMDeleteCleanupAction(const QString &messageId)
{
    long errorCode = 0;
    QString errorText;
    removeFromDirectory(m_velmoraConfigMgr, errorCode, errorText);
    // Recorded before it is answered: the server never hears of a deletion not stored.
    recordDeletedVM();
    if (!messageId.isEmpty())
        Q_EMIT sendVMDeleteActionResponse(messageId, errorCode, errorText);
    O1AgentUtils::o1ReleaseIp();
    Q_EMIT vmStopMonitoring();
}

// The error outputs are filled on the domain branch alone. A machine outside a domain leaves Azure
// AD instead, and the caller's 0 and empty text stay as they were.
void AgentModule::removeFromDirectory(const O1VelmoraConfigMgr &config, long &errorCode, QString &errorText)
{
    QString domainName;
    if (O1AgentUtils::o1IsMachineInDomain(domainName)) {
        QString computerName;
        O1SystemInfo::getComputerName(computerName);
        config.performDomainRemoveFromAD(computerName, errorCode, errorText);
        logDebug(0) << "Domain removal operation status: " << errorText << "[" << errorCode << "]";
    } else {
        leaveAzureAD();
    }
}

// Works on a copy, so the module's own configuration keeps both secrets.
O1VelmoraConfigMgr AgentModule::directoryRemovalConfig() const
{
    O1VelmoraConfigMgr config = m_velmoraConfigMgr;
    config.adminPassword.clear();
    config.keyVaultAppKey.clear();
    return config;
}

void AgentModule::recordDeletedVM()
{
    storeDeletedVM();
    endDeletedVM();
}

// The credential is dealt with before the mark is stored, but neither a missing key nor a failed
// delete holds the mark back.
void AgentModule::storeDeletedVM()
{
    if (m_credentialsKey.isEmpty())
        qWarning() << "Credentials key was empty";
    else
        deleteDeletedVMCredential();
    markAsDeletedVM();
}

// A deleted machine keeps no domain account: a delete the store failed is tried again at
// each start while the machine is marked deleted.
void AgentModule::deleteDeletedVMCredential()
{
    long errorCode = 0;
    if (!O1AgentUtils::O1CredDeleteDomainCredentialsGone(m_credentialsKey, errorCode))
        qWarning().noquote() << "The deleted machine's domain credential could not be deleted "
                                    + errorCodeText(errorCode) + ", it is tried again at the next start";
}

void AgentModule::endDeletedVM()
{
    // Clears this one bit and keeps the other pending actions: with a flag of 4, a pending 5
    // becomes 1.
    m_pendingMachineActions &= ~MachineActionMarkForDelete;
    setDanglingVM(DanglingDeletedByControl, QStringLiteral("Marked as deleted by Control"));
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

// The three watchdog calls differ only in the -Operation argument. The wait, and with it the
// warning, comes only when executeVLScript returns true. The runner is released through
// deleteLater, once control is back in the event loop.
void AgentModule::runWatchDog(const QString &operation, const char *waitFailedWarning)
{
    auto *script =
        new VLScriptManager(O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kWatchDogScript, this);
    if (script->executeVLScript({QStringLiteral("-Operation"), operation})
        && !script->waitForFinished(vplat::scaledMs(WatchDogWaitMs)))
        qWarning() << waitFailedWarning;
    script->deleteLater();
}

// Blocks up to AzureADLeaveWaitMs, scaled, once the process has started. Each outcome is only
// logged, so the caller goes on either way. The process has no parent, which makes deleteLater its
// one release; after a timeout, the QProcess destructor kills a command that still runs.
void AgentModule::leaveAzureAD()
{
    auto *process = new QProcess;
    vplat::Host::instance().programs().start(*process, systemProgramPath(QStringLiteral("powershell.exe")),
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

void AgentModule::onUpgradeFailed()
{
}

void AgentModule::onUpgradeNotAvailable()
{
}
