#include "calendermanager/o1idlesessionmonitor.h"
#include "common/commonfuncs.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "vmagentmodule.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/remotedesktop.h"
#include "vplat/sim/simhost.h"
#include "vplat/statefiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <functional>

// What following the sessions of a busy session host costs: a scan of the tracker, the
// session and process lists, the build of a performance report, and the polls of the
// idle-session monitors, over 200 sessions of 50 processes each.
namespace {

constexpr int kSessions = 200;
constexpr int kProcessesPerSession = 50;
constexpr int kSamples = 5;
constexpr int kRuns = 20;

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The mean thread CPU and wall time of a step, after one warm-up.
void measure(const char *what, double targetMs, const std::function<void()> &step)
{
    step();
    double cpu = 0;
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < kRuns; ++i) {
        const double start = threadCpuMs();
        step();
        cpu += threadCpuMs() - start;
    }
    std::printf("%-48s CPU %8.3f ms  wall %8.3f ms  (target %.0f ms)\n", what, cpu / kRuns,
                double(wall.nsecsElapsed()) / 1e6 / kRuns, targetMs);
}

// sessions.json of the host: every session active, each user with a principal name and 50
// processes.
QJsonObject busyHost()
{
    QJsonArray users;
    QJsonArray sessions{QJsonObject{{"id", 0}, {"state", 4}, {"station", "Services"}},
                        QJsonObject{{"id", 1}, {"state", 1}, {"station", "Console"}},
                        QJsonObject{{"id", 65536}, {"state", 6}, {"station", "RDP-Tcp"}}};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < kSessions; ++i) {
        const QString name = QStringLiteral("user%1").arg(i);
        const QString sid = QStringLiteral("S-1-5-21-1-2-3-%1").arg(2000 + i);
        users.append(QJsonObject{{"sid", sid}, {"name", name}, {"domain", "CORP"},
                                 {"upn", name + QStringLiteral("@corp.example")}});
        QJsonArray processes;
        for (int p = 0; p < kProcessesPerSession; ++p)
            processes.append(QJsonObject{{"pid", 10000 + i * 100 + p}, {"image", QStringLiteral("app%1.exe").arg(p)},
                                         {"sid", sid}, {"threads", 12}, {"handles", 250}, {"workingSet", 52428800},
                                         {"pagefile", 41943040}, {"userTime", 1000}, {"kernelTime", 500}});
        sessions.append(QJsonObject{{"id", 2 + i},
                                    {"state", 0},
                                    {"station", QStringLiteral("RDP-Tcp#%1").arg(i)},
                                    {"user", name},
                                    {"domain", "CORP"},
                                    {"client", QJsonObject{{"family", 2}, {"ipv4", QStringLiteral("10.1.0.%1").arg(i % 250)}}},
                                    {"logonMs", now},
                                    {"connectMs", now},
                                    {"lastInputMs", now},
                                    {"processes", processes}});
    }
    return QJsonObject{{"users", users}, {"sessions", sessions}};
}

class BenchModule : public VMAgentModule {
public:
    explicit BenchModule(RDSessionsManager *tracker)
    {
        m_monitoringStarted = true;
        m_rdSessionsManager = tracker;
        m_agentGoingDownEvent = vplat::Event::create(true, false);
    }
    ~BenchModule() override { m_rdSessionsManager = nullptr; }

    using VMAgentModule::m_tsSessionPerfData;
    using VMAgentModule::m_tsSessionRemoteFxData;
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.path() + QStringLiteral("/host"));
    if (!dir.isValid() || !host.isValid() || !vplat::StateFiles(host.root()).write(QStringLiteral("sessions.json"), busyHost())
        || !host.directory().addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example"))) {
        std::fprintf(stderr, "no simulated host\n");
        return 1;
    }
    vplat::HostConfig config = vplat::Host::instance().config();
    config.mode = vplat::HostMode::Simulated;
    config.hostRoot = host.root();
    vplat::Host::install(config);
    // The host's files count as unchanged only once they are a little older.
    QThread::msleep(2500);
    // Logging every session and process would dominate the figures; the agent logs at
    // debug level only when asked to.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));

    // Reports go nowhere: only what the module's thread spends on them counts.
    setControlBaseUrl(QStringLiteral("https://127.0.0.1:9/"));
    setControlApiUrl(QStringLiteral("api/agent/v1/"));
    RDSessionsManager tracker;
    BenchModule module(&tracker);
    vplat::RemoteDesktop wts = vplat::Host::instance().wts();
    QList<vplat::WtsSessionEntry> sessions;
    wts.enumerateSessions(vplat::WtsServer::current(), &sessions);
    const double first = threadCpuMs();
    tracker.checkAllSessions(&sessions);
    std::printf("first scan (200 logons with their principal names) CPU %8.3f ms\n", threadCpuMs() - first);

    std::printf("%d sessions x %d processes\n", kSessions, kProcessesPerSession);
    measure("scan of the tracker (no change)", 2, [&] {
        QList<vplat::WtsSessionEntry> entries;
        wts.enumerateSessions(vplat::WtsServer::current(), &entries);
        tracker.checkAllSessions(&entries);
    });
    measure("session list", 20, [&] { qDeleteAll(tracker.getRDPSessionsList()); });
    measure("process list of every session", 100, [&] { qDeleteAll(tracker.getRDPProcessList(quint32(-1))); });

    // A performance batch of 5 samples of every active session, as the monitor hands it over.
    TimestampedSessionPerfData perf;
    TimestampedSessionRemoteFxData remoteFx;
    for (int s = 0; s < kSamples; ++s) {
        QMap<QString, SessionPerfData> sample;
        QMap<QString, SessionRemoteFxData> network;
        for (int i = 0; i < kSessions; ++i) {
            const QString name = QStringLiteral("rdp-tcp %1").arg(i);
            SessionPerfData data;
            data.name = name;
            data.handleCount = 250;
            sample.insert(name, data);
            SessionRemoteFxData link;
            link.name = name;
            network.insert(name, link);
        }
        perf.insert(1765540000000 + s * 30000, sample);
        remoteFx.insert(1765540000000 + s * 30000, network);
    }
    module.m_tsSessionPerfData = perf;
    module.m_tsSessionRemoteFxData = remoteFx;
    auto *workflow = new VMWorkFlowControl(&module);
    measure("AgentAPIPerfInfo build (5 samples, 200 sessions)", 50, [&] {
        workflow->onUpdateSessionPerfCounters();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });

    // Power saving's look at the sessions when a policy comes, and the connection tracker's
    // pass before a pause: one session list each.
    auto *powerSaving = new PowerSavingManager(&module);
    powerSaving->initialize(&module);
    int round = 0;
    measure("power saving, existing sessions (200 sessions)", 50, [&] {
        powerSaving->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -1}, {"graceTime", ++round}});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    VLConnectionManager connections;
    connections.setAgentModule(&module);
    measure("connection ENDs before a pause (200 sessions)", 50, [&] {
        connections.onPauseRequestSent();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });

    // Four idle-session monitors, one per owner, each judging the 200 sessions by its own
    // limits (the time-limit manager's three, every session idle past one of them).
    QList<O1IdleSessionMonitor *> monitors;
    for (int i = 0; i < 4; ++i) {
        auto *monitor = new O1IdleSessionMonitor(&module);
        monitor->initialize();
        monitor->setUseOwnTimeouts(true);
        monitor->setIdleTimeout(i == 3 ? 0 : 60);
        monitor->setDisconnectTimeout(60);
        monitor->setActiveTimeLimit(i == 0 ? 60 : 0);
        monitors << monitor;
    }
    vplat::Clock::setManual(QDateTime::currentDateTimeUtc().addSecs(3600));
    for (O1IdleSessionMonitor *monitor : std::as_const(monitors))
        measure("idle-session monitor poll (200 sessions)", 25, [&] { monitor->checkSessionIdleStatus(); });

    // A changed policy ends the running monitor: the main thread waits for the poll in
    // progress, at most one.
    double longestStopMs = 0;
    QElapsedTimer poll;
    poll.start();
    monitors.first()->checkSessionIdleStatus();
    const double pollMs = double(poll.nsecsElapsed()) / 1e6;
    for (int run = 0; run < kRuns; ++run) {
        auto *monitor = new O1IdleSessionMonitor(&module);
        monitor->initialize();
        monitor->setUseOwnTimeouts(true);
        monitor->setIdleTimeout(60);
        monitor->start();
        // Its first poll starts at once; the stop lands somewhere in it.
        QThread::usleep(1000 + 500 * run);
        QElapsedTimer stall;
        stall.start();
        monitor->stop();
        longestStopMs = qMax(longestStopMs, double(stall.nsecsElapsed()) / 1e6);
        delete monitor;
    }
    std::printf("%-48s wall %8.3f ms  (one poll %.3f ms)\n", "main thread stalled by a policy change, longest",
                longestStopMs, pollMs);
    qDeleteAll(monitors);
    vplat::Clock::useSystem();
    return 0;
}
