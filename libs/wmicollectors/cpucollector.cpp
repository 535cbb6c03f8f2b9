/*
 * Measures the whole machine's CPU load by asking WMI for the processor count and running one
 * ProcessorCollector per processor. initialize() has to succeed first, since it fills the list
 * that the other methods walk. Each CollectSample() passes the request on to the processors and
 * averages their current loads. computeAverages() has each processor work out its own average,
 * which getAverageLoad() and computeAvailableClockSpeed() then read.
 */
#include "cpucollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kCpuCimV2Namespace = QStringLiteral("\\\\.\\root\\cimv2");

}  // namespace

CPUCollector::CPUCollector()
    : WMICollector(kCpuCimV2Namespace)
{
}

CPUCollector::~CPUCollector() = default;

// Each collector is uninitialized while the list still owns it; clearing the list then destroys
// them.
void CPUCollector::clearProcessors()
{
    for (const auto &processor : m_processors)
        processor->uninitialize();
    m_processors.clear();
}

bool CPUCollector::initialize()
{
    qDebug() << "CPUCollector::initialize";
    // A repeated initialize() keeps an open connection and reads only the count and the processors
    // anew.
    if (!m_connected && !initWMI())
        return false;
    if (!GetNumProcessorsFromWMI())
        return false;
    qDebug() << "Number of processors :" << m_processorCount;
    m_totalClockSpeed = 0;
    if (!m_processors.empty()) {
        qDebug() << "Previous processor list exist, it will be cleared";
        clearProcessors();
    }
    for (quint32 index = 0; index < m_processorCount; ++index) {
        auto processor = std::make_unique<ProcessorCollector>(int(index));
        // Only a collector that is set up joins the list: a sample never reads one that is not.
        if (!processor->initialize())
            return false;
        m_totalClockSpeed += processor->getMaxClockSpeedValue();
        m_processors.push_back(std::move(processor));
    }
    return true;
}

bool CPUCollector::GetNumProcessorsFromWMI()
{
    vplat::WmiObject system;
    if (verifyAndReturnUniqueEnumInstance(QStringLiteral("Win32_ComputerSystem"), &system) != 0) {
        qWarning() << "verifyAndReturnUniqueEnumInstance failed";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    const vplat::HResult hr = getProperty(system, QStringLiteral("NumberOfProcessors"), &value, &isNull);
    if (vplat::failed(hr)) {
        qWarning().nospace() << "GetNumProcessorsFromWMI failed." << hr;
        return false;
    }
    if (isNull) {
        qWarning() << "Number of processors NULL";
        return false;
    }
    qint32 count = 0;
    if (vplat::failed(toInt32(value, &count))) {
        qWarning() << "Exception caught.";
        return false;
    }
    m_processorCount = quint32(count);
    return true;
}

bool CPUCollector::CollectSample()
{
    m_currentLoad = 0;
    for (const auto &processor : m_processors) {
        processor->CollectSample();
        m_currentLoad += processor->getCurrentLoad();
    }
    // Dividing only above one processor also keeps an empty list from dividing by zero; its load
    // stays 0. Loads of 30 and 45 give 75 / 2 = 37.
    if (m_processors.size() > 1)
        m_currentLoad /= quint32(m_processors.size());
    return true;
}

void CPUCollector::resetSamples()
{
    for (const auto &processor : m_processors)
        processor->resetSamples();
}

void CPUCollector::computeAverages()
{
    for (const auto &processor : m_processors)
        processor->computeAverages();
}

quint32 CPUCollector::getAverageLoad() const
{
    quint32 sum = 0;
    for (const auto &processor : m_processors)
        sum += processor->getAverageLoad();
    if (m_processors.size() > 1)
        sum /= quint32(m_processors.size());
    return sum;
}

// Adds up the idle share of each processor's maximum clock speed. Multiplying before dividing by
// 100 keeps the precision: a load of 25 at 3000 gives 75 * 3000 / 100 = 2250.
quint32 CPUCollector::computeAvailableClockSpeed() const
{
    quint32 available = 0;
    for (const auto &processor : m_processors)
        available += (100 - processor->getAverageLoad()) * processor->getMaxClockSpeedValue() / 100;
    return available;
}

void CPUCollector::uninitialize()
{
    m_processorCount = 0;
    m_totalClockSpeed = 0;
    clearProcessors();
    WMICollector::uninitialize();
}
