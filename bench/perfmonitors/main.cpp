/*
 * Measures what performance sampling costs the agent: CPU and heap for terminal sessions, and CPU,
 * child-process CPU and wall time for GPUs. For each size a fresh simulated host is installed and
 * filled with counters, after which the real collectors or the GPU monitor sample it repeatedly.
 * An untimed first sample checks the setup and keeps first-use work out of the mean. The host must
 * be installed and filled before sampling, because the collectors reach it through the
 * process-wide vplat::Host.
 */
#include "resourceusage/gpuperfmonitor.h"
#include "resourceusage/tsperfmonitor.h"
#include "tssessionsperfcollector.h"
#include "tssessionsremotefxcollector.h"

#include "vplat/com.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/registry.h"
#include "vplat/sim/simhost.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

constexpr int kSessionRuns = 200;
constexpr int kGpuRuns = 20;
constexpr int kSamplesPerBatch = 5;

// User plus system CPU of the calling thread, in milliseconds: 1 s and 250000 µs make 1000 + 250 =
// 1250.
double threadCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The same sum for child processes. The system counts a child here once it has ended and been
// waited for, so one still running adds nothing.
double childrenCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Makes a simulated host in its own subfolder and points the process at it, keeping the other
// settings of the current configuration. Callers pass a different name for each size, so no size
// finds the counters of an earlier one. The returned handle is for filling the host.
vplat::sim::SimHost installHost(QTemporaryDir &dir, const QString &name)
{
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.filePath(name));
    vplat::HostConfig config = vplat::Host::instance().config();
    config.mode = vplat::HostMode::Simulated;
    config.hostRoot = host.root();
    vplat::Host::install(config);
    return host;
}

// Gives the host count sessions, each with a performance instance and a network instance of the
// same name. Names begin at "2 Disc", so 50 sessions run up to "51 Disc".
void setSessions(vplat::sim::SimHost &host, int count)
{
    QList<QVariantMap> sessions;
    QList<QVariantMap> connections;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("%1 Disc").arg(i + 2);
        // PageFileBytes is a string because WMI hands out 64-bit integers as text; this value, 6
        // GiB, does not fit in 32 bits.
        sessions << QVariantMap{{QStringLiteral("Name"), name},           {QStringLiteral("HandleCount"), 1000 + i},
                                {QStringLiteral("PageFaultsPersec"), 3},  {QStringLiteral("PageFileBytes"), QStringLiteral("6442450944")},
                                {QStringLiteral("PercentProcessorTime"), 12}, {QStringLiteral("PercentUserTime"), 9},
                                {QStringLiteral("ThreadCount"), 80},      {QStringLiteral("PrivateBytes"), 123456789}};
        QVariantMap connection{{QStringLiteral("Name"), name}};
        // All twelve counters of a connection get the same number, 40 for the first session and 41
        // for the next, since the cost of reading them matters here and not their meaning.
        for (const char *counter : {"CurrentTCPRTT", "CurrentUDPRTT", "CurrentTCPBandwidth", "CurrentUDPBandwidth",
                                    "TotalReceivedRate", "TotalSentRate", "TCPReceivedRate", "TCPSentRate",
                                    "UDPReceivedRate", "UDPSentRate", "LossRate", "RetransmissionRate"})
            connection.insert(QLatin1String(counter), 40 + i);
        connections << connection;
    }
    host.wmi().setInstances(QStringLiteral("root\\cimv2"),
                            QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession"), sessions);
    host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork"),
                            connections);
}

void measureSessions(QTemporaryDir &dir, int count)
{
    vplat::sim::SimHost host = installHost(dir, QStringLiteral("sessions%1").arg(count));
    setSessions(host, count);
    TSSessionsPerfCollector sessions;
    TSSessionsRemoteFxCollector remoteFx;
    // The checks run in order and stop at the first failure. The two samples at the end are the
    // warm-up for the timed loop.
    if (!sessions.initialize() || !remoteFx.initialize() || !sessions.CollectSample() || !remoteFx.CollectSample()) {
        std::printf("sessions %3d: the collectors did not set up\n", count);
        return;
    }
    TimestampedSessionPerfData perfBatch;
    TimestampedSessionRemoteFxData remoteFxBatch;
    const double start = threadCpuMs();
    // The timed part covers both collections and the storing of their maps. The run number serves
    // as the time key, so no sample replaces another.
    for (int i = 0; i < kSessionRuns; ++i) {
        sessions.CollectSample();
        remoteFx.CollectSample();
        // As the monitor saves a sample: both maps under one time.
        perfBatch.insert(i, sessions.sessions());
        remoteFxBatch.insert(i, remoteFx.sessions());
    }
    const double sampleMs = (threadCpuMs() - start) / kSessionRuns;

    // A batch as it leaves the thread: five samples of maps filled anew (no sharing with
    // the collectors' own maps).
    const size_t before = mallinfo2().uordblks;
    TimestampedSessionPerfData batch;
    TimestampedSessionRemoteFxData remoteFxOnly;
    // Resetting before each sample makes the collectors build their maps again, so the batch is
    // charged for five full sets.
    for (int s = 0; s < kSamplesPerBatch; ++s) {
        sessions.resetSamples();
        remoteFx.resetSamples();
        sessions.CollectSample();
        remoteFx.CollectSample();
        batch.insert(s, sessions.sessions());
        remoteFxOnly.insert(s, remoteFx.sessions());
    }
    // The collectors let go of their own samples before the heap is read again, which leaves the
    // batch maps holding the data being weighed.
    sessions.resetSamples();
    remoteFx.resetSamples();
    const size_t after = mallinfo2().uordblks;
    // The share assumes one sample in 30 s: 3 ms of CPU is 3 / 30000 × 100 = 0.01 % of a core. The
    // heap difference is in bytes and divided by 1024.
    std::printf("sessions %3d: one sample CPU %7.3f ms (%.4f %% of one core every 30 s)   batch memory %7.1f KiB\n",
                count, sampleMs, sampleMs / 30000.0 * 100.0, double(after - before) / 1024.0);
}

void measureGpus(QTemporaryDir &dir, int count)
{
    vplat::sim::SimHost host = installHost(dir, QStringLiteral("gpus%1").arg(count));
    // Programs the monitor starts are replaced by a stub expected in vplat::executableFolder(), so
    // the child figure is the stub's CPU and not that of a real Get-Counter.
    host.programs().mapAllToStub(vplat::executableFolder() + QStringLiteral("/velmora-progstub"));
    const QString name = QStringLiteral("NVIDIA A10");
    const QString adapterClass = QStringLiteral(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000");
    host.registry().setValue(adapterClass, QStringLiteral("DriverDesc"), vplat::RegValue{1, name});
    // 24 GiB. The cast makes the product 64-bit; in plain int it would overflow.
    host.registry().setValue(adapterClass, QStringLiteral("HardwareInformation.qwMemorySize"),
                             vplat::RegValue{11, qint64(24) * 1073741824});
    QMap<QString, double> memory;
    QMap<QString, double> engines;
    for (int g = 0; g < count; ++g) {
        // This number ties a GPU's registry entry to its counters: it is stored as AdapterLuid and
        // also written into the instance names below.
        const quint32 luid = 0xC000 + quint32(g);
        const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\DirectX\\{adapter-%1}").arg(g);
        host.registry().setValue(key, QStringLiteral("Description"), vplat::RegValue{1, name});
        host.registry().setValue(key, QStringLiteral("AdapterLuid"), vplat::RegValue{11, qint64(luid)});
        // Twenty processes per GPU.
        for (int p = 0; p < 20; ++p) {
            // The LUID is padded to eight hex digits and process IDs step by 100 per GPU, so
            // twenty processes never run into the next GPU's range. Process 3 on GPU 1 becomes
            // pid_103_luid_0x00000000_0x0000c001_phys_0.
            const QString instance = QStringLiteral("pid_%1_luid_0x00000000_0x%2_phys_0").arg(100 * g + p).arg(luid, 8, 16, QLatin1Char('0'));
            // 256 MiB and 2.5 % for each process, so a GPU's twenty add up to 5 GiB and 50 %.
            memory.insert(instance, 268435456.0);
            engines.insert(instance + QStringLiteral("_eng_0_engtype_3D"), 2.5);
        }
    }
    host.pdh().setCounter(GPUPerfMonitor::MemoryCounterPath, memory);
    host.pdh().setCounter(QStringLiteral("\\GPU Engine(*)\\Utilization Percentage"), engines);

    GPUPerfMonitor monitor;
    monitor.initialize(150000, 5);
    // Supplies name, version and count directly, and has to be set before initializeHelper() runs.
    // The lambda holds name by reference; name is declared before the monitor and so outlives it.
    monitor.setGpuDetector([&name, count](QString &gpuName, QString &version, int &gpuCount) {
        gpuName = name;
        version = QStringLiteral("31.0.15.3598");
        gpuCount = count;
    });
    // The first sample is taken here, outside the timing, once the helper is ready.
    if (!monitor.initializeHelper() || !monitor.collectSamples()) {
        std::printf("gpus %d: detection or the first sample failed\n", count);
        return;
    }
    QElapsedTimer wall;
    wall.start();
    const double start = threadCpuMs();
    const double childStart = childrenCpuMs();
    for (int i = 0; i < kGpuRuns; ++i)
        monitor.collectSamples();
    const double sampleMs = (threadCpuMs() - start) / kGpuRuns;
    const double childMs = (childrenCpuMs() - childStart) / kGpuRuns;
    // Wall time also includes waiting for the child, which the thread's CPU leaves out. elapsed()
    // gives whole milliseconds, so over 20 runs the mean moves in steps of 0.05 ms.
    std::printf("gpus %d: one sample CPU %7.3f ms in the agent, %7.3f ms in the Get-Counter stand-in, wall %7.1f ms\n",
                count, sampleMs, childMs, double(wall.elapsed()) / kGpuRuns);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // The agent logs at debug level only when asked to; the figures leave logging out.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    // COM is set up on this thread before any collector is created. A size whose setup fails
    // prints a line and returns, and the remaining sizes still run.
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    for (const int sessions : {1, 50, 200})
        measureSessions(dir, sessions);
    for (const int gpus : {1, 4})
        measureGpus(dir, gpus);
    return 0;
}
