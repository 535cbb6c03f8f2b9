/*
 * Tracks how much physical memory is free, all in MiB. initialize() reads the total once; each
 * CollectSample() then reads the free amount from another WMI class and adds it to a running sum.
 * computeAverages() turns the sum into the average, and resetSamples() starts a new averaging
 * period. Both loads are worked out from the total on request.
 */
#include "memorycollector.h"

#include "vplat/errors.h"

#include <QtDebug>

#include <cmath>
#include <limits>

namespace {

const QString kMemoryCimV2Namespace = QStringLiteral("\\\\.\\root\\cimv2");
const QString kOperatingSystemClass = QStringLiteral("Win32_OperatingSystem");
const QString kFreePhysicalMemory = QStringLiteral("FreePhysicalMemory");
const QString kComputerSystemClass = QStringLiteral("Win32_ComputerSystem");

}  // namespace

MemoryCollector::MemoryCollector()
    : WMICollector(kMemoryCimV2Namespace)
{
}

bool MemoryCollector::initialize()
{
    qDebug() << "MemoryCollector::initialize";
    if (!m_connected && !initWMI())
        return false;
    if (!getTotalPhysicalMemory())
        return false;
    // Until samples have been averaged all memory counts as free, so the average load reads 0.
    m_averageFree.store(m_totalMemory);
    return true;
}

bool MemoryCollector::getTotalPhysicalMemory()
{
    vplat::WmiObject system;
    if (verifyAndReturnUniqueEnumInstance(kComputerSystemClass, &system) != 0) {
        qDebug() << "failed to get interface";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    const vplat::HResult hr = getProperty(system, QStringLiteral("TotalPhysicalMemory"), &value, &isNull);
    if (vplat::failed(hr) || isNull) {
        qDebug().nospace() << "Get failed." << hr;
        return false;
    }
    double bytes = 0;
    // Bytes to MiB, rounded up; a total that no 32-bit count of MiB holds is refused
    // rather than cut.
    const double mebibytes = vplat::succeeded(toDouble(value, &bytes)) ? std::ceil(std::ldexp(bytes, -20)) : -1;
    // A failed conversion arrives here as -1. The negated form also refuses NaN, for which both
    // comparisons are false. As an example, 17179869184 bytes give 16384, and one byte more gives
    // 16385.
    if (!(mebibytes >= 0 && mebibytes <= double(std::numeric_limits<quint32>::max()))) {
        qWarning() << "memory value overflow.";
        return false;
    }
    m_totalMemory = quint32(mebibytes);
    return true;
}

bool MemoryCollector::CollectSample()
{
    vplat::WmiObject system;
    if (verifyAndReturnUniqueEnumInstance(kOperatingSystemClass, &system) != 0) {
        qDebug() << "VerifyAndReturnUniqueEnumInstance failed";
        return false;
    }
    vplat::WmiValue value;
    bool isNull = false;
    const vplat::HResult hr = getProperty(system, kFreePhysicalMemory, &value, &isNull);
    if (vplat::failed(hr) || isNull) {
        qDebug().nospace() << "Get failed. " << hr;
        return false;
    }
    // A 64-bit value (WMI gives it as text): read whole, then KiB to MiB, rounded down; a
    // count of MiB that 32 bits do not hold fails the sample rather than being cut.
    double freeKiB = 0;
    // For example, 4194815 KiB is a little over 4096.49 MiB and counts as 4096.
    const double mebibytes = vplat::succeeded(toDouble(value, &freeKiB)) ? std::floor(std::ldexp(freeKiB, -10)) : -1;
    if (!(mebibytes >= 0 && mebibytes <= double(std::numeric_limits<quint32>::max()))) {
        qWarning() << "Exception caught";
        return false;
    }
    // Reached only after each check has passed, so a failed sample changes neither the current
    // value nor the average.
    m_currentFree = quint32(mebibytes);
    ++m_sampleCount;
    m_freeSum += m_currentFree;
    return true;
}

void MemoryCollector::resetSamples()
{
    m_sampleCount = 0;
    m_freeSum = 0;
}

// Without samples the previous average stands, which also avoids a division by zero. Free amounts
// of 4096 and 4099 average to 8195 / 2 = 4097.
void MemoryCollector::computeAverages()
{
    if (m_sampleCount != 0)
        m_averageFree.store(m_freeSum / m_sampleCount);
}

quint32 MemoryCollector::loadOf(quint32 freeMemory) const
{
    // Only an uninitialised collector has no total; it has no load either.
    if (m_totalMemory == 0)
        return 0;
    // Multiplied first, as the bare quotient would round down to 0: with 16384 in total and 4096
    // free, 12288 * 100 / 16384 is 75.
    return (m_totalMemory - freeMemory) * 100 / m_totalMemory;
}

quint32 MemoryCollector::getCurrentMemoryLoad() const
{
    return loadOf(m_currentFree);
}

quint32 MemoryCollector::getAverageMemoryLoad() const
{
    return loadOf(m_averageFree.load());
}

void MemoryCollector::uninitialize()
{
    m_sampleCount = 0;
    m_totalMemory = 0;
    m_averageFree.store(0);
    m_currentFree = 0;
    WMICollector::uninitialize();
}
