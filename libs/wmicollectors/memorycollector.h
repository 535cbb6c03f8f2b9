/*
 * Samples gather in m_freeSum and m_sampleCount until computeAverages() turns them into
 * m_averageFree; the getters work from stored values and do not query WMI.
 */
#pragma once

#include "wmicollector.h"

#include <atomic>

// Free and total physical memory in MiB; the load is the used share in whole percent.
class MemoryCollector : public WMICollector {
public:
    MemoryCollector();

    bool initialize() override;
    void uninitialize() override;
    void resetSamples() override;
    bool CollectSample() override;
    void computeAverages() override;

    bool getTotalPhysicalMemory();

    quint32 getCurrentMemoryLoad() const;
    quint32 getAverageMemoryLoad() const;
    quint32 getAverageFreeMemory() const { return m_averageFree.load(); }
    quint32 getTotalMemory() const { return m_totalMemory; }
    quint32 getCurrentFreeMemory() const { return m_currentFree; }

private:
    quint32 loadOf(quint32 freeMemory) const;

    quint32 m_sampleCount = 0;
    quint32 m_freeSum = 0;
    quint32 m_totalMemory = 0;
    // Atomic, so a reader on another thread gets a whole value while a new average is stored.
    std::atomic<quint32> m_averageFree{0};
    quint32 m_currentFree = 0;
};
