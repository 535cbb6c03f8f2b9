#pragma once

#include <QList>
#include <QtGlobal>

// Facts of the real machine, read from /proc and /sys.
namespace vplat::procfacts {

struct CpuTimes {
    quint64 busy = 0;
    quint64 total = 0;
};

// Jiffies per processor package (index = package), summed over its logical processors.
QList<CpuTimes> packageTimes();
int logicalProcessors();

bool memoryKiB(quint64 *totalKiB, quint64 *availableKiB);
qint64 bootTimeUtcMs();      // 0 when unknown

}  // namespace vplat::procfacts
