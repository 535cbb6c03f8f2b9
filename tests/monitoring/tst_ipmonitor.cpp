#include "logcapture.h"
#include "monitoringmodule.h"
#include "simnetwork.h"
#include "queuedsignalspy.h"
#include "testregistry.h"

#include "networking/ipmonitor.h"

#include "vplat/addresschangewatch.h"
#include "vplat/networkfacts.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The module with its going-down event in the test's hands.
class IPMonitorModule : public MonitoringModule {
public:
    using AgentModule::m_agentGoingDownEvent;
};

vplat::NetAddress ipMonitorAddress(const QString &ip, int prefix = 24)
{
    return vplat::NetAddress{QHostAddress(ip), prefix};
}

}  // namespace

// The platform's address-change watch over the simulated network, and the monitor thread
// that waits on it together with the agent's going-down event.
class TstIPMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

    vplat::sim::SimHost::Network &network() { return m_host->host().network(); }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->host().apply(
            {{QStringLiteral("network"),
              simulatedVMNetwork(QStringLiteral("52:54:00:12:34:56"), QStringLiteral("10.0.0.5"))}}));
    }

    void cleanup()
    {
        QCOMPARE(vplat::AddressChangeWatch::armedCount(), 0);
        m_host.reset();
    }

    void watchFiresOnIPv4Changes_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("fires");
        QTest::newRow("new address") << "10.0.0.6/24" << true;
        QTest::newRow("other prefix") << "10.0.0.5/16" << true;
        QTest::newRow("second address") << "10.0.0.5/24 10.0.1.5/24" << true;
        QTest::newRow("no address") << "" << true;
        QTest::newRow("same address again") << "10.0.0.5/24" << false;
        QTest::newRow("name table only") << "dns" << false;
    }

    void watchFiresOnIPv4Changes()
    {
        QFETCH(QString, edit);
        QFETCH(bool, fires);
        vplat::Event event = vplat::Event::create(true, false);
        vplat::AddressChangeWatch watch = vplat::NetworkFacts().watchAddressChanges();
        QVERIFY(watch.arm(event));
        QCOMPARE(vplat::AddressChangeWatch::armedCount(), 1);

        // Writes of this process reach the watch before they return.
        if (edit == QLatin1String("dns")) {
            QVERIFY(m_host->host().apply(
                {{QStringLiteral("network"),
                  QJsonObject{{QStringLiteral("dns"), QJsonObject{{QStringLiteral("a.example"), QJsonArray{"1.2.3.4"}}}}}}}));
        } else {
            QList<vplat::NetAddress> addresses;
            for (const QString &text : edit.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                addresses << ipMonitorAddress(text.section(QLatin1Char('/'), 0, 0), text.section(QLatin1Char('/'), 1).toInt());
            QVERIFY(network().setAddresses(QStringLiteral("eth0"), addresses));
        }
        QCOMPARE(vplat::waitForOne(event, 0), fires ? vplat::WaitObject0 : vplat::WaitTimeout);
        // One shot: a fired watch is spent; one that did not fire stays armed until cancelled.
        QCOMPARE(vplat::AddressChangeWatch::armedCount(), fires ? 0 : 1);
        watch.cancel();
        QCOMPARE(vplat::AddressChangeWatch::armedCount(), 0);
        QVERIFY(network().setAddresses(QStringLiteral("eth0"), {ipMonitorAddress(QStringLiteral("10.9.9.9"))}));
    }

    // Every pass gives back its watch and event before the next: a long run of changes
    // leaves one armed watch.
    void manyChangesLeaveOneArmedWatch()
    {
        IPMonitorModule module;
        module.m_agentGoingDownEvent = vplat::Event::create(true, false);
        IPMonitor monitor(&module);
        QVERIFY(monitor.initialize());
        QCOMPARE(monitor.objectName(), QStringLiteral("O1IPMonitorThread"));
        // Emitted on the monitor's thread.
        QueuedSignalSpy changes(&monitor, &IPMonitor::ipAddressChanged);
        monitor.start();
        for (int i = 1; i <= 50; ++i) {
            // A change made before the next pass has armed would not be seen, as on the system.
            QTRY_COMPARE_WITH_TIMEOUT(vplat::AddressChangeWatch::armedCount(), 1, 10000);
            QVERIFY(network().setAddresses(QStringLiteral("eth0"),
                                           {ipMonitorAddress(QStringLiteral("10.0.1.%1").arg(i))}));
            QTRY_COMPARE_WITH_TIMEOUT(changes.size(), i, 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(vplat::AddressChangeWatch::armedCount(), 1, 10000);
        QVERIFY(monitor.stop());
        QCOMPARE(vplat::AddressChangeWatch::armedCount(), 0);
    }

    // Going down ends the thread silently; a closed handle fails every wait at once, so the
    // thread ends with a warning instead of spinning.
    void endOfTheThread_data()
    {
        QTest::addColumn<bool>("closeHandle");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("going down") << false
                                    << QStringList{QStringLiteral("Agent module unInitializing got close event, will stop "
                                                                  "IP monitoring"),
                                                   QStringLiteral("Ip monitoring thread stopped")};
        QTest::newRow("closed handle")
            << true << QStringList{QStringLiteral("Wait for IP address change failed, will stop IP monitoring")};
    }

    void endOfTheThread()
    {
        QFETCH(bool, closeHandle);
        QFETCH(QStringList, lines);
        IPMonitorModule module;
        module.m_agentGoingDownEvent = vplat::Event::create(true, false);
        IPMonitor monitor(&module);
        QVERIFY(monitor.initialize());
        QSignalSpy changes(&monitor, &IPMonitor::ipAddressChanged);
        LogCapture log;
        monitor.start();
        QTRY_COMPARE_WITH_TIMEOUT(vplat::AddressChangeWatch::armedCount(), 1, 10000);
        if (closeHandle)
            module.m_agentGoingDownEvent.close();
        else
            QVERIFY(module.m_agentGoingDownEvent.set());
        QVERIFY(monitor.wait(10000));
        for (const QString &line : lines)
            QVERIFY2(log.contains(line), qPrintable(log.allText()));
        QCOMPARE(changes.size(), 0);
    }
};

VELMORA_TEST(TstIPMonitor, "ipmonitor")
#include "tst_ipmonitor.moc"
