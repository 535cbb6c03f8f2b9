/*
 * Answers two questions about the hardware from files under /sys, /proc and /etc, each with a
 * second source for when the first yields nothing usable. Neither function keeps a result between
 * calls, and unknown comes back as 0 or an empty string.
 */
#include "linux/wmi_linux.h"

#include "linux/osfacts_linux.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>

#include <cmath>

namespace vplat::wmilinux {

namespace {

// Logical processor numbers of each package, packages numbered densely in id order (the
// numbering of the processor load figures).
QList<QList<int>> processorsByPackage()
{
    // The map sorts by package id and values() drops the ids, so ids 0 and 3 become packages 0 and
    // 1.
    QMap<int, QList<int>> byId;
    const QStringList entries = QDir(QStringLiteral("/sys/devices/system/cpu"))
                                    .entryList({QStringLiteral("cpu*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        // "cpu12" gives 12, while "cpufreq" and "cpuidle" match the filter too and drop out
        // because their rest is no number.
        const int cpu = entry.mid(3).toInt(&ok);
        if (ok)
            byId[procfacts::packageOf(cpu)] << cpu;
    }
    return byId.values();
}

}  // namespace

int maxClockSpeedMHz(int package)
{
    const QList<QList<int>> packages = processorsByPackage();
    // A package out of range gets an empty list and so ends at the /proc/cpuinfo figure, not at 0
    // straight away.
    const QList<int> processors = package >= 0 && package < packages.size() ? packages.at(package) : QList<int>();
    int best = 0;
    for (int cpu : processors) {
        const qint64 kHz =
            procfacts::readAll(QStringLiteral("/sys/devices/system/cpu/cpu%1/cpufreq/cpuinfo_max_freq").arg(cpu)).trimmed().toLongLong();
        // The file holds kHz: 3600000 becomes 3600. Text that is no number counts as 0 and leaves
        // the maximum alone.
        best = qMax(best, int(kHz / 1000));
    }
    if (best > 0)
        return best;
    // Without cpufreq (virtual machines) the nominal speed /proc/cpuinfo reports.
    const QList<QByteArray> lines = procfacts::readAll(QStringLiteral("/proc/cpuinfo")).split('\n');
    // Takes the highest value over all processors, whatever the package: "cpu MHz : 2899.998"
    // rounds to 2900.
    for (const QByteArray &line : lines) {
        if (!line.startsWith("cpu MHz"))
            continue;
        const int colon = line.indexOf(':');
        bool ok = false;
        const double mhz = line.mid(colon + 1).trimmed().toDouble(&ok);
        if (ok)
            best = qMax(best, int(std::lround(mhz)));
    }
    return best;
}

QString productUuid()
{
    static const QRegularExpression uuid(QStringLiteral("^[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$"));
    const QString dmi = QString::fromLatin1(procfacts::readAll(QStringLiteral("/sys/class/dmi/id/product_uuid")).trimmed());
    if (uuid.match(dmi).hasMatch())
        return dmi.toUpper();
    const QString id = QString::fromLatin1(procfacts::readAll(QStringLiteral("/etc/machine-id")).trimmed());
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-fA-F]{32}$"));
    if (!hex32.match(id).hasMatch())
        return {};
    // "0123456789abcdef0123456789abcdef" becomes "01234567-89AB-CDEF-0123-456789ABCDEF".
    return QStringLiteral("%1-%2-%3-%4-%5")
        .arg(id.mid(0, 8), id.mid(8, 4), id.mid(12, 4), id.mid(16, 4), id.mid(20, 12))
        .toUpper();
}

}  // namespace vplat::wmilinux
