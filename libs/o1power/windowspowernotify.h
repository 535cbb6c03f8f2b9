#pragma once

#include "vplat/powernotifications.h"

#include <QObject>

// Turns the system's suspend and resume notification into two signals. The notification
// routine runs on a thread of the system's and only logs and emits, so receivers on other
// threads get the signals queued.
class WindowsPowerNotify : public QObject {
    Q_OBJECT

public:
    explicit WindowsPowerNotify(QObject *parent = nullptr);
    // Unregisters: no notification reaches a destroyed object.
    ~WindowsPowerNotify() override;

    // Registers; false (logged with the system's text) when the system refuses.
    [[nodiscard]] bool start();
    // Unregisters; nothing without a registration.
    void stop();
    bool isRegistered() const { return registrationHandle != vplat::PowerNotifications::NoRegistration; }

    // The notification routine: context is the object to signal (may be null).
    static quint32 notificationRoutine(void *context, quint32 eventType, void *setting);

Q_SIGNALS:
    void systemPowerResumed();
    void systemPowerPausing();

private:
    quint64 registrationHandle = vplat::PowerNotifications::NoRegistration;
};
