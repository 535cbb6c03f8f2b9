/*
 * Runs a real PerfMonitor thread over a simulated machine and checks the batches it emits, the
 * lines it logs and the number of WMI calls it makes. init() prepares the load figures, the module
 * and the recorder, but a test starts the monitor itself, after placing whatever faults it needs.
 * Batches cross from the monitor's thread to the recorder through a queued connection, so they
 * show up only while the test's thread runs its event loop, as the QTRY_ macros do. The module's
 * going-down event is what ends a healthy monitor, so it is set before stop() is called.
 */
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testregistry.h"

#include "resourceusage/perfmonitor.h"

#include "vplat/codes.h"
#include "vplat/wmi.h"

#include <QTest>

#include <memory>

namespace {

// One emission of resourceUsageAvailable. The two sample maps are keyed by time, and the tests
// expect both to hold the same keys.
struct PerfMonitorBatch {
    ResourceUsageMap report;
    TimestampedResourceUsageSamples cpu;
    TimestampedResourceUsageSamples memory;
};

// Keeps the monitor's batches on the test's thread, as the module receives them.
class PerfMonitorRecorder : public QObject {
    Q_OBJECT

public:
    QList<PerfMonitorBatch> batches;

public Q_SLOTS:
    // Runs on the recorder's own thread because the connection is queued, so the list needs no
    // lock.
    void onBatch(ResourceUsageMap report, TimestampedResourceUsageSamples cpu, TimestampedResourceUsageSamples memory)
    {
        batches.append({report, cpu, memory});
    }
};

// The module whose going-down event the monitor waits on.
class PerfMonitorModule : public MonitoringModule {
public:
    using AgentModule::m_agentGoingDownEvent;

    PerfMonitorModule() { m_agentGoingDownEvent = vplat::Event::create(true, false); }
};

// At the module's time scale of 1/1000 the monitor samples every 30 ms.
constexpr quint32 kBatchInterval = 150000;
// Far beyond any test's bound: a monitor with this pace takes no second sample.
constexpr quint32 kLongInterval = 3000000000u;

}  // namespace

// The resource monitor thread: its set-up attempts, the first batch, the batches that
// follow, and how it ends.
class TstPerfMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<PerfMonitorModule> m_module;
    std::unique_ptr<PerfMonitor> m_monitor;
    std::unique_ptr<PerfMonitorRecorder> m_recorder;

    // A QVERIFY that fails in here returns from this helper only, and the calling test carries on
    // with a monitor that was not started.
    void startMonitor(quint32 interval, quint32 samples)
    {
        m_monitor = std::make_unique<PerfMonitor>(m_module.get());
        QVERIFY(m_monitor->initialize(interval, samples));
        // Connected before start(), otherwise the first batch could be emitted with nobody
        // listening.
        connect(m_monitor.get(), &PerfMonitor::resourceUsageAvailable, m_recorder.get(), &PerfMonitorRecorder::onBatch,
                Qt::QueuedConnection);
        m_monitor->start();
    }

    // Has to be called before startMonitor(). Each injected failure uses up one set-up attempt of
    // the memory collector: a count of 2 gives two failed attempts and then a working one.
    bool failMemorySetUp(int count)
    {
        return m_host->host().faults().inject(QStringLiteral("wmi"), QStringLiteral("createInstanceEnum"),
                                              {{QStringLiteral("class"), QStringLiteral("Win32_ComputerSystem")}},
                                              vplat::HrWbemFailed, count);
    }

    // The event comes first, so that the thread is already released from its wait when stop() is
    // called.
    void goDown()
    {
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        QVERIFY(m_monitor->stop());
        QVERIFY(m_monitor->isFinished());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A queued connection copies its arguments through Qt's metatype system, so both types are
        // registered before any test connects the recorder.
        qRegisterMetaType<ResourceUsageMap>("ResourceUsageMap");
        qRegisterMetaType<TimestampedResourceUsageSamples>("TimestampedResourceUsageSamples");
    }

    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // Processors at 40 and 60 percent average to (40 + 60) / 2 = 50, the CPU load that the
        // first batch must show.
        QVERIFY(m_host->host().machine().setCpuLoad(0, 40));
        QVERIFY(m_host->host().machine().setCpuLoad(1, 60));
        // The two figures have different units, bytes for the total and KiB for the free part. The
        // used share is (8192 - 2048) / 8192 = 75 percent, the expected memory load.
        QVERIFY(m_host->host().machine().setMemory(quint64(8589934592), 2097152));   // 8192 MiB, 2048 free
        m_module = std::make_unique<PerfMonitorModule>();
        m_recorder = std::make_unique<PerfMonitorRecorder>();
        // The counters are static and outlive a test; without the reset, the exact counts compared
        // below would include calls from earlier tests.
        vplat::WmiLocator::resetCallCounts();
    }

    void cleanup()
    {
        // There is no monitor when a test never called startMonitor() or when init() failed early.
        if (m_monitor) {
            QVERIFY(m_module->m_agentGoingDownEvent.set());
            m_monitor->stop();
        }
        // The monitor goes first because it holds a plain pointer to the module; the simulated
        // host goes last, as the others run on top of it.
        m_monitor.reset();
        m_recorder.reset();
        m_module.reset();
        m_host.reset();
    }

    // The first sample goes out alone, so a reading is available at once; after that the monitor
    // collects the full five before it emits.
    void firstBatchThenFullBatches()
    {
        startMonitor(kBatchInterval, 5);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->batches.size() >= 2, 30000);
        const PerfMonitorBatch first = m_recorder->batches.at(0);
        QCOMPARE(first.cpu.size(), 1);
        QCOMPARE(first.cpu.keys(), first.memory.keys());
        QCOMPARE(first.cpu.first(), 50u);
        QCOMPARE(first.memory.first(), 75u);
        QCOMPARE(first.report.value(QStringLiteral("CPU_LOAD")), QStringLiteral("50"));
        QCOMPARE(first.report.value(QStringLiteral("MEMORY_LOAD")), QStringLiteral("75"));
        QCOMPARE(first.report.size(), 2);

        const PerfMonitorBatch second = m_recorder->batches.at(1);
        QCOMPARE(second.cpu.size(), 5);
        QCOMPARE(second.cpu.keys(), second.memory.keys());
        // The maps are sorted by time, so this shows that the second batch starts after the first
        // one ended and sends no sample again.
        QVERIFY(second.cpu.firstKey() > first.cpu.lastKey());
        goDown();
    }

    void setUpFailingTwice()
    {
        QVERIFY(failMemorySetUp(2));
        LogCapture log;
        startMonitor(kBatchInterval, 5);
        QTRY_VERIFY_WITH_TIMEOUT(!m_recorder->batches.isEmpty(), 30000);
        // No batch of one: the first emission follows five samples after the set-up.
        QCOMPARE(m_recorder->batches.first().cpu.size(), 5);
        QCOMPARE(m_recorder->batches.first().memory.size(), 5);
        // The retry line appears once for the whole run of failures, while the collector logs each
        // failed attempt.
        QCOMPARE(log.count(QStringLiteral("Init failed. Will retry....")), 1);
        QCOMPARE(log.count(QStringLiteral("MemoryCollector.initialize failed")), 2);
        goDown();
    }

    void setUpGivenUpAfterThirtyAttempts()
    {
        // Far more failures than the monitor has attempts, so the set-up can't succeed before it
        // gives up.
        QVERIFY(failMemorySetUp(1000));
        LogCapture log;
        startMonitor(kBatchInterval, 5);
        QTRY_VERIFY_WITH_TIMEOUT(m_monitor->isFinished(), 30000);
        const QList<LogCapture::Line> trace =
            log.matching(QStringLiteral("Retries completed for PerfMonitor, Init failed. Exiting...."));
        QCOMPARE(trace.size(), 1);
        QCOMPARE(trace.first().category, QStringLiteral("o1Trace.trace"));
        QCOMPARE(trace.first().type, QtWarningMsg);
        // An attempt fails on its one enumeration call, so the number of calls equals the number
        // of attempts.
        QCOMPARE(vplat::WmiLocator::callCount(QStringLiteral("createInstanceEnum")), quint64(PerfMonitor::MaxInitAttempts));
        QVERIFY(m_recorder->batches.isEmpty());
    }

    // With five samples to a batch the pause is 3000000000 / 1000 / 5 = 600000 ms, ten minutes.
    // Finishing within the 30 second bound therefore shows that the event cut the wait short.
    void goingDownDuringAWait()
    {
        LogCapture log;
        startMonitor(kLongInterval, 5);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->batches.size(), 1, 30000);
        // Taken while the thread is between samples; an unchanged count afterwards means it did
        // not read once more on its way out.
        const quint64 readsBefore = vplat::WmiLocator::callCount(QStringLiteral("getObject"));
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        QTRY_VERIFY_WITH_TIMEOUT(m_monitor->isFinished(), 30000);
        QCOMPARE(vplat::WmiLocator::callCount(QStringLiteral("getObject")), readsBefore);
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Got close event or wait failed, going to stop performance monitor")));
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("About to uninitialize PerfMonitor")));
        // Memory, CPU and both packages each let their connection go.
        QCOMPARE(vplat::WmiLocator::callCount(QStringLiteral("release")), quint64(4));
        // Delivers anything the ended thread had still queued, so that the count of one really
        // rules out a last emission.
        QCoreApplication::processEvents();
        QCOMPARE(m_recorder->batches.size(), 1);
    }

    void everySampleABatch()
    {
        // 150000 / 5 = 30000 for a single sample, which scales to the same 30 ms pace as the
        // batches of five.
        startMonitor(kBatchInterval / 5, 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->batches.size() >= 3, 30000);
        for (const PerfMonitorBatch &batch : qAsConst(m_recorder->batches))
            QCOMPARE(batch.cpu.size(), 1);
        goDown();
    }

    void noSamplesRefused()
    {
        // A local monitor that is never started, so m_monitor stays null and cleanup() has no
        // thread to stop.
        PerfMonitor monitor(m_module.get());
        QVERIFY(!monitor.initialize(kBatchInterval, 0));
        // Fewer milliseconds than samples: no pause between two samples.
        QVERIFY(!monitor.initialize(4, 5));
    }

    void comFailure()
    {
        // The fault is tied to the monitor's thread name, so COM set-up on other threads is not
        // affected.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("com"), QStringLiteral("initialize"),
                                               {{QStringLiteral("thread"), QStringLiteral("O1PerfMonitorThread")}},
                                               vplat::HrRpcChangedMode));
        LogCapture log;
        startMonitor(kBatchInterval, 5);
        QTRY_VERIFY_WITH_TIMEOUT(m_monitor->isFinished(), 30000);
        const QList<LogCapture::Line> trace = log.matching(QStringLiteral("Failed to initialize COM for PerfMonitor. Error: "));
        QCOMPARE(trace.size(), 1);
        QCOMPARE(trace.first().category, QStringLiteral("o1Trace.trace"));
        // The error code is expected in decimal, as QString::number() writes it.
        QVERIFY2(trace.first().text.contains(QString::number(vplat::HrRpcChangedMode)), qPrintable(trace.first().text));
        QVERIFY2(trace.first().text.startsWith(QLatin1String("[ OPERATIONAL_FAILURE ]")), qPrintable(trace.first().text));
        // The thread has to give up before it tries any WMI connection.
        QCOMPARE(vplat::WmiLocator::callCount(QStringLiteral("connectServer")), quint64(0));
        QCoreApplication::processEvents();
        QVERIFY(m_recorder->batches.isEmpty());
    }
};

// The Q_OBJECT classes are defined in this source file, so moc's output is included after them.
VELMORA_TEST(TstPerfMonitor, "perfmonitor")
#include "tst_perfmonitor.moc"
