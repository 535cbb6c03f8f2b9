#pragma once

#include <QString>
#include <QtGlobal>

class O1SettingsStore;

// State saved for a maintenance restart belongs to the agent that restart starts: it carries
// the time it was saved, and a start later than kMaxAgeMs after it (the restart did not
// happen, or the next policy came much later) is another start that must not use it.
class HandOverStamp {
public:
    static constexpr qint64 kMaxAgeMs = 10 * 60 * 1000;

    // Records the save time (wall clock, UTC milliseconds) under `key`; the caller writes the
    // store.
    static void stamp(O1SettingsStore &store, const QString &key);
    // Whether the state stamped under `key` may be used now: saved at most kMaxAgeMs ago and
    // not after now. Logs why not, naming `what`.
    static bool isFresh(O1SettingsStore &store, const QString &key, const char *what);
};
