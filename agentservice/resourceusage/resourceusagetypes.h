#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>

// Averages of one resource report, "CPU_LOAD" and "MEMORY_LOAD", as decimal text.
using ResourceUsageMap = QMap<QString, QString>;
// Load samples by time (UTC milliseconds since the epoch).
using TimestampedResourceUsageSamples = QMap<qint64, quint32>;
