/*
 * Answers questions about the machine, such as its system version, boot time, processor load and
 * memory, from two sources: the JSON state in machine.json and live readings through procfacts.
 * The version, workstation flag and caption come from the JSON in either mode, with fallbacks when
 * an entry is absent. The other facts consult the JSON only while the host is simulated, and fall
 * through to the live reading when the entry is missing or unusable. The state is asked for again
 * on each call; what persists between calls is the processor reading and result kept by one
 * process-wide sampler.
 */
#include "vplat/osfacts.h"

#include "linux/osfacts_linux.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/statefiles.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QThread>

namespace vplat {

namespace {

const QString kMachine = QStringLiteral("machine.json");

QJsonObject machine()
{
    Host &host = Host::instance();
    return host.state().read(kMachine);
}

// A section that is missing or not an object comes back as an empty object, so the default given
// at each call site decides the answer.
QJsonObject section(const char *name)
{
    return machine().value(QLatin1String(name)).toObject();
}

bool simulated()
{
    return Host::instance().mode() == HostMode::Simulated;
}

// Load is measured between two readings of the processor times; the previous reading of
// this process serves as the first one when it is recent enough to be meaningful.
struct CpuSampler {
    QMutex lock;
    QList<procfacts::CpuTimes> previous;
    QElapsedTimer taken;
    QList<int> lastLoad;

    static constexpr qint64 kMinimumSpanMs = 100;
    static constexpr qint64 kStaleMs = 60000;

    QList<int> load()
    {
        // Held through the sleep below as well, so callers arriving meanwhile queue up and then
        // find a fresh lastLoad instead of measuring over too short a span.
        QMutexLocker locker(&lock);
        if (previous.isEmpty() || !taken.isValid() || taken.elapsed() > kStaleMs) {
            previous = procfacts::packageTimes();
            taken.start();
        }
        if (taken.elapsed() < kMinimumSpanMs) {
            if (!lastLoad.isEmpty())
                return lastLoad;
            // With no earlier result to hand out, the rest of the minimum span is slept so that
            // the two readings differ enough to divide.
            QThread::msleep(quint64(kMinimumSpanMs - taken.elapsed()));
        }
        const QList<procfacts::CpuTimes> current = procfacts::packageTimes();
        QList<int> result;
        for (int i = 0; i < current.size(); ++i) {
            // A package absent from the previous reading is measured from zero. The qMin calls
            // below turn a counter that ran backwards into a difference of 0 instead of an
            // unsigned wrap.
            const procfacts::CpuTimes before = i < previous.size() ? previous.at(i) : procfacts::CpuTimes{};
            const quint64 total = current.at(i).total - qMin(before.total, current.at(i).total);
            const quint64 busy = current.at(i).busy - qMin(before.busy, current.at(i).busy);
            // Adding half of total rounds to the nearest percent: 2 busy of 3 gives (200 + 1) / 3
            // = 67. An unchanged total reads as 0 and avoids the division by zero.
            result << (total == 0 ? 0 : int(qBound<quint64>(0, (busy * 100 + total / 2) / total, 100)));
        }
        previous = current;
        taken.start();
        lastLoad = result;
        return result;
    }
};

CpuSampler &sampler()
{
    static CpuSampler s;
    return s;
}

}  // namespace

QString OsFacts::defaultCaption()
{
    return QStringLiteral("Microsoft Windows 10 Enterprise");
}

OsFacts::Version OsFacts::version() const
{
    const QJsonObject os = section("os");
    Version v;
    // Passing the field's own initial value as the default keeps it when the entry is missing or
    // not an integer.
    v.major = os.value(QStringLiteral("major")).toInt(v.major);
    v.minor = os.value(QStringLiteral("minor")).toInt(v.minor);
    v.build = os.value(QStringLiteral("build")).toInt(v.build);
    return v;
}

bool OsFacts::isWorkstation() const
{
    return section("os").value(QStringLiteral("workstation")).toBool(true);
}

QString OsFacts::caption() const
{
    const QString caption = section("os").value(QStringLiteral("caption")).toString();
    return caption.isEmpty() ? defaultCaption() : caption;
}

qint64 OsFacts::lastBootUtcMs() const
{
    if (simulated()) {
        const qint64 boot = machine().value(QStringLiteral("bootTimeMs")).toInteger();
        if (boot > 0)
            return boot;
    }
    return procfacts::bootTimeUtcMs();
}

QList<int> OsFacts::cpuLoadPercent() const
{
    if (simulated()) {
        const QJsonArray load = section("cpu").value(QStringLiteral("load")).toArray();
        if (!load.isEmpty()) {
            QList<int> result;
            // Each entry is clamped, so 250 reads as 100, and an entry that is not a number reads
            // as 0.
            for (const QJsonValue &value : load)
                result << qBound(0, value.toInt(), 100);
            return result;
        }
    }
    return sampler().load();
}

int OsFacts::processorPackages() const
{
    if (simulated()) {
        const int packages = section("cpu").value(QStringLiteral("packages")).toInt(0);
        if (packages > 0)
            return packages;
    }
    // Reports at least one package even when the reading lists none.
    return qMax(int(procfacts::packageTimes().size()), 1);
}

int OsFacts::logicalProcessors() const
{
    if (simulated()) {
        const int logical = section("cpu").value(QStringLiteral("logical")).toInt(0);
        if (logical > 0)
            return logical;
    }
    return procfacts::logicalProcessors();
}

quint64 OsFacts::totalPhysicalMemoryBytes() const
{
    if (simulated()) {
        const qint64 total = section("memory").value(QStringLiteral("totalBytes")).toInteger();
        if (total > 0)
            return quint64(total);
    }
    quint64 totalKiB = 0;
    quint64 availableKiB = 0;
    procfacts::memoryKiB(&totalKiB, &availableKiB);
    return totalKiB * 1024;
}

quint64 OsFacts::freePhysicalMemoryKiB() const
{
    if (simulated()) {
        const QJsonValue free = section("memory").value(QStringLiteral("freeKiB"));
        // Tested by type and not by value, so a simulated 0 is honoured here, unlike the total,
        // where 0 falls through to the live reading.
        if (free.isDouble())
            return quint64(qMax<qint64>(free.toInteger(), 0));
    }
    quint64 totalKiB = 0;
    quint64 availableKiB = 0;
    procfacts::memoryKiB(&totalKiB, &availableKiB);
    return availableKiB;
}

}  // namespace vplat
