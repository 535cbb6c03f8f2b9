/*
 * Gives the program its wall and monotonic time, from the system or from a manual clock shared by
 * the whole process. A mutex guards the manual flag and both counters, so a reader gets a flag and
 * value that belong together. Setting a manual time switches the source; advancing then moves both
 * counters, until the system clock is selected again.
 */
#include "vplat/clock.h"

#include <QElapsedTimer>
#include <QTimeZone>

#include <mutex>

namespace vplat {

namespace {

struct ManualState {
    std::mutex mutex;
    bool manual = false;
    qint64 wallMs = 0;
    qint64 monotonicMs = 0;
};

ManualState &state()
{
    static ManualState s;
    return s;
}

qint64 systemMonotonicMs()
{
    // The origin is fixed by the first call, so only differences between readings have meaning.
    static const QElapsedTimer origin = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return origin.elapsed();
}

}  // namespace

QDateTime Clock::nowUtc()
{
    ManualState &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.manual)
            return QDateTime::fromMSecsSinceEpoch(s.wallMs, QTimeZone::utc());
    }
    return QDateTime::currentDateTimeUtc();
}

QDateTime Clock::nowLocal()
{
    return nowUtc().toLocalTime();
}

qint64 Clock::currentMSecsSinceEpoch()
{
    return nowUtc().toMSecsSinceEpoch();
}

qint64 Clock::monotonicMs()
{
    ManualState &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.manual)
            return s.monotonicMs;
    }
    return systemMonotonicMs();
}

void Clock::setManual(const QDateTime &utc)
{
    ManualState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.manual = true;
    s.wallMs = utc.toMSecsSinceEpoch();
    // Each manual start restarts monotonic time at zero, even if manual mode was already on.
    s.monotonicMs = 0;
}

void Clock::advance(qint64 ms)
{
    // Negative steps are ignored, so advancing cannot move monotonic time backwards.
    if (ms < 0)
        return;
    ManualState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.manual)
        return;
    s.wallMs += ms;
    s.monotonicMs += ms;
}

void Clock::setWallTime(const QDateTime &utc)
{
    ManualState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only wall time jumps, forwards or backwards; elapsed-time measurements stay unaffected.
    if (s.manual)
        s.wallMs = utc.toMSecsSinceEpoch();
}

void Clock::useSystem()
{
    ManualState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.manual = false;
}

bool Clock::isManual()
{
    ManualState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.manual;
}

}  // namespace vplat
