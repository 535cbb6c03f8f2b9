/*
 * Stretches or shrinks time intervals by one process-wide factor and keeps two lower bounds for
 * callers to read. The values are atomics filled from the host configuration on first use, and
 * getters and setters run that load before they touch a value. The bounds are not applied to the
 * scaled intervals here.
 */
#include "vplat/timescale.h"

#include "vplat/hostconfig.h"

#include <QtDebug>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace vplat {

namespace {

std::atomic<double> g_scale{1.0};
std::atomic<qint64> g_leastNetworkBoundMs{0};
std::atomic<qint64> g_leastChildProgramBoundMs{0};
std::once_flag g_loaded;

void loadOnce()
{
    std::call_once(g_loaded, [] {
        const HostConfig config = HostConfig::fromEnvironment();
        for (const QString &warning : config.warnings)
            qWarning().noquote() << "platform:" << warning;
        g_scale.store(config.timeScale);
        g_leastNetworkBoundMs.store(config.leastNetworkBoundMs);
        g_leastChildProgramBoundMs.store(config.leastChildProgramBoundMs);
    });
}

qint64 leastBound(const std::atomic<qint64> &bound)
{
    loadOnce();
    return bound.load();
}

void setLeastBound(std::atomic<qint64> &bound, qint64 ms)
{
    // Loading first keeps a later first read from overwriting the value set here. Negative bounds
    // are ignored; zero is accepted.
    loadOnce();
    if (ms >= 0)
        bound.store(ms);
}

}  // namespace

double timeScale()
{
    loadOnce();
    return g_scale.load();
}

void setTimeScale(double scale)
{
    loadOnce();
    // Zero, negative and NaN factors fail this test and leave the old one in place.
    if (scale > 0.0)
        g_scale.store(scale);
}

qint64 scaledMs(qint64 intervalMs)
{
    if (intervalMs <= 0)
        return intervalMs;
    const double scaled = std::round(static_cast<double>(intervalMs) * timeScale());
    // A positive interval does not become zero: 100 ms at a factor of 0.001 is 0.1, rounds to 0
    // and comes back as 1.
    if (scaled < 1.0)
        return 1;
    // As a double the limit is 2^63, one past the largest qint64, so equality must clamp too or
    // the cast would overflow.
    if (scaled >= static_cast<double>(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(scaled);
}

int scaledMs(int intervalMs)
{
    const qint64 scaled = scaledMs(static_cast<qint64>(intervalMs));
    return scaled > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(scaled);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds interval)
{
    return std::chrono::milliseconds(scaledMs(static_cast<qint64>(interval.count())));
}

qint64 leastNetworkBoundMs()
{
    return leastBound(g_leastNetworkBoundMs);
}

void setLeastNetworkBoundMs(qint64 ms)
{
    setLeastBound(g_leastNetworkBoundMs, ms);
}

qint64 leastChildProgramBoundMs()
{
    return leastBound(g_leastChildProgramBoundMs);
}

void setLeastChildProgramBoundMs(qint64 ms)
{
    setLeastBound(g_leastChildProgramBoundMs, ms);
}

}  // namespace vplat
