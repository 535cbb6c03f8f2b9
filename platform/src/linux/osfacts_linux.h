#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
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

// The whole content of a /proc or /sys file; empty when it cannot be read.
QByteArray readAll(const QString &path);
// The package id of a logical processor; 0 when its topology is unreadable.
int packageOf(int cpu);
qint64 bootTimeUtcMs();      // 0 when unknown

}  // namespace vplat::procfacts
