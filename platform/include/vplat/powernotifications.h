#pragma once

#include "vplat/codes.h"

#include <QString>

#include <functional>

namespace vplat {

// PowerRegisterSuspendResumeNotification with a callback, and its unregistration. The
// callback gets the context, the event type (PbtApmSuspend, PbtApmResumeSuspend,
// PbtApmPowerStatusChange) and a null setting, on a thread of the layer's own ("the
// operating system's thread"), one event at a time; its result is ignored. The events are
// the lines a simulated host appends to <root>/inbox/power.jsonl ({"event": 4}): those
// that come after the registration, in order. Suspend and resume of the Linux machine
// itself are not observed. Every registration and delivered event goes to the journal
// "power".
//
// The first registration takes the inbox's size as the start of what is delivered. A look
// at the inbox that fails for another reason than its absence fails no registration: the
// delivering thread takes its start at its first look that answers, and delivers nothing
// before it (the events that came until then are the past). A look that fails later
// delivers nothing until one answers, never the events delivered already.
//
// Fault points (no match arguments): "power" / "registerSuspendResume"; "power" /
// "inboxSize", the look at the inbox's size (at the first registration, and before each
// read of the inbox).
class PowerNotifications {
public:
    using Callback = std::function<quint32(void *context, quint32 eventType, void *setting)>;

    // A registration handle while not registered: all bits set.
    static constexpr quint64 NoRegistration = ~quint64(0);

    // 0 and the handle, or an error code (87 for an empty callback or a null out value).
    [[nodiscard]] Win32Error registerSuspendResume(Callback callback, void *context, quint64 *registration);
    // Once it returns the callback of that registration is not running and is never called
    // again (unless it is the caller: a callback may unregister itself). 6 for an unknown
    // handle.
    [[nodiscard]] Win32Error unregisterSuspendResume(quint64 registration);

    // The simulated host's side: appends an event for every process of the host; false
    // when the inbox cannot be written.
    [[nodiscard]] static bool post(const QString &hostRoot, quint32 eventType);
    static QString inboxPath();   // "inbox/power.jsonl"

    // Registrations of this process (tests).
    static int registrationCount();
};

}  // namespace vplat
