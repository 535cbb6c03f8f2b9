/*
 * Checks how the module stores a batch of CPU and memory loads and which signal announces it.
 * setResourceUsageData() takes a report with the averages as text and two sets of timestamped
 * samples; it replaces samples outside 0 to 100, corrects the average and returns true for the
 * first batch. The report stored from one batch supplies the replacement for bad samples in the
 * next, so tests that need a history store one first. onResourceUsageAvailable() is watched
 * through its signals, one for the first batch and another for later ones.
 */
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testregistry.h"

#include "resourceusage/perfmonitor.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using LoadList = QList<uint>;

namespace {

// Spaces the loads 30000 apart, starting at start. The key uses the number of samples inserted so
// far, so samplesAt(5000, {10, 11}) has the keys 5000 and 35000.
TimestampedResourceUsageSamples samplesAt(qint64 start, const LoadList &loads)
{
    TimestampedResourceUsageSamples samples;
    for (const uint load : loads)
        samples.insert(start + 30000 * samples.size(), load);
    return samples;
}

// The averages travel as text, so a test can also pass values such as "-3" or "n/a".
ResourceUsageMap usageReport(const QString &cpu, const QString &memory)
{
    return {{QStringLiteral("CPU_LOAD"), cpu}, {QStringLiteral("MEMORY_LOAD"), memory}};
}

// The using declarations make these AgentModule members public here, so that tests can set up a
// stored batch and read back what was kept.
class ResourceDataModule : public MonitoringModule {
public:
    using AgentModule::m_agentGoingDownEvent;
    using AgentModule::m_cpuSamples;
    using AgentModule::m_memorySamples;
    using AgentModule::m_resourceUsageReport;
};

}  // namespace

// What the module keeps of each resource batch: loads outside 0 to 100 repaired, the
// first batch told apart from the later ones.
class TstResourceUsageData : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Declared after the host, so that it is destroyed first even when cleanup() has not run.
    std::unique_ptr<ResourceDataModule> m_module;

private Q_SLOTS:
    // A failed QVERIFY returns at once, so the module is built only on a valid host.
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_module = std::make_unique<ResourceDataModule>();
    }

    // The module goes before the host it runs on.
    void cleanup()
    {
        m_module.reset();
        m_host.reset();
    }

    // Each row gives the stored CPU average, the new batch and what must be kept of it. outOfRange
    // counts the log lines for bad samples, and previousOutOfRange says whether the stored average
    // was itself unusable as a replacement.
    void repair_data()
    {
        QTest::addColumn<QString>("storedCpu");   // empty: nothing stored yet
        QTest::addColumn<LoadList>("cpu");
        QTest::addColumn<QString>("reportedCpu");
        QTest::addColumn<LoadList>("storedSamples");
        QTest::addColumn<QString>("storedAverage");
        QTest::addColumn<int>("outOfRange");
        QTest::addColumn<bool>("previousOutOfRange");

        // 250 becomes the stored 20. Since a sample changed, the reported 77 is dropped and the
        // average computed again: (12 + 20 + 14) / 3 = 15.33, cut to 15.
        QTest::newRow("replaced by the stored load") << QStringLiteral("20") << LoadList{12, 250, 14}
                                                     << QStringLiteral("77") << LoadList{12, 20, 14}
                                                     << QStringLiteral("15") << 1 << false;
        // The stored average of 140 cannot replace anything, so 250 becomes 0 and the average is
        // 26 / 3 = 8. The earlier sample of 20 is not used: the replacement comes from the stored
        // report, not from the stored samples.
        QTest::newRow("stored load out of range") << QStringLiteral("140") << LoadList{12, 250, 14}
                                                  << QStringLiteral("77") << LoadList{12, 0, 14} << QStringLiteral("8")
                                                  << 1 << true;
        // With no stored report, the replacement is 0, and no complaint about a previous load is
        // logged.
        QTest::newRow("first batch") << QString() << LoadList{250} << QStringLiteral("250") << LoadList{0}
                                     << QStringLiteral("0") << 1 << false;
        // The samples are fine and only the average is wrong, so it is computed from them: 61 / 3
        // = 20.33, cut to 20. No sample is logged as out of range.
        QTest::newRow("negative average") << QStringLiteral("20") << LoadList{10, 20, 31} << QStringLiteral("-3")
                                          << LoadList{10, 20, 31} << QStringLiteral("20") << 0 << false;
        QTest::newRow("average above 100") << QStringLiteral("20") << LoadList{100, 100} << QStringLiteral("101")
                                           << LoadList{100, 100} << QStringLiteral("100") << 0 << false;
        // Text that cannot be read as a number must not be taken for 0 or for an average to
        // repair.
        QTest::newRow("text that is no number stays") << QStringLiteral("20") << LoadList{10} << QStringLiteral("n/a")
                                                      << LoadList{10} << QStringLiteral("n/a") << 0 << false;
        // The samples average 20, but the reported 21 is in range and no sample was changed, so it
        // is kept.
        QTest::newRow("in range: the monitor's average stands") << QStringLiteral("20") << LoadList{10, 30}
                                                                << QStringLiteral("21") << LoadList{10, 30}
                                                                << QStringLiteral("21") << 0 << false;
    }

    void repair()
    {
        QFETCH(QString, storedCpu);
        QFETCH(LoadList, cpu);
        QFETCH(QString, reportedCpu);
        QFETCH(LoadList, storedSamples);
        QFETCH(QString, storedAverage);
        QFETCH(int, outOfRange);
        QFETCH(bool, previousOutOfRange);

        // Writes the earlier batch straight into the fields, which allows a stored average such as
        // 140 that setResourceUsageData() would have repaired. Its timestamps start at 1000 and
        // the new ones at 100000, so none repeats.
        if (!storedCpu.isEmpty()) {
            m_module->m_resourceUsageReport = usageReport(storedCpu, QStringLiteral("40"));
            m_module->m_cpuSamples = samplesAt(1000, {20});
            m_module->m_memorySamples = samplesAt(1000, {40});
        }
        LogCapture log;
        // Memory stays at 40 throughout, so the out-of-range lines counted below can come only
        // from the CPU samples.
        const bool first = m_module->setResourceUsageData(usageReport(reportedCpu, QStringLiteral("40")),
                                                          samplesAt(100000, cpu), samplesAt(100000, LoadList(cpu.size(), 40)));
        QCOMPARE(first, storedCpu.isEmpty());
        QCOMPARE(m_module->m_cpuSamples, samplesAt(100000, storedSamples));
        QCOMPARE(m_module->m_resourceUsageReport.value(QStringLiteral("CPU_LOAD")), storedAverage);
        QCOMPARE(m_module->m_resourceUsageReport.value(QStringLiteral("MEMORY_LOAD")), QStringLiteral("40"));
        QCOMPARE(log.count(QStringLiteral("Out of range value detected")), outOfRange);
        QCOMPARE(log.count(QStringLiteral("Previous load Out of range,setting current to 0")), previousOutOfRange ? 1 : 0);

        ResourceUsageMap report;
        TimestampedResourceUsageSamples memory;
        TimestampedResourceUsageSamples cpuRead;
        // Memory comes before CPU here, the reverse of setResourceUsageData(). Both have the same
        // type, so swapped arguments would still compile.
        m_module->getResourceUsageData(report, memory, cpuRead);
        QCOMPARE(cpuRead, m_module->m_cpuSamples);
        QCOMPARE(memory, samplesAt(100000, LoadList(cpu.size(), 40)));
    }

    void memoryRepairedLikeCpu()
    {
        QVERIFY(m_module->setResourceUsageData(usageReport(QStringLiteral("10"), QStringLiteral("60")),
                                               samplesAt(0, {10}), samplesAt(0, {60})));
        // 4000000000 does not fit a signed 32-bit integer and would turn negative there; it must
        // still count as out of range. It is replaced by the stored 60, and (60 + 40) / 2 = 50.
        QVERIFY(!m_module->setResourceUsageData(usageReport(QStringLiteral("10"), QStringLiteral("50")),
                                                samplesAt(60000, {10, 10}), samplesAt(60000, {4000000000u, 40})));
        QCOMPARE(m_module->m_memorySamples, samplesAt(60000, {60, 40}));
        QCOMPARE(m_module->m_resourceUsageReport.value(QStringLiteral("MEMORY_LOAD")), QStringLiteral("50"));
    }

    void repeatedTimestampIsLoggedAndStored()
    {
        // This batch has the timestamps 5000 and 35000, the next one 35000 and 65000, so exactly
        // one is shared.
        QVERIFY(m_module->setResourceUsageData(usageReport(QStringLiteral("10"), QStringLiteral("20")),
                                               samplesAt(5000, {10, 11}), samplesAt(5000, {20, 21})));
        LogCapture log;
        const TimestampedResourceUsageSamples repeated = samplesAt(35000, {12, 13});
        QVERIFY(!m_module->setResourceUsageData(usageReport(QStringLiteral("12"), QStringLiteral("22")), repeated,
                                                samplesAt(35000, {22, 23})));
        // One line for the CPU samples and one for memory. The overlap is only reported: the new
        // batch replaces the old one whole, with its first sample included.
        QCOMPARE(log.count(QStringLiteral("what's wrong with you?? same timestamp: ")), 2);
        QVERIFY(log.contains(QStringLiteral("same timestamp:  35000")));
        QCOMPARE(m_module->m_cpuSamples, repeated);
    }

    // Calls the two helpers directly. Without samples there is nothing to average, so the function
    // returns false and leaves the caller's 7 untouched.
    void freeFunctions()
    {
        TimestampedResourceUsageSamples none;
        int average = 7;
        QVERIFY(!checkAndSetIfResourceUsageOutOfRange(20, none, average));
        QCOMPARE(average, 7);
        TimestampedResourceUsageSamples samples = samplesAt(0, {101, 100, 0});
        average = 0;
        // Only 101 is replaced, as 0 and 100 are both within range. The average is written through
        // the last argument: (50 + 100 + 0) / 3 = 50.
        QVERIFY(checkAndSetIfResourceUsageOutOfRange(50, samples, average));
        QCOMPARE(samples, samplesAt(0, {50, 100, 0}));
        QCOMPARE(average, 50);
        // Equal loads at different timestamps are no repetition; the keys decide.
        QVERIFY(!checkIfRepeatedTimestamp(samplesAt(0, {1}), samplesAt(1, {1})));
    }

    void firstReportThenLaterOnes()
    {
        // The spies must exist before the first batch, since a QSignalSpy records only what is
        // emitted after its creation.
        QSignalSpy first(m_module.get(), &AgentModule::sendResourceUsageData);
        QSignalSpy later(m_module.get(), &AgentModule::sendResourceUsageDataAtInterval);
        m_module->onResourceUsageAvailable(usageReport(QStringLiteral("10"), QStringLiteral("20")), samplesAt(0, {10}),
                                           samplesAt(0, {20}));
        QCOMPARE(first.size(), 1);
        QCOMPARE(later.size(), 0);
        m_module->onResourceUsageAvailable(usageReport(QStringLiteral("10"), QStringLiteral("20")),
                                           samplesAt(1000, {10}), samplesAt(1000, {20}));
        QCOMPARE(later.size(), 1);

        // A stop and a new start of monitoring keep the stored batch: the next one is a later one.
        m_module->m_agentGoingDownEvent = vplat::Event::create(true, false);
        // The qualified call runs AgentModule's own version, whatever a derived class overrides.
        // The event is created first because the monitor watches it for the agent's end.
        m_module->AgentModule::startResourceMonitoringHelper();
        QVERIFY(m_module->m_perfMonitor);
        m_module->onVMStopMonitoring();
        QVERIFY(!m_module->m_perfMonitor);
        m_module->AgentModule::startResourceMonitoringHelper();
        m_module->onResourceUsageAvailable(usageReport(QStringLiteral("10"), QStringLiteral("20")),
                                           samplesAt(2000, {10}), samplesAt(2000, {20}));
        QCOMPARE(first.size(), 1);
        // Asks for at least two, since the restarted monitor may deliver batches of its own beside
        // the one handed in here.
        QTRY_VERIFY(later.size() >= 2);
        // Ends the restarted monitor before cleanup() destroys the module.
        m_module->onVMStopMonitoring();
    }
};

VELMORA_TEST(TstResourceUsageData, "resourceusagedata")
#include "tst_resourceusagedata.moc"
