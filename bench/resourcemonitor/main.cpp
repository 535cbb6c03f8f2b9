/*
 * Measures the CPU cost of resource monitoring: a single memory and CPU sampling pass, and a whole
 * reporting cycle of five passes, averaging and building the JSON request body. main() does this
 * on simulated hosts with one and four processor packages and then on the real machine in Linux
 * mode. Each host is installed before measure() creates its collectors, which read through the
 * process-wide vplat::Host. One module object serves all three runs and carries the collected data
 * to the request.
 */
#include "controlcomm/agentapiupdateresourceusagerequest.h"
#include "cpucollector.h"
#include "memorycollector.h"
#include "vmagentmodule.h"

#include "vplat/com.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

namespace {

constexpr int kRuns = 200;
constexpr int kSamplesPerBatch = 5;

double threadCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

class BenchResourceModule : public VMAgentModule {
public:
    BenchResourceModule() { m_vmRegKey = QStringLiteral("0123456789abcdef0123456789abcdef"); }
};

// Creates a host and makes it the process's current one; false if it could not be created. The
// folder is named after packages, so calls need different counts to stay apart: host1, host4 and
// host0 here. The local handle may go, because the configuration keeps the root path.
bool installHost(QTemporaryDir &dir, vplat::HostMode mode, int packages)
{
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.filePath(QStringLiteral("host%1").arg(packages)), mode);
    if (!host.isValid())
        return false;
    // Loads rise by 20 a package: four get 10, 30, 50 and 70, a mean of 40. With a count of 0, as
    // for Linux mode, none is set.
    for (int i = 0; i < packages; ++i)
        host.machine().setCpuLoad(i, 10 + 20 * i);
    host.machine().setMemory(quint64(17179869184), 4194304);
    vplat::HostConfig config = vplat::Host::instance().config();
    config.mode = mode;
    config.hostRoot = host.root();
    vplat::Host::install(config);
    return true;
}

// One sampling pass as the monitor takes it: a memory sample, then a CPU sample.
void samplingPass(CPUCollector &cpu, MemoryCollector &memory, TimestampedResourceUsageSamples &cpuSamples,
                  TimestampedResourceUsageSamples &memorySamples)
{
    memory.CollectSample();
    cpu.CollectSample();
    // Passes follow one another faster than the clock's millisecond, and a repeated key would
    // replace a sample. Adding the number already stored keeps keys apart: five passes within
    // millisecond t get t to t + 4. Both maps are cleared together, so one size serves for both.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() + cpuSamples.size();
    cpuSamples.insert(now, cpu.getCurrentLoad());
    memorySamples.insert(now, memory.getCurrentMemoryLoad());
}

// Prints the cost of one pass and of one cycle for the installed host. If a collector does not set
// up, it prints that and measures nothing.
void measure(const char *mode, int packages, BenchResourceModule &module)
{
    CPUCollector cpu;
    MemoryCollector memory;
    if (!cpu.initialize() || !memory.initialize()) {
        std::printf("%-10s %d package(s): the collectors did not set up\n", mode, packages);
        return;
    }
    TimestampedResourceUsageSamples cpuSamples;
    TimestampedResourceUsageSamples memorySamples;
    samplingPass(cpu, memory, cpuSamples, memorySamples);   // warm-up: caches and the first reading

    double start = threadCpuMs();
    for (int i = 0; i < kRuns; ++i) {
        // Emptied in each run so that the maps do not grow and a pass always costs the storing of
        // one sample.
        cpuSamples.clear();
        memorySamples.clear();
        samplingPass(cpu, memory, cpuSamples, memorySamples);
    }
    const double passMs = (threadCpuMs() - start) / kRuns;

    qint64 bodyBytes = 0;
    start = threadCpuMs();
    // One run is a full cycle from reset to serialised body, so the time includes forming and
    // writing the JSON.
    for (int i = 0; i < kRuns; ++i) {
        cpuSamples.clear();
        memorySamples.clear();
        // Without the reset, samples from earlier runs could enter the averages of this cycle.
        cpu.resetSamples();
        memory.resetSamples();
        for (int s = 0; s < kSamplesPerBatch; ++s)
            samplingPass(cpu, memory, cpuSamples, memorySamples);
        // The averages have to be computed before the report below reads them.
        memory.computeAverages();
        cpu.computeAverages();
        const ResourceUsageMap report{{QStringLiteral("MEMORY_LOAD"), QString::number(memory.getAverageMemoryLoad())},
                                      {QStringLiteral("CPU_LOAD"), QString::number(cpu.getAverageLoad())}};
        // The request is given nothing but the module, so the data must be in the module before
        // formRequest() is called.
        module.setResourceUsageData(report, cpuSamples, memorySamples);
        AgentAPIUpdateResourceUsageRequest request(&module);
        request.setSamplesFlag(true);
        // Overwritten in each run; the size printed is that of the last body.
        bodyBytes = QJsonDocument(request.formRequest()).toJson(QJsonDocument::Compact).size();
    }
    const double cycleMs = (threadCpuMs() - start) / kRuns;
    // The share takes a cycle to be 150 s: 15 ms is 15 / 150000 × 100 = 0.01 % of a core. The
    // package count comes from the collector, because in Linux mode the argument is 0 and the
    // machine decides.
    std::printf("%-10s %d package(s): sampling pass CPU %7.3f ms   150-s cycle CPU %7.3f ms (%.4f %% of one core)   "
                "body %lld B\n",
                mode, int(cpu.processorCount()), passMs, cycleMs, cycleMs / 150000.0 * 100.0,
                static_cast<long long>(bodyBytes));
    // Both collectors are shut down before main() installs the next host.
    cpu.uninitialize();
    memory.uninitialize();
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
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);

    if (!installHost(dir, vplat::HostMode::Simulated, 1))
        return 1;
    // Created after the first host is installed and reused for the later ones; each cycle sets its
    // usage data anew.
    BenchResourceModule module;
    measure("simulated", 1, module);
    if (!installHost(dir, vplat::HostMode::Simulated, 4))
        return 1;
    measure("simulated", 4, module);
    // Linux mode measures this machine's own packages.
    if (!installHost(dir, vplat::HostMode::Linux, 0))
        return 1;
    measure("linux", 0, module);
    return 0;
}
