/*
 * Runs the WMI-backed collectors and the O1AgentUtils helpers against a simulated host, checking
 * both the values they hand back and the lines they log. A test first sets OS facts or WMI rows,
 * or queues answers through failNext(), and only then calls the code under test, so the order
 * within a test matters. Each function ending in _data supplies the rows for the function it is
 * named after. Outputs are preloaded with sentinels such as "untouched" or -5, which tells a value
 * that was left alone from one that was written.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "rolecollector.h"
#include "systeminfocollector.h"
#include "tssettingscollector.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/wmi.h"

#include <QTest>

#include <memory>

using namespace vplat;

namespace {

const QString kCollectorsCimV2 = QStringLiteral("root\\cimv2");
const QString kCollectorsTerminalServices = QStringLiteral("root\\cimv2\\TerminalServices");
// WBEM_S_TIMEDOUT
constexpr qint64 kEnumeratorTimedOut = 0x40004;

// Builds one controller row. The three properties are QVariant, so a plain QVariant() can stand
// for a null one. The default processor text matters: a row with a null VideoProcessor is not
// counted as a controller.
QVariantMap videoController(const QString &id, const QVariant &name, const QVariant &driver,
                            const QVariant &processor = QStringLiteral("NVIDIA Ampere"))
{
    return {{"DeviceID", id}, {"Name", name}, {"DriverVersion", driver}, {"VideoProcessor", processor}};
}

}  // namespace

// The system-information, role and connection-settings collectors over the simulated
// machine's WMI tables: what each reads, and what a missing, null or failed answer leaves.
class TstSystemCollectors : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

    // Makes the next count WMI calls of the operation answer with code. A match on "class" limits
    // this to one WMI class; the connectServer tests pass an empty map. The code need not be an
    // error, as kEnumeratorTimedOut shows. Wrap the call in QVERIFY, or a fault that was not
    // accepted goes unnoticed.
    bool failNext(const QString &operation, const QVariantMap &match, qint64 code, int count = 1)
    {
        return m_host.faults().inject(QStringLiteral("wmi"), operation, match, code, count);
    }

private Q_SLOTS:
    // COM is initialized per thread, so this has to run before any slot that talks to WMI; QtTest
    // calls it once, ahead of the first init().
    void initTestCase() { QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded))); }

    // QtTest calls this before each test function and again before each data row, so every case
    // installs a host before it sets anything up.
    void init() { QVERIFY(installTemporarySimHost(m_dir, m_host)); }

    void textFacts()
    {
        QVERIFY(m_host.machine().setOs(QStringLiteral("Microsoft Windows Server 2022 Datacenter — Édition ünïcode"),
                                       OsFacts::Version{10, 0, 20348}, false));
        // Created before the collector, so that lines written during initialize() are captured
        // too.
        LogCapture log;
        SystemInfoCollector collector;
        QVERIFY(collector.initialize());
        // Straight from the wide text, no narrow code page on the way.
        QCOMPARE(collector.getOSDescription(),
                 QStringLiteral("Microsoft Windows Server 2022 Datacenter — Édition ünïcode"));
        // Only the start is compared, because a revision may follow the build number.
        QVERIFY(collector.getWindowsVer().startsWith(QStringLiteral("10.0.20348")));
        QVERIFY(!collector.getBiosGUID().isEmpty());
        QVERIFY2(log.contains(QStringLiteral("OS Description")), qPrintable(log.allText()));
    }

    // An empty instance list leaves the class without a row. The GUID then comes back empty and
    // the miss is logged at debug level, not as a warning.
    void noProductInstance()
    {
        QVERIFY(m_host.wmi().setInstances(kCollectorsCimV2, QStringLiteral("Win32_ComputerSystemProduct"), {}));
        LogCapture log;
        QCOMPARE(O1AgentUtils::getBiosGUID(), QString());
        QVERIFY2(log.hasLine(QtDebugMsg, QStringLiteral("failed to get interface")), qPrintable(log.allText()));
    }

    void failedConnection()
    {
        // Ten failures cover the three readings below even if each tries to connect up to three
        // times.
        QVERIFY(failNext(QStringLiteral("connectServer"), {}, HrWbemInvalidNamespace, 10));
        QCOMPARE(O1AgentUtils::getOSDescription(), QString());
        QCOMPARE(O1AgentUtils::getLastBootUpTime(), qint64(0));
        QString version = QStringLiteral("caller's version");
        QString name = QStringLiteral("caller's name");
        int count = 7;
        O1AgentUtils::getGpuDriverVersion(version, name, count);
        // The count is written even on failure, while the two texts keep what the caller passed
        // in. Callers must therefore look at the count before they use the texts.
        QCOMPARE(count, 0);
        QCOMPARE(version, QStringLiteral("caller's version"));
        QCOMPARE(name, QStringLiteral("caller's name"));
        QCOMPARE(WmiLocator::callCount(QStringLiteral("execQuery")), quint64(0));
    }

    // A dropped connection is made again once, and the reading goes on.
    void oneReconnect()
    {
        // The reading from a working connection is the reference for the one after the drop.
        const QString guid = O1AgentUtils::getBiosGUID();
        QVERIFY(!guid.isEmpty());
        // The default count of 1 fails a single enumeration, so the repeat after the reconnect can
        // succeed. The exact log count below rules out a second reconnect.
        QVERIFY(failNext(QStringLiteral("createInstanceEnum"),
                         {{QStringLiteral("class"), QStringLiteral("Win32_ComputerSystemProduct")}}, HrRpcDisconnected));
        LogCapture log;
        QCOMPARE(O1AgentUtils::getBiosGUID(), guid);
        QCOMPARE(log.count(QStringLiteral("Lost WMI connection going to reconnect!")), 1);
    }

    void gpuControllers_data()
    {
        QTest::addColumn<QList<QVariantMap>>("controllers");
        QTest::addColumn<int>("timeOuts");   // WBEM_S_TIMEDOUT answers before the first controller
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("name");

        // Has to equal the text that gpuControllers() preloads into its outputs, otherwise the
        // rows that expect no write would fail.
        const QString untouched = QStringLiteral("untouched");
        QTest::newRow("two controllers, the second wins")
            << QList<QVariantMap>{videoController("VideoController1", "NVIDIA A10", "31.0.15.1"),
                                  videoController("VideoController2", "NVIDIA A16", "31.0.15.2")}
            << 0 << 2 << "31.0.15.2"
            << "NVIDIA A16";
        // The second row has a null name and driver but the default processor, so the count
        // reaches 2 while version and name remain those of the first row.
        QTest::newRow("null name counts, keeps the earlier name")
            << QList<QVariantMap>{videoController("VideoController1", "NVIDIA A10", "31.0.15.1"),
                                  videoController("VideoController2", QVariant(), QVariant())}
            << 0 << 2 << "31.0.15.1"
            << "NVIDIA A10";
        // Name and driver are filled in here, yet the null processor alone excludes the row: count
        // 0 and neither text written.
        QTest::newRow("no video processor: outputs untouched")
            << QList<QVariantMap>{videoController("VideoController1", "Basic Display", "10.0", QVariant())} << 0 << 0
            << untouched << untouched;
        QTest::newRow("a timed-out answer loses no controller")
            << QList<QVariantMap>{videoController("VideoController1", "NVIDIA A10", "31.0.15.1"),
                                  videoController("VideoController2", "NVIDIA A16", "31.0.15.2")}
            << 1 << 2 << "31.0.15.2"
            << "NVIDIA A16";
        // A provider that never answers: the count ends where it is, with one warning.
        QTest::newRow("a thousand timed-out answers end the count")
            << QList<QVariantMap>{videoController("VideoController1", "NVIDIA A10", "31.0.15.1")} << 1000 << 0
            << untouched << untouched;
    }

    void gpuControllers()
    {
        QFETCH(QList<QVariantMap>, controllers);
        QFETCH(int, timeOuts);
        QFETCH(int, count);
        QFETCH(QString, version);
        QFETCH(QString, name);

        QVERIFY(m_host.wmi().setInstances(kCollectorsCimV2, QStringLiteral("Win32_VideoController"), controllers));
        // The fault is limited to the video controller class, so enumerations of other classes are
        // not affected.
        if (timeOuts > 0)
            QVERIFY(failNext(QStringLiteral("next"), {{QStringLiteral("class"), QStringLiteral("Win32_VideoController")}},
                             kEnumeratorTimedOut, timeOuts));
        QString gotVersion = QStringLiteral("untouched");
        QString gotName = QStringLiteral("untouched");
        // No row expects -1, so a match also proves that the count was written.
        int gotCount = -1;
        LogCapture log;
        O1AgentUtils::getGpuDriverVersion(gotVersion, gotName, gotCount);
        // The enumeration gives up at 100 timed-out answers. One time-out stays below that, so
        // both controllers are read without a warning; with 1000 queued, the limit is hit before
        // the only controller is delivered, which gives count 0.
        QCOMPARE(log.count(QStringLiteral("WMI enumeration of Win32_VideoController ended after 100 timed-out")),
                 timeOuts >= 100 ? 1 : 0);
        QCOMPARE(gotCount, count);
        QCOMPARE(gotVersion, version);
        QCOMPARE(gotName, name);
    }

    void role_data()
    {
        QTest::addColumn<QVariant>("started");   // invalid: no TermService
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("warning");

        QTest::newRow("running") << QVariant(true) << true << "Terminal service started status true";
        QTest::newRow("stopped") << QVariant(false) << false << "Terminal service started status false";
        // An invalid QVariant already means "no row" in this table, so a null property needs its
        // own marker: a QVariant of type nullptr_t, which is still valid.
        QTest::newRow("null") << QVariant(QMetaType::fromType<std::nullptr_t>()) << false
                              << "Service Started value NULL";
        QTest::newRow("no service") << QVariant() << false << "getWMIInterface failed";
    }

    void role()
    {
        QFETCH(QVariant, started);
        QFETCH(bool, present);
        QFETCH(QString, warning);

        QList<QVariantMap> rows;
        if (started.isValid()) {
            // Turns the marker back into the plain QVariant() that represents a null property in a
            // WMI row.
            const QVariant value = started.metaType() == QMetaType::fromType<std::nullptr_t>() ? QVariant() : started;
            rows << QVariantMap{{"Name", "TermService"}, {"Started", value}};
        }
        QVERIFY(m_host.wmi().setInstances(kCollectorsCimV2, QStringLiteral("Win32_TerminalService"), rows));
        LogCapture log;
        RoleCollector collector;
        // A null value or an absent service still counts as a successful initialize(); the outcome
        // shows only in termServerRolePresent and the warning.
        QVERIFY(collector.initialize());
        QCOMPARE(collector.termServerRolePresent, present);
        QVERIFY2(log.hasLine(QtWarningMsg, warning), qPrintable(log.allText()));
    }

    void roleWithoutConnection()
    {
        // The service is set up as started, so the false role below comes from the failed
        // connection and not from the data.
        QVERIFY(m_host.wmi().setInstances(kCollectorsCimV2, QStringLiteral("Win32_TerminalService"),
                                          {{{"Name", "TermService"}, {"Started", true}}}));
        QVERIFY(failNext(QStringLiteral("connectServer"), {}, HrRpcServerUnavailable));
        RoleCollector collector;
        QVERIFY(!collector.initialize());
        QVERIFY(!collector.termServerRolePresent);
    }

    void multiUserHost_data()
    {
        QTest::addColumn<bool>("workstation");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("multiUser");
        QTest::newRow("server, service running") << false << true << true;
        QTest::newRow("server, service stopped") << false << false << false;
        QTest::newRow("workstation, service running") << true << true << false;
    }

    void multiUserHost()
    {
        QFETCH(bool, workstation);
        QFETCH(bool, started);
        QFETCH(bool, multiUser);
        QVERIFY(m_host.machine().setOs(QStringLiteral("Microsoft Windows"), OsFacts::Version{}, workstation));
        QVERIFY(m_host.wmi().setInstances(kCollectorsCimV2, QStringLiteral("Win32_TerminalService"),
                                          {{{"Name", "TermService"}, {"Started", started}}}));
        // Zeroes the counters so that the workstation case measures only the call that follows.
        WmiLocator::resetCallCounts();
        LogCapture log;
        QCOMPARE(O1AgentUtils::findIfMultiuserOS(), multiUser);
        if (workstation) {
            // A client edition is answered without WMI.
            QCOMPARE(WmiLocator::callCount(QStringLiteral("connectServer")), quint64(0));
        } else {
            // Either spacing after the colon is accepted; what matters is that Present or Absent
            // agrees with the returned value.
            QVERIFY2(log.contains(QStringLiteral("RDSH role is :  ") + (multiUser ? "Present" : "Absent"))
                         || log.contains(QStringLiteral("RDSH role is : ") + (multiUser ? "Present" : "Absent")),
                     qPrintable(log.allText()));
        }
    }

    void connectionSettings_data()
    {
        QTest::addColumn<QVariantMap>("row");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("allow");
        QTest::addColumn<int>("drain");

        QTest::newRow("both read") << QVariantMap{{"TerminalName", "RDP-Tcp"}, {"AllowTSConnections", 1},
                                                  {"SessionBrokerDrainMode", 2}}
                                   << true << 1 << 2;
        // AllowTSConnections is readable here, yet a null drain mode keeps it from being handed
        // out: both outputs remain -5.
        QTest::newRow("drain mode null: outputs untouched")
            << QVariantMap{{"TerminalName", "RDP-Tcp"}, {"AllowTSConnections", 1}, {"SessionBrokerDrainMode", QVariant()}}
            << false << -5 << -5;
        // The text "yes" makes the result false and leaves the allow value at -5, but the drain
        // mode 0 is still delivered. A false result therefore does not mean that nothing was
        // written.
        QTest::newRow("not a number: drain mode alone stays untouched")
            << QVariantMap{{"TerminalName", "RDP-Tcp"}, {"AllowTSConnections", "yes"}, {"SessionBrokerDrainMode", 0}}
            << false << -5 << 0;
    }

    void connectionSettings()
    {
        QFETCH(QVariantMap, row);
        QFETCH(bool, result);
        QFETCH(int, allow);
        QFETCH(int, drain);
        QVERIFY(m_host.wmi().setInstances(kCollectorsTerminalServices, QStringLiteral("Win32_TerminalServiceSetting"),
                                          {row}));
        TSSettingsCollector collector;
        QVERIFY(collector.initialize());
        // No row stores -5, so finding it afterwards means the collector did not write that
        // output.
        int gotAllow = -5;
        int gotDrain = -5;
        QCOMPARE(collector.readAllowTSConnectionsNDrainMode(gotAllow, gotDrain), result);
        QCOMPARE(gotAllow, allow);
        QCOMPARE(gotDrain, drain);
    }
};

// The class has Q_OBJECT inside a .cpp file, so its moc output must be included after the class
// definition; without it the meta-object would be undefined at link time.
VELMORA_TEST(TstSystemCollectors, "systemcollectors")
#include "tst_systemcollectors.moc"
