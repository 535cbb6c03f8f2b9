/*
 * Carries out single operations on a named service through the host's service control manager.
 * Each method opens the manager, then the service with the rights that operation needs, and leaves
 * the closing to a local Handles object. Failures come back as the manager's last error or as
 * false, depending on the method. Nothing is cached between calls, so each answer reflects the
 * manager's state at that moment. Waiting is done by polling the status with pauses on the calling
 * thread, which therefore blocks.
 */
#include "o1servicecontrol.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/scm.h"
#include "vplat/timescale.h"

#include <QThread>
#include <QtDebug>

namespace {

// Tries for a status query that fails. With a pause of 200 ms after each, five failures take about
// 1 s before the caller gets an answer.
constexpr int StatusQueryTries = 5;
constexpr int StopStatusPolls = 10;
constexpr int StatusPollMs = 200;

vplat::ServiceControl &scm()
{
    return vplat::Host::instance().services();
}

// Waits go through the host's time scale, so the durations given in this code are the unscaled
// ones.
void pause(int ms)
{
    QThread::msleep(quint64(vplat::scaledMs(ms)));
}

// Closes the handles an operation opened, on every way out of it.
struct Handles {
    vplat::ServiceHandle manager;
    vplat::ServiceHandle service;
    ~Handles()
    {
        // The service handle is closed before the manager it was opened from. The isValid() tests
        // cover the early returns, where one or both were never opened.
        if (service.isValid())
            scm().close(service);
        if (manager.isValid())
            scm().close(manager);
    }
};

}  // namespace

O1ServiceControl::O1ServiceControl(const QString &serviceName)
    : m_serviceName(serviceName)
{
}

int O1ServiceControl::installService(const QString &description, const QString &executablePath,
                                     const QStringList &dependencies, const QString &account,
                                     const QString &password, int startMode)
{
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerConnect | vplat::ScManagerCreateService);
    if (!h.manager.isValid()) {
        // Read before the log line and before Handles closes anything, because later calls may
        // replace the last error.
        const int code = int(vplat::lastError());
        qWarning() << "Failed to open service manager for Install opertaion: Error: " << code;
        return code;
    }

    vplat::ServiceConfig config;
    config.name = m_serviceName;
    config.displayName = m_serviceName;
    config.binaryPath = executablePath;
    config.serviceType = vplat::ServiceWin32OwnProcess;
    // Modes 0 and 2 both create an automatic start. The delay of mode 2 is no part of the creation
    // and is set on the finished service below; mode 1, for example, gives a start on demand.
    config.startType = (startMode == 0 || startMode == 2) ? vplat::ServiceAutoStart : vplat::ServiceDemandStart;
    config.errorControl = vplat::ServiceErrorNormal;
    config.dependencies = dependencies;
    // An account without a domain is taken as one of this machine: "agent" becomes ".\agent",
    // while "DOMAIN\agent" and an empty account stay as they are.
    if (!account.isEmpty() && !account.contains(QLatin1Char('\\')))
        config.account = QStringLiteral(".\\") + account;
    else
        config.account = account;
    // A password without an account is dropped, as it would belong to nobody.
    if (!password.isEmpty() && !config.account.isEmpty())
        config.password = password;

    // Full access, because the same handle then sets the description and the delayed start. When
    // the creation fails, for example because the name is taken, the method returns here and
    // neither of the two is applied.
    h.service = scm().createService(h.manager, config, vplat::ServiceAllAccess);
    if (!h.service.isValid()) {
        const int code = int(vplat::lastError());
        qWarning() << "Failed to create service. Error: " << code;
        return code;
    }
    // The service is there and starts without them: the installation goes on, and the log
    // says what it lacks.
    if (!description.isEmpty() && !scm().setDescription(h.service, description))
        qWarning() << "Failed to set the service description. Error: " << int(vplat::lastError());
    if (startMode == 2 && !scm().setDelayedAutoStart(h.service, true))
        qWarning() << "Failed to set the service to a delayed start. Error: " << int(vplat::lastError());
    return 0;
}

bool O1ServiceControl::isServiceInstalled()
{
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerConnect);
    if (!h.manager.isValid())
        return false;
    // Query access is enough to learn whether the name exists. False covers any failure to open,
    // so a refused access reads like a missing service.
    h.service = scm().openService(h.manager, m_serviceName, vplat::ServiceQueryStatus);
    return h.service.isValid();
}

bool O1ServiceControl::isServiceRunning()
{
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerConnect);
    if (!h.manager.isValid())
        return false;
    h.service = scm().openService(h.manager, m_serviceName, vplat::ServiceQueryStatus);
    if (!h.service.isValid())
        return false;
    // Only a failed query is repeated; the first successful one decides. Every state except
    // stopped counts as running, so a service that is still starting or still stopping gives true.
    for (int i = 0; i < StatusQueryTries; ++i) {
        vplat::ServiceStatus status;
        if (scm().queryStatus(h.service, &status))
            return status.currentState != vplat::ServiceStopped;
        pause(StatusPollMs);
    }
    return false;
}

int O1ServiceControl::setServiceRecoveryActions()
{
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerAllAccess);
    if (!h.manager.isValid())
        return int(vplat::lastError());
    // Changing the failure actions needs more than query access, and Windows also asks for the
    // start right when an action restarts the service.
    h.service = scm().openService(h.manager, m_serviceName, vplat::ServiceAllAccess);
    if (!h.service.isValid()) {
        const int code = int(vplat::lastError());
        qWarning() << "Failed to open service for ChangeServiceConfig2 opertaion: Error: " << code;
        return code;
    }
    vplat::FailureActions actions;
    // One day in seconds: after that long without a failure the manager counts failures from zero
    // again.
    actions.resetPeriodSec = 86400;
    // The position in the list is the failure count. Failures one to five take the entry {1,
    // 60000}; the sixth takes the closing {0, 60000}, and so does any later one, since the manager
    // repeats the last entry until the count is reset.
    for (int i = 0; i < 5; ++i)
        actions.actions.append({1, 60000});
    actions.actions.append({0, 60000});
    if (!scm().setFailureActions(h.service, actions)) {
        const int code = int(vplat::lastError());
        qWarning() << "Failed to perform ChangeServiceConfig2 opertaion: Error: " << code;
        return code;
    }
    return 0;
}

bool O1ServiceControl::startServiceWithArgs(const QStringList &arguments)
{
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerConnect);
    if (!h.manager.isValid()) {
        qWarning() << "Failed to open service manager for Start opertaion: Error: " << vplat::lastError();
        return false;
    }
    h.service = scm().openService(h.manager, m_serviceName, vplat::ServiceStart);
    if (!h.service.isValid()) {
        qWarning() << "Failed to open service for Start opertaion: Error: " << vplat::lastError();
        return false;
    }
    // True means that the manager accepted the start, not that the service has reached its running
    // state.
    if (!scm().start(h.service, arguments)) {
        qWarning() << "Failed to open service for Start operation: Error: " << vplat::lastError();
        return false;
    }
    return true;
}

bool O1ServiceControl::stopService()
{
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerConnect);
    if (!h.manager.isValid())
        return false;
    // The stop right sends the control, the query right serves the polling after it.
    h.service = scm().openService(h.manager, m_serviceName, vplat::ServiceStop | vplat::ServiceQueryStatus);
    if (!h.service.isValid()) {
        qWarning() << "Failed to open service for Stop opertaion: Error: " << vplat::lastError();
        return false;
    }
    vplat::ServiceStatus status;
    // The control call also fills in the status, which the loop below starts from. A service that
    // is not active refuses the control, so stopping a stopped service gives false.
    if (!scm().control(h.service, vplat::ServiceControlStop, &status)) {
        // As the system's errno warning writes it: the text, then the error's own text.
        const vplat::Win32Error code = vplat::lastError();
        qCritical().noquote() << QStringLiteral("stopping (%1)").arg(vplat::systemMessageText(code).trimmed());
        return false;
    }
    // Up to ten polls of 200 ms. A service already stopped in the first answer is not waited for,
    // and a failed query ends the wait early.
    for (int i = 0; i < StopStatusPolls && status.currentState != vplat::ServiceStopped; ++i) {
        pause(StatusPollMs);
        if (!scm().queryStatus(h.service, &status))
            break;
    }
    return status.currentState == vplat::ServiceStopped;
}

int O1ServiceControl::uninstallService()
{
    qWarning() << "Going to uninstall the service";
    Handles h;
    h.manager = scm().openManager(vplat::ScManagerConnect | vplat::ScManagerCreateService);
    if (!h.manager.isValid()) {
        const int code = int(vplat::lastError());
        qWarning() << "Failed to open service manager for UnInstall opertaion: Error: " << code;
        return code;
    }
    h.service = scm().openService(h.manager, m_serviceName, vplat::ServiceDelete);
    if (!h.service.isValid()) {
        const int code = int(vplat::lastError());
        qWarning() << "Failed to open service for UnInstall opertaion: Error: " << code;
        return code;
    }
    // Windows only marks the service for deletion: it disappears once it has stopped and all
    // handles to it are closed. Nothing here stops it, so a running service keeps running.
    if (!scm().remove(h.service)) {
        const int code = int(vplat::lastError());
        qWarning() << "Failed to perform UnInstall opertaion: Error: " << code;
        return code;
    }
    return 0;
}
