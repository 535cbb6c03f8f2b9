#include "o1service.h"

#include "o1log.h"
#include "qserviceevent.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/retry.h"
#include "vplat/scm.h"

#include <QCoreApplication>
#include <QtDebug>

#include <algorithm>
#include <initializer_list>
#include <mutex>

namespace {

// The process-wide service status: the handle of the registered control handler and the
// record every report sends whole. The service main function and the control handler run
// on threads of the service control manager, the stop report on the main thread.
std::mutex g_statusLock;
quint64 g_statusHandle = 0;
vplat::ServiceStatus g_status;
// The last report was not stored: the manager still holds the state before it.
bool g_lastUnstored = false;

enum class Report { Sent, Failed, Skipped };

// Stop pending: each step of the stop moves the checkpoint, and the wait hint is how long
// the manager waits for the next one before it takes the service for hung. The stop's
// longest step, the module's workers and threads ending with their bounds, stays well
// within it.
constexpr quint32 StopWaitHintMs = 30000;

// One report at a time, decided and sent under the lock, so that the manager receives the
// states in the order the service went through them. Stopped is final: a report that the
// service has moved past (running after a stop was already asked for or reported, stop
// pending after the stop) is skipped, or the manager would see a service that ended while
// it still claimed to run and count a clean stop as a crash. requiredStates, when not
// empty, are the only states the report may follow.
Report report(quint32 state, quint32 controlsAccepted, quint32 checkPoint, const quint32 *waitHint = nullptr,
              std::initializer_list<quint32> requiredStates = {})
{
    std::lock_guard<std::mutex> lock(g_statusLock);
    const quint32 current = g_status.currentState;
    if (requiredStates.size() != 0
        && std::find(requiredStates.begin(), requiredStates.end(), current) == requiredStates.end())
        return Report::Skipped;
    if (current == vplat::ServiceStopped && state != vplat::ServiceStopped)
        return Report::Skipped;
    // Running follows the start; a running report that was not stored is made again.
    if (state == vplat::ServiceRunning && current != vplat::ServiceStartPending
        && !(current == vplat::ServiceRunning && g_lastUnstored))
        return Report::Skipped;
    g_status.serviceType = vplat::ServiceWin32OwnProcess;
    g_status.currentState = state;
    g_status.controlsAccepted = controlsAccepted;
    g_status.checkPoint = checkPoint;
    g_status.win32ExitCode = 0;
    g_status.serviceSpecificExitCode = 0;
    if (waitHint)
        g_status.waitHint = *waitHint;
    g_lastUnstored = !vplat::Host::instance().dispatcher().setStatus(g_statusHandle, g_status);
    return g_lastUnstored ? Report::Failed : Report::Sent;
}

// A report whose state the manager must hold is made again while the manager refuses it
// (vplat::tryRefusedChange): the running state, without which a stop is refused and the
// service reads as starting, and the stopped state, the process's last word, without which
// the end reads as a crash and the manager's failure actions start the service again. A
// report the service has moved past meanwhile is no longer due. lost says what a report
// that all tries could not store leaves; waitHint, when given, replaces the hint.
Report reportUntilStored(quint32 state, quint32 controlsAccepted, const char *stateName, const char *lost,
                         const quint32 *waitHint = nullptr)
{
    Report result = Report::Failed;
    vplat::Win32Error error = vplat::ErrorSuccess;
    const vplat::ChangeTry answer = vplat::tryRefusedChange(
        [&] {
            result = report(state, controlsAccepted, 0, waitHint);
            if (result != Report::Failed)
                return vplat::ChangeTry::Done;
            error = vplat::lastError();
            // A run without the manager (a console run) has no status to report.
            return error == vplat::ErrorInvalidHandle ? vplat::ChangeTry::Final : vplat::ChangeTry::Refused;
        },
        [&](int pauseMs) {
            qWarning() << "SetServiceStatus returned error for the" << stateName << "state: " << error
                       << ", reported again in" << pauseMs << "ms";
        });
    if (answer == vplat::ChangeTry::Refused)
        qWarning() << "SetServiceStatus returned error for the" << stateName << "state" << vplat::RefusedChangeTries
                   << "times, the last: " << error << ";" << lost;
    else if (answer == vplat::ChangeTry::Final)
        qWarning() << "SetServiceStatus returned error";
    return result;
}

void postToApplication(QEvent *event)
{
    QObject *application = O1Service::instance()->application();
    if (application)
        QCoreApplication::postEvent(application, event);
    else
        delete event;
}

}  // namespace

O1Service::O1Service()
{
    QEvent::registerEventType(QServiceEvent::StartType);
    QEvent::registerEventType(QServiceEvent::StopType);
}

O1Service *O1Service::instance()
{
    // Never destroyed: the dispatcher thread may still be returning while the process ends.
    static O1Service *service = new O1Service;
    return service;
}

bool O1Service::initService(const QString &serviceName, QObject *application)
{
    m_serviceName = serviceName;
    m_application = application;
    Q_EMIT startService();
    return true;
}

void O1Service::run()
{
    if (!vplat::Host::instance().dispatcher().run(m_serviceName, &O1Service::ServiceMain))
        qWarning() << "Error registering service main  " << vplat::lastError();
}

void O1Service::ServiceMain(const QStringList &arguments)
{
    logDebug(0) << "Inside service main ";
    const quint64 handle = vplat::Host::instance().dispatcher().registerControlHandler(
        instance()->serviceName(), &O1Service::ServiceCtrlHandler);
    if (handle == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_statusHandle = handle;
    }
    const quint32 noWait = 0;
    if (report(vplat::ServiceStartPending,
               vplat::ServiceAcceptStop | vplat::ServiceAcceptShutdown | vplat::ServiceAcceptPreshutdown, 0, &noWait)
        == Report::Failed)
        qWarning() << "SetServiceStatus returned error";
    postToApplication(new QServiceEvent(arguments));
    // The start may already have ended in a stop on the main thread (a module that cannot
    // start): then the service no longer runs and says so.
    const Report running =
        reportUntilStored(vplat::ServiceRunning, vplat::ServiceAcceptStop | vplat::ServiceAcceptShutdown, "running",
                          "the manager takes the service for starting");
    if (running == Report::Skipped)
        logDebug(0) << "Service is stopping already, running state not reported";
}

void O1Service::ServiceCtrlHandler(quint32 control)
{
    switch (control) {
    case vplat::ServiceControlStop:
        qWarning() << "Service received stop";
        switch (report(vplat::ServiceStopPending, 0, 1, &StopWaitHintMs, {vplat::ServiceRunning})) {
        case Report::Skipped:
            return;
        case Report::Failed:
            qWarning() << "SetServiceStatus returned error : " << vplat::lastError();
            break;
        case Report::Sent:
            break;
        }
        postToApplication(new QEvent(QEvent::Type(QServiceEvent::StopType)));
        break;
    case vplat::ServiceControlShutdown:
        qWarning() << "********** System is being shutdown ************";
        if (report(vplat::ServiceStopPending, 0, 1, &StopWaitHintMs) == Report::Failed)
            qWarning() << "SetServiceStatus returned error : " << vplat::lastError();
        postToApplication(new QEvent(QEvent::Type(QServiceEvent::StopType)));
        break;
    case vplat::ServiceControlPowerEvent:
        qWarning() << "********** System Power State changed ************";
        break;
    case vplat::ServiceControlPreshutdown:
        qWarning() << "********** Preshutdown ************";
        break;
    default:
        break;
    }
}

void O1Service::onServiceStopBegun()
{
    // Only a service that starts or runs says so: a stop the manager asked for reported it
    // already, and a console run has no status to report.
    if (report(vplat::ServiceStopPending, 0, 1, &StopWaitHintMs,
               {vplat::ServiceStartPending, vplat::ServiceRunning})
        == Report::Failed)
        qWarning() << "SetServiceStatus returned error : " << vplat::lastError();
}

void O1Service::onServiceStopProgress()
{
    quint32 checkPoint = 0;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        if (g_status.currentState != vplat::ServiceStopPending)
            return;
        checkPoint = g_status.checkPoint + 1;
    }
    // A progress report the manager did not keep leaves the last one standing, with its
    // hint: the stop goes on either way.
    if (report(vplat::ServiceStopPending, 0, checkPoint, &StopWaitHintMs, {vplat::ServiceStopPending})
        == Report::Failed)
        qWarning() << "SetServiceStatus returned error for the stop's progress: " << vplat::lastError();
}

void O1Service::onServiceStopFinalized()
{
    qWarning() << "Service stop finalized";
    // The stopped service waits for nothing: the stop's hint goes with it.
    const quint32 noWait = 0;
    reportUntilStored(vplat::ServiceStopped, vplat::ServiceAcceptStop | vplat::ServiceAcceptShutdown, "stopped",
                      "the manager will take the service's end for a failure", &noWait);
}
