#include "o1service.h"

#include "o1log.h"
#include "qserviceevent.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"

#include <QCoreApplication>
#include <QtDebug>

#include <mutex>

namespace {

// The process-wide service status: the handle of the registered control handler and the
// record every report sends whole. The service main function and the control handler run
// on threads of the service control manager, the stop report on the main thread.
std::mutex g_statusLock;
quint64 g_statusHandle = 0;
vplat::ServiceStatus g_status;

bool report(quint32 state, quint32 controlsAccepted, quint32 checkPoint, const quint32 *waitHint = nullptr)
{
    vplat::ServiceStatus status;
    quint64 handle = 0;
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_status.serviceType = vplat::ServiceWin32OwnProcess;
        g_status.currentState = state;
        g_status.controlsAccepted = controlsAccepted;
        g_status.checkPoint = checkPoint;
        g_status.win32ExitCode = 0;
        g_status.serviceSpecificExitCode = 0;
        if (waitHint)
            g_status.waitHint = *waitHint;
        status = g_status;
        handle = g_statusHandle;
    }
    return vplat::Host::instance().dispatcher().setStatus(handle, status);
}

quint32 currentState()
{
    std::lock_guard<std::mutex> lock(g_statusLock);
    return g_status.currentState;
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
    if (!report(vplat::ServiceStartPending,
                vplat::ServiceAcceptStop | vplat::ServiceAcceptShutdown | vplat::ServiceAcceptPreshutdown, 0, &noWait))
        qWarning() << "SetServiceStatus returned error";
    postToApplication(new QServiceEvent(arguments));
    if (!report(vplat::ServiceRunning, vplat::ServiceAcceptStop | vplat::ServiceAcceptShutdown, 0))
        qWarning() << "SetServiceStatus returned error";
}

void O1Service::ServiceCtrlHandler(quint32 control)
{
    switch (control) {
    case vplat::ServiceControlStop:
        qWarning() << "Service received stop";
        if (currentState() != vplat::ServiceRunning)
            break;
        if (!report(vplat::ServiceStopPending, 0, 4))
            qWarning() << "SetServiceStatus returned error : " << vplat::lastError();
        postToApplication(new QEvent(QEvent::Type(QServiceEvent::StopType)));
        break;
    case vplat::ServiceControlShutdown:
        qWarning() << "********** System is being shutdown ************";
        if (!report(vplat::ServiceStopPending, 0, 4))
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

void O1Service::onServiceStopFinalized()
{
    qWarning() << "Service stop finalized";
    if (!report(vplat::ServiceStopped, vplat::ServiceAcceptStop | vplat::ServiceAcceptShutdown, 0))
        qWarning() << "SetServiceStatus returned error";
}
