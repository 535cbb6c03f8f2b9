#include "logcapture.h"
#include "monitoringmodule.h"
#include "testregistry.h"

#include "vplat/timescale.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Waits for a timer set now on this thread for the interval: any timer the code under test
// set before with a shorter one has fired by then, however slow the machine.
bool outlastTimers(QObject *context, int intervalMs)
{
    bool fired = false;
    QTimer::singleShot(intervalMs, context, [&fired] { fired = true; });
    return QTest::qWaitFor([&fired] { return fired; }, intervalMs + 30000);
}

}  // namespace

// The VM-information updates of the module: which reason an address brings, the look-up
// of the control host that finds the address, and the repeat of a failed update.
class TstVMInfoUpdates : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    const QString m_controlHost = QStringLiteral("control.velmora.example");

    // One card with 10.0.0.5 and the default route over it; the control host's entry in
    // the name table holds these addresses.
    bool network(const QStringList &controlAddresses)
    {
        const QJsonObject card{{QStringLiteral("index"), 2},
                               {QStringLiteral("name"), QStringLiteral("eth0")},
                               {QStringLiteral("up"), true},
                               {QStringLiteral("running"), true},
                               {QStringLiteral("addresses"),
                                QJsonArray{QJsonObject{{QStringLiteral("ip"), QStringLiteral("10.0.0.5")},
                                                       {QStringLiteral("prefixLength"), 24}}}}};
        const QJsonObject route{{QStringLiteral("destination"), QStringLiteral("0.0.0.0")},
                                {QStringLiteral("prefixLength"), 0},
                                {QStringLiteral("ifIndex"), 2}};
        const QJsonObject dns{{m_controlHost, QJsonArray::fromStringList(controlAddresses)}};
        return m_host->host().apply({{QStringLiteral("network"),
                                      QJsonObject{{QStringLiteral("interfaces"), QJsonArray{card}},
                                                  {QStringLiteral("routes"), QJsonArray{route}},
                                                  {QStringLiteral("dns"), dns}}}});
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
    }

    void cleanup() { m_host.reset(); }

    void updateReasons_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("powerResumed");
        QTest::addColumn<bool>("autoRestart");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("reason");   // empty: no update

        const QString a = QStringLiteral("10.0.0.5");
        const QString b = QStringLiteral("10.0.0.6");
        QTest::newRow("first after a manual start") << QString() << false << false << a << QStringLiteral("VM_REBOOT");
        QTest::newRow("first after an automatic restart")
            << QString() << false << true << a << QStringLiteral("AGENT_SERVICE_START");
        QTest::newRow("first after a resume") << QString() << true << true << a
                                              << QStringLiteral("SYSTEM_POWER_RESUMED");
        QTest::newRow("change, even during a resume") << a << true << true << b
                                                      << QStringLiteral("IP_ADDRESS_CHANGE");
        QTest::newRow("same address") << a << false << false << a << QString();
    }

    void updateReasons()
    {
        QFETCH(QString, held);
        QFETCH(bool, powerResumed);
        QFETCH(bool, autoRestart);
        QFETCH(QString, address);
        QFETCH(QString, reason);
        MonitoringModule module;
        module.m_ipAddress = held;
        module.m_systemPowerResumed = powerResumed;
        module.m_autoRestart = autoRestart;
        QSignalSpy updates(&module, &AgentModule::updateIPAddress);
        QSignalSpy networkChanges(&module, &AgentModule::updateNetworkChange);
        LogCapture log;

        module.setIPAddress(address);
        QCOMPARE(updates.count(), reason.isEmpty() ? 0 : 1);
        if (!reason.isEmpty())
            QCOMPARE(updates.first().first().toString(), reason);
        else
            QVERIFY(log.contains(QStringLiteral("Same IP address obtained again, will not be reported to control")));
        QCOMPARE(networkChanges.count(), 1);
        QCOMPARE(module.currentIPAddress(), address);
    }

    // The control host resolves through the name table, the route toward it picks the
    // card, and the card's address is the first one reported.
    void lookupFindsTheAddressTowardTheControlHost()
    {
        QVERIFY(network({QStringLiteral("127.0.0.1")}));
        MonitoringModule module;
        QSignalSpy updates(&module, &AgentModule::updateIPAddress);
        module.onIPAddressChanged();
        QVERIFY(updates.wait(10000));
        QCOMPARE(updates.first().first().toString(), QStringLiteral("VM_REBOOT"));
        QCOMPARE(module.currentIPAddress(), QStringLiteral("10.0.0.5"));
    }

    // Before monitoring runs a failed look-up is repeated until it succeeds; while it
    // runs, the next address change looks up again instead.
    void failedLookupRetriesOnlyWithoutMonitoring()
    {
        QVERIFY(network({}));
        MonitoringModule module;
        QSignalSpy updates(&module, &AgentModule::updateIPAddress);
        LogCapture log;
        module.getUpdatedNetworkDetails();
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("Unable to resolve host,")) >= 2, 10000);
        QVERIFY(!log.contains(QStringLiteral("will NOT")));
        QVERIFY(log.contains(QStringLiteral("Lookup failed:")));
        QVERIFY(network({QStringLiteral("127.0.0.1")}));
        QVERIFY(updates.wait(10000));

        QVERIFY(network({}));
        MonitoringModule monitoring;
        monitoring.m_monitoringStarted = true;
        log.clear();
        monitoring.getUpdatedNetworkDetails();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Lookup failed:")), 10000);
        // A retry would have been set in the slot that logged the failure.
        QVERIFY(outlastTimers(&monitoring, vplat::scaledMs(30000) * 2));
        QCOMPARE(log.count(QStringLiteral("Resolving ")), 1);
        QVERIFY(!log.contains(QStringLiteral("Unable to resolve host,")));
    }

    // A failed update is sent again after the retry wait with the reason it had; the
    // repeats end with the updates.
    void failedUpdateRepeatsTheLastReason()
    {
        QVERIFY(network({}));
        MonitoringModule module;
        module.m_monitoringStarted = true;
        QSignalSpy updates(&module, &AgentModule::updateIPAddress);
        module.sendVMUpdateInfo();
        QCOMPARE(updates.count(), 1);
        QCOMPARE(updates.takeFirst().first().toString(), QString());

        module.startUpdateVMInfo();
        QVERIFY(module.m_updateInfoTimer);
        module.m_lastUpdateReason = QStringLiteral("IP_ADDRESS_CHANGE");
        module.onRetryUpdateInfo();
        QCOMPARE(module.m_updateInfoTimer->interval(), vplat::scaledMs(60000));
        QVERIFY(updates.wait(10000));
        QCOMPARE(updates.takeFirst().first().toString(), QStringLiteral("IP_ADDRESS_CHANGE"));

        module.stopUpdateVMInfo();
        QVERIFY(!module.m_updateInfoTimer);
        module.onRetryUpdateInfo();
        QVERIFY(outlastTimers(&module, vplat::scaledMs(60000) * 2));
        QCOMPARE(updates.count(), 0);
    }

    void deletedVMStartsNoUpdates()
    {
        MonitoringModule module;
        module.m_danglingState = 2;
        LogCapture log;
        module.startUpdateVMInfo();
        QVERIFY(!module.m_updateInfoTimer);
        QVERIFY(log.hasLine(QtWarningMsg,
                            QStringLiteral("VM has been deleted from Control. It'll not communicate with Control anymore")));
        QVERIFY(!log.contains(QStringLiteral("About to get updated network details")));
    }
};

VELMORA_TEST(TstVMInfoUpdates, "vminfoupdates")
#include "tst_vminfoupdates.moc"
