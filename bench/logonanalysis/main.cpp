/*
 * Measures the thread CPU that one collectLogonEvent() pass takes over 100 ready logons, first
 * with a log that holds only their events and then with 2000 other logons before them. main()
 * installs a simulated host, writes the log, puts the clock under manual control and connects the
 * monitor's result signal to a local counter. pass() then feeds in the logons, moves the clock
 * past the readiness delay and times the collection. The counter is shared between the signal
 * handler and pass(), which reads it and sets it back to zero. Time spent inside the event-log
 * layer is subtracted, so the agent's own work stands apart.
 */
#include "logonanalysis/o1logonanalysismonitor.h"

#include "vplat/clock.h"
#include "vplat/eventlog.h"
#include "vplat/hostconfig.h"
#include "vplat/host.h"
#include "vplat/sim/simhost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <ctime>

namespace {

constexpr int kReadyLogons = 100;
constexpr int kPasses = 10;
constexpr qint64 kStart = 1714550400000;   // 2024-05-01T08:00:00Z

// Makes the inherited collectLogonEvent() callable from here, so pass() can run and time it
// directly.
class BenchMonitor : public O1LogonAnalysisMonitor {
public:
    using O1LogonAnalysisMonitor::collectLogonEvent;
};

// CPU time of the calling thread in nanoseconds. Time asleep or blocked does not count, nor does
// work done on another thread.
qint64 threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QString userName(int i)
{
    return QStringLiteral("user%1").arg(i);
}

// The logons of users 0 … count-1, one a minute, and `others` logons of other users
// before them: a log the queries must find their events in.
bool writeLog(vplat::sim::SimHost &host, int count, int others)
{
    QList<vplat::EvtRecord> records;
    const auto add = [&](const QString &user, int i, qint64 at) {
        vplat::sim::SimHost::EventLog::Logon logon;
        logon.domain = QStringLiteral("corp");
        logon.user = user;
        // The caller's index keeps the two groups of logons apart: measured users take SIDs ending
        // in 2000 to 2099, while other users start from index 100000 and so from 102000. The logon
        // IDs below are spread the same way.
        logon.sid = QStringLiteral("S-1-5-21-1-2-3-%1").arg(2000 + i);
        logon.utcMs = at;
        logon.logonId = 0x10000 + quint64(i);
        // Process IDs repeat after 1000 indexes: 0 and 100000 both give 700. Unlike the SID and
        // the logon ID, this value does not identify one logon.
        logon.logonProcessId = 700 + 4 * quint32(i % 1000);
        logon.phasesMs = {1200, 2500, 800, 3100};
        records += host.eventLog().logonRecords(logon);
    };
    // Others run up to one minute before kStart in rising time order: with 2000 of them the first
    // is 2000 minutes earlier and the last is 1 minute earlier.
    for (int i = 0; i < others; ++i)
        add(QStringLiteral("other%1").arg(i), 100000 + i, kStart - qint64(others - i) * 60000);
    for (int i = 0; i < count; ++i)
        add(userName(i), i, kStart + qint64(i) * 60000);
    // Clearing first keeps the previous log size's records out of this one. If clear() fails,
    // add() is not attempted.
    return host.eventLog().clear() && host.eventLog().add(records);
}

// The figures of one pass, or their sums over the passes. layerCpuMs is a part of passCpuMs, not
// an addition to it.
struct Figures {
    double passCpuMs = 0;
    double layerCpuMs = 0;
    double wallMs = 0;
    quint64 queries = 0;
    int logons = 0;
};

Figures pass(BenchMonitor &monitor, int &batchSize)
{
    for (int i = 0; i < kReadyLogons; ++i)
        monitor.onSessionLogonDetected(i + 2, QStringLiteral("CORP"), userName(i));
    // Moves the manual clock instead of waiting for the logons to become ready. It happens before
    // the counters are read, so its cost stays out of the figures.
    vplat::Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs);
    // The layer's counters run on across passes, so a pass is the difference between two readings.
    const quint64 queriesBefore = vplat::EventLog::callCount(QStringLiteral("query"));
    const qint64 layerBefore = vplat::EventLog::cpuNs();
    QElapsedTimer wall;
    wall.start();
    // Read last before the call, and read again first after it, so that the bookkeeping around the
    // pass is not measured.
    const qint64 cpuBefore = threadCpuNs();
    monitor.collectLogonEvent();
    Figures figures;
    figures.passCpuMs = (threadCpuNs() - cpuBefore) / 1e6;
    figures.wallMs = wall.nsecsElapsed() / 1e6;
    figures.layerCpuMs = (vplat::EventLog::cpuNs() - layerBefore) / 1e6;
    figures.queries = vplat::EventLog::callCount(QStringLiteral("query")) - queriesBefore;
    // The signal handler has set this during the pass. Without the reset below, a pass that
    // delivered nothing would show the previous pass's count and get through main()'s check.
    figures.logons = batchSize;
    batchSize = 0;
    return figures;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.path() + QStringLiteral("/host"));
    if (!dir.isValid() || !host.isValid()) {
        std::fprintf(stderr, "no simulated host\n");
        return 1;
    }
    vplat::HostConfig config = vplat::Host::instance().config();
    config.mode = vplat::HostMode::Simulated;
    config.hostRoot = host.root();
    vplat::Host::install(config);
    host.machine().setHostName(QStringLiteral("VDI-7"));
    host.directory().addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example"));
    // The agent writes debug lines only when asked to; the figures leave them out.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));

    std::printf("One pass over %d ready logons (thread CPU; the layer's query time apart), mean of %d passes\n",
                kReadyLogons, kPasses);
    for (const int others : {0, 2000}) {
        if (!writeLog(host, kReadyLogons, others)) {
            std::fprintf(stderr, "the event log was not written\n");
            return 1;
        }
        // The state files trust a file's identity once it is older than two seconds.
        QThread::msleep(2500);
        // One hour after kStart. Set again for each log size, because the passes of the previous
        // size have moved the clock on.
        vplat::Clock::setManual(QDateTime::fromMSecsSinceEpoch(kStart + 3600000, Qt::UTC));
        BenchMonitor monitor;
        monitor.initialize(90000);
        int batchSize = 0;
        QObject::connect(&monitor, &O1LogonAnalysisMonitor::logonTimeAnalysisAvailable,
                         [&batchSize](const TimestampedSessionLogonInfoMap &batch) { batchSize = int(batch.size()); });
        pass(monitor, batchSize);   // warm-up: reads and indexes the log
        Figures sum;
        for (int i = 0; i < kPasses; ++i) {
            const Figures one = pass(monitor, batchSize);
            // A pass that analysed fewer logons would look faster than it is, so the run ends here
            // rather than average it in.
            if (one.logons != kReadyLogons) {
                std::fprintf(stderr, "a pass analysed %d logons\n", one.logons);
                return 1;
            }
            sum.passCpuMs += one.passCpuMs;
            sum.layerCpuMs += one.layerCpuMs;
            sum.wallMs += one.wallMs;
            sum.queries += one.queries;
        }
        // Sums of 50 ms for the passes and 20 ms for the layer give (50 - 20) / 10 = 3 ms a pass,
        // printed as 0.030 ms a logon.
        const double agentMs = (sum.passCpuMs - sum.layerCpuMs) / kPasses;
        // The event count is worked out at nine a logon, not read from the log: 900 for the first
        // size and 18900 for the second.
        std::printf("log of %6d events: agent %7.2f ms (%.3f ms a logon)  event-log layer %7.2f ms  wall %7.2f ms  "
                    "queries a logon %.1f\n",
                    (kReadyLogons + others) * 9, agentMs, agentMs / kReadyLogons, sum.layerCpuMs / kPasses,
                    sum.wallMs / kPasses, double(sum.queries) / kPasses / kReadyLogons);
    }
    return 0;
}
