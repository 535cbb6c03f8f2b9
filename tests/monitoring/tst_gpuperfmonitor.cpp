/*
 * Runs the GPU monitor against a simulated host: tests fill a fake registry, performance counters
 * and a stubbed PowerShell, then check the loads the monitor reports per adapter. Host data goes
 * in first, then the monitor is built with a stub detector. From there a test either calls
 * initializeHelper() and a collect method directly on its own thread, or starts the monitor thread
 * and watches its signals and log. The registry ties each LUID to an ordinal counted from 1, and
 * that ordinal is the key of the results. The module's going-down event is what ends a running
 * thread, so it is set before stop().
 */
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testinstall.h"
#include "testregistry.h"

#include "resourceusage/gpuperfmonitor.h"

#include "vplat/codes.h"
#include "vplat/progstubrule.h"
#include "vplat/registry.h"
#include "vplat/timescale.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

// The same name goes into the class key, into the DirectX entries and into the stub detector's
// answer, so all three sources describe one adapter model.
const QString kGpuName = QStringLiteral("NVIDIA A10");
const QString kAdapterClass =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}");
const QString kDirectX = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\DirectX");
const QString kUtilizationPath = QStringLiteral("\\GPU Engine(*)\\Utilization Percentage");
// 64-bit on purpose: 4 * kGiB is 4294967296, one more than an unsigned 32-bit number can hold.
constexpr qint64 kGiB = 1073741824;

// Counter instance names as Windows gives them, for an adapter whose LUID low part is luid.
QString gpuMemoryInstance(int pid, quint32 luid)
{
    // The LUID is padded with zeros to eight lower-case hexadecimal digits: pid 1 and 0xC4B1 give
    // pid_1_luid_0x00000000_0x0000c4b1_phys_0.
    return QStringLiteral("pid_%1_luid_0x00000000_0x%2_phys_0").arg(pid).arg(luid, 8, 16, QLatin1Char('0'));
}

QString gpuEngineInstance(int pid, quint32 luid, int engine)
{
    // Process, LUID and engine number together make the name unique. Tests put these names into a
    // map, where two equal names would leave just one load.
    return QStringLiteral("pid_%1_luid_0x00000000_0x%2_phys_0_eng_%3_engtype_3D")
        .arg(pid)
        .arg(luid, 8, 16, QLatin1Char('0'))
        .arg(engine);
}

// Makes the going-down event reachable for the tests and creates it up front, since the monitor
// waits on it between its steps.
class GpuMonitorModule : public MonitoringModule {
public:
    using AgentModule::m_agentGoingDownEvent;

    GpuMonitorModule() { m_agentGoingDownEvent = vplat::Event::create(true, false); }
};

}  // namespace

// The GPU monitor thread: detection over the registry, the memory counters and the
// Get-Counter load of each adapter by its LUID, its batches and how it ends.
class TstGpuPerfMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Declared between host and monitor: members are destroyed in reverse order, so the monitor,
    // which is given a bare pointer to this module, goes before it.
    std::unique_ptr<GpuMonitorModule> m_module;
    std::unique_ptr<GPUPerfMonitor> m_monitor;
    // Atomic because the detector counts here after the monitor was started, while the test thread
    // reads the number.
    std::atomic<int> m_detections{0};

    // One adapter in the class key with its memory size, and DirectX entries for the
    // given LUIDs (0: an entry without AdapterLuid).
    void setUpAdapters(qint64 memorySize, const QList<quint32> &luids)
    {
        // Has to run before initializeHelper() or start(), because the monitor takes its adapters
        // from these keys.
        auto &registry = m_host->host().registry();
        QVERIFY(registry.setValue(kAdapterClass + QStringLiteral("\\0000"), QStringLiteral("DriverDesc"),
                                  vplat::RegValue{1, kGpuName}));
        QVERIFY(registry.setValue(kAdapterClass + QStringLiteral("\\0000"),
                                  QStringLiteral("HardwareInformation.qwMemorySize"),
                                  vplat::RegValue{11, memorySize}));
        // The list position becomes part of the key name, {adapter-0}, {adapter-1} and so on. Key
        // order therefore follows list order, and the expected ordinals depend on that.
        for (int i = 0; i < luids.size(); ++i) {
            const QString key = kDirectX + QStringLiteral("\\{adapter-%1}").arg(i);
            QVERIFY(registry.setValue(key, QStringLiteral("Description"), vplat::RegValue{1, kGpuName}));
            if (luids.at(i) != 0)
                QVERIFY(registry.setValue(key, QStringLiteral("AdapterLuid"), vplat::RegValue{11, qint64(luids.at(i))}));
        }
    }

    void makeMonitor(const QString &name = kGpuName, int count = 1)
    {
        // 150000 ms for 5 samples leaves 30000 ms from one sample to the next, on the agent's
        // scaled clock.
        m_monitor = std::make_unique<GPUPerfMonitor>(m_module.get());
        QVERIFY(m_monitor->initialize(150000, 5));
        // Name and count are captured by value because the detector runs after this helper has
        // returned, when references to its arguments would dangle.
        m_monitor->setGpuDetector([this, name, count](QString &gpuName, QString &version, int &gpuCount) {
            ++m_detections;
            gpuName = name;
            version = QStringLiteral("31.0.15.3598");
            gpuCount = count;
        });
    }

    void setLoads(const QMap<QString, double> &memory, const QMap<QString, double> &engines)
    {
        // Tests that look at one counter pass an empty map for the other. The engine loads also
        // reach collectCountersGPUUtilization() when no answerPowerShell() rule is set, which
        // engineLoads() relies on.
        QVERIFY(m_host->host().pdh().setCounter(GPUPerfMonitor::MemoryCounterPath, memory));
        QVERIFY(m_host->host().pdh().setCounter(kUtilizationPath, engines));
    }

    // delayMs: how long PowerShell takes before it answers, on the agent's clock.
    void answerPowerShell(const QByteArray &output, int delayMs = 0)
    {
        vplat::ProgStubRule rule;
        rule.match = QStringLiteral("Get-Counter");
        rule.stdoutText = output;
        rule.delayMs = delayMs;
        QVERIFY(m_host->host().programs().rule(QStringLiteral("powershell.exe"), rule));
    }

private Q_SLOTS:
    // QSignalSpy keeps signal arguments as QVariant, so the batch type has to be registered before
    // the first spy is made.
    void initTestCase() { qRegisterMetaType<TimestampedGPUPerfData>("TimestampedGPUPerfData"); }

    // Runs before each data row as well as each plain test, so registry, counters, rules and the
    // detection count do not leak from one row to the next.
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
        m_module = std::make_unique<GpuMonitorModule>();
        m_detections = 0;
    }

    void cleanup()
    {
        // The pointer stays null in noSamplesRefused(), which uses a monitor of its own. Otherwise
        // the event is set first, so that a thread still in its pause has a reason to end when
        // stop() is called.
        if (m_monitor) {
            QVERIFY(m_module->m_agentGoingDownEvent.set());
            m_monitor->stop();
        }
        // Users go before what they use: the monitor points at the module, and both work on the
        // host.
        m_monitor.reset();
        m_module.reset();
        m_host.reset();
    }

    void instanceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("ordinal");

        // Expected ordinals follow the order of the LUIDs given to setUpAdapters() in the test:
        // 0xC4B1 is 1 and 0xD001 is 2. A name that leads to no adapter gives -1.
        QTest::newRow("valid") << gpuMemoryInstance(1234, 0xC4B1) << 1;
        QTest::newRow("second adapter") << gpuMemoryInstance(1, 0xD001) << 2;
        // A full counter path with machine name, engine suffix and counter name has to resolve
        // just like a bare instance name.
        QTest::newRow("Get-Counter path, lower case")
            << QStringLiteral("\\\\vm-1\\gpu engine(pid_8_luid_0x00000000_0x0000c4b1_phys_0_eng_0_engtype_3d)"
                              "\\utilization percentage")
            << 1;
        // The next three rows each break one part of an otherwise good name: the mark before the
        // LUID, the mark after it, and the digits themselves.
        QTest::newRow("no _luid_") << QStringLiteral("pid_1_0x00000000_0x0000C4B1_phys_0") << -1;
        QTest::newRow("no _phys") << QStringLiteral("pid_1_luid_0x00000000_0x0000C4B1_0") << -1;
        QTest::newRow("not hexadecimal") << QStringLiteral("pid_1_luid_0x00000000_0x0000ZZZZ_phys_0") << -1;
        QTest::newRow("unknown LUID") << gpuMemoryInstance(1, 0xBEEF) << -1;
    }

    void instanceNames()
    {
        QFETCH(QString, name);
        QFETCH(int, ordinal);
        setUpAdapters(4 * kGiB, {0xC4B1, 0xD001});
        makeMonitor();
        // The lookup needs the LUID table that initializeHelper() builds from the registry; that
        // is why the adapters are written before it.
        QVERIFY(m_monitor->initializeHelper());
        QCOMPARE(m_monitor->gpuIndexFromInstanceName(name), ordinal);
    }

    void memoryLoads_data()
    {
        QTest::addColumn<qint64>("ramSize");
        QTest::addColumn<double>("used");
        QTest::addColumn<uint>("percent");
        QTest::addColumn<bool>("warned");

        // 3.5 / 4 is 87.5 %, and the fraction is dropped rather than rounded up.
        QTest::newRow("3.5 of 4 GiB") << 4 * kGiB << 3.5 * double(kGiB) << 87u << false;
        // 5 / 4 is 125 %, which is reported as 0 with a warning instead of being capped at 100.
        QTest::newRow("over 100 %") << 4 * kGiB << 5.0 * double(kGiB) << 0u << true;
        // With no size to divide by, the load stays 0 and no warning is expected.
        QTest::newRow("no RAM size") << qint64(0) << 1.0 * double(kGiB) << 0u << false;
    }

    void memoryLoads()
    {
        QFETCH(qint64, ramSize);
        QFETCH(double, used);
        QFETCH(uint, percent);
        QFETCH(bool, warned);
        // In the first row two processes hold 1.75 GiB each, which makes 3.5. The third process
        // belongs to an unknown LUID; if it were counted, the sum would be 7 GiB, or 175 %, and
        // the row would fail.
        setUpAdapters(ramSize, {0xC4B1});
        // Summed over the adapter's processes.
        setLoads({{gpuMemoryInstance(1, 0xC4B1), used / 2}, {gpuMemoryInstance(2, 0xC4B1), used / 2},
                  {gpuMemoryInstance(3, 0xBEEF), used}},
                 {});
        makeMonitor();
        // A missing memory size makes initializeHelper() report failure, yet the LUIDs are known
        // by then: collecting still works and still yields an entry for the adapter.
        QCOMPARE(m_monitor->initializeHelper(), ramSize != 0);
        LogCapture log;
        QVERIFY(m_monitor->collectPerformanceCounters(GPUPerfMonitor::MemoryCounterPath));
        // Exactly one key: the instance with the unknown LUID must not create an entry, not even
        // under -1.
        QCOMPARE(m_monitor->gpuPerfDataMap().keys(), QList<quint32>{1});
        QCOMPARE(m_monitor->gpuPerfDataMap().value(1).id, 1u);
        QCOMPARE(m_monitor->gpuPerfDataMap().value(1).percentGpuMemoryUsage, percent);
        QCOMPARE(log.contains(QStringLiteral("Detected high value from backend for GPU memory Utilization")), warned);
    }

    void engineLoads_data()
    {
        QTest::addColumn<QList<double>>("engines");
        QTest::addColumn<uint>("percent");
        QTest::addColumn<bool>("warned");

        // The limit is inclusive, so a sum of exactly 100 is kept.
        QTest::newRow("exactly 100") << QList<double>{60.0, 40.0} << 100u << false;
        // The check has to come before the fraction is dropped; 100.5 cut to 100 first would pass
        // as a valid load.
        QTest::newRow("100.5 rejected") << QList<double>{60.0, 40.5} << 0u << true;
        QTest::newRow("99.9 truncated") << QList<double>{99.9} << 99u << false;
    }

    void engineLoads()
    {
        QFETCH(QList<double>, engines);
        QFETCH(uint, percent);
        QFETCH(bool, warned);
        setUpAdapters(4 * kGiB, {0xC4B1});
        QMap<QString, double> instances;
        for (int i = 0; i < engines.size(); ++i)
            instances.insert(gpuEngineInstance(10 + i, 0xC4B1, i), engines.at(i));
        // An engine of another type is no 3D load.
        instances.insert(QStringLiteral("pid_9_luid_0x00000000_0x0000c4b1_phys_0_eng_5_engtype_Copy"), 50.0);
        // The Copy engine's 50 would lift 60 + 40 to 150 and get the load rejected, so the first
        // row also proves that it is left out.
        setLoads({}, instances);
        makeMonitor();
        QVERIFY(m_monitor->initializeHelper());
        LogCapture log;
        QVERIFY(m_monitor->collectCountersGPUUtilization());
        QCOMPARE(m_monitor->gpuPerfDataMap().value(1).percentGpuUsage, percent);
        QCOMPARE(log.contains(QStringLiteral("Detected high value from backend for GPU Percentage Utilization")),
                 warned);
    }

    void powerShellOutputs_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("set");

        // A lone JSON object, not wrapped in an array, counts as one reading. After C++ and JSON
        // unescaping the path starts with \\vm\gpu engine, and 42.7 becomes 42.
        QTest::newRow("one object")
            << QByteArray("{\"Path\": \"\\\\\\\\vm\\\\gpu engine(pid_1_luid_0x00000000_0x0000c4b1_phys_0_eng_0_engtype_3d)"
                          "\\\\utilization percentage\", \"CookedValue\": 42.7}")
            << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("not JSON") << QByteArray("Get-Counter : something went wrong") << false;
    }

    void powerShellOutputs()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, set);
        setUpAdapters(4 * kGiB, {0xC4B1});
        answerPowerShell(output);
        makeMonitor();
        QVERIFY(m_monitor->initializeHelper());
        // Unusable output is no failure of the collection: the call returns true for all three
        // rows, and the load simply stays 0.
        QVERIFY(m_monitor->collectCountersGPUUtilization());
        QCOMPARE(m_monitor->gpuPerfDataMap().value(1).percentGpuUsage, set ? 42u : 0u);
    }

    // The run's bound goes with the clock but never below the least child-program bound:
    // a PowerShell slower to start than the scaled 10 ms still answers, and one that hangs
    // is cut at that least bound, well before the unscaled 10 s.
    void utilizationBound_data()
    {
        QTest::addColumn<qint64>("leastMs");   // the least child-program bound
        QTest::addColumn<qint64>("runMs");     // real milliseconds before PowerShell answers
        QTest::addColumn<bool>("collected");

        QTest::newRow("slow start") << velmora::test::kLeastChildProgramBoundMs << qint64(300) << true;
        // 6000 ms lies between the bound of 2000 ms and the unscaled 10 s. A run that waited the
        // full 10 s would get its answer and fail this row.
        QTest::newRow("hung") << qint64(2000) << qint64(6000) << false;
    }

    void utilizationBound()
    {
        QFETCH(qint64, leastMs);
        QFETCH(qint64, runMs);
        QFETCH(bool, collected);
        vplat::setLeastChildProgramBoundMs(leastMs);
        // The bound is a process-wide setting. The guard puts it back even when a failing check
        // returns early, so later tests keep their usual bound.
        const auto restore = qScopeGuard([] { vplat::setLeastChildProgramBoundMs(velmora::test::kLeastChildProgramBoundMs); });
        setUpAdapters(4 * kGiB, {0xC4B1});
        // The rule's delay is on the agent's clock, so real milliseconds are divided by the scale:
        // at a scale of 0.001, 300 real ms are written as 300000.
        answerPowerShell(QByteArray("{\"Path\": \"gpu engine(pid_1_luid_0x00000000_0x0000c4b1_phys_0_eng_0_engtype_3d)\","
                                    " \"CookedValue\": 42.7}"),
                         int(double(runMs) / vplat::timeScale()));
        makeMonitor();
        QVERIFY(m_monitor->initializeHelper());
        LogCapture log;
        // Unlike unusable output, a program that had to be cut off makes the call return false.
        QCOMPARE(m_monitor->collectCountersGPUUtilization(), collected);
        QCOMPARE(log.contains(QStringLiteral("Wait Failed for collecting GPU utilization counters")), !collected);
        QCOMPARE(m_monitor->gpuPerfDataMap().value(1).percentGpuUsage, collected ? 42u : 0u);
    }

    void detectedThenBatches()
    {
        // Both adapters are measured against the one size in the class key: 2 of 4 GiB is 50 % and
        // 1 of 4 GiB is 25 %.
        setUpAdapters(4 * kGiB, {0xC4B1, 0xD001});
        setLoads({{gpuMemoryInstance(1, 0xC4B1), 2.0 * double(kGiB)}, {gpuMemoryInstance(2, 0xD001), 1.0 * double(kGiB)}},
                 {{gpuEngineInstance(1, 0xC4B1, 0), 30.0}, {gpuEngineInstance(2, 0xD001, 0), 70.0}});
        makeMonitor(kGpuName, 2);
        // Both spies are connected before start(), otherwise a signal sent early by the thread
        // could be missed.
        QSignalSpy detected(m_monitor.get(), &GPUPerfMonitor::reportGPUtoControl);
        QSignalSpy batches(m_monitor.get(), &GPUPerfMonitor::gpuResourceUsageAvailable);
        // One failed sample does not count toward the batch.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("pdh"), QStringLiteral("openQuery"), {}, 0xC0000BBC));
        // With the first query failing, the thread needs six rounds to gather five good samples;
        // the sizes checked below would differ if the failed one were stored.
        m_monitor->start();
        QTRY_COMPARE_WITH_TIMEOUT(batches.size(), 1, 30000);
        QCOMPARE(detected.size(), 1);
        QCOMPARE(detected.first().first().toString(), QStringLiteral("GPU_DETECTED"));
        QCOMPARE(m_monitor->getGPUCount(), 2);
        QCOMPARE(m_monitor->getGPUProductName(), kGpuName);
        QCOMPARE(m_monitor->getGPUDriverVersion(), QStringLiteral("31.0.15.3598"));
        const TimestampedGPUPerfData batch = batches.first().first().value<TimestampedGPUPerfData>();
        QCOMPARE(batch.keys(), (QList<quint32>{1, 2}));
        QCOMPARE(batch.value(1).size(), 5);
        QCOMPARE(batch.value(2).size(), 5);
        QCOMPARE(batch.value(1).last().data.percentGpuMemoryUsage, 50u);
        QCOMPARE(batch.value(1).last().data.percentGpuUsage, 30u);
        QCOMPARE(batch.value(2).last().data.percentGpuMemoryUsage, 25u);
        QCOMPARE(batch.value(2).last().data.percentGpuUsage, 70u);
        // Samples of one round share a timestamp across adapters, so readers can line the lists up
        // by position.
        QCOMPARE(batch.value(1).first().timestamp, batch.value(2).first().timestamp);
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        QVERIFY(m_monitor->stop());
        // Checked again after the thread has ended: detection is reported once per run, not once
        // per batch and not on the way out.
        QCOMPARE(detected.size(), 1);
    }

    void noLuidStillEmitsEmptyBatches()
    {
        // Without an AdapterLuid no counter instance can be matched to an adapter, although both
        // counters do have loads.
        setUpAdapters(4 * kGiB, {0});
        setLoads({{gpuMemoryInstance(1, 0xC4B1), double(kGiB)}}, {{gpuEngineInstance(1, 0xC4B1, 0), 30.0}});
        makeMonitor();
        QSignalSpy batches(m_monitor.get(), &GPUPerfMonitor::gpuResourceUsageAvailable);
        m_monitor->start();
        QTRY_COMPARE_WITH_TIMEOUT(batches.size(), 1, 30000);
        // The thread keeps its rhythm and sends the batch on time, just without adapters in it.
        QVERIFY(batches.first().first().value<TimestampedGPUPerfData>().isEmpty());
    }

    void identicalAdaptersInKeyOrder()
    {
        // The larger LUID comes first on purpose: ordinals taken in LUID order would give 0xC4B1
        // the 1 and fail the check.
        setUpAdapters(8 * kGiB, {0xD001, 0xC4B1});
        makeMonitor(kGpuName, 2);
        QVERIFY(m_monitor->initializeHelper());
        QCOMPARE(m_monitor->adapterOrdinals(), (QMap<qint32, qint32>{{0xD001, 1}, {0xC4B1, 2}}));
        QCOMPARE(m_monitor->gpuRamSize(), 8 * kGiB);
    }

    void notDetected()
    {
        makeMonitor(QString(), 0);
        QSignalSpy detected(m_monitor.get(), &GPUPerfMonitor::reportGPUtoControl);
        QSignalSpy batches(m_monitor.get(), &GPUPerfMonitor::gpuResourceUsageAvailable);
        LogCapture log;
        m_monitor->start();
        // Nobody sets the event here, so the wait succeeds only if the thread gives up by itself
        // after its last attempt.
        QVERIFY(m_monitor->wait(60000));
        QCOMPARE(m_detections.load(), GPUPerfMonitor::MaxDetectionAttempts);
        QVERIFY(log.contains(QStringLiteral("GPU not detected,exiting the GPU monitor thread")));
        QCOMPARE(detected.size(), 0);
        QCOMPARE(batches.size(), 0);
        QCOMPARE(m_monitor->getGPUCount(), 0);
    }

    void goingDownDuringDetectionPause()
    {
        // Built by hand because makeMonitor() would install a detector that succeeds. This one
        // leaves its outputs untouched, which counts as not detected.
        m_monitor = std::make_unique<GPUPerfMonitor>(m_module.get());
        QVERIFY(m_monitor->initialize(150000, 5));
        // The agent goes down while the first attempt fails: the pause after it ends the thread.
        m_monitor->setGpuDetector([this](QString &, QString &, int &) {
            ++m_detections;
            // The module's own event; the monitor's wait would fail at once without it.
            static_cast<void>(m_module->m_agentGoingDownEvent.set());
        });
        LogCapture log;
        m_monitor->start();
        QVERIFY(m_monitor->wait(30000));
        // One attempt means the pause noticed the event. The log must then name the close event
        // and not a missing GPU, since the attempts were not used up.
        QCOMPARE(m_detections.load(), 1);
        QVERIFY(log.contains(QStringLiteral("Got close event or wait failed, going to stop GPU performance monitor")));
        QVERIFY(!log.contains(QStringLiteral("GPU not detected")));
    }

    void noSamplesRefused()
    {
        // Needs no module, because it is never started. The object name is set even though both
        // calls are refused.
        GPUPerfMonitor monitor;
        QVERIFY(!monitor.initialize(150000, 0));
        // Fewer milliseconds than samples: no pause between two samples.
        QVERIFY(!monitor.initialize(4, 5));
        QCOMPARE(monitor.objectName(), QStringLiteral("O1GPUPerfMonitorThread"));
    }
};

// Q_OBJECT is used in a source file here, so the moc output has to be included after the class.
VELMORA_TEST(TstGpuPerfMonitor, "gpuperfmonitor")
#include "tst_gpuperfmonitor.moc"
