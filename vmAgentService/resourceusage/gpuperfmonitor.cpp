#include "resourceusage/gpuperfmonitor.h"

GPUPerfMonitor::GPUPerfMonitor(QObject *parent)
    : QObject(parent)
{
}

GPUPerfMonitor::~GPUPerfMonitor() = default;

int GPUPerfMonitor::getGPUCount() const
{
    QMutexLocker locker(&m_lock);
    return m_gpuCount;
}

QString GPUPerfMonitor::getGPUProductName() const
{
    QMutexLocker locker(&m_lock);
    return m_productName;
}

QString GPUPerfMonitor::getGPUDriverVersion() const
{
    QMutexLocker locker(&m_lock);
    return m_driverVersion;
}

void GPUPerfMonitor::setGPUInfo(int count, const QString &productName, const QString &driverVersion)
{
    QMutexLocker locker(&m_lock);
    m_gpuCount = count;
    m_productName = productName;
    m_driverVersion = driverVersion;
}
