/*
 * Parses kernel text files into processor, memory and boot time figures. Every function reads its
 * file afresh through readAll, whose empty result on failure flows through the parsing and ends in
 * that function's fallback value. The processor times are running totals, so a load figure needs
 * the difference between two calls.
 */
#include "linux/osfacts_linux.h"

#include <QFile>
#include <QMap>
#include <QString>

namespace vplat::procfacts {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int packageOf(int cpu)
{
    const QByteArray text =
        readAll(QStringLiteral("/sys/devices/system/cpu/cpu%1/topology/physical_package_id").arg(cpu));
    bool ok = false;
    const int id = text.trimmed().toInt(&ok);
    // Missing text, a failed parse and a negative id all land in package 0, so such processors are
    // still counted.
    return ok && id >= 0 ? id : 0;
}

QList<CpuTimes> packageTimes()
{
    QMap<int, CpuTimes> byPackage;
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/stat")).split('\n');
    for (const QByteArray &line : lines) {
        // The line for all processors together has a space after "cpu"; counting it beside "cpu0",
        // "cpu1" and so on would double the sums.
        if (!line.startsWith("cpu") || line.size() < 4 || line.at(3) == ' ')
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool ok = false;
        const int cpu = fields.at(0).mid(3).toInt(&ok);
        if (!ok || fields.size() < 5)
            continue;
        // user nice system idle iowait irq softirq steal; guest time is already in user.
        quint64 total = 0;
        quint64 idle = 0;
        // Columns 4 and 5, idle and iowait, count as not busy: "cpu0 10 0 5 80 5 0 0 0" gives
        // total 100, idle 85 and busy 15.
        for (int i = 1; i < fields.size() && i <= 8; ++i) {
            const quint64 value = fields.at(i).toULongLong();
            total += value;
            if (i == 4 || i == 5)
                idle += value;
        }
        CpuTimes &times = byPackage[packageOf(cpu)];
        times.total += total;
        times.busy += total - idle;
    }
    // Packages numbered densely, in id order.
    return byPackage.values();
}

int logicalProcessors()
{
    int count = 0;
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/stat")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("cpu") && line.size() > 3 && line.at(3) != ' ')
            ++count;
    }
    // An unreadable file still gives 1, so the result can be used as a divisor.
    return qMax(count, 1);
}

bool memoryKiB(quint64 *totalKiB, quint64 *availableKiB)
{
    bool haveTotal = false;
    bool haveAvailable = false;
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/meminfo")).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields.at(0) == "MemTotal:") {
            *totalKiB = fields.at(1).toULongLong(&haveTotal);
        } else if (fields.at(0) == "MemAvailable:") {
            *availableKiB = fields.at(1).toULongLong(&haveAvailable);
        }
    }
    // Both values must be found and parsed; on false, either output may already have been
    // overwritten.
    return haveTotal && haveAvailable;
}

qint64 bootTimeUtcMs()
{
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/stat")).split('\n');
    for (const QByteArray &line : lines) {
        // The kernel gives whole seconds: "btime 1000" becomes 1000000.
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toLongLong() * 1000;
    }
    return 0;
}

}  // namespace vplat::procfacts
