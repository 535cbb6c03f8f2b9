#pragma once

#include "wmicollector.h"

#include <QString>

#include <atomic>

// The load of one processor package (Win32_Processor DeviceID "CPU<index>") over a
// connection of its own.
class ProcessorCollector : public WMICollector {
public:
    explicit ProcessorCollector(int index);

    bool initialize() override;
    // Releases the connection and forgets the figures; made right before deletion.
    void uninitialize() override;
    void resetSamples() override;
    bool CollectSample() override;
    void computeAverages() override;

    bool getWMIInterface(vplat::WmiObject *object);
    bool getMaxClockSpeed();

    int index() const { return m_index; }
    quint32 getMaxClockSpeedValue() const { return m_maxClockSpeed; }
    quint32 getAverageLoad() const { return m_averageLoad.load(); }
    quint32 getCurrentLoad() const { return m_currentLoad; }

private:
    QString m_objectPath;
    int m_index;
    quint32 m_sampleCount = 0;
    quint32 m_loadSum = 0;
    quint32 m_maxClockSpeed = 0;
    std::atomic<quint32> m_averageLoad{0};
    quint32 m_currentLoad = 0;
};
