/*
 * Runs a TSPerfMonitor thread against a scripted host whose WMI rows and injected faults decide
 * what the thread meets. The host is built before the module and the module before the monitor,
 * and cleanup raises the going-down event, stops the thread and destroys the three in reverse.
 * Results are read from the captured log, from the batch signal and from WmiLocator's call counts,
 * which init sets back to zero. The thread runs alongside the test, so its progress is awaited by
 * polling with a timeout or by joining it.
 */
#include "logcapture.h"
#include "monitoringmodule.h"
#include "queuedsignalspy.h"
#include "testregistry.h"

#include "resourceusage/tsperfmonitor.h"

#include "vplat/codes.h"
#include "vplat/wmi.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

const QString kTsSessionClass = QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession");
const QString kTsRemoteFxClass = QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork");

// Just the name and the handle count differ between rows; the handle count is what setUpAttempts
// reads back to see that a row arrived under its own session name.
QVariantMap tsSessionRow(const QString &name, int handles)
{
    return {{QStringLiteral("Name"), name},          {QStringLiteral("HandleCount"), handles},
            {QStringLiteral("PageFaultsPersec"), 1}, {QStringLiteral("PageFileBytes"), 2},
            {QStringLiteral("PercentProcessorTime"), 3}, {QStringLiteral("PercentUserTime"), 4},
            {QStringLiteral("ThreadCount"), 5},      {QStringLiteral("PrivateBytes"), 6}};
}

QVariantMap tsRemoteFxRow(const QString &name, int rtt)
{
    QVariantMap row{{QStringLiteral("Name"), name}};
    // All twelve counters get the same value, so whichever one a test reads from a row planted
    // with 7 is expected to be 7.
    for (const char *counter : {"CurrentTCPRTT", "CurrentUDPRTT", "CurrentTCPBandwidth", "CurrentUDPBandwidth",
                                "TotalReceivedRate", "TotalSentRate", "TCPReceivedRate", "TCPSentRate",
                                "UDPReceivedRate", "UDPSentRate", "LossRate", "RetransmissionRate"})
        row.insert(QLatin1String(counter), rtt);
    return row;
}

// Makes the going-down event reachable for the tests and creates it before a monitor is built from
// the module, so that raising it can end the monitor's loop.
class TsMonitorModule : public MonitoringModule {
public:
    using AgentModule::m_agentGoingDownEvent;

    TsMonitorModule() { m_agentGoingDownEvent = vplat::Event::create(true, false); }
};

// Notes each refresh's thread.
struct TsRefreshThreads {
    // The refresh hook appends from the thread that refreshes while the names belong to the test's
    // thread, so both sides take this lock.
    QMutex lock;
    QStringList names;
};

}  // namespace

// The session counters thread: its set-up attempts, the paired batches, the refresh a
// session change asks for and how it ends.
class TstTSPerfMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<TsMonitorModule> m_module;
    // Built from a raw pointer to m_module, so it must go first. It stays null in a test that uses
    // a monitor of its own, which cleanup allows for.
    std::unique_ptr<TSPerfMonitor> m_monitor;
    // Written on the monitor's thread and read on the test's. Zero means that no batch has been
    // seen yet.
    std::atomic<quint64> m_refreshesAtFirstBatch{0};

    // A check that fails in here returns from this helper alone: the calling test is marked as
    // failed but carries on, possibly with a monitor that was never started.
    void startMonitor(quint32 interval = 150000, quint32 samples = 5)
    {
        m_monitor = std::make_unique<TSPerfMonitor>(m_module.get());
        QVERIFY(m_monitor->initialize(interval, samples));
        QCOMPARE(m_monitor->objectName(), QStringLiteral("O1TSPerfMonitorThread"));
        m_monitor->start();
    }

    // Makes the next count connections to root\cimv2 fail. The tests rely on one failed connection
    // ending one set-up attempt, since they compare the number of logged failures with this count.
    bool failSetUp(int count)
    {
        return m_host->host().faults().inject(QStringLiteral("wmi"), QStringLiteral("connectServer"),
                                              {{QStringLiteral("namespace"), QStringLiteral("root\\cimv2")}},
                                              vplat::HrWbemFailed, count);
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<TimestampedSessionPerfData>("TimestampedSessionPerfData");
        qRegisterMetaType<TimestampedSessionRemoteFxData>("TimestampedSessionRemoteFxData");
    }

    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // Two sessions have session counters but just the first has RemoteFX counters, so the two
        // halves of a batch can be told apart by their keys.
        QVERIFY(m_host->host().wmi().setInstances(QStringLiteral("root\\cimv2"), kTsSessionClass,
                                                  {tsSessionRow(QStringLiteral("RDP-Tcp 0"), 10),
                                                   tsSessionRow(QStringLiteral("RDP-Tcp 1"), 20)}));
        QVERIFY(m_host->host().wmi().setInstances(QStringLiteral("root\\cimv2"), kTsRemoteFxClass,
                                                  {tsRemoteFxRow(QStringLiteral("RDP-Tcp 0"), 7)}));
        m_module = std::make_unique<TsMonitorModule>();
        // Comes last so that nothing called while the host and module are built enters the counts
        // a test compares.
        vplat::WmiLocator::resetCallCounts();
    }

    void cleanup()
    {
        // The hook refers to a local of the test that set it, and a test that returns early at a
        // failed check leaves it installed.
        vplat::WmiRefresher::setRefreshHook({});
        if (m_monitor) {
            QVERIFY(m_module->m_agentGoingDownEvent.set());
            m_monitor->stop();
        }
        m_monitor.reset();
        m_module.reset();
        m_host.reset();
    }

    // A set-up at the first attempt takes one sample to prime the collectors and drops
    // it; a later one does not: the refreshes made by the first batch tell them apart.
    void setUpAttempts_data()
    {
        QTest::addColumn<int>("failures");
        // With two collectors, binding costs 2 * 2 = 4 refreshes and comes with the first sample
        // taken. At the first attempt that is the dropped one, so five batch samples follow at 2
        // each: 14. At the third attempt it is the batch's own first sample, so four follow: 12.
        QTest::addColumn<quint64>("refreshes");

        // Binding refreshes twice per collector, a later sample once.
        QTest::newRow("first attempt") << 0 << quint64(4 + 5 * 2);
        QTest::newRow("third attempt") << 2 << quint64(4 + 4 * 2);
    }

    void setUpAttempts()
    {
        QFETCH(int, failures);
        QFETCH(quint64, refreshes);
        QVERIFY(failures == 0 || failSetUp(failures));
        LogCapture log;
        // The test object is shared by the data rows, and the exchange below stores only over
        // zero.
        m_refreshesAtFirstBatch = 0;
        m_monitor = std::make_unique<TSPerfMonitor>(m_module.get());
        QVERIFY(m_monitor->initialize(150000, 5));
        // Emitted on the monitor's thread.
        QueuedSignalSpy batches(m_monitor.get(), &TSPerfMonitor::tsPerfCountersAvailable);
        // The monitor object lives on the test's thread, so the direct connection is what makes
        // this run inside the emission. A queued call would read the count later, when further
        // samples may have raised it.
        connect(
            m_monitor.get(), &TSPerfMonitor::tsPerfCountersAvailable, m_monitor.get(),
            [this] {
                quint64 expected = 0;
                // Succeeds only while the stored value is still zero, so later batches leave the
                // first count in place.
                m_refreshesAtFirstBatch.compare_exchange_strong(expected, vplat::WmiLocator::callCount(QStringLiteral("refresh")));
            },
            Qt::DirectConnection);
        m_monitor->start();
        QTRY_VERIFY_WITH_TIMEOUT(batches.size() >= 1, 30000);
        QCOMPARE(m_refreshesAtFirstBatch.load(), refreshes);
        QCOMPARE(log.count(QStringLiteral("TSSessionsPerfCollector.initialize failed")), failures);

        // Both batches carry the same sample times, each with what its collector saw.
        const auto perf = batches.first().at(0).value<TimestampedSessionPerfData>();
        const auto remoteFx = batches.first().at(1).value<TimestampedSessionRemoteFxData>();
        QCOMPARE(perf.size(), 5);
        QCOMPARE(perf.keys(), remoteFx.keys());
        QCOMPARE(perf.first().keys(), (QStringList{QStringLiteral("RDP-Tcp 0"), QStringLiteral("RDP-Tcp 1")}));
        QCOMPARE(perf.last().value(QStringLiteral("RDP-Tcp 1")).handleCount, 20u);
        QCOMPARE(remoteFx.first().keys(), QStringList{QStringLiteral("RDP-Tcp 0")});
        QCOMPARE(remoteFx.first().value(QStringLiteral("RDP-Tcp 0")).currentUDPRTT, 7u);
    }

    void setUpNeverSucceeds()
    {
        // As many faults as attempts: with one fewer, the last attempt would connect.
        QVERIFY(failSetUp(TSPerfMonitor::MaxInitAttempts));
        LogCapture log;
        startMonitor();
        QSignalSpy batches(m_monitor.get(), &TSPerfMonitor::tsPerfCountersAvailable);
        // The going-down event has not been raised, so the thread can end here only by giving up
        // by itself.
        QVERIFY(m_monitor->wait(60000));
        QCOMPARE(log.count(QStringLiteral("TSSessionsPerfCollector.initialize failed")), TSPerfMonitor::MaxInitAttempts);
        QVERIFY(log.contains(QStringLiteral("Retries completed, Init failed. Exiting....")));
        QCOMPARE(batches.size(), 0);
    }

    // The fault is matched by thread name, so it depends on the name startMonitor checks. The
    // update then comes after the thread has ended, and no WMI connection may have been tried.
    void comFailureThenUpdate()
    {
        QVERIFY(m_host->host().faults().inject(QStringLiteral("com"), QStringLiteral("initialize"),
                                               {{QStringLiteral("thread"), QStringLiteral("O1TSPerfMonitorThread")}},
                                               vplat::HrOutOfMemory));
        LogCapture log;
        startMonitor();
        QVERIFY(m_monitor->wait(30000));
        QVERIFY(log.contains(QStringLiteral("Failed to initialize COM. Error: ")));
        m_monitor->onUpdatedVMSessions();
        QVERIFY(log.contains(QStringLiteral("Recived update VM session event before initialize")));
        QCOMPARE(vplat::WmiLocator::callCount(QStringLiteral("connectServer")), 0u);
    }

    void refreshOnTheMonitorsThread()
    {
        TsRefreshThreads threads;
        // Installed before the start, so the refreshes made while the collectors are bound are
        // recorded as well.
        vplat::WmiRefresher::setRefreshHook([&threads] {
            const QMutexLocker locker(&threads.lock);
            threads.names << QThread::currentThread()->objectName();
        });
        startMonitor();
        QTRY_VERIFY_WITH_TIMEOUT(m_monitor->isInitialized(), 30000);
        LogCapture log;
        // Every refresh fails from now on: the one a session change asks for is logged
        // apart from the samples' own, and the loop goes on.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("wmi"), QStringLiteral("refresh"), {},
                                               vplat::HrWbemFailed, 1000000));
        m_monitor->onUpdatedVMSessions();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Exception session Perf Collector refresh")), 30000);
        QVERIFY(log.contains(QStringLiteral("Sessions Updated, refresh collector ")));
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("TSPerfMonitor counters saved")) >= 2, 30000);
        // Counted after at least two more samples were saved: their refreshes failed too, and must
        // not have been logged under this text.
        QCOMPARE(log.count(QStringLiteral("Exception session Perf Collector refresh")), 1);
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        // The thread has to end before the hook is cleared and the names are read, or it could
        // still be adding to them.
        QVERIFY(m_monitor->stop());
        vplat::WmiRefresher::setRefreshHook({});
        const QMutexLocker locker(&threads.lock);
        // Without this the loop below would pass on an empty list.
        QVERIFY(!threads.names.isEmpty());
        for (const QString &name : std::as_const(threads.names))
            QCOMPARE(name, QStringLiteral("O1TSPerfMonitorThread"));
    }

    void goingDownDropsThePartialBatch()
    {
        LogCapture log;
        // A batch of a thousand samples is never complete in this test.
        startMonitor(30000000, 1000);
        QSignalSpy batches(m_monitor.get(), &TSPerfMonitor::tsPerfCountersAvailable);
        // Two saved samples make sure that there is a partial batch to drop when the event is
        // raised.
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("TSPerfMonitor counters saved")) >= 2, 30000);
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        QVERIFY(m_monitor->stop());
        QVERIFY(log.contains(QStringLiteral("Got close event or wait failed, going to stop performance monitor")));
        QVERIFY(log.contains(QStringLiteral("About to uninitialize TSPerfMonitor")));
        QVERIFY(!m_monitor->isInitialized());
        // Delivers what is still queued for this thread, so that a late batch would be counted.
        QCoreApplication::processEvents();
        QCOMPARE(batches.size(), 0);
    }

    void noSamplesRefused()
    {
        TSPerfMonitor monitor;
        QVERIFY(!monitor.initialize(150000, 0));
        // Fewer milliseconds than samples: no pause between two samples.
        QVERIFY(!monitor.initialize(4, 5));
    }
};

VELMORA_TEST(TstTSPerfMonitor, "tsperfmonitor")
#include "tst_tsperfmonitor.moc"
