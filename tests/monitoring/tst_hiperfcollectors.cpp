/*
 * Drives the session, RemoteFX and GPU collectors against WMI classes held by a simulated host. A
 * test writes the rows of a class, initializes a collector, takes samples and compares the records
 * it then holds. Binding to a class happens in the sample rather than in initialize(), and the
 * process-wide call counters for addEnum and remove show whether a binding was kept or made anew.
 * Injected faults replace single WMI answers, which lets a test check both the failed sample and
 * the recovery in the next one.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "gpuperfcollector.h"
#include "tssessionsperfcollector.h"
#include "tssessionsremotefxcollector.h"

#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/wmi.h"

#include <QTest>

#include <memory>

using namespace vplat;

namespace {

const QString kHiPerfSessionClass = QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession");
const QString kHiPerfRemoteFxClass = QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork");
const QString kHiPerfCimV2 = QStringLiteral("root\\cimv2");
// The Gpu and System classes live in this namespace of their own, apart from the session and
// RemoteFX classes.
const QString kHiPerfNv = QStringLiteral("root\\cimv2\\nv");

// Each counter is the base plus its own offset, so no two are equal and a collector that mixes up
// two properties is caught. Base 10 gives a HandleCount of 10 and PrivateBytes of 16.
QVariantMap hiPerfSession(const QString &name, int base)
{
    return {{QStringLiteral("Name"), name},
            {QStringLiteral("HandleCount"), base},
            {QStringLiteral("PageFaultsPersec"), base + 1},
            {QStringLiteral("PageFileBytes"), base + 2},
            {QStringLiteral("PercentProcessorTime"), base + 3},
            {QStringLiteral("PercentUserTime"), base + 4},
            {QStringLiteral("ThreadCount"), base + 5},
            {QStringLiteral("PrivateBytes"), base + 6}};
}

QVariantMap hiPerfRemoteFx(const QString &name, int base)
{
    QVariantMap row{{QStringLiteral("Name"), name}};
    // The position in this list is the offset from the base, so reordering it changes the expected
    // values: with base 100, UDPSentRate at index 9 is 109 and RetransmissionRate at index 11 is
    // 111.
    const QStringList counters{QStringLiteral("CurrentTCPRTT"),     QStringLiteral("CurrentUDPRTT"),
                               QStringLiteral("CurrentTCPBandwidth"), QStringLiteral("CurrentUDPBandwidth"),
                               QStringLiteral("TotalReceivedRate"), QStringLiteral("TotalSentRate"),
                               QStringLiteral("TCPReceivedRate"),   QStringLiteral("TCPSentRate"),
                               QStringLiteral("UDPReceivedRate"),   QStringLiteral("UDPSentRate"),
                               QStringLiteral("LossRate"),          QStringLiteral("RetransmissionRate")};
    for (int i = 0; i < counters.size(); ++i)
        row.insert(counters.at(i), base + i);
    return row;
}

// Both sizes are passed in because the collector derives a third figure from them, the virtual
// size less the physical one.
QVariantMap hiPerfGpu(int id, const QString &product, int physical, int virtualSize, int usage, int memoryUsage)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("productName"), product},
            {QStringLiteral("archName"), QStringLiteral("Ampere")},
            {QStringLiteral("memorySizePhysical"), physical},
            {QStringLiteral("memorySizeVirtual"), virtualSize},
            {QStringLiteral("percentGpuUsage"), usage},
            {QStringLiteral("percentGpuMemoryUsage"), memoryUsage}};
}

// The driver is a QVariant so that a test can put in either an embedded object or a plain string.
QVariantMap hiPerfSystem(const QVariant &driver)
{
    return {{QStringLiteral("Name"), QStringLiteral("nv")}, {QStringLiteral("verDisplayDriver"), driver}};
}

// An embedded WMI object is written as a nested map whose __CLASS entry names its class; the
// version text sits in strValue.
QVariantMap hiPerfDriverObject(const QString &version)
{
    return {{QStringLiteral("__CLASS"), QStringLiteral("Version")}, {QStringLiteral("strValue"), version}};
}

}  // namespace

// The high-performance collectors of the session, RemoteFX and GPU counters over the
// simulated host's WMI classes: binding, refreshes that bring new instances, what stays
// between resets, and the failures each one reports.
class TstHiPerfCollectors : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Declared after the directory, so the host is destroyed before the directory it was installed
    // in. init() fills both anew for each test and data row.
    sim::SimHost m_host = sim::SimHost::open(QString());

    // Replaces the whole set of instances: a session left out of the rows has ended as far as the
    // next refresh can tell.
    bool setSessions(const QList<QVariantMap> &rows)
    {
        return m_host.wmi().setInstances(kHiPerfCimV2, kHiPerfSessionClass, rows);
    }

private Q_SLOTS:
    // COM has to be initialized on this thread before a collector makes its first WMI call; once
    // for the whole class is enough.
    void initTestCase() { QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded))); }

    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        // The counters are static and would carry over from the test before, which would upset the
        // exact counts checked below.
        WmiLocator::resetCallCounts();
    }

    void sessionsNewEndedAndReset()
    {
        QVERIFY(setSessions({hiPerfSession(QStringLiteral("RDP-Tcp 0"), 10)}));
        TSSessionsPerfCollector collector;
        QVERIFY(collector.initialize());
        QVERIFY(collector.CollectSample());
        QCOMPARE(collector.sessions().size(), 1);
        const SessionPerfData first = collector.sessions().value(QStringLiteral("RDP-Tcp 0"));
        QCOMPARE(first.handleCount, 10u);
        QCOMPARE(first.pageFaultsPersec, 11u);
        QCOMPARE(first.pageFileBytes, 12u);
        QCOMPARE(first.percentProcessorTime, 13u);
        QCOMPARE(first.percentUserTime, 14u);
        QCOMPARE(first.threadCount, 15u);
        QCOMPARE(first.privateBytes, 16u);
        // One binding after the first sample is the baseline for the counts that follow.
        QCOMPARE(WmiLocator::callCount(QStringLiteral("addEnum")), 1u);

        // A new session appears at the next refresh, without the class being added again.
        QVERIFY(setSessions({hiPerfSession(QStringLiteral("RDP-Tcp 0"), 20), hiPerfSession(QStringLiteral("RDP-Tcp 1"), 30)}));
        QVERIFY(collector.CollectSample());
        QCOMPARE(collector.sessions().keys(), (QStringList{QStringLiteral("RDP-Tcp 0"), QStringLiteral("RDP-Tcp 1")}));
        // A known session is overwritten with its new values, 20 in place of 10, rather than kept
        // or added up.
        QCOMPARE(collector.sessions().value(QStringLiteral("RDP-Tcp 0")).handleCount, 20u);
        QCOMPARE(WmiLocator::callCount(QStringLiteral("addEnum")), 1u);

        // An ended session keeps its last record until the reset.
        QVERIFY(setSessions({hiPerfSession(QStringLiteral("RDP-Tcp 1"), 40)}));
        QVERIFY(collector.CollectSample());
        // Samples are merged by name into what is already there, so the ended session remains with
        // the 20 from its last refresh.
        QCOMPARE(collector.sessions().size(), 2);
        QCOMPARE(collector.sessions().value(QStringLiteral("RDP-Tcp 0")).handleCount, 20u);
        // Only the records are dropped, not the binding: the count of 2 further down leaves room
        // for just the one made after uninitialize().
        collector.resetSamples();
        QVERIFY(collector.CollectSample());
        QCOMPARE(collector.sessions().keys(), QStringList{QStringLiteral("RDP-Tcp 1")});

        // After a new connection the class is bound again.
        collector.uninitialize();
        QVERIFY(collector.initialize());
        QVERIFY(collector.CollectSample());
        QCOMPARE(WmiLocator::callCount(QStringLiteral("addEnum")), 2u);
    }

    void sessionNamesAndWideValues()
    {
        // The name is first given and then replaced by an invalid QVariant, so the property exists
        // but holds null. Such a session is filed under an empty name.
        QVariantMap unnamed = hiPerfSession(QString(), 1);
        unnamed.insert(QStringLiteral("Name"), QVariant());
        // 64-bit counters arrive as text, as WMI delivers them.
        QVariantMap big = hiPerfSession(QStringLiteral("Twice"), 50);
        // All three values need more than 32 bits. Cut to 32 bits, 4294967296 and 12884901888
        // would both become 0, and 6442450944 would become 2147483648.
        big.insert(QStringLiteral("PageFileBytes"), QStringLiteral("6442450944"));
        big.insert(QStringLiteral("PrivateBytes"), QStringLiteral("4294967296"));
        big.insert(QStringLiteral("PercentProcessorTime"), QStringLiteral("12884901888"));
        // Two rows share the name Twice, with bases 2 and 50. The later row wins, so a handle
        // count of 50 is expected and not 2 or 52.
        QVERIFY(setSessions({unnamed, hiPerfSession(QStringLiteral("Twice"), 2), big}));
        TSSessionsPerfCollector collector;
        QVERIFY(collector.initialize());
        QVERIFY(collector.CollectSample());
        QCOMPARE(collector.sessions().keys(), (QStringList{QString(), QStringLiteral("Twice")}));
        QCOMPARE(collector.sessions().value(QString()).handleCount, 1u);
        const SessionPerfData later = collector.sessions().value(QStringLiteral("Twice"));
        QCOMPARE(later.handleCount, 50u);
        QCOMPARE(later.pageFileBytes, quint64(6442450944));
        QCOMPARE(later.privateBytes, quint64(4294967296));
        QCOMPARE(later.percentProcessorTime, quint64(12884901888));
    }

    void missingCounterBindsAgain()
    {
        // The property is removed from the row altogether, which is different from a null value:
        // the collector cannot find it when binding.
        QVariantMap row = hiPerfSession(QStringLiteral("RDP-Tcp 0"), 5);
        row.remove(QStringLiteral("ThreadCount"));
        QVERIFY(setSessions({row}));
        TSSessionsPerfCollector collector;
        QVERIFY(collector.initialize());
        LogCapture log;
        QVERIFY(collector.CollectSample());
        QVERIFY(collector.CollectSample());
        // Two samples, two bindings: with a counter missing, the binding is not kept, and each
        // sample tries again.
        QCOMPARE(WmiLocator::callCount(QStringLiteral("addEnum")), 2u);
        // The missing counter reads as 0 while the others still come through; PrivateBytes is 5 +
        // 6 = 11. That is why the samples above count as successful.
        QCOMPARE(collector.sessions().value(QStringLiteral("RDP-Tcp 0")).threadCount, 0u);
        QCOMPARE(collector.sessions().value(QStringLiteral("RDP-Tcp 0")).privateBytes, 11u);
        QVERIFY(log.contains(QStringLiteral("Get failed. [")));
    }

    void remoteFxWithoutInstances()
    {
        QVERIFY(setSessions({hiPerfSession(QStringLiteral("RDP-Tcp 0"), 10)}));
        // The class exists but has no rows, as when nobody is connected.
        QVERIFY(m_host.wmi().setInstances(kHiPerfCimV2, kHiPerfRemoteFxClass, {}));
        TSSessionsRemoteFxCollector remoteFx;
        TSSessionsPerfCollector sessions;
        QVERIFY(remoteFx.initialize());
        QVERIFY(sessions.initialize());
        LogCapture log;
        // The second round shows that a failed RemoteFX sample leaves its collector fit for
        // another try, and that the session collector goes on undisturbed beside it.
        for (int i = 0; i < 2; ++i) {
            QVERIFY(!remoteFx.CollectSample());
            QVERIFY(sessions.CollectSample());
        }
        // Each failed sample takes its enumerator out again, so two rounds give two removals.
        // Without that, every retry would leave one more behind.
        QCOMPARE(log.count(QStringLiteral("succesfuly removed ID ")), 2);
        QCOMPARE(log.count(QStringLiteral("GetObjects returned 0 objects")), 2);
        QCOMPARE(WmiLocator::callCount(QStringLiteral("remove")), 2u);
        QVERIFY(remoteFx.sessions().isEmpty());
        QCOMPARE(sessions.sessions().size(), 1);

        // Once a connection exists the next sample finds it.
        QVERIFY(m_host.wmi().setInstances(kHiPerfCimV2, kHiPerfRemoteFxClass,
                                          {hiPerfRemoteFx(QStringLiteral("RDP-Tcp 0"), 100)}));
        QVERIFY(remoteFx.CollectSample());
        // Values at the start, near the end and at the end of the counter list are checked, which
        // would reveal a shift in the order.
        const SessionRemoteFxData data = remoteFx.sessions().value(QStringLiteral("RDP-Tcp 0"));
        QCOMPARE(data.currentTCPRTT, 100u);
        QCOMPARE(data.udpSentRate, 109u);
        QCOMPARE(data.retransmissionRate, 111u);
    }

    // A provider that hands out a null first object fails the binding; only the RemoteFX
    // collector notes it as "object access". The next sample binds again.
    void nullFirstObject_data()
    {
        QTest::addColumn<bool>("remoteFx");

        QTest::newRow("sessions") << false;
        QTest::newRow("RemoteFX") << true;
    }

    void nullFirstObject()
    {
        QFETCH(bool, remoteFx);
        QVERIFY(setSessions({hiPerfSession(QStringLiteral("RDP-Tcp 0"), 10)}));
        QVERIFY(m_host.wmi().setInstances(kHiPerfCimV2, kHiPerfRemoteFxClass,
                                          {hiPerfRemoteFx(QStringLiteral("RDP-Tcp 0"), 100)}));
        // Held through the common base class, so both collectors run through the very same calls
        // and only the flag decides what is expected.
        std::unique_ptr<WMICollector> collector;
        if (remoteFx)
            collector = std::make_unique<TSSessionsRemoteFxCollector>();
        else
            collector = std::make_unique<TSSessionsPerfCollector>();
        QVERIFY(collector->initialize());
        // The answer is replaced by a success code without any object, so checking the result code
        // alone would not notice it. The class filter ties the fault to the collector under test.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("getObjects"),
                                       {{QStringLiteral("class"), remoteFx ? kHiPerfRemoteFxClass : kHiPerfSessionClass}},
                                       HrOk));
        LogCapture log;
        QVERIFY(!collector->CollectSample());
        QVERIFY2(log.contains(QStringLiteral("Operation m_spObjectAccess = spWbemObjectAccess Failed hr ")),
                 qPrintable(log.allText()));
        QCOMPARE(log.hasLine(QtDebugMsg, QStringLiteral("object access")), remoteFx);
        QVERIFY(collector->CollectSample());
        // One binding for the sample that failed and one for the sample after it; the null object
        // must not be remembered as a valid binding.
        QCOMPARE(WmiLocator::callCount(QStringLiteral("addEnum")), 2u);
    }

    void refreshFailureReachesCaller()
    {
        QVERIFY(setSessions({hiPerfSession(QStringLiteral("RDP-Tcp 0"), 10)}));
        TSSessionsPerfCollector collector;
        QVERIFY(collector.initialize());
        // A first good sample binds the class, so the fault below hits the refresh itself and not
        // the setup.
        QVERIFY(collector.CollectSample());
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("refresh"), {}, HrWbemFailed));
        // Set only when the exception carries the injected code, so a refresh that throws some
        // other HResult fails the test too.
        bool thrown = false;
        try {
            collector.refresh();
        } catch (HResult hr) {
            thrown = hr == HrWbemFailed;
        }
        QVERIFY(thrown);
        // A failed refresh inside a sample is a failed sample, nothing more.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("refresh"), {}, HrWbemFailed));
        // The fault had to be injected a second time because the first was used up by the direct
        // refresh() call. The last sample in this test succeeds for the same reason.
        LogCapture log;
        QVERIFY(!collector.CollectSample());
        QVERIFY(log.contains(QStringLiteral("Operation Refresh Failed hr ")));
        QVERIFY(collector.CollectSample());
    }

    // A provider that only ever times out: the list ends empty, with one warning.
    void gpuListTimesOut()
    {
        QVERIFY(m_host.wmi().setInstances(kHiPerfNv, QStringLiteral("Gpu"),
                                          {hiPerfGpu(1, QStringLiteral("NVIDIA A10"), 4096, 8192, 40, 50)}));
        // 1000 timeouts outlast the limit of 100 in a row, so the existing row is not reached. A
        // single timeout, as in gpuListAndSamples(), is waited out.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("next"),
                                       {{QStringLiteral("class"), QStringLiteral("Gpu")}}, HrWbemTimedOut, 1000));
        LogCapture log;
        GpuPerfCollector collector;
        collector.initialize();
        QVERIFY(collector.gpus().isEmpty());
        // Counted rather than just searched for: one warning for the whole enumeration, not one
        // per timed-out answer.
        QCOMPARE(log.count(QStringLiteral("WMI enumeration of Gpu ended after 100 timed-out answers in a row")), 1);
    }

    void gpuListAndSamples()
    {
        QVERIFY(m_host.wmi().setInstances(kHiPerfNv, QStringLiteral("Gpu"),
                                          {hiPerfGpu(1, QStringLiteral("NVIDIA A10"), 4096, 8192, 40, 50)}));
        QVERIFY(m_host.wmi().setInstances(kHiPerfNv, QStringLiteral("System"),
                                          {hiPerfSystem(hiPerfDriverObject(QStringLiteral("551.61")))}));
        // The provider is slow once: the enumeration waits rather than ending there.
        QVERIFY(m_host.faults().inject(QStringLiteral("wmi"), QStringLiteral("next"),
                                       {{QStringLiteral("class"), QStringLiteral("Gpu")}}, HrWbemTimedOut));
        // Two stages follow: initialize() lists the GPUs with their names and driver version, and
        // the samples then update the figures of the GPUs by id.
        GpuPerfCollector collector;
        QVERIFY(collector.initialize());
        QCOMPARE(collector.gpus().size(), 1);
        QCOMPARE(collector.gpus().value(1).productName, QStringLiteral("NVIDIA A10"));
        QCOMPARE(collector.gpus().value(1).archName, QStringLiteral("Ampere"));
        // The version comes from the System class, not from the Gpu row, and is copied to the
        // GPU's record.
        QCOMPARE(collector.gpus().value(1).driverVersion, QStringLiteral("551.61"));

        // A GPU the list did not hold, and a virtual size below the physical one.
        QVERIFY(m_host.wmi().setInstances(kHiPerfNv, QStringLiteral("Gpu"),
                                          {hiPerfGpu(1, QStringLiteral("NVIDIA A10"), 4096, 8192, 40, 50),
                                           hiPerfGpu(7, QStringLiteral("other"), 2048, 1024, 1, 2)}));
        QVERIFY(collector.CollectSample());
        QVERIFY(collector.CollectSample());
        // The list made by initialize() is a plain enumeration; only the samples bind the class,
        // and the second one reuses the binding of the first.
        QCOMPARE(WmiLocator::callCount(QStringLiteral("addEnum")), 1u);
        const GPUPerfData known = collector.gpus().value(1);
        // 8192 - 4096: the virtual size counts the physical memory in, and this field holds just
        // the part beyond it.
        QCOMPARE(known.memorySizeVirtualOnly, 4096u);
        QCOMPARE(known.percentGpuUsage, 40u);
        QCOMPARE(known.percentGpuMemoryUsage, 50u);
        QCOMPARE(known.productName, QStringLiteral("NVIDIA A10"));
        // GPU 7 gets figures but no name, although its row has one: names are read in initialize()
        // alone, and a sample does not fill them in later.
        const GPUPerfData unknown = collector.gpus().value(7);
        QVERIFY(unknown.productName.isEmpty());
        // The difference is taken in unsigned 32-bit arithmetic, so 1024 - 2048 wraps round to
        // 4294966272.
        QCOMPARE(unknown.memorySizeVirtualOnly, quint32(1024u - 2048u));
    }

    void gpuListFailures_data()
    {
        QTest::addColumn<bool>("gpus");
        QTest::addColumn<QVariant>("system");
        QTest::addColumn<bool>("initialized");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("driver");

        // System is present here, so the failure can only come from the empty Gpu class.
        QTest::newRow("no Gpu") << false << QVariant(hiPerfDriverObject(QStringLiteral("1"))) << false
                                << QStringLiteral("No Gpu detected by WMI") << QString();
        // An invalid variant stands for a System class without rows. The GPU was listed by then,
        // but initialize() still fails.
        QTest::newRow("no System") << true << QVariant() << false << QStringLiteral("Failed to get GPU driver Version")
                                   << QString();
        // A plain string in place of the embedded object is not taken as the version: it stays
        // empty, and initialize() succeeds all the same.
        QTest::newRow("driver not an object") << true << QVariant(QStringLiteral("551.61")) << true << QString()
                                              << QString();
    }

    void gpuListFailures()
    {
        QFETCH(bool, gpus);
        QFETCH(QVariant, system);
        QFETCH(bool, initialized);
        QFETCH(QString, logged);
        QFETCH(QString, driver);
        QVERIFY(m_host.wmi().setInstances(
            kHiPerfNv, QStringLiteral("Gpu"),
            gpus ? QList<QVariantMap>{hiPerfGpu(1, QStringLiteral("NVIDIA A10"), 1, 2, 3, 4)} : QList<QVariantMap>{}));
        // The validity of the variant decides between one row and none; a row holding an invalid
        // driver would be a different case.
        QVERIFY(m_host.wmi().setInstances(kHiPerfNv, QStringLiteral("System"),
                                          system.isValid() ? QList<QVariantMap>{hiPerfSystem(system)}
                                                           : QList<QVariantMap>{}));
        LogCapture log;
        GpuPerfCollector collector;
        QCOMPARE(collector.initialize(), initialized);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // A failed initialize() must leave no GPUs behind, not even those already listed when the
        // System query failed.
        QCOMPARE(collector.gpus().isEmpty(), !initialized);
        if (initialized)
            QCOMPARE(collector.gpus().value(1).driverVersion, driver);
    }
};

VELMORA_TEST(TstHiPerfCollectors, "hiperfcollectors")
#include "tst_hiperfcollectors.moc"
