/*
 * Samples one processor's load through WMI and turns the samples into an average. initialize
 * connects and reads the maximum clock speed, and CollectSample then adds each load reading to a
 * running sum and count. computeAverages divides the two and publishes the result in an atomic,
 * and resetSamples starts the next window. Only the average is atomic: the sum, the count and the
 * current load are plain members, so calls that touch them must not overlap across threads.
 */
#include "processorcollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kCimV2Namespace = QStringLiteral("\\\\.\\root\\cimv2");

}  // namespace

// The path names one instance by its key, so no query is needed: index 0 gives
// Win32_Processor.DeviceID="CPU0".
ProcessorCollector::ProcessorCollector(int index)
    : WMICollector(kCimV2Namespace)
    , m_objectPath(QStringLiteral("Win32_Processor") + QLatin1Char('.') + QStringLiteral("DeviceID")
                   + QLatin1Char('=') + QLatin1Char('"') + QStringLiteral("CPU") + QString::number(index)
                   + QLatin1Char('"'))
    , m_index(index)
{
}

bool ProcessorCollector::initialize()
{
    qDebug() << "ProcessorCollector::initialize";
    // An existing connection is kept, so a repeated call only reads the clock speed again.
    if (!m_connected && !initWMI())
        return false;
    if (!getMaxClockSpeed()) {
        qWarning() << "Inside ProcessorCollector::Init() getcloskspeed failed";
        return false;
    }
    return true;
}

void ProcessorCollector::uninitialize()
{
    disconnectWMI();
    m_index = 0;
    m_sampleCount = 0;
    m_loadSum = 0;
    m_maxClockSpeed = 0;
    m_averageLoad.store(0);
}

bool ProcessorCollector::getWMIInterface(vplat::WmiObject *object)
{
    const vplat::HResult hr =
        callServices([&](vplat::WmiServices &services) { return services.getObject(m_objectPath, object); });
    return vplat::succeeded(hr);
}

bool ProcessorCollector::getMaxClockSpeed()
{
    vplat::WmiObject processor;
    if (!getWMIInterface(&processor)) {
        qWarning() << "GetWMIInterface failed";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    const vplat::HResult hr = getProperty(processor, QStringLiteral("MaxClockSpeed"), &value, &isNull);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "Get failed." << hr;
        return false;
    }
    if (isNull) {
        qWarning() << "NULL value returned.";
        return false;
    }
    qint32 clock = 0;
    if (vplat::failed(toInt32(value, &clock))) {
        qWarning() << "Exception caught.";
        return false;
    }
    m_maxClockSpeed = quint32(clock);
    return true;
}

bool ProcessorCollector::CollectSample()
{
    vplat::WmiObject processor;
    if (!getWMIInterface(&processor)) {
        qWarning() << "getWMIInterface failed";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    const vplat::HResult hr = getProperty(processor, QStringLiteral("LoadPercentage"), &value, &isNull);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "CollectSample: Get failed. " << hr;
        return false;
    }
    if (isNull) {
        qWarning() << "CollectSample() LOAD_PERCENTAGE is NULL";
        return false;
    }
    qint32 load = 0;
    if (vplat::failed(toInt32(value, &load))) {
        qWarning() << "Exception caught.";
        return false;
    }
    // Members change only after every check has passed, so a failed sample does not weigh on the
    // average: 20, a failure and 40 give 60 / 2 = 30.
    m_currentLoad = quint32(load);
    ++m_sampleCount;
    m_loadSum += m_currentLoad;
    return true;
}

void ProcessorCollector::resetSamples()
{
    // The published average is left alone, so readers keep the last window's figure until
    // computeAverages runs again.
    m_sampleCount = 0;
    m_loadSum = 0;
}

void ProcessorCollector::computeAverages()
{
    // Without samples the previous average stays and no division by zero occurs. The division
    // drops the fraction: 45 / 2 gives 22.
    if (m_sampleCount != 0)
        m_averageLoad.store(m_loadSum / m_sampleCount);
}
