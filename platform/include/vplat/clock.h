#pragma once

#include <QDateTime>
#include <QtGlobal>

namespace vplat {

// The agent's one source of wall-clock and monotonic time. Production reads the system;
// a test replaces it with a manual clock that moves only when the test advances it, so
// work hours, pause gaps and schedules can be checked at any instant without waiting.
class Clock {
public:
    // Current wall-clock time, in UTC.
    static QDateTime nowUtc();
    // Current wall-clock time, in the process's local time zone.
    static QDateTime nowLocal();
    static qint64 currentMSecsSinceEpoch();
    // Milliseconds from an arbitrary fixed origin that never goes backwards, whatever the
    // wall clock does.
    static qint64 monotonicMs();

    // Tests: a manual clock starting at `utc`; both readings move only through advance().
    static void setManual(const QDateTime &utc);
    // Tests: moves the manual clock's wall and monotonic readings forward by `ms`
    // (ignored on the system clock or for a negative value).
    static void advance(qint64 ms);
    // Tests: moves only the manual clock's wall reading, as a time change on the machine
    // would; the monotonic reading stays.
    static void setWallTime(const QDateTime &utc);
    // Back to the system clock.
    static void useSystem();
    static bool isManual();
};

}  // namespace vplat
