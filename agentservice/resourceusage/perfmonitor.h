#pragma once

#include "resourceusage/resourceusagetypes.h"

#include "vplat/wait.h"

#include <QThread>

class AgentModule;

// The CPU and memory monitor thread: takes one sample of each per sampling pace and hands
// a batch with its averages to the module every numberOfSamples samples, until the agent
// goes down or stop() ends it. A first batch of one sample leaves at once.
class PerfMonitor : public QThread {
    Q_OBJECT

public:
    explicit PerfMonitor(AgentModule *module, QObject *parent = nullptr);
    ~PerfMonitor() override;

    // interval: milliseconds per batch; the sampling pace is interval / numberOfSamples.
    bool initialize(quint32 interval, quint32 numberOfSamples);
    // Ends the thread and waits for it.
    void stop();

Q_SIGNALS:
    void resourceUsageAvailable(ResourceUsageMap resourceUsageReport, TimestampedResourceUsageSamples cpuSamples,
                                TimestampedResourceUsageSamples memorySamples);

protected:
    void run() override;

private:
    void collectSamples();
    void emitBatch();

    AgentModule *m_module;
    vplat::Event m_stopEvent;
    TimestampedResourceUsageSamples m_cpuSamples;
    TimestampedResourceUsageSamples m_memorySamples;
    quint32 m_interval = 150000;
    quint32 m_numberOfSamples = 5;
};
