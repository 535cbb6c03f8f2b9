/*
 * Runs the CPU and memory collectors against a simulated host whose WMI answers the tests set, and
 * checks the whole numbers they report. init() installs a host before each test function; a test
 * then sets memory or loads, calls initialize(), takes samples with CollectSample(), and calls
 * computeAverages() before it reads an average. resetSamples() opens the next batch but leaves the
 * last average in place, which is what a batch without samples falls back on. Faults are injected
 * just before the call that should meet them, because a waiting fault hits the next matching WMI
 * call.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "cpucollector.h"
#include "memorycollector.h"

#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/wmi.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace vplat;

namespace {

// Index 1 gives Win32_Processor.DeviceID="CPU1". The text has to equal the path the collector asks
// for, or a fault keyed on it is not met.
QString processorPath(int index)
{
    return QStringLiteral("Win32_Processor.DeviceID=\"CPU%1\"").arg(index);
}

}  // namespace

// The CPU, processor and memory collectors over the simulated machine: their integer
// arithmetic, and what a failed read leaves behind.
class TstResourceCollectors : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Only a starting value: init() passes it to installTemporarySimHost() before each test
    // function.
    sim::SimHost m_host = sim::SimHost::open(QString());

    // Takes one load per processor package and derives the package count from the list's length,
    // so the two cannot disagree. {40, 60} describes two packages at 3000 MHz, which the collector
    // adds up to 6000. A test may call it again between samples to change what the next sample
    // reads.
    bool setLoads(const QList<int> &loads)
    {
        QJsonArray array;
        for (const int load : loads)
            array.append(load);
        return m_host.apply({{QStringLiteral("machine"),
                              QJsonObject{{QStringLiteral("cpu"), QJsonObject{{QStringLiteral("load"), array},
                                                                              {QStringLiteral("packages"), int(loads.size())},
                                                                              {QStringLiteral("maxClockSpeedMHz"), 3000}}}}}});
    }

    // Fails reads of one package's WMI object with the given code, once unless count says
    // otherwise. The other packages still answer, which is how a sample with one good and one
    // failed package comes about.
    bool failGetObject(int index, qint64 code, int count = 1)
    {
        return m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("getObject"),
                                      {{QStringLiteral("path"), processorPath(index)}}, code, count);
    }

private Q_SLOTS:
    // COM is initialized per thread, so this has to run on the thread of the test functions,
    // before the first collector uses WMI.
    void initTestCase() { QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded))); }

    void init() { QVERIFY(installTemporarySimHost(m_dir, m_host)); }

    // The total is given in bytes and rounds up to MiB, the free memory in KiB and rounds down.
    // The load is the used share in whole percent, computed from the rounded MiB figures: (16384 -
    // 4096) * 100 / 16384 = 75.
    void memoryArithmetic_data()
    {
        QTest::addColumn<qulonglong>("totalBytes");
        QTest::addColumn<qulonglong>("freeKiB");
        QTest::addColumn<uint>("totalMiB");
        QTest::addColumn<uint>("freeMiB");
        QTest::addColumn<uint>("load");

        QTest::newRow("16 GiB exactly") << qulonglong(17179869184) << qulonglong(4194304) << 16384u << 4096u << 75u;
        // 17179869185 bytes are one more than 16384 MiB, so the total becomes 16385. The load
        // stays 75, since 12289 * 100 / 16385 is cut to a whole number.
        QTest::newRow("one byte more rounds up") << qulonglong(17179869185) << qulonglong(4194304) << 16385u << 4096u
                                                 << 75u;
        // 1048575 / 1024 is just under 1024 and becomes 1023. The load is then (2048 - 1023) * 100
        // / 2048 = 50.04, cut to 50.
        QTest::newRow("free KiB round down") << qulonglong(2147483648) << qulonglong(1048575) << 2048u << 1023u << 50u;
        QTest::newRow("nothing free") << qulonglong(1073741824) << qulonglong(0) << 1024u << 0u << 100u;
    }

    void memoryArithmetic()
    {
        QFETCH(qulonglong, totalBytes);
        QFETCH(qulonglong, freeKiB);
        QFETCH(uint, totalMiB);
        QFETCH(uint, freeMiB);
        QFETCH(uint, load);

        // The memory must be set before initialize(), which reads the total; the free part is read
        // by CollectSample().
        QVERIFY(m_host.machine().setMemory(totalBytes, freeKiB));
        MemoryCollector memory;
        QVERIFY(memory.initialize());
        QCOMPARE(memory.getTotalMemory(), totalMiB);
        // Before any batch the average is the total: no load.
        QCOMPARE(memory.getAverageMemoryLoad(), 0u);
        QVERIFY(memory.CollectSample());
        QCOMPARE(memory.getCurrentFreeMemory(), freeMiB);
        QCOMPARE(memory.getCurrentMemoryLoad(), load);
        // With a single sample in the batch, the average equals that sample.
        memory.computeAverages();
        QCOMPARE(memory.getAverageFreeMemory(), freeMiB);
        QCOMPARE(memory.getAverageMemoryLoad(), load);
    }

    void memoryBatchWithoutSample()
    {
        QVERIFY(m_host.machine().setMemory(quint64(4294967296), 1048576));   // 4096 MiB, 1024 free
        MemoryCollector memory;
        QVERIFY(memory.initialize());
        // Breaks the Win32_OperatingSystem query behind CollectSample(). The fault is used up by
        // one failed sample, so the next CollectSample() works again without any clean-up.
        const auto failOsRead = [this](qint64 code) {
            return m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("createInstanceEnum"),
                                          {{QStringLiteral("class"), QStringLiteral("Win32_OperatingSystem")}}, code);
        };

        // No sample in the first batch: the load stays that of the total.
        QVERIFY(failOsRead(HrWbemFailed));
        QVERIFY(!memory.CollectSample());
        memory.computeAverages();
        QCOMPARE(memory.getAverageMemoryLoad(), 0u);

        // Starts the second batch. Its two samples see 1024 and 3072 MiB free, which average to
        // 2048 of 4096 MiB, a load of 50.
        memory.resetSamples();
        QVERIFY(memory.CollectSample());
        QVERIFY(m_host.machine().setMemory(quint64(4294967296), 3145728));
        QVERIFY(memory.CollectSample());
        memory.computeAverages();
        QCOMPARE(memory.getAverageFreeMemory(), 2048u);
        QCOMPARE(memory.getAverageMemoryLoad(), 50u);

        // A later batch without a sample reports the previous batch's average again.
        memory.resetSamples();
        QVERIFY(failOsRead(HrWbemFailed));
        QVERIFY(!memory.CollectSample());
        memory.computeAverages();
        QCOMPARE(memory.getAverageMemoryLoad(), 50u);

        // Free memory is a 64-bit value: beyond what 32 bits hold it is read whole; text
        // that is no number fails the sample.
        QVERIFY(m_host.machine().setMemory(quint64(17179869184) * 1024, quint64(3000000000)));
        // 3000000000 KiB / 1024 = 2929687.5, cut to 2929687.
        QVERIFY(memory.CollectSample());
        QCOMPARE(memory.getCurrentFreeMemory(), 2929687u);
        LogCapture log;
        // Replaces the class's instances with one whose free memory is text. The failed conversion
        // must end inside CollectSample() as a false result and a warning, and not reach the
        // caller as an exception.
        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Win32_OperatingSystem"),
                                          {{{QStringLiteral("FreePhysicalMemory"), QStringLiteral("lots")}}}));
        QVERIFY(!memory.CollectSample());
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Exception caught")));
    }

    // first and second are the loads of two samples in one batch. firstSample is the mean over the
    // packages after the first sample, batchLoad the average over the whole batch, both cut to
    // whole numbers. In the one-package row, (37 + 38) / 2 = 37.5 becomes 37.
    void cpuLoads_data()
    {
        QTest::addColumn<QList<int>>("first");
        QTest::addColumn<QList<int>>("second");
        QTest::addColumn<uint>("firstSample");
        QTest::addColumn<uint>("batchLoad");

        // One package: its load as it is, no division.
        QTest::newRow("one package") << QList<int>{37} << QList<int>{38} << 37u << 37u;
        // Each package averages its own samples, then the averages are averaged.
        QTest::newRow("three packages") << QList<int>{10, 21, 30} << QList<int>{11, 22, 33} << 20u << 20u;
        // 101 / 4 = 25.25 becomes 25. The second package's 0 and 1 average to 0, so the batch adds
        // up to 101 as well. In the row before, the packages average 10, 21 and 31, and 62 / 3
        // gives 20; averaging the six samples at once would give 21.
        QTest::newRow("four packages") << QList<int>{100, 0, 0, 1} << QList<int>{100, 1, 0, 1} << 25u << 25u;
    }

    void cpuLoads()
    {
        QFETCH(QList<int>, first);
        QFETCH(QList<int>, second);
        QFETCH(uint, firstSample);
        QFETCH(uint, batchLoad);

        QVERIFY(setLoads(first));
        CPUCollector cpu;
        QVERIFY(cpu.initialize());
        QCOMPARE(cpu.processorCount(), uint(first.size()));
        QCOMPARE(cpu.getTotalClockSpeed(), uint(3000 * first.size()));
        QVERIFY(cpu.CollectSample());
        QCOMPARE(cpu.getCurrentLoad(), firstSample);
        QVERIFY(setLoads(second));
        QVERIFY(cpu.CollectSample());
        cpu.computeAverages();
        QCOMPARE(cpu.getAverageLoad(), batchLoad);
        // Releases the processor collectors and the WMI connection; both are checked, since a
        // collector kept here would outlast its connection.
        cpu.uninitialize();
        QCOMPARE(cpu.processorCollectorCount(), 0);
        QVERIFY(!cpu.isConnected());
    }

    void noProcessorPackage()
    {
        // Reports a machine with zero processors. initialize() and CollectSample() still succeed,
        // and the load has to come out as 0 although there is no package to divide by.
        QVERIFY(m_host.wmi().setInstances(
            QStringLiteral("root\\cimv2"), QStringLiteral("Win32_ComputerSystem"),
            {{{QStringLiteral("Name"), QStringLiteral("VM1")}, {QStringLiteral("NumberOfProcessors"), 0}}}));
        CPUCollector cpu;
        QVERIFY(cpu.initialize());
        QCOMPARE(cpu.processorCollectorCount(), 0);
        QVERIFY(cpu.CollectSample());
        QCOMPARE(cpu.getCurrentLoad(), 0u);
        cpu.computeAverages();
        QCOMPARE(cpu.getAverageLoad(), 0u);
    }

    void failedProcessorReadKeepsItsLoad()
    {
        QVERIFY(setLoads({40, 60}));
        CPUCollector cpu;
        QVERIFY(cpu.initialize());
        QVERIFY(cpu.CollectSample());
        QCOMPARE(cpu.getCurrentLoad(), 50u);
        cpu.computeAverages();

        cpu.resetSamples();
        QVERIFY(setLoads({10, 10}));
        // Fails only CPU1, and only for the coming sample. CPU0 reads 10 while CPU1 keeps 60 from
        // the batch before, so the load is (10 + 60) / 2 = 35. CollectSample() still returns true:
        // one failed package does not fail the sample.
        QVERIFY(failGetObject(1, HrWbemNotFound));
        LogCapture log;
        QVERIFY(cpu.CollectSample());
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("getWMIInterface failed")));
        // The failed package counts with its previous load.
        QCOMPARE(cpu.getCurrentLoad(), 35u);
        // Without a sample in the batch it keeps its previous average.
        cpu.computeAverages();
        // CPU0 averages 10 over its one sample and CPU1 keeps its old average of 60, so this is 35
        // as well.
        QCOMPARE(cpu.getAverageLoad(), 35u);
    }

    void reinitializeAfterFailure()
    {
        QVERIFY(setLoads({20, 30}));
        CPUCollector cpu;
        // CPU0 initializes first and stays in the list when CPU1 fails, so the collector is left
        // with one processor.
        QVERIFY(failGetObject(1, HrWbemNotFound));
        LogCapture log;
        QVERIFY(!cpu.initialize());
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Inside ProcessorCollector::Init() getcloskspeed failed")));
        // The processor that failed never joined the list.
        QCOMPARE(cpu.processorCollectorCount(), 1);
        // The second attempt has to start from an empty list and a clock speed of 0. Otherwise
        // CPU0 would be counted twice, with three processors and 9000 MHz in place of two and
        // 6000.
        QVERIFY(cpu.initialize());
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("Previous processor list exist, it will be cleared")));
        QCOMPARE(cpu.processorCollectorCount(), 2);
        QCOMPARE(cpu.getTotalClockSpeed(), 6000u);
        QVERIFY(cpu.CollectSample());
        QCOMPARE(cpu.getCurrentLoad(), 25u);
    }

    void linuxMachineLoads()
    {
        // Switches to a host in Linux mode. Its loads are not set here, so the test can check only
        // bounds: at least one processor, loads up to 100 and no more free memory than the total.
        TemporaryHostDir dir;
        m_host = dir.createHost(QStringLiteral("linux"), HostMode::Linux);
        QVERIFY(m_host.isValid());
        m_host.installInThisProcess();
        CPUCollector cpu;
        MemoryCollector memory;
        QVERIFY(cpu.initialize());
        QVERIFY(memory.initialize());
        QVERIFY(cpu.processorCount() >= 1);
        QVERIFY(memory.getTotalMemory() > 0);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(cpu.CollectSample());
            QVERIFY(memory.CollectSample());
            QVERIFY(cpu.getCurrentLoad() <= 100);
            QVERIFY(memory.getCurrentMemoryLoad() <= 100);
        }
        cpu.computeAverages();
        memory.computeAverages();
        QVERIFY(cpu.getAverageLoad() <= 100);
        QVERIFY(memory.getAverageMemoryLoad() <= 100);
        QVERIFY(memory.getAverageFreeMemory() <= memory.getTotalMemory());
        cpu.uninitialize();
        memory.uninitialize();
    }

    void processorReadsSurviveALostConnection()
    {
        QVERIFY(setLoads({70}));
        CPUCollector cpu;
        QVERIFY(cpu.initialize());
        // A failed remote call, unlike the missing object in the tests above, must not cost the
        // sample: no earlier sample exists whose load could be kept, yet 70 is reported.
        QVERIFY(failGetObject(0, HrRpcCallFailed));
        QVERIFY(cpu.CollectSample());
        QCOMPARE(cpu.getCurrentLoad(), 70u);
        cpu.computeAverages();
        QCOMPARE(cpu.getAverageLoad(), 70u);
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing when linking.
VELMORA_TEST(TstResourceCollectors, "resourcecollectors")
#include "tst_resourcecollectors.moc"
