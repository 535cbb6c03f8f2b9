/*
 * Joins two WMI sources into one record per GPU, keyed by the GPU's id. initialize() runs an
 * ordinary query for the facts that stay the same, such as names and driver version.
 * CollectSample() then binds a high-performance enumerator on first use, refreshes it and
 * overwrites the sizes and loads, carrying the queried facts over. The property handles tie this
 * together: they are zero until bound, and uninitialize() zeroes them again so that the next
 * sample binds anew.
 */
#include "gpuperfcollector.h"

#include "vplat/errors.h"

#include <QtDebug>

namespace {

const QString kGpuClass = QStringLiteral("Gpu");

}  // namespace

GpuPerfCollector::GpuPerfCollector()
    : WMICollector(QStringLiteral("\\\\.\\root\\cimv2\\nv"))
{
}

// This body runs before the base class destructor, so the enumerator is released while the
// inherited WMI state still exists.
GpuPerfCollector::~GpuPerfCollector()
{
    qDebug() << "GpuPerfCollector::~GpuPerfCollector";
    m_enum.release();
}

// Pairs each property name with the address of its handle member. Binding, the check for being
// bound and the reset all walk this list, so a new property needs an entry here.
QList<QPair<QString, qint32 *>> GpuPerfCollector::handles()
{
    return {{QStringLiteral("id"), &m_idHandle},
            {QStringLiteral("memorySizePhysical"), &m_memorySizePhysicalHandle},
            {QStringLiteral("memorySizeVirtual"), &m_memorySizeVirtualHandle},
            {QStringLiteral("percentGpuUsage"), &m_percentGpuUsageHandle},
            {QStringLiteral("percentGpuMemoryUsage"), &m_percentGpuMemoryUsageHandle}};
}

bool GpuPerfCollector::initialize()
{
    qDebug() << "GpuPerfCollector::initialize";
    if (!isConnected() && !initWMI())
        return false;
    // Filled apart from m_gpus, so a failed query leaves the earlier records alone and a
    // successful one drops GPUs that are gone.
    QMap<quint32, GPUPerfData> gpus;
    if (!getGPUInfo(gpus))
        return false;
    m_gpus = gpus;
    return true;
}

void GpuPerfCollector::uninitialize()
{
    m_enum.release();
    m_enumId = 0;
    // A handle left nonzero would make addObjectToRefresher() report the released enumerator as
    // still bound.
    for (const auto &handle : handles())
        *handle.second = 0;
    m_gpus.clear();
    WMICollector::uninitialize();
}

// Only the latest reading of each GPU is kept and nothing is summed, so there is nothing to reset
// here or to average in computeAverages().
void GpuPerfCollector::resetSamples()
{
}

void GpuPerfCollector::computeAverages()
{
}

bool GpuPerfCollector::getGPUInfo(QMap<quint32, GPUPerfData> &gpus)
{
    qDebug() << "GpuPerfCollector::getGPUInfo";
    vplat::WmiEnumerator enumerator;
    const vplat::HResult hr = callServices([&](vplat::WmiServices &services) {
        return services.execQuery(QStringLiteral("WQL"), QStringLiteral("Select * from ") + kGpuClass,
                                  vplat::WbemFlagForwardOnly, &enumerator);
    });
    if (vplat::failed(hr))
        return false;
    bool any = false;
    // Any result but HrOk ends the loop, and the GPUs read up to then are kept.
    for (;;) {
        vplat::WmiObject object;
        if (nextEnumObject(enumerator, &object, kGpuClass) != vplat::HrOk)
            break;
        any = true;
        GPUPerfData gpu;
        vplat::WmiValue value;
        bool isNull = false;
        if (vplat::succeeded(getProperty(object, QStringLiteral("id"), &value, &isNull)) && !isNull) {
            qint32 id = 0;
            // An unsigned value is taken directly, because an id above 2147483647 does not fit the
            // signed result of toInt32(). A null or unreadable id skips this block and stays 0.
            if (value.type() == vplat::WmiValue::UI4) {
                gpu.id = value.data().toUInt();
            } else if (vplat::succeeded(toInt32(value, &id))) {
                gpu.id = quint32(id);
            } else {
                qWarning() << "GPU id is not a number, GPU left out";
                continue;
            }
        }
        for (const auto &[property, field] : {std::pair{QStringLiteral("productName"), &gpu.productName},
                                              std::pair{QStringLiteral("archName"), &gpu.archName}}) {
            if (vplat::succeeded(getProperty(object, property, &value, &isNull)) && !isNull)
                toText(value, field);
        }
        QString version;
        // Asked again for each GPU; a failure ends the whole query, with the GPUs inserted before
        // it still in the caller's map.
        if (!getGPUDriverVersion(version)) {
            qDebug() << "Failed to get GPU driver Version";
            return false;
        }
        gpu.driverVersion = version;
        gpus.insert(gpu.id, gpu);
    }
    if (!any) {
        qWarning() << "No Gpu detected by WMI";
        return false;
    }
    return true;
}

bool GpuPerfCollector::getGPUDriverVersion(QString &version)
{
    qDebug() << "GpuPerfCollector::getGPUDriverVersion";
    vplat::WmiObject system;
    const int found = verifyAndReturnUniqueEnumInstance(QStringLiteral("System"), &system);
    if (found < 0 || found == 1) {
        qWarning() << "verifyAndReturnUniqueEnumInstance failed";
        return false;
    }
    vplat::WmiValue driver;
    // The version text sits in an object embedded in the property. If either is missing, version
    // stays as it was and the result is still true.
    if (vplat::succeeded(system.get(QStringLiteral("verDisplayDriver"), &driver))
        && driver.type() == vplat::WmiValue::Object) {
        vplat::WmiValue text;
        if (vplat::succeeded(driver.object().get(QStringLiteral("strValue"), &text)))
            toText(text, &version);
    }
    return true;
}

vplat::HResult GpuPerfCollector::addObjectToRefresher()
{
    // A single zero handle is enough to bind the whole set again. Once all are set, HrFalse is
    // returned, which like COM's S_FALSE is a success code, so sampling goes on.
    bool bound = true;
    for (const auto &handle : handles())
        bound = bound && *handle.second != 0;
    if (bound)
        return vplat::HrFalse;
    return addHiPerfEnum(kGpuClass, handles(), &m_enum, &m_enumId, false, false);
}

bool GpuPerfCollector::CollectSample()
{
    const vplat::HResult hr = addObjectToRefresher();
    if (vplat::failed(hr)) {
        qWarning().nospace() << "AddObjectToRefresher failed [" << hr << "]";
        return false;
    }
    QList<vplat::WmiObjectAccess> objects;
    if (!refreshHiPerfObjects(m_enum, &objects))
        return false;
    for (const vplat::WmiObjectAccess &object : std::as_const(objects)) {
        GPUPerfData gpu;
        readPropertyDWORD(object, m_idHandle, &gpu.id);
        readPropertyDWORD(object, m_memorySizePhysicalHandle, &gpu.memorySizePhysical);
        readPropertyDWORD(object, m_memorySizeVirtualHandle, &gpu.memorySizeVirtual);
        readPropertyDWORD(object, m_percentGpuUsageHandle, &gpu.percentGpuUsage);
        readPropertyDWORD(object, m_percentGpuMemoryUsageHandle, &gpu.percentGpuMemoryUsage);
        // insert() replaces the whole record, so the queried texts have to be copied over first.
        // An id that the query did not report gets empty texts and is added.
        const GPUPerfData known = m_gpus.value(gpu.id);
        gpu.productName = known.productName;
        gpu.archName = known.archName;
        gpu.driverVersion = known.driverVersion;
        // As the provider reports them: a virtual size below the physical one wraps.
        gpu.memorySizeVirtualOnly = gpu.memorySizeVirtual - gpu.memorySizePhysical;
        m_gpus.insert(gpu.id, gpu);
    }
    return true;
}
