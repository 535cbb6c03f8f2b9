/*
 * Remembers when the machine paused and how long the maintenance timer still had to run, then
 * restores the agent on resume by one of two paths, chosen by the length of the gap. After a short
 * gap the session timer, resource monitoring and maintenance check are put back at once. After a
 * longer one the start-up script runs first, and its end, whatever the outcome, leads through
 * performPostStartupScriptActivity, and an optional custom script, to
 * postStartupScriptActivityForResume. Both paths finish by emitting systemPowerResumed, with true
 * for the short sleep and false for the long one.
 */
#include "vmagentmodule.h"

#include "o1log.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/clock.h"
#include "vplat/timescale.h"

#include <QtDebug>

namespace {

// A resume this soon after the pause was a short sleep: everything simply starts again.
constexpr qint64 kShortSleepMs = 10000;
// The maintenance check after a long pause comes no sooner and no later than these.
constexpr qint64 kLeastMaintenanceOnResumeMs = 900000;
constexpr qint64 kMostMaintenanceOnResumeMs = 86400000;
// A maintenance check this far away after a resume: the first connection checks for an
// agent upgrade instead of waiting for it.
constexpr qint64 kUpgradeCheckOnResumeMs = 43200000;

}  // namespace

// Measured on the UTC wall clock, so a clock set back during the pause can give a negative gap.
// The result is -1 when no pause was recorded; onSystemPowerResumed then takes the short path,
// since -1 is not above its limit.
qint64 VMAgentModule::timeSinceLastPause() const
{
    if (!m_systemPauseTime.isValid()) {
        logDebug(0) << "Invalid last pause time";
        return -1;
    }
    return m_systemPauseTime.msecsTo(vplat::Clock::nowUtc());
}

// Uses the monotonic clock, so a time correction after the resume does not distort it. The start
// value is set on the long path of onSystemPowerResumed; until one exists the result is -1.
qint64 VMAgentModule::timeSinceResumed() const
{
    if (!m_systemResumeMonotonicMs) {
        logDebug(0) << "Invalid resumed time";
        return -1;
    }
    return vplat::Clock::monotonicMs() - *m_systemResumeMonotonicMs;
}

// Unique connections let this run repeatedly without a slot being called twice per event. The web
// socket channel hears the pause straight from the notifier, but the resume only through this
// module's own signal, so after a long pause it waits until the scripts are done.
void VMAgentModule::connectPowerNotifications()
{
    connect(&m_windowsPowerNotify, &WindowsPowerNotify::systemPowerResumed, this,
            &VMAgentModule::onSystemPowerResumed, Qt::UniqueConnection);
    connect(&m_windowsPowerNotify, &WindowsPowerNotify::systemPowerPausing, this,
            &VMAgentModule::onSystemPowerPausing, Qt::UniqueConnection);
    if (auto *channel = qobject_cast<VMWebSocketManager *>(m_webSocketManager)) {
        connect(&m_windowsPowerNotify, &WindowsPowerNotify::systemPowerPausing, channel,
                &VMWebSocketManager::onSystemPowerPausing, Qt::UniqueConnection);
        connect(this, &VMAgentModule::systemPowerResumed, channel, &VMWebSocketManager::onSystemPowerResumed,
                Qt::UniqueConnection);
    }
}

// Restores the timer's link to the maintenance check without starting the timer or changing its
// interval. All receivers of the timer are dropped first, not just the maintenance manager, so
// anything else connected to it must be connected again afterwards.
void VMAgentModule::reconnectMaintenanceCheck()
{
    if (!m_maintenanceManager)
        return;
    QTimer &timer = m_maintenanceManager->maintenanceTimer();
    disconnect(&timer, nullptr, nullptr, nullptr);
    connect(&timer, &QTimer::timeout, m_maintenanceManager, &O1MaintenanceManager::onMaintenanceCheck,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void VMAgentModule::onSystemPowerPausing()
{
    // Taken in the same call as the remaining time below: the two are added on resume to find when
    // maintenance was due, so they must describe the same moment.
    m_systemPauseTime = vplat::Clock::nowUtc();
    m_systemPaused = true;
    m_sessionUpdateTimer.stop();
    logDebug(0) << "Disconnecting maintenance timer and resource monitoring as custom script enabled on resume";
    // QTimer also reports -1 when it is not running, so -1 stands for both "no manager" and "no
    // check scheduled".
    m_remainingTimeOnPause = m_maintenanceManager ? m_maintenanceManager->maintenanceTimer().remainingTime() : -1;
    logDebug(0) << "Remaining time for Maintenance (in minutes): " << m_remainingTimeOnPause / 60000;
    // The timer itself keeps running; only its listeners go. A timeout that fires around the sleep
    // therefore starts no maintenance before the resume has decided how to proceed.
    if (m_maintenanceManager)
        disconnect(&m_maintenanceManager->maintenanceTimer(), nullptr, nullptr, nullptr);
    disconnectResourceMonitoring();
    m_resumeConnection = false;
    logDebug(0) << "VMAgentModule::onSystemPowerPausing";
    pauseMonitoring();
}

void VMAgentModule::onSystemPowerResumed()
{
    m_systemPaused = false;
    logDebug(0) << "VMAgentModule::onSystemPowerResumed";
    // The address monitor is heard again first: a change it signals while the start-up
    // script is being started (a network coming up with the machine) would find no link
    // and be lost, leaving the resume's address unreported.
    resumeMonitoring();
    if (m_maintenanceManager)
        disconnect(&m_maintenanceManager->maintenanceTimer(), nullptr, nullptr, nullptr);
    // For a limit of 10000 ms, a gap of exactly 10000 is still a short sleep and 10001 takes the
    // long path.
    const qint64 gap = timeSinceLastPause();
    if (gap > vplat::scaledMs(kShortSleepMs)) {
        // The address is reported again as the resume's; the start-up script runs again and
        // its end (performPostStartupScriptActivity) restores the rest.
        m_systemPowerResumed = true;
        m_lastSessionUpdateSent = false;
        clearIPAddress();
        // Set before the script starts, so timeSinceResumed includes the script's own running
        // time.
        m_systemResumeMonotonicMs = vplat::Clock::monotonicMs();
        startVLStartUpScript();
        if (m_webSocketManager)
            disconnect(this, &AgentModule::updateNetworkChange, m_webSocketManager,
                       &O1WebSocketManager::onUpdateNetworkChange);
    } else {
        // Clears what an earlier long resume left set; otherwise the next end of the start-up
        // script would be handled as a resume instead of an ordinary start.
        m_systemPowerResumed = false;
        if (!m_sessionUpdateTimer.isActive()) {
            logDebug(0) << "Starting session upload timer";
            m_sessionUpdateTimer.start(vplat::scaledMs(SessionUpdateIntervalMs));
        }
        disconnectResourceMonitoring();
        connectResourceMonitoring();
        // Only the listener comes back here: the timer goes on with the run it had at the pause,
        // whereas the long path starts it with a newly computed interval.
        reconnectMaintenanceCheck();
        logDebug(0) << "VMAgentModule::onSystemPowerResumed"
                    << "Time since last Pause (miliseconds), indicates it's sleep." << gap;
        Q_EMIT systemPowerResumed(true);
    }
}

// Works out the due time as pause time plus remaining time and limits the distance to it to 15
// minutes at least and 24 hours at most, before scaling. Paused at 10:00 with two hours left and
// resumed at 10:30, the due time is 12:00 and the result 5400000 ms. Resumed at 13:00, the check
// is an hour overdue and the result is 900000 ms.
int VMAgentModule::getRemainingTimeForMaintenanceOnResume()
{
    const QDateTime now = vplat::Clock::nowUtc();
    logDebug(0) << "VMAgentModule::getRemainingTimeForMaintenanceOnResume";
    logDebug(0) << "systemPauseTime: " << m_systemPauseTime << " remainingTimeOnPause: " << m_remainingTimeOnPause
                << " currentTime: " << now;
    qint64 remaining = -1;
    if (m_systemPauseTime.isValid() && m_remainingTimeOnPause >= 0) {
        const QDateTime due = m_systemPauseTime.addMSecs(m_remainingTimeOnPause);
        logDebug(0) << "Maintenance due on: " << due;
        remaining = now.msecsTo(due);
    } else {
        qWarning() << "Invalid values for system pause time or remaining time on pause.....cannot perform calculation";
        logDebug(0) << "proceedinng to get remaining time from maintenance timer itself";
        // A stopped timer or a missing manager gives -1 here, which the lower limit below turns
        // into the shortest wait.
        remaining = m_maintenanceManager ? m_maintenanceManager->maintenanceTimer().remainingTime() : -1;
    }
    logDebug(0) << "Remaining time for maintenance calculated (in ms): " << remaining;
    const qint64 least = vplat::scaledMs(kLeastMaintenanceOnResumeMs);
    const qint64 most = vplat::scaledMs(kMostMaintenanceOnResumeMs);
    if (remaining < least) {
        logDebug(0) << "Setting remaining time for maintenance to: " << least << " ms";
        return int(least);
    }
    if (remaining > most) {
        logDebug(0) << "Setting remaining time for maintenance to: " << most << " ms";
        return int(most);
    }
    return int(remaining);
}

void VMAgentModule::onPauseRequestSuccess()
{
    logDebug(0) << "VMAgentModule::onPauseRequestSuccess";
}

// Records no pause time: that is left to onSystemPowerPausing.
void VMAgentModule::onHandleSuspendVM()
{
    logDebug(0) << "VMAgentModule::onHandleSuspendVM";
    disconnectResourceMonitoring();
}

bool VMAgentModule::isCustomStartupScriptSupported()
{
    return true;
}

// Reached from all three outcomes of the start-up script: finished, failed and not executed.
void VMAgentModule::performPostStartupScriptActivity()
{
    logDebug(0) << "VMAgentModule::performPostStartupScriptActivity";
    AgentModule::performPostStartupScriptActivity();
    if (!m_systemPowerResumed) {
        // An ordinary start: monitoring starts once no script is left to wait for.
        continueStartUp();
        return;
    }
    // If the custom script starts, its end completes the resume through
    // performPostCustomStartupScriptActivity. If it is not wanted or does not start, the resume
    // has to be completed here, or systemPowerResumed would not be emitted.
    if (!m_customScriptRunOnResume || !startVLCustomStartupScript())
        postStartupScriptActivityForResume();
}

// Monitoring that has not started yet marks an ordinary start, so the script's end starts it. With
// monitoring already running, the script belonged to a resume, which is completed instead.
void VMAgentModule::performPostCustomStartupScriptActivity()
{
    if (!isMonitoringStarted())
        onVMStartMonitoring();
    else if (m_customScriptRunOnResume)
        postStartupScriptActivityForResume();
    else
        qWarning() << "Invalid flow for customstartup script";
    AgentModule::performPostCustomStartupScriptActivity();
}

void VMAgentModule::postStartupScriptActivityForResume()
{
    disconnectResourceMonitoring();
    connectResourceMonitoring();
    // Must come before m_remainingTimeOnPause is reset below, as the calculation reads it. The
    // reset keeps a later call from using this pause's value again.
    const int remaining = getRemainingTimeForMaintenanceOnResume();
    logDebug(0) << "Remaining time for Maintenance (in minutes): " << remaining / 60000;
    m_remainingTimeOnPause = -1;
    if (m_maintenanceManager) {
        reconnectMaintenanceCheck();
        m_maintenanceManager->maintenanceTimer().start(remaining);
    }
    // With the 12-hour limit unscaled, 50000000 ms left sets the flag and 40000000 ms does not.
    // The next pause clears it.
    if (remaining >= vplat::scaledMs(kUpgradeCheckOnResumeMs))
        m_resumeConnection = true;
    if (m_webSocketManager) {
        disconnect(this, &AgentModule::updateNetworkChange, m_webSocketManager,
                   &O1WebSocketManager::onUpdateNetworkChange);
        connect(this, &AgentModule::updateNetworkChange, m_webSocketManager,
                &O1WebSocketManager::onUpdateNetworkChange, Qt::UniqueConnection);
    }
    // Emitted last, so receivers find the maintenance timer running and the network change link
    // restored.
    Q_EMIT systemPowerResumed(false);
}

bool VMAgentModule::isSystemPowerResumed()
{
    return m_systemPowerResumed;
}

void VMAgentModule::onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput,
                                            int bNeedsReboot)
{
    logDebug(0) << "VMAgentModule::onScriptProcessFinished";
    AgentModule::onScriptProcessFinished(scriptPath, scriptOutput, bNeedsReboot);
}

void VMAgentModule::onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode,
                                                     const QString &errorString, int bStopOnFailure)
{
    logDebug(0) << "VMAgentModule::onScriptProcessFinishedWithError";
    AgentModule::onScriptProcessFinishedWithError(scriptPath, exitCode, errorString, bStopOnFailure);
}

void VMAgentModule::onVLStartUpScriptProcessFinished(QString strFileName)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " successfully Finished";
    performPostStartupScriptActivity();
}

// A failed script does not hold anything up: the start or the resume continues exactly as after a
// success.
void VMAgentModule::onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode)
{
    logDebug(0).noquote() << "Velmora script: " + strFileName + " failed with Error Code: " << exitCode;
    performPostStartupScriptActivity();
}

void VMAgentModule::onVLStartUpScriptNotExecuted()
{
    logDebug(0) << "Startup script not executed......proceeding for custom script";
    performPostStartupScriptActivity();
}
