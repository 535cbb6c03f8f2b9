#pragma once

#include "resourceusage/resourceusagetypes.h"

#include "vplat/wait.h"

#include <QThread>

class AgentModule;

// The CPU and memory monitor thread: samples on a fixed period until the agent goes down
// or stop() ends it.
class PerfMonitor : public QThread {
    Q_OBJECT

public:
    explicit PerfMonitor(AgentModule *module, QObject *parent = nullptr);
    ~PerfMonitor() override;

    // Ends the thread and waits for it.
    void stop();

Q_SIGNALS:
    void resourceUsageAvailable(ResourceUsageMap resourceUsageReport, TimestampedResourceUsageSamples cpuSamples,
                                TimestampedResourceUsageSamples memorySamples);

protected:
    void run() override;

private:
    AgentModule *m_module;
    vplat::Event m_stopEvent;
};
