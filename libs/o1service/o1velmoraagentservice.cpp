/*
 * Applies the agent's fixed name, account, dependencies and start policy to the general service
 * operations of O1ServiceControl. Starting and stopping first ask whether the service is installed
 * and then whether it runs, because a missing service also reads as not running. The calls are
 * synchronous, and a stop can block its caller for minutes.
 */
#include "o1velmoraagentservice.h"

#include "o1log.h"
#include "o1servicecontrol.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/osfacts.h"
#include "vplat/timescale.h"

#include <QThread>
#include <QtDebug>

namespace {

// One pass polls for up to 70 x 3 s = 210 s and then pauses 2 s. With the roughly 2 s that
// stopService() waits itself, two passes come to about 7 minutes, before time scaling.
constexpr int StopPasses = 2;
constexpr int StopPolls = 70;
constexpr int StopPollMs = 3000;
constexpr int StopPassPauseMs = 2000;

void pauseMs(int ms)
{
    QThread::msleep(quint64(vplat::scaledMs(ms)));
}

}  // namespace

QString O1VelmoraAgentService::serviceName()
{
    return QStringLiteral("Velmora Agent");
}

int O1VelmoraAgentService::serviceInstall(const QString &executablePath)
{
    // The manager starts these two services before the agent and does not start it without them.
    const QStringList dependencies{QStringLiteral("TermService"), QStringLiteral("Winmgmt")};
    int startMode = 0;
    // Workstations keep mode 0, the plain automatic start; servers get mode 2, the delayed one.
    if (!vplat::Host::instance().os().isWorkstation()) {
        logDebug(0) << "Server OS, Agent service will be registered with AutoDelayedStartup";
        startMode = 2;
    }
    O1ServiceControl control(serviceName());
    // A service that exists already is not created again (logged there), and is configured
    // below all the same.
    static_cast<void>(control.installService(serviceName(), executablePath, dependencies, QStringLiteral("LocalSystem"),
                                             QString(), startMode));
    const int result = control.setServiceRecoveryActions();
    if (result != 0)
        qWarning() << "Service config for Crash recovery action failed [" << result << "]";
    else
        logDebug(0) << "Service config for Crash recovery action succeeded";
    return result;
}

int O1VelmoraAgentService::serviceControllerStart(const QStringList &arguments)
{
    O1ServiceControl control(serviceName());
    if (!control.isServiceInstalled()) {
        qWarning() << "Service is not installed, cannot start it";
        return -1;
    }
    if (control.isServiceRunning()) {
        qWarning() << "Service is alreay running.";
        return 0;
    }
    logDebug(0) << "Service is not running, it will be started now";
    if (!control.startServiceWithArgs(arguments)) {
        qWarning() << "Service was not started";
        return StartRefused;
    }
    logDebug(0) << "Service is started ";
    return 1;
}

int O1VelmoraAgentService::serviceControllerStop()
{
    O1ServiceControl control(serviceName());
    if (!control.isServiceInstalled()) {
        qWarning() << "Service is not installed, cannot stop it";
        return 0;
    }
    for (int pass = 0; pass < StopPasses; ++pass) {
        if (!control.isServiceRunning()) {
            qWarning() << "Agent Service is not running";
            return 0;
        }
        logDebug(0) << "Service is running it will be stopped now";
        // False can mean a refused control or a service still busy stopping, so the polling
        // follows in both cases. The next pass sends the stop again.
        if (control.stopService())
            return 0;
        for (int poll = 0; poll < StopPolls; ++poll) {
            // Checked before the pause, so a service that has ended meanwhile costs no further 3
            // s. A pending stop still counts as running and keeps the loop going.
            if (!control.isServiceRunning())
                return 0;
            pauseMs(StopPollMs);
        }
        pauseMs(StopPassPauseMs);
    }
    return -1;
}

bool isAgentServiceRunning()
{
    return O1ServiceControl(O1VelmoraAgentService::serviceName()).isServiceRunning();
}

// Returns 0 or the Windows error code. The service is not stopped first; that is left to
// serviceControllerStop().
int deleteAgentService()
{
    return O1ServiceControl(O1VelmoraAgentService::serviceName()).uninstallService();
}
