#pragma once

#include "gpuperfdata.h"
#include "wmicollector.h"

#include <QMap>
#include <QString>

// The GPUs of the GPU vendor's WMI namespace: their names and the display driver's
// version from a query, their memory sizes and loads from a high-performance enumerator.
class GpuPerfCollector : public WMICollector {
public:
    GpuPerfCollector();
    ~GpuPerfCollector() override;

    bool initialize() override;
    void uninitialize() override;
    void resetSamples() override;
    bool CollectSample() override;
    void computeAverages() override;

    bool getGPUInfo(QMap<quint32, GPUPerfData> &gpus);
    bool getGPUDriverVersion(QString &version);
    vplat::HResult addObjectToRefresher();

    QMap<quint32, GPUPerfData> gpus() const { return m_gpus; }

private:
    QList<QPair<QString, qint32 *>> handles();

    QMap<quint32, GPUPerfData> m_gpus;
    qint32 m_idHandle = 0;
    qint32 m_memorySizePhysicalHandle = 0;
    qint32 m_memorySizeVirtualHandle = 0;
    qint32 m_percentGpuUsageHandle = 0;
    qint32 m_percentGpuMemoryUsageHandle = 0;
    vplat::WmiHiPerfEnum m_enum;
    qint32 m_enumId = 0;
};
