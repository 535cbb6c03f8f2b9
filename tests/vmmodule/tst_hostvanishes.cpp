#include "cpuquietprobe.h"
#include "logcapture.h"
#include "modulefixture.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "common/commonfuncs.h"
#include "datacollection/datacollection.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "networking/ipmonitor.h"
#include "policy/vmpolicymanager.h"
#include "rdsessions/rdsessionsmanager.h"
#include "registrymonitor/registrymonitor.h"
#include "resourceusage/gpuperfmonitor.h"
#include "resourceusage/perfmonitor.h"
#include "resourceusage/tsperfmonitor.h"
#include "workflow/o1websocketmanager.h"

#include "vplat/timescale.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QtDebug>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

using devcontrol::DevControlServer;
using namespace std::chrono_literals;

namespace {

// A sample every 7.5 s, the channel's check every 15 s: a sanitizer build on a loaded
// machine finishes each step long before the next is due.
constexpr double kTimeScale = 0.25;
constexpr double kQuietShare = 0.10;
constexpr int kWindows = 5;

class VanishingModule : public TestModule {
public:
    using AgentModule::m_fileUploadThread;
    using VMAgentModule::m_gpuPerfMonitor;
    using VMAgentModule::m_policyManager;
    using VMAgentModule::m_postSessionUpdateTimer;
    using VMAgentModule::m_registryMonitor;
    using VMAgentModule::m_tsPerfMonitor;
    using VMAgentModule::performPostSessionUpdateMonitoring;
    using TestModule::TestModule;
};

}  // namespace

// The simulated host's root removed under a running VM module, every monitor started:
// nothing spins on the waits that now fail, each monitor either waits for its next round
// or ends with its warning, and nothing brings the removed root back.
class TstHostVanishes : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<DevControlServer> m_server;
    std::unique_ptr<VanishingModule> m_module;

    // Monitoring as the workflow and the first session scan start it: the channel, the
    // policy manager, the session tracker, the CPU, IP, GPU and session monitors, the
    // service endpoints with the diagnostic traces and start-up scripts, the registry
    // monitor and the data collections; the log upload and maintenance since the module's
    // start.
    void startEverything()
    {
        m_module = std::make_unique<VanishingModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        m_module->m_vmRegKey = QStringLiteral("vm-key-0042");
        // Scheduled, the maintenance check lies far ahead (held off): no restart within the test.
        m_module->m_maintenanceManager->initialize(QString());

        QSignalSpy channelOpened(m_server.get(), &DevControlServer::channelOpened);
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->isMonitoringStarted());
        const QString base = m_server->baseUrl().toString();
        const QJsonArray endpoints{QJsonObject{{QStringLiteral("genericData"), base + QStringLiteral("data")}},
                                   QJsonObject{{QStringLiteral("perfData"), base + QStringLiteral("perf")}}};
        m_module->onUpdateServiceEndpoints(
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("service-endpoints"), endpoints}}).toJson()));
        // The session tracker's first scan arms the data collections' start; they start
        // now rather than a scaled half minute later. Waiting for the scan keeps it from
        // arriving while they start, which would start them all over again.
        QTRY_VERIFY_WITH_TIMEOUT(m_module->m_postSessionUpdateTimer.isActive(), 30000);
        m_module->m_postSessionUpdateTimer.stop();
        m_module->performPostSessionUpdateMonitoring();

        QTRY_VERIFY_WITH_TIMEOUT(!channelOpened.isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(m_module->m_registryMonitor && m_module->m_registryMonitor->isRunning(), 10000);
        QVERIFY(m_module->m_policyManager && m_module->m_policyManager->thread()->isRunning());
        QVERIFY(m_module->m_fileUploadThread && m_module->m_fileUploadThread->isRunning());
        QCOMPARE(m_module->m_dataCollections.size(), 5);  // traces, system information and three rounds
    }

    // The threads that wait for their next round whatever the host holds.
    QList<QPointer<QThread>> waitingThreads() const
    {
        QList<QPointer<QThread>> threads{m_module->rdSessionsManager(), m_module->m_perfMonitor,
                                         m_module->m_ipMonitor,         m_module->m_tsPerfMonitor,
                                         m_module->m_gpuPerfMonitor,    m_module->m_policyManager->thread(),
                                         m_module->m_fileUploadThread};
        for (const char *rounds : {"diskPerfData", "processDiskData", "monitoringSettings"})
            threads << QPointer<QThread>(m_module->m_dataCollections.value(QLatin1String(rounds)));
        return threads;
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
        vplat::setTimeScale(kTimeScale);
        // The registry monitor's keys, so that it watches until the host goes.
        for (const char *key : {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update",
                                "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing"})
            QVERIFY(m_host->host().registry().createKey(QLatin1String(key)));
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        setControlBaseUrl(m_server->baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
    }

    void cleanup()
    {
        if (m_module)
            m_module->unInitialize();
        m_module.reset();
        m_server.reset();
        m_host.reset();
    }

    void monitorsStayQuiet()
    {
        startEverything();
        if (QTest::currentTestFailed())
            return;
        const QList<QPointer<QThread>> waiting = waitingThreads();
        QVERIFY(!waiting.contains(nullptr));
        // Recorded until the window's figures are out, which then reach the test's log.
        std::optional<LogCapture> log(std::in_place);
        const QString root = m_host->host().root();
        QVERIFY(QDir(root).removeRecursively());

        // The registry monitor wakes with its keys gone and cannot watch any again.
        QTRY_VERIFY_WITH_TIMEOUT(m_module->m_registryMonitor->isFinished(), 30000);
        QVERIFY(log->hasLine(QtDebugMsg, QStringLiteral("Error in RegOpenKeyEx:  2")));
        QVERIFY(log->hasLine(QtDebugMsg, QStringLiteral("cannot access any registry.....exiting")));
        // The system information's next collection asks a program for the last shutdown:
        // the start fails, and its journal entry finds no root to write to.
        m_module->collectSystemInfo();
        QVERIFY(log->contains(QStringLiteral("platform: no program configured for")));
        // The session and CPU monitors' next rounds: the session counters are gone, the CPU
        // figures come from the machine itself; both wait for the round after.
        QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral("TSPerfMonitor counters saved"))
                                     && log->contains(QStringLiteral("PerfMonitor Resource samples saved")),
                                 60000);
        QVERIFY(log->hasLine(QtWarningMsg, QStringLiteral("SessionPerfCollector.CollectSample failed")));

        // Every monitor has met the vanished host and its next round is seconds away:
        // whatever would spin on the host's absence spins now, in every window alike. A
        // round that comes due, or the sanitizer's own work, fills one window, not each:
        // the quietest is judged.
        QStringList windows;
        double quietest = std::numeric_limits<double>::max();
        for (int i = 0; i < kWindows; ++i) {
            CpuQuietProbe probe(vplat::scaled(2000ms));
            probe.run();
            windows << probe.summary();
            quietest = qMin(quietest, probe.share());
        }
        log.reset();
        const QString figures = windows.join(QLatin1Char('\n'));
        qInfo().noquote() << figures;
        QVERIFY2(quietest <= kQuietShare, qPrintable(figures));

        for (const QPointer<QThread> &thread : waiting) {
            QVERIFY(thread);
            QVERIFY2(thread->isRunning(), thread->metaObject()->className());
        }
        QVERIFY(m_module->m_webSocketManager->isRunning());
        QVERIFY2(!QFileInfo::exists(root), qPrintable(root));
    }
};

VELMORA_TEST(TstHostVanishes, "hostvanishes")
#include "tst_hostvanishes.moc"
