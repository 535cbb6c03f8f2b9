#pragma once

#include <QString>
#include <QtGlobal>

class O1SettingsStore;
class VMAgentModule;

// State saved for a maintenance restart belongs to the agent that restart starts: it carries
// the time it was saved, and is taken only by a service that started soon after that save.
// The age is measured against the service's start, never against the moment a manager reads
// it: the first policy may come long after the start (a control server that is down), and
// the state is still the restart's.
class HandOverStamp {
public:
    // The longest a restart may take from the save to the new service's start.
    static constexpr qint64 kMaxAgeMs = 10 * 60 * 1000;
    // A save time this much after the start is still taken: the wall clock may have been
    // stepped back a little at boot. Beyond it the state cannot be a hand-over to this start
    // (a clock set back further, or state this same service saved after it started).
    static constexpr qint64 kClockBackToleranceMs = 60 * 1000;

    // The start the age is measured against: the module's service start; a manager made
    // without a module counts as started now.
    static qint64 startOf(const VMAgentModule *module);
    // Records the save time (wall clock, UTC milliseconds) under `key`; the caller writes the
    // store.
    static void stamp(O1SettingsStore &store, const QString &key);
    // Whether the state stamped under `key` is a hand-over to the service that started at
    // `startMs` (wall clock, UTC milliseconds): saved at most kMaxAgeMs before that start and
    // at most kClockBackToleranceMs after it. Logs why not, naming `what`.
    static bool isFresh(O1SettingsStore &store, const QString &key, qint64 startMs, const char *what);
};
