#include "common/commonfuncs.h"
#include "util/o1path.h"
#include "devcontrolserver.h"
#include "rdsessions/o1processinfo.h"
#include "rdsessions/o1sessioninfo.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vmagentmodule.h"
#include "workflow/o1oneshotreporter.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/certificatestores.h"
#include "vplat/hostconfig.h"
#include "vplat/host.h"
#include "vplat/remotedesktop.h"
#include "vplat/sim/simhost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr int kProcessesPerSession = 50;
// Rounds of each size of the tracked-session budget, of which the least counts.
constexpr int kBudgetRounds = 5;

// Fresh records on every call, as the session manager hands them out.
class BenchSessionsManager : public RDSessionsManager {
public:
    int sessionCount = 1;

    QList<O1SessionInfo *> getRDPSessionsList() override
    {
        QList<O1SessionInfo *> list;
        list.reserve(sessionCount);
        for (int i = 0; i < sessionCount; ++i) {
            auto *session = new O1SessionInfo;
            const QString id = QString::number(i + 1);
            session->setSessionID(id);
            session->setState(i % 4 == 3 ? QStringLiteral("DISCONNECTED") : QStringLiteral("ACTIVE"));
            session->setUserName(QStringLiteral("user") + id);
            session->setDomainName(QStringLiteral("CORP"));
            session->setUserUPN(session->userName() + QStringLiteral("@corp.example"));
            session->setSessionInitProgram(QStringLiteral("explorer"));
            session->setSessionType(QStringLiteral("RDP"));
            session->setSessionName(QStringLiteral("RDP-Tcp#") + id);
            session->setClientAddress(QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250));
            session->setLogonTime(QStringLiteral("1765540000000"));
            session->setConnectTime(QStringLiteral("1765540001000"));
            session->setDisConnectTime(QStringLiteral("0"));
            list << session;
        }
        return list;
    }

    QList<O1ProcessInfo *> getRDPProcessList(quint32 sessionID) const override
    {
        QList<O1ProcessInfo *> list;
        list.reserve(kProcessesPerSession);
        for (int i = 0; i < kProcessesPerSession; ++i) {
            auto *process = new O1ProcessInfo;
            process->setSessionID(sessionID);
            process->setProcessID(1000 + i);
            process->setProcessName(QStringLiteral("process%1.exe").arg(i));
            process->setHandleCount(250);
            process->setThreadCount(12);
            process->setWorkingSet(52428800);
            process->setPeakWorkingSet(62914560);
            process->setPageFileSize(41943040);
            process->setPeakPageFileSize(45088768);
            process->setUserName(QStringLiteral("user1"));
            process->setDomainName(QStringLiteral("CORP"));
            process->setCpuUsage(3);
            list << process;
        }
        return list;
    }
};

class BenchModule : public VMAgentModule {
public:
    BenchModule()
    {
        m_monitoringStarted = true;
        m_vmRegKey = QStringLiteral("0123456789abcdef0123456789abcdef");
        m_desktopId = 4711;
        m_rdSessionsManager = &sessions;
    }
    ~BenchModule() override { m_rdSessionsManager = nullptr; }

    BenchSessionsManager sessions;
};

// The module over the real session tracker, whose map a scan of the simulated host filled.
class TrackerBenchModule : public VMAgentModule {
public:
    explicit TrackerBenchModule(RDSessionsManager *tracker)
    {
        m_monitoringStarted = true;
        m_vmRegKey = QStringLiteral("0123456789abcdef0123456789abcdef");
        m_rdSessionsManager = tracker;
    }
    ~TrackerBenchModule() override { m_rdSessionsManager = nullptr; }
};

// The calling thread's CPU: the module's work runs on the main thread, the network too.
// Read from the thread's CPU clock, not getrusage: the kernel shares that one's figures out
// between user and system time by timer ticks and never lets either go back, so a span of
// a few milliseconds after one with system calls (the round trip before it) may count as
// nothing at all.
double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Figures {
    double buildCpuMs = 0;   // the slot itself: list, body, serialisation, hand-off to the network
    double roundCpuMs = 0;   // until the reply was handled and the records released
    double roundWallMs = 0;
    qint64 bodyBytes = 0;
};

// Runs one report and waits until the server has it and no reporter is left.
Figures measure(VMWorkFlowControl &workflow, devcontrol::DevControlServer &server, const std::function<void()> &report)
{
    Figures figures;
    qint64 bytes = 0;
    const QMetaObject::Connection journal = QObject::connect(
        &server, &devcontrol::DevControlServer::journaled, &server,
        [&bytes](const QJsonObject &entry) { bytes = entry.value(QStringLiteral("body")).toString().toUtf8().size(); });
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuMs();
    report();
    figures.buildCpuMs = cpuMs() - cpuStart;
    // Blocks between events, so waiting for the network costs no CPU; a reporter deletes
    // itself later, which a bare processEvents() does not carry out by itself.
    while (bytes == 0 || !workflow.findChildren<O1OneShotReporter *>().isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    figures.roundCpuMs = cpuMs() - cpuStart;
    figures.roundWallMs = wall.nsecsElapsed() / 1e6;
    figures.bodyBytes = bytes;
    QObject::disconnect(journal);
    return figures;
}

Figures average(VMWorkFlowControl &workflow, devcontrol::DevControlServer &server, int runs,
                const std::function<void()> &report)
{
    measure(workflow, server, report);   // warm-up: connection and TLS session
    Figures sum;
    for (int i = 0; i < runs; ++i) {
        const Figures one = measure(workflow, server, report);
        sum.buildCpuMs += one.buildCpuMs;
        sum.roundCpuMs += one.roundCpuMs;
        sum.roundWallMs += one.roundWallMs;
        sum.bodyBytes = one.bodyBytes;
    }
    sum.buildCpuMs /= runs;
    sum.roundCpuMs /= runs;
    sum.roundWallMs /= runs;
    return sum;
}

// A round trip that waits far longer than it works is stalled in the network (a delayed
// acknowledgement meeting Nagle's algorithm costs 40 ms), not busy.
bool stalled(const Figures &figures)
{
    return figures.roundWallMs > 2 * figures.roundCpuMs + 1;
}

void print(const char *what, const Figures &figures, int units, const char *unit)
{
    std::printf("%-26s body %9lld B  build CPU %8.3f ms  round trip CPU %8.3f ms  wall %8.3f ms  "
                "(build CPU per %s %.4f ms)%s\n",
                what, static_cast<long long>(figures.bodyBytes), figures.buildCpuMs, figures.roundCpuMs,
                figures.roundWallMs, unit, figures.buildCpuMs / units,
                stalled(figures) ? "  STALLED: wall over 2 x CPU + 1 ms" : "");
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const vplat::sim::SimHost host = vplat::sim::SimHost::create(dir.path() + QStringLiteral("/host"));
    if (!dir.isValid() || !host.isValid()) {
        std::fprintf(stderr, "no simulated host\n");
        return 1;
    }
    vplat::HostConfig config = vplat::Host::instance().config();
    config.mode = vplat::HostMode::Simulated;
    config.hostRoot = host.root();
    vplat::Host::install(config);

    // "--plain": a server that leaves the kernel's delayed acknowledgements alone, as a
    // production control server may, so a request written in pieces shows any stall.
    const bool plain = app.arguments().contains(QStringLiteral("--plain"));
    devcontrol::DevControlServer server;
    server.setKeepJournalInMemory(false);
    server.setQuickAcknowledgement(!plain);
    if (!server.start()) {
        std::fprintf(stderr, "the control server did not start\n");
        return 1;
    }
    if (vplat::Host::instance()
            .certificates()
            .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), server.caCertificate().toDer())
            .isEmpty()) {
        std::fprintf(stderr, "the control server's CA is not trusted\n");
        return 1;
    }
    setControlBaseUrl(server.baseUrl().toString());
    setControlApiUrl(QStringLiteral("api/agent/v1/"));
    // Logging of every body would dominate the figures; the agent logs at debug level only
    // when asked to.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));

    BenchModule module;
    auto *workflow = new VMWorkFlowControl(&module);

    std::printf("Server %s\n", plain ? "without quick acknowledgement (--plain)" : "with quick acknowledgement");
    std::printf("Session report (%d processes per session in the session manager)\n", kProcessesPerSession);
    double previous = 0;
    int previousCount = 0;
    bool anyStalled = false;
    for (const int count : {1, 100, 1000}) {
        module.sessions.sessionCount = count;
        const Figures figures = average(*workflow, server, count >= 1000 ? 10 : 30, [&] {
            workflow->onUpdateVMSessionsToControl(SessionUpdateTimer);
        });
        const QByteArray label = QByteArray::number(count) + " sessions";
        print(label.constData(), figures, count, "session");
        anyStalled = anyStalled || stalled(figures);
        if (previousCount > 0) {
            std::printf("%26s build CPU x%.1f for x%d sessions\n", "", figures.buildCpuMs / previous,
                        count / previousCount);
        }
        previous = figures.buildCpuMs;
        previousCount = count;
    }

    const Figures processes = average(*workflow, server, 30, [&] { workflow->onHandleGetProcessList(1); });
    print("process report, 50 procs", processes, kProcessesPerSession, "process");

    // The module's own path over the real tracker: a report it asks for, and the fingerprint
    // it stores before a maintenance restart.
    std::printf("\nThrough the module and the real session tracker (main-thread CPU, the least of %d rounds)\n",
                kBudgetRounds);
    if (!O1Path::instance()->init(QStringLiteral("/VelmoraAgent"))) {
        std::fprintf(stderr, "no data folder\n");
        return 1;
    }
    vplat::sim::SimHost::Sessions hostSessions = vplat::sim::SimHost::open(host.root()).sessions();
    int loggedOn = 0;
    double reportAt200 = 0;
    double restartAt200 = 0;
    bool overBudget = false;
    for (const int count : {200, 1000}) {
        for (; loggedOn < count; ++loggedOn) {
            if (hostSessions.logon(QStringLiteral("CORP"), QStringLiteral("user%1").arg(loggedOn)) == 0) {
                std::fprintf(stderr, "logon %d refused\n", loggedOn);
                return 1;
            }
        }
        RDSessionsManager tracker;
        QList<vplat::WtsSessionEntry> entries;
        vplat::Host::instance().wts().enumerateSessions(vplat::WtsServer::current(), &entries);
        tracker.checkAllSessions(&entries);
        TrackerBenchModule trackerModule(&tracker);
        auto *trackerWorkflow = new VMWorkFlowControl(&trackerModule);
        QObject::connect(&trackerModule, &VMAgentModule::sendVMSessionsToControl, trackerWorkflow,
                         &VMWorkFlowControl::onUpdateVMSessionsToControl);
        // The budget judges the growth between two sizes: a round slowed by something else
        // of the machine would pass for growth, or hide it. The least of several rounds of
        // each size is its cost.
        Figures report;
        double restartMs = 0;
        for (int round = 0; round < kBudgetRounds; ++round) {
            const Figures one = average(*trackerWorkflow, server, 10, [&] {
                trackerModule.onHandleUpdateVMSessionsToControl(SessionUpdateStateChange);
            });
            if (round == 0 || one.buildCpuMs < report.buildCpuMs)
                report = one;
            double oneRestartMs = 0;
            constexpr int kRestartRuns = 10;
            for (int i = 0; i < kRestartRuns; ++i) {
                const double start = cpuMs();
                trackerModule.onServiceMaintenanceRestart();
                oneRestartMs += cpuMs() - start;
            }
            oneRestartMs /= kRestartRuns;
            if (round == 0 || oneRestartMs < restartMs)
                restartMs = oneRestartMs;
        }
        const QByteArray label = QByteArray::number(count) + " tracked sessions";
        print(label.constData(), report, count, "session");
        std::printf("%-26s maintenance-restart fingerprint CPU %8.3f ms\n", label.constData(), restartMs);
        if (count == 200) {
            reportAt200 = report.buildCpuMs;
            restartAt200 = restartMs;
            overBudget = overBudget || reportAt200 > 30 || restartAt200 > 30;
        } else {
            std::printf("%26s report x%.1f, fingerprint x%.1f for x5 sessions (limit x6)\n", "",
                        report.buildCpuMs / reportAt200, restartMs / restartAt200);
            overBudget = overBudget || report.buildCpuMs >= 6 * reportAt200 || restartMs >= 6 * restartAt200;
        }
        anyStalled = anyStalled || stalled(report);
    }
    if (overBudget)
        std::printf("OVER BUDGET: 30 ms at 200 sessions, below 6x that at 1000\n");
    return anyStalled || stalled(processes) || overBudget ? 2 : 0;
}
