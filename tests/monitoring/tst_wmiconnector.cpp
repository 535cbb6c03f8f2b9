/*
 * Checks what WMI readers do when a call finds the connection gone: they reconnect, repeat the
 * call at most once and report a defined result, and a collector's refresher follows its
 * connection. Two probe classes open up the protected parts of the base classes. A test injects
 * faults for named WMI operations, makes a call, then compares the return value, the call counts
 * and the log. COM is initialized once before the first test, while init gives each data row a
 * host and zeroed counts.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "cpucollector.h"
#include "memorycollector.h"
#include "processorcollector.h"
#include "wmicollector.h"
#include "wmiconnector.h"

#include "vplat/codes.h"
#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/wmi.h"

#include <QTest>

#include <memory>

using namespace vplat;

namespace {

const QString kConnectorCimV2 = QStringLiteral("\\\\.\\root\\cimv2");
const QString kConnectorClass = QStringLiteral("Win32_ComputerSystem");

class ProbeConnector : public WMIConnector {
public:
    ProbeConnector()
        : WMIConnector(kConnectorCimV2)
    {
    }
    // A connected probe returns at once, so calling this again makes no second connection.
    bool initialize() override { return m_connected || initWMI(); }
};

// The sampling methods are empty because just the connection and the refresher are under test, and
// refresher() gives read access to the latter.
class ProbeCollector : public WMICollector {
public:
    ProbeCollector()
        : WMICollector(kConnectorCimV2)
    {
    }
    bool initialize() override { return m_connected || initWMI(); }
    void resetSamples() override {}
    bool CollectSample() override { return true; }
    void computeAverages() override {}
    const WmiRefresher &refresher() const { return m_refresher; }
};

// The counts are kept by WmiLocator and not by a connector, so they cover every object that made
// calls since the last reset.
quint64 calls(const char *operation)
{
    return WmiLocator::callCount(QLatin1String(operation));
}

}  // namespace

// The connection rule every WMI reader shares: when a call reconnects, how often it is
// made, what the caller gets back, and the refresher of a collector.
class TstWmiConnector : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());

    // The count is how many matching calls fail before the operation works again; without a match
    // the fault is not narrowed to a class.
    bool inject(const QString &operation, qint64 code, int count, const QVariantMap &match = {})
    {
        return m_host.faults().inject(QStringLiteral("wmi"), operation, match, code, count);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(succeeded(comInitialize(ComModel::ApartmentThreaded))); }

    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        WmiLocator::resetCallCounts();
    }

    void lostConnectionRule_data()
    {
        QTest::addColumn<bool>("connectFirst");
        QTest::addColumn<qint32>("enumFault");
        QTest::addColumn<int>("enumFaultCount");
        QTest::addColumn<qint32>("connectFault");
        // The expected column is the value handed to the caller: 0 for an instance, negative for a
        // failure. The two columns after it count calls made after the set-up, and reconnects
        // includes attempts that fail. A fault of 0 means that none is injected.
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("enumCalls");
        QTest::addColumn<int>("reconnects");

        // The missing connection is noticed before the call, so one connection and one enumeration
        // are enough.
        QTest::newRow("call while disconnected") << false << 0 << 0 << 0 << 0 << 1 << 1;
        // The first enumeration fails, the connection is renewed and the same call is made again,
        // hence 2 and 1. The three rows that follow expect the same for other codes.
        QTest::newRow("RPC_E_DISCONNECTED, then success") << true << HrRpcDisconnected << 1 << 0 << 0 << 2 << 1;
        QTest::newRow("RPC_S_SERVER_UNAVAILABLE, then success")
            << true << HrRpcServerUnavailable << 1 << 0 << 0 << 2 << 1;
        QTest::newRow("RPC_S_CALL_FAILED, then success") << true << HrRpcCallFailed << 1 << 0 << 0 << 2 << 1;
        QTest::newRow("RPC_S_CALL_FAILED_DNE, then success") << true << HrRpcCallFailedDne << 1 << 0 << 0 << 2 << 1;
        // Both the call and its repeat use up a fault; the second failure goes to the caller and
        // starts no further reconnection.
        QTest::newRow("RPC_S_CALL_FAILED twice: no third call")
            << true << HrRpcCallFailed << 2 << 0 << int(HrRpcCallFailed) << 2 << 1;
        QTest::newRow("WBEM_E_INVALID_CLASS: no reconnection")
            << true << HrWbemInvalidClass << 1 << 0 << int(HrWbemInvalidClass) << 1 << 0;
        // The caller gets the code of the call that failed first, not the one from the failed
        // reconnection.
        QTest::newRow("reconnection fails: the first result stands")
            << true << HrRpcDisconnected << 1 << HrWbemInvalidNamespace << int(HrRpcDisconnected) << 1 << 1;
        // Here no earlier call result exists, so the reconnection's own code is returned and the
        // enumeration is never made.
        QTest::newRow("disconnected and the reconnection fails: no call")
            << false << 0 << 0 << HrRpcServerUnavailable << int(HrRpcServerUnavailable) << 0 << 1;
    }

    void lostConnectionRule()
    {
        QFETCH(bool, connectFirst);
        QFETCH(qint32, enumFault);
        QFETCH(int, enumFaultCount);
        QFETCH(qint32, connectFault);
        QFETCH(int, expected);
        QFETCH(int, enumCalls);
        QFETCH(int, reconnects);

        ProbeConnector connector;
        if (connectFirst)
            QVERIFY(connector.initialize());
        if (enumFault != 0)
            QVERIFY(inject(QStringLiteral("createInstanceEnum"), enumFault, enumFaultCount,
                           {{QStringLiteral("class"), kConnectorClass}}));
        // Injected after the optional first connection, so that the fault is left for the
        // reconnection.
        if (connectFault != 0)
            QVERIFY(inject(QStringLiteral("connectServer"), connectFault, 1));
        // Drops the first connection from the counts, leaving only what the call under test
        // causes.
        WmiLocator::resetCallCounts();

        LogCapture log;
        WmiObject instance;
        QCOMPARE(connector.verifyAndReturnUniqueEnumInstance(kConnectorClass, &instance), expected);
        QCOMPARE(calls("createInstanceEnum"), quint64(enumCalls));
        QCOMPARE(calls("connectServer"), quint64(reconnects));
        QCOMPARE(log.count(QStringLiteral("Lost WMI connection going to reconnect!")), reconnects);
        QCOMPARE(instance.isValid(), expected == 0);
        // The state follows the last connection attempt: a repeat that fails again still leaves
        // the connector connected, while a failed reconnection leaves it disconnected even if it
        // was connected before.
        QCOMPARE(connector.isConnected(), connectFault == 0);
        // This line is expected even when no enumeration was made, in which case it carries the
        // code of the failed connection.
        if (expected < 0)
            QVERIFY2(log.hasLine(QStringLiteral("CreateInstanceEnum failed. ") + QString::number(expected)),
                     qPrintable(log.allText()));
    }

    void resultsAreLoggedSigned()
    {
        QVERIFY(inject(QStringLiteral("connectServer"), HrRpcServerUnavailable, 1));
        LogCapture log;
        ProbeConnector connector;
        QVERIFY(!connector.initialize());
        // The same 32 bits read as unsigned would be 2147944122; the log has to show that value
        // minus 4294967296.
        QVERIFY2(log.hasLine(QtDebugMsg, QStringLiteral("ConnectServer failed. -2147023174")), qPrintable(log.allText()));
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("InitWMI connection status false")));
    }

    void classWithoutInstancesLeavesTheOutput()
    {
        QVERIFY(m_host.wmi().setInstances(QStringLiteral("root\\cimv2"), QStringLiteral("Win32_Empty"), {}));
        ProbeConnector connector;
        QVERIFY(connector.initialize());
        // A recognizable object in the output shows whether the call wrote to it: both the empty
        // class and the enumerator that gives up must return 1 and leave it alone.
        const WmiObject before(QStringLiteral("Marker"), {{QStringLiteral("Kept"), WmiValue::fromI4(7)}});
        WmiObject instance = before;
        QCOMPARE(connector.verifyAndReturnUniqueEnumInstance(QStringLiteral("Win32_Empty"), &instance), 1);
        QCOMPARE(instance.className(), QStringLiteral("Marker"));

        // An enumerator that gives up waiting counts as no instance as well.
        QVERIFY(inject(QStringLiteral("next"), 0x40004, 1, {{QStringLiteral("class"), kConnectorClass}}));
        // This class does have an instance, as the zero results in lostConnectionRule show, so the
        // 1 comes from the enumerator alone.
        QCOMPARE(connector.verifyAndReturnUniqueEnumInstance(kConnectorClass, &instance), 1);
        QCOMPARE(instance.className(), QStringLiteral("Marker"));
    }

    void collectorRefresher()
    {
        ProbeCollector collector;
        QVERIFY(collector.initialize());
        QVERIFY(collector.refresher().isValid());
        QCOMPARE(calls("createRefresher"), quint64(1));

        // A reconnection brings a refresher of its own and lets the old one go.
        QVERIFY(inject(QStringLiteral("createInstanceEnum"), HrRpcCallFailed, 1));
        // The output may be null when only the result matters. The single fault makes the call
        // reconnect, which is what replaces the refresher.
        QCOMPARE(collector.verifyAndReturnUniqueEnumInstance(kConnectorClass, nullptr), 0);
        QCOMPARE(calls("createRefresher"), quint64(2));
        QCOMPARE(calls("releaseRefresher"), quint64(1));
        QVERIFY(collector.refresher().isValid());

        collector.uninitialize();
        QVERIFY(!collector.refresher().isValid());
        QVERIFY(!collector.isConnected());
        // Two created and two released: uninitialize gives back the refresher that the
        // reconnection made.
        QCOMPARE(calls("releaseRefresher"), quint64(2));
    }

    void failedRefresherFailsTheSetUp()
    {
        QVERIFY(inject(QStringLiteral("createRefresher"), HrOutOfMemory, 1));
        LogCapture log;
        ProbeCollector collector;
        QVERIFY(!collector.initWMI());
        QVERIFY(!collector.isConnected());
        QVERIFY(!collector.refresher().isValid());
        // The namespace itself was reached: the base reports success before the refresher fails.
        QCOMPARE(log.count(QStringLiteral("InitWMI connection status true")), 1);
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Failed to get IWbemRefresher. ")
                                              + QString::number(HrOutOfMemory)));
        // The log therefore holds both outcomes for one attempt, and the collector has to end up
        // disconnected although its namespace was reached.
        QCOMPARE(log.count(QStringLiteral("InitWMI connection status false")), 1);
        // The single fault is used up, so the same object can be set up again after a failure.
        QVERIFY(collector.initWMI());
    }

    void constructionCallsNothing()
    {
        {
            ProbeConnector connector;
            ProbeCollector collector;
            CPUCollector cpu;
            MemoryCollector memory;
            ProcessorCollector processor(3);
        }
        // Checked after the inner scope has closed, so the destructors are covered too: an object
        // that never connected must release nothing.
        for (const char *operation : {"connectServer", "createRefresher", "createInstanceEnum", "getObject",
                                      "queryAuthenticationLevel", "setProxyBlanket", "release", "releaseRefresher"})
            QCOMPARE(calls(operation), quint64(0));
    }
};

VELMORA_TEST(TstWmiConnector, "wmiconnector")
#include "tst_wmiconnector.moc"
