#pragma once

#include "resourceusage/resourceusagetypes.h"

#include "cpucollector.h"
#include "memorycollector.h"

#include "vplat/wait.h"

#include <QThread>

class AgentModule;

// The CPU and memory monitor thread. On its own thread, with COM initialised, it sets
// its collectors up (30 attempts, one per sampling pace), takes one sample of each per
// pace and hands a batch with its averages to the module every numberOfSamples samples,
// until the agent goes down or stop() ends it. When the set-up succeeds at once, a first
// batch of one sample leaves right away.
class PerfMonitor : public QThread {
    Q_OBJECT

public:
    explicit PerfMonitor(AgentModule *module, QObject *parent = nullptr);
    ~PerfMonitor() override;

    // interval: milliseconds per batch; the sampling pace is interval / numberOfSamples.
    // false for a batch of no samples.
    bool initialize(quint32 interval, quint32 numberOfSamples);
    // Ends the thread and waits for it.
    bool stop();

    bool initializeHelper();
    bool collectSamples();
    void computeAverages(ResourceUsageMap &report);

    // Set-up attempts before the monitor gives up.
    static constexpr int MaxInitAttempts = 30;

Q_SIGNALS:
    void resourceUsageAvailable(ResourceUsageMap resourceUsageReport, TimestampedResourceUsageSamples cpuSample,
                                TimestampedResourceUsageSamples memorySamples);

protected:
    void run() override;

private:
    void emitBatch(ResourceUsageMap &report);
    void resetCollectors();

    AgentModule *m_module;
    vplat::Event m_stopEvent;
    CPUCollector m_cpuCollector;
    MemoryCollector m_memoryCollector;
    TimestampedResourceUsageSamples m_cpuSamples;
    TimestampedResourceUsageSamples m_memorySamples;
    bool m_initialized = false;
    quint32 m_interval = 150000;
    quint32 m_numberOfSamples = 5;
};
