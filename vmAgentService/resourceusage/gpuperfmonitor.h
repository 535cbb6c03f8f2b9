#pragma once

#include "gpuperfdata.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>

// One sample of one GPU.
struct GPUPerfSampleData {
    qint64 timestamp = 0;   // UTC milliseconds since the epoch
    GPUPerfData data;
};
using GPUPerfDataList = QList<GPUPerfSampleData>;
// One batch: GPU ordinal to its samples in the order taken.
using TimestampedGPUPerfData = QMap<quint32, GPUPerfDataList>;
Q_DECLARE_METATYPE(GPUPerfSampleData)

// The module's GPU monitor. The facts it detects are written on its own thread and read by
// the information report on the main thread, so they are published under a lock.
class GPUPerfMonitor : public QObject {
    Q_OBJECT

public:
    explicit GPUPerfMonitor(QObject *parent = nullptr);
    ~GPUPerfMonitor() override;

    // 0 until a GPU was detected.
    int getGPUCount() const;
    QString getGPUProductName() const;
    QString getGPUDriverVersion() const;
    // Publishes what detection found, all three at once.
    void setGPUInfo(int count, const QString &productName, const QString &driverVersion);

private:
    mutable QMutex m_lock;
    int m_gpuCount = 0;
    QString m_productName;
    QString m_driverVersion;
};
