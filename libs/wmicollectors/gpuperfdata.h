#pragma once

#include <QMetaType>
#include <QString>

// One GPU's facts and loads. Held and copied as a value: a plain record is enough, the
// reports only read its fields.
struct GPUPerfData {
    QString productName;
    QString archName;
    QString driverVersion;
    quint32 memorySizePhysical = 0;
    quint32 memorySizeVirtual = 0;
    quint32 memorySizeVirtualOnly = 0;
    quint32 percentGpuUsage = 0;
    quint32 percentGpuMemoryUsage = 0;
    quint32 id = 0;
};
Q_DECLARE_METATYPE(GPUPerfData)
