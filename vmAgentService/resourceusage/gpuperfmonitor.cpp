/*
 * Samples GPU memory and 3D engine use on a thread of its own and hands the samples on in batches.
 * The thread first retries detection until it knows the GPU's name, driver, memory size and
 * adapter LUIDs, then alternates a pause with a sample taken from PDH and from a PowerShell child
 * process. Both sources name a GPU by its LUID, which is translated to a small ordinal that keys
 * the data maps. initialize() must succeed before the thread starts, because run() divides by its
 * values. The count and the published texts are shared with other threads under m_lock, while the
 * sampling maps are used by the thread's own methods without it.
 */
#include "resourceusage/gpuperfmonitor.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "util/o1util.h"

#include "vplat/childprograms.h"
#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/perfcounters.h"
#include "vplat/registrysettings.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtDebug>

#include <cmath>
#include <exception>
#include <limits>

// The (*) asks for every instance, and one GPU can have many of them, so the values are added up
// per GPU before use.
const QString GPUPerfMonitor::MemoryCounterPath = QStringLiteral("\\GPU Process Memory(*)\\Local Usage");

namespace {

const QString kDisplayAdapterClassKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}");
const QString kDirectXKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\DirectX");
// Limited to the 3D engines, so work on other engine types does not enter the figure. The JSON
// output lets the samples be parsed without depending on console column widths.
const QString kUtilizationCommand = QStringLiteral(
    "((Get-Counter \"\\GPU Engine(*engtype_3D)\\Utilization Percentage\").CounterSamples) | Select  Path,CookedValue "
    "|  ConvertTo-Json");
constexpr quint32 kPdhFmtDouble = 0x200;

// The video controllers that have a video processor, through the agent's WMI helper.
void gpuDetectorFromVideoControllers(QString &name, QString &driverVersion, int &count)
{
    // The helper takes the driver version before the name, the reverse of this function's own
    // order. Both are strings, so a swap would compile unnoticed.
    O1AgentUtils::getGpuDriverVersion(driverVersion, name, count);
}

}  // namespace

GPUPerfMonitor::GPUPerfMonitor(QObject *parent)
    : QThread(parent)
    , m_gpuDetector(&gpuDetectorFromVideoControllers)
    , m_stopEvent(vplat::Event::create(true, false))
{
    m_waitHandles << m_stopEvent;
    // With a parent that is not an AgentModule, or with none, the cast gives null and the thread
    // waits on its own stop event alone.
    if (auto *module = qobject_cast<AgentModule *>(parent))
        m_waitHandles.prepend(module->getAgentGoingDownEvent());
}

GPUPerfMonitor::~GPUPerfMonitor()
{
    // Qt aborts the process when a QThread is destroyed while it still runs, so the thread is
    // joined first.
    if (isRunning())
        stop();
    logDebug(0) << "Destroying GPUPerfMonitor ...";
}

bool GPUPerfMonitor::initialize(quint32 reportInterval, quint32 samplesPerReport)
{
    logDebug(0) << "Initialization... Num of samples " << samplesPerReport << "Sampling every (in miliseconds): "
                << reportInterval;
    setObjectName(QStringLiteral("O1GPUPerfMonitorThread"));
    // A batch of no samples would never be complete, and the pace would divide by zero; a
    // pace of 0 ms between samples would spin.
    if (samplesPerReport == 0 || reportInterval / samplesPerReport == 0)
        return false;
    // Stored without the lock and read by run(), so these have to be set before the thread starts.
    // An interval of 60000 with 12 samples gives a pace of 5000 ms; 500 with 1000 samples would
    // give 0 and was refused above.
    m_reportInterval = reportInterval;
    m_samplesPerReport = samplesPerReport;
    return true;
}

bool GPUPerfMonitor::stop()
{
    logDebug(0) << "GPUPerfMonitor will be stopped";
    // The owner sets the going-down event first; a monitor without one ends through its own.
    // An event that is closed or was never made fails the thread's wait at once, which ends
    // the thread as the set does.
    static_cast<void>(m_stopEvent.set());
    vplat::joinThread(this);
    logDebug(0) << "GPUPerfMonitor stopped";
    return true;
}

int GPUPerfMonitor::getGPUCount() const
{
    QMutexLocker locker(&m_lock);
    return m_gpuCount;
}

QString GPUPerfMonitor::getGPUProductName() const
{
    QMutexLocker locker(&m_lock);
    return m_publishedName;
}

QString GPUPerfMonitor::getGPUDriverVersion() const
{
    QMutexLocker locker(&m_lock);
    return m_publishedDriverVersion;
}

void GPUPerfMonitor::setGPUInfo(int count, const QString &productName, const QString &driverVersion)
{
    // The three values change together under one lock, but each getter locks separately. Until
    // detection succeeds, the getters return the members' initial values.
    QMutexLocker locker(&m_lock);
    m_gpuCount = count;
    m_publishedName = productName;
    m_publishedDriverVersion = driverVersion;
}

bool GPUPerfMonitor::initializeHelper()
{
    try {
        QString name;
        QString version;
        int count = 0;
        m_gpuDetector(name, version, count);
        if (name.isEmpty())
            return false;
        // The name has to be stored before the two registry reads, because both find their entries
        // by comparing with m_gpuName.
        m_gpuName = name;
        m_gpuDriverVersion = version;
        getGPURam();
        readDirectXAdapters();
        // Needs a memory size, since percentages are computed from it. A missing LUID does not
        // fail detection; samples of an adapter without an ordinal are dropped later. Nothing is
        // published until this test passes.
        if (count > 0 && m_gpuRamSize != 0) {
            setGPUInfo(count, m_gpuName, m_gpuDriverVersion);
            m_initialized = true;
            return true;
        }
        return false;
    } catch (const std::exception &) {
        qWarning() << "Caught exception while GPUPerfMonitor initialize";
        return false;
    }
}

void GPUPerfMonitor::getGPURam()
{
    const vplat::RegistrySettings settings(kDisplayAdapterClassKey);
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys) {
        if (!key.contains(QLatin1String("DriverDesc")) || settings.value(key).toString() != m_gpuName)
            continue;
        // The part before the slash names the adapter's subkey: "0000/DriverDesc" gives "0000",
        // and the size is then looked up as "0000/HardwareInformation.qwMemorySize", with
        // MemorySize as the fallback.
        const QString prefix = key.left(key.indexOf(QLatin1Char('/')));
        QString sizeKey = prefix + QLatin1String("/HardwareInformation.qwMemorySize");
        if (!settings.contains(sizeKey)) {
            sizeKey = prefix + QLatin1String("/HardwareInformation.MemorySize");
            if (!settings.contains(sizeKey)) {
                qWarning() << "Could not get MemorySize for GPU, can not procceed with GPU performance collection";
                continue;
            }
        }
        // If several adapters carry the same name, the last one with a size wins. An adapter
        // without a size is skipped and leaves an earlier result in place.
        m_gpuRamSize = settings.value(sizeKey).toLongLong();
        logDebug(0) << "GPU RAM size: " << m_gpuRamSize;
    }
}

void GPUPerfMonitor::readDirectXAdapters()
{
    const vplat::RegistrySettings settings(kDirectXKey);
    const QStringList keys = settings.allKeys();
    // Ordinals start at 1 and follow the order of the registry keys; an adapter without a LUID
    // uses up no number. A repeated detection starts at 1 again and overwrites the entries of the
    // same LUIDs.
    qint32 ordinal = 1;
    for (const QString &key : keys) {
        if (!key.contains(QLatin1String("Description")) || settings.value(key).toString() != m_gpuName)
            continue;
        const QString luidKey = key.left(key.indexOf(QLatin1Char('/'))) + QLatin1String("/AdapterLuid");
        if (settings.contains(luidKey))
            m_adapterOrdinals.insert(qint32(settings.value(luidKey).toLongLong()), ordinal++);
    }
}

int GPUPerfMonitor::gpuIndexFromInstanceName(const QString &instanceName) const
{
    // For "pid_8_luid_0x00000000_0x0000D3F1_phys_0" the cut between the markers is
    // "_luid_0x00000000_0x0000D3F1". Dropping 17 characters leaves "0x0000D3F1", and without its
    // prefix that parses as hexadecimal 54257. A name lacking either marker gives -1.
    const qsizetype luid = instanceName.indexOf(QLatin1String("_luid_"));
    const qsizetype phys = instanceName.indexOf(QLatin1String("_phys"));
    if (luid < 0 || phys < 0)
        return -1;
    // "_luid_", the high part's ten characters and "_" lead to the low part.
    QString lowPart = instanceName.mid(luid, phys - luid).mid(17);
    if (lowPart.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        lowPart = lowPart.mid(2);
    bool ok = false;
    const quint32 low = lowPart.toUInt(&ok, 16);
    if (!ok || lowPart.isEmpty())
        return -1;
    // The same narrowing to qint32 as when the map was filled, so a low part above 0x7FFFFFFF
    // turns negative on both sides and still matches. An unknown adapter gives -1.
    return m_adapterOrdinals.value(qint32(low), -1);
}

void GPUPerfMonitor::addToOrdinal(QMap<quint32, double> &sums, const QString &instanceName, double value) const
{
    const int ordinal = gpuIndexFromInstanceName(instanceName);
    // A new ordinal starts at 0.0, so instances of 30 and 12.5 on one GPU add up to 42.5.
    if (ordinal != -1)
        sums[quint32(ordinal)] += value;
}

bool GPUPerfMonitor::collectPerformanceCounters(const QString &counterPath)
{
    // The query is opened and closed within one call, so each return after a successful open has
    // to close it.
    vplat::PerfCounters pdh = vplat::Host::instance().pdh();
    vplat::PdhQuery query;
    qint32 status = pdh.openQuery(&query);
    if (status != 0) {
        qWarning() << "Error: Failed to open query: " << status;
        return false;
    }
    // The English path: the counter names differ on a machine in another language.
    vplat::PdhCounter counter;
    status = pdh.addEnglishCounter(query, counterPath, &counter);
    if (status != 0) {
        qWarning() << "Failed to add counter to query: " << status;
        pdh.closeQuery(query);
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        status = pdh.collectQueryData(query);
        if (status != 0) {
            qWarning() << "Failed to collect query data :" << status;
            pdh.closeQuery(query);
            return false;
        }
    }
    // The first call passes no list and asks just for the buffer size. The expected answer is
    // therefore "more data"; any other status, 0 included, ends the collection as failed.
    quint32 bufferBytes = 0;
    status = pdh.formattedCounterArray(counter, kPdhFmtDouble, &bufferBytes, nullptr);
    if (status != vplat::HrPdhMoreData) {
        qWarning() << "Failed to get utilization data size: " << status;
        pdh.closeQuery(query);
        return false;
    }
    QList<vplat::PdhItem> items;
    status = pdh.formattedCounterArray(counter, kPdhFmtDouble, &bufferBytes, &items);
    logDebug(0) << "Item count is: " << items.size();
    if (status != 0) {
        qWarning() << "Failed to get counter data: " << status;
        pdh.closeQuery(query);
        return false;
    }
    QMap<quint32, double> sums;
    for (const vplat::PdhItem &item : std::as_const(items))
        addToOrdinal(sums, item.instanceName, item.value);
    for (auto it = sums.constBegin(); it != sums.constEnd(); ++it) {
        // Creates the GPU's entry even if its value is refused below, so the GPU still appears in
        // the sample.
        m_gpuPerfDataMap[it.key()].id = it.key();
        if (m_gpuRamSize == 0)
            break;
        // Compared before the conversion: a value far out of range must not wrap into one.
        const double percent = std::trunc(it.value() / double(m_gpuRamSize) * 100.0);
        logDebug(0) << "GPU memory Utilization: " << percent;
        // Written as a negation so that NaN is refused as well. A refused value leaves the
        // percentage from an earlier sample of the same batch in place.
        if (!(percent <= 100.0)) {
            qWarning() << "Detected high value from backend for GPU memory Utilization";
            continue;
        }
        // Negative values are raised to 0 first, because converting a negative double to an
        // unsigned integer is undefined.
        m_gpuPerfDataMap[it.key()].percentGpuMemoryUsage = quint32(qMax(0.0, percent));
    }
    pdh.closeQuery(query);
    return true;
}

bool GPUPerfMonitor::collectCountersGPUUtilization()
{
    QProcess process;
    vplat::Host::instance().programs().start(process, systemProgramPath(QStringLiteral("powershell.exe")),
                                             {kUtilizationCommand}, QIODevice::ReadWrite);
    // Scaled like every delay, but never below what a child program needs to start at all.
    const qint64 bound = qMax(vplat::scaledMs(qint64(UtilizationTimeoutMs)), vplat::leastChildProgramBoundMs());
    // Blocks the thread without watching the stop events, so stop() may have to wait until the
    // child ends or the bound runs out. The bound is capped because waitForFinished takes an int.
    // On a time-out, the return destroys the QProcess, which kills a child still running.
    if (!process.waitForFinished(int(qMin<qint64>(bound, std::numeric_limits<int>::max())))) {
        qWarning() << "Wait Failed for collecting GPU utilization counters";
        return false;
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    QJsonArray samples;
    if (!output.isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(output.toUtf8());
        // ConvertTo-Json writes a bare object for a single sample and an array for several, so the
        // single one is wrapped. Empty output or text that is not JSON leaves no samples, and the
        // call still returns true.
        if (document.isObject())
            samples.append(document.object());
        else if (document.isArray())
            samples = document.array();
    }
    QMap<quint32, double> sums;
    for (const QJsonValue &sample : std::as_const(samples)) {
        const QJsonObject object = sample.toObject();
        // Path is a full counter path, not a bare instance name, but the parser just searches for
        // its markers. A sample without a Path yields -1 and is dropped.
        addToOrdinal(sums, object.value(QLatin1String("Path")).toString(),
                     object.value(QLatin1String("CookedValue")).toDouble(0));
    }
    for (auto it = sums.constBegin(); it != sums.constEnd(); ++it) {
        m_gpuPerfDataMap[it.key()].id = it.key();
        logDebug(0) << "GPU Percentage Utilization: " << it.value();
        // Tested before truncation, unlike the memory figure: a sum of 100.4 is refused here,
        // while 100.4 percent of memory passes as 100. Two processes at 70 and 40 make 110, and
        // the GPU keeps its earlier value.
        if (!(it.value() <= 100.0)) {
            qWarning() << "Detected high value from backend for GPU Percentage Utilization";
            continue;
        }
        m_gpuPerfDataMap[it.key()].percentGpuUsage = quint32(qMax(0.0, std::trunc(it.value())));
    }
    return true;
}

bool GPUPerfMonitor::collectSamples()
{
    // Both collectors run before either result is tested, so a failure of the first does not skip
    // the second. Values already written to m_gpuPerfDataMap stay there even if the sample is
    // rejected.
    const bool memory = collectPerformanceCounters(MemoryCounterPath);
    const bool utilization = collectCountersGPUUtilization();
    if (!memory || !utilization) {
        qWarning() << "GPUCollector CollectSample failed";
        return false;
    }
    return true;
}

bool GPUPerfMonitor::savePerfCountersHelper()
{
    // Read once, so all GPUs of a sample carry the same time. A GPU that did not report this time
    // is stored with its last values from the batch.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_gpuPerfDataMap.constBegin(); it != m_gpuPerfDataMap.constEnd(); ++it)
        m_timeStampedGPUPerfData[it.key()].append({now, it.value()});
    return true;
}

bool GPUPerfMonitor::pause(int ms)
{
    // Anything but a time-out means the thread has to end: an event that was set, or a wait that
    // failed. Treating a failed wait as a pause would make the loops spin.
    if (vplat::waitForAny(m_waitHandles, vplat::scaledMs(ms)) != vplat::WaitTimeout) {
        qWarning() << "Got close event or wait failed, going to stop GPU performance monitor";
        return false;
    }
    return true;
}

void GPUPerfMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    bool detected = false;
    for (int attempt = 1; attempt <= MaxDetectionAttempts && !detected; ++attempt) {
        if (initializeHelper()) {
            detected = true;
            break;
        }
        logDebug(0) << "Initailize failed,will retry again";
        // A stop during detection leaves detected false, so the sampling part below is skipped.
        // The pause also follows the last failed attempt.
        if (!pause(DetectionPauseMs))
            break;
        if (attempt == MaxDetectionAttempts)
            logDebug(0) << "GPU not detected,exiting the GPU monitor thread";
    }

    if (detected) {
        Q_EMIT reportGPUtoControl(QStringLiteral("GPU_DETECTED"));
        // The pause between samples. Collection time comes on top of it, so a batch takes longer
        // than the report interval.
        const int pace = int(m_reportInterval / m_samplesPerReport);
        quint32 samplesTaken = 0;
        while (pause(pace)) {
            if (!collectSamples()) {
                logDebug(0) << "collectSamples failed. Continuing loop.";
                // Goes back through pause(), so repeated failures keep the pace. A failed sample
                // is not counted, which lengthens the batch instead of leaving a gap in its number
                // of samples.
                continue;
            }
            savePerfCountersHelper();
            if (++samplesTaken == m_samplesPerReport) {
                // Emitted before the maps are cleared. Clearing m_gpuPerfDataMap too keeps old
                // percentages, and GPUs no longer reported, out of the next batch. A batch cut off
                // by a stop is not sent.
                Q_EMIT gpuResourceUsageAvailable(m_timeStampedGPUPerfData);
                m_timeStampedGPUPerfData.clear();
                m_gpuPerfDataMap.clear();
                samplesTaken = 0;
            }
        }
    }

    // Drops the connections to all of this object's signals, including finished(), which QThread
    // emits after run() returns. Whoever needs to know the end has to join the thread, and a
    // restart needs new connections.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    m_initialized = false;
}
