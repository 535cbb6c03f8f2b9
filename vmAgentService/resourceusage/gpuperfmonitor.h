#pragma once

#include "gpuperfcollector.h"
#include "gpuperfdata.h"

#include "vplat/wait.h"

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>

#include <functional>

// One sample of one GPU.
struct GPUPerfSampleData {
    qint64 timestamp = 0;   // UTC milliseconds since the epoch
    GPUPerfData data;
};
using GPUPerfDataList = QList<GPUPerfSampleData>;
// One batch: GPU ordinal to its samples in the order taken.
using TimestampedGPUPerfData = QMap<quint32, GPUPerfDataList>;
Q_DECLARE_METATYPE(GPUPerfSampleData)

// The GPU monitor thread. It detects the machine's GPU (up to ten attempts, a pause
// between them), announces it once, then samples each adapter's memory use (performance
// counters) and 3D-engine load (PowerShell's Get-Counter) at its pace and hands a batch to
// the module every samplesPerReport samples, until the agent goes down or stop() ends it.
//
// The detected facts are written on the monitor's thread and read by the information
// report on the main thread, so they are published under a lock, all three at once.
class GPUPerfMonitor : public QThread {
    Q_OBJECT

public:
    // What a detection finds: the video controller's name, its driver version and the
    // number of controllers that have a video processor.
    using GpuDetector = std::function<void(QString &name, QString &driverVersion, int &count)>;

    explicit GPUPerfMonitor(QObject *parent = nullptr);
    ~GPUPerfMonitor() override;

    // reportInterval: milliseconds per batch; the sampling pace is reportInterval /
    // samplesPerReport. false for a batch of no samples.
    bool initialize(quint32 reportInterval, quint32 samplesPerReport);
    // Ends the thread and waits for it.
    bool stop();

    // 0 until a GPU was detected.
    int getGPUCount() const;
    QString getGPUProductName() const;
    QString getGPUDriverVersion() const;
    // Publishes what detection found, all three at once.
    void setGPUInfo(int count, const QString &productName, const QString &driverVersion);

    void setGpuDetector(const GpuDetector &detector) { m_gpuDetector = detector; }

    static constexpr int MaxDetectionAttempts = 10;
    static constexpr int DetectionPauseMs = 120000;
    static constexpr int UtilizationTimeoutMs = 10000;
    static const QString MemoryCounterPath;

    // The steps of the thread, open to tests.
    bool initializeHelper();
    void getGPURam();
    void readDirectXAdapters();
    // The GPU ordinal of a counter instance name ("…_luid_0x…_0x…_phys_…"), or -1.
    int gpuIndexFromInstanceName(const QString &instanceName) const;
    bool collectSamples();
    bool collectPerformanceCounters(const QString &counterPath);
    bool collectCountersGPUUtilization();
    bool savePerfCountersHelper();

    QMap<quint32, GPUPerfData> gpuPerfDataMap() const { return m_gpuPerfDataMap; }
    TimestampedGPUPerfData timeStampedGPUPerfData() const { return m_timeStampedGPUPerfData; }
    qint64 gpuRamSize() const { return m_gpuRamSize; }
    QMap<qint32, qint32> adapterOrdinals() const { return m_adapterOrdinals; }

Q_SIGNALS:
    void gpuResourceUsageAvailable(TimestampedGPUPerfData timeStampedGPUPerfData);
    void reportGPUtoControl(QString updateReason);

protected:
    void run() override;

private:
    // Waits the given time on the going-down and stop events; false when either ended
    // the wait (or it failed).
    bool pause(int ms);
    // Adds value to sums[ordinal] for a counter instance that belongs to a known adapter.
    void addToOrdinal(QMap<quint32, double> &sums, const QString &instanceName, double value) const;

    GpuPerfCollector m_collector;
    QMap<quint32, GPUPerfData> m_gpuPerfDataMap;
    TimestampedGPUPerfData m_timeStampedGPUPerfData;
    bool m_initialized = false;
    qint64 m_gpuRamSize = 0;
    QString m_gpuName;
    QString m_gpuDriverVersion;
    QMap<qint32, qint32> m_adapterOrdinals;
    quint32 m_reportInterval = 150000;
    quint32 m_samplesPerReport = 5;
    GpuDetector m_gpuDetector;
    vplat::Event m_stopEvent;
    QList<vplat::WaitHandle> m_waitHandles;

    mutable QMutex m_lock;
    int m_gpuCount = 0;
    QString m_publishedName;
    QString m_publishedDriverVersion;
};
