/*
 * Registers one static routine for suspend and resume events and passes the object as its context,
 * which is how an event finds its way back to the instance. start() and stop() share
 * registrationHandle: the value NoRegistration means unregistered and makes a repeated stop()
 * return at once, as any other value does for start(). The context is a bare pointer, so the
 * object has to outlive its registration, and the destructor calls stop() for that.
 */
#include "windowspowernotify.h"

#include "o1log.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/errors.h"

#include <QtDebug>

namespace {

QString timeText()
{
    return vplat::Clock::nowLocal().toString(QStringLiteral("hh:mm:ss"));
}

}  // namespace

WindowsPowerNotify::WindowsPowerNotify(QObject *parent)
    : QObject(parent)
{
}

WindowsPowerNotify::~WindowsPowerNotify()
{
    stop();
}

bool WindowsPowerNotify::start()
{
    if (isRegistered())
        return true;
    // Filled in a local first: when the system refuses, the member keeps NoRegistration and
    // start() can be called again.
    quint64 handle = vplat::PowerNotifications::NoRegistration;
    const vplat::Win32Error error =
        vplat::PowerNotifications().registerSuspendResume(&WindowsPowerNotify::notificationRoutine, this, &handle);
    if (error != vplat::ErrorSuccess) {
        qWarning().noquote() << "WindowsPowerNotify::start" << "Failed (" + vplat::systemMessageText(error).trimmed() + ")";
        return false;
    }
    registrationHandle = handle;
    logDebug(0) << "WindowsPowerNotify::start" << " Successful";
    return true;
}

void WindowsPowerNotify::stop()
{
    if (!isRegistered())
        return;
    // A handle the layer no longer knows has no callback left to stop either.
    const vplat::Win32Error error = vplat::PowerNotifications().unregisterSuspendResume(registrationHandle);
    if (error != vplat::ErrorSuccess)
        qWarning() << "WindowsPowerNotify::stop failed:" << error;
    // Cleared even after a failed unregister, so isRegistered() turns false and a later start()
    // registers anew.
    registrationHandle = vplat::PowerNotifications::NoRegistration;
}

quint32 WindowsPowerNotify::notificationRoutine(void *context, quint32 eventType, void *setting)
{
    Q_UNUSED(setting)
    auto *notify = static_cast<WindowsPowerNotify *>(context);
    switch (eventType) {
    case vplat::PbtApmSuspend:
        logDebug(0).noquote() << "****************   ConnectedStandby Request VM Paused ************* (PBT_APMSUSPEND) "
                              << timeText();
        if (notify)
            Q_EMIT notify->systemPowerPausing();
        break;
    case vplat::PbtApmResumeSuspend:
        logDebug(0).noquote() << "****************   ConnectedStandby Request VM Resumed ************* "
                                 "(PBT_APMRESUMESUSPEND)"
                              << timeText();
        if (notify)
            Q_EMIT notify->systemPowerResumed();
        break;
    // A power status change, such as a switch to battery, is only logged; it neither pauses nor
    // resumes anything, so no signal goes out.
    case vplat::PbtApmPowerStatusChange:
        logDebug(0).noquote() << "****************   ConnectedStandby Request ************* (PBT_APMPOWERSTATUSCHANGE)"
                              << timeText();
        break;
    default:
        break;
    }
    return 0;
}
