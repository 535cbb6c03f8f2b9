#pragma once

#include "processorcollector.h"
#include "wmicollector.h"

#include <memory>
#include <vector>

// The machine's CPU load: one processor collector per processor package, their loads
// averaged with integer division.
class CPUCollector : public WMICollector {
public:
    CPUCollector();
    ~CPUCollector() override;

    bool initialize() override;
    void uninitialize() override;
    void resetSamples() override;
    // Always true: a processor whose read failed counts with its previous load.
    bool CollectSample() override;
    void computeAverages() override;

    bool GetNumProcessorsFromWMI();

    quint32 getAverageLoad() const;
    quint32 computeAvailableClockSpeed() const;
    quint32 getTotalClockSpeed() const { return m_totalClockSpeed; }
    quint32 getCurrentLoad() const { return m_currentLoad; }
    quint32 processorCount() const { return m_processorCount; }
    int processorCollectorCount() const { return int(m_processors.size()); }

private:
    void clearProcessors();

    std::vector<std::unique_ptr<ProcessorCollector>> m_processors;
    quint32 m_processorCount = 0;
    quint32 m_totalClockSpeed = 0;
    quint32 m_currentLoad = 0;
};
