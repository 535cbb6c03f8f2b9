#include "limitsfixture.h"
#include "logcapture.h"
#include "testregistry.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "util/o1path.h"

#include "vplat/clock.h"
#include "vplat/timescale.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <climits>
#include <memory>

namespace {

const QString kIdleDefault = QStringLiteral(
    "Your session has been idle for %1 min. Your session will be logged out shortly. If you wish to continue, "
    "click Ok.");
const QString kActiveDefault =
    QStringLiteral("Your session has reached active time limit of %1 min. It will be logged off shortly.");

// The store's text of a list of warned sessions.
QString shownText(const QString &key, const QList<int> &ids)
{
    QJsonObject object;
    if (!ids.isEmpty()) {
        QJsonArray array;
        for (int id : ids)
            array.append(id);
        object.insert(key, array);
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

}  // namespace

// The session time limits: the policy, the actions, the grace period of file transfers,
// the state kept over a maintenance restart, and the module's side of it.
class TstTimeLimitManager : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

    // A session of the simulated host, logged on and idle that long ago.
    quint32 hostSession(qint64 logonAgo, qint64 idleAgo)
    {
        auto &sessions = h().host().host().sessions();
        vplat::sim::SimHost::Sessions::LogonOptions options;
        options.agoSeconds = logonAgo;
        const quint32 id = sessions.logon(QStringLiteral("CORP"), QStringLiteral("alice"), options);
        if (id != 0)
            sessions.setIdle(id, idleAgo);
        return id;
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
    }
    void cleanup() { m_harness.reset(); }

    void policy_data()
    {
        QTest::addColumn<QJsonObject>("policy");
        // active limit, its warning, idle, disconnected, grace, idle warning (seconds)
        QTest::addColumn<QList<int>>("seconds");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("activeMessage");
        QTest::addColumn<int>("fileMonitorSignals");
        QTest::newRow("defaults") << QJsonObject{} << QList<int>{0, 120, 0, 0, 0, 120} << 5 << kIdleDefault.arg(0)
                                  << kActiveDefault.arg(0) << 0;
        QTest::newRow("minutes to seconds")
            << QJsonObject{{"activeTimeLimit", 60}, {"activeTimeLimitTimeout", 1}, {"idleTimeout", 10},
                           {"disconnectedTimeout", 1}, {"graceTimeout", 5}, {"messageTimeout", 3},
                           {"action", "disconnect"}}
            << QList<int>{3600, 60, 600, 60, 300, 180} << 6 << kIdleDefault.arg(10) << kActiveDefault.arg(60) << 1;
        QTest::newRow("LOGOFF keeps 6, own texts trimmed")
            << QJsonObject{{"idleTimeout", 10}, {"action", "LOGOFF"}, {"message", " Idle "},
                           {"activeTimeLimitMessage", " Over "}}
            << QList<int>{0, 120, 600, 0, 0, 120} << 6 << "Idle" << "Over" << 0;
        QTest::newRow("wrong types read as 0 and empty")
            << QJsonObject{{"idleTimeout", "10"}, {"messageTimeout", "3"}, {"message", 5}}
            << QList<int>{0, 120, 0, 0, 0, 0} << 5 << kIdleDefault.arg(0) << kActiveDefault.arg(0) << 0;
        QTest::newRow("huge minutes do not wrap")
            << QJsonObject{{"idleTimeout", 50000000}, {"disconnectedTimeout", -50000000}}
            << QList<int>{0, 120, INT_MAX, INT_MIN, 0, 120} << 5 << kIdleDefault.arg(INT_MAX / 60)
            << kActiveDefault.arg(0) << 0;
    }
    void policy()
    {
        QFETCH(QJsonObject, policy);
        QFETCH(QList<int>, seconds);
        QFETCH(int, action);
        QFETCH(QString, message);
        QFETCH(QString, activeMessage);
        QFETCH(int, fileMonitorSignals);
        TimeLimitManager manager(&h().module());
        QSignalSpy fileMonitor(&manager, &TimeLimitManager::setupFileMonitorActivity);
        manager.restart(policy);
        QCOMPARE((QList<int>{manager.activeTimeLimit(), manager.activeTimeLimitTimeout(), manager.idleTimeout(),
                             manager.disconnectedTimeout(), manager.graceTimeout(), manager.messageTimeout()}),
                 seconds);
        QCOMPARE(manager.policyIdleTimeout(), seconds.at(2));
        QCOMPARE(manager.action(), action);
        QCOMPARE(manager.message(), message);
        QCOMPARE(manager.activeTimeLimitMessage(), activeMessage);
        QCOMPARE(fileMonitor.count(), fileMonitorSignals);
        QVERIFY(manager.idleMonitor() && manager.idleMonitor()->isRunning());
        QCOMPARE(manager.idleMonitor()->idleTimeout(), seconds.at(2));
        // The same policy again applies nothing.
        manager.restart(policy);
        QCOMPARE(fileMonitor.count(), fileMonitorSignals);
    }

    // All three carry the audit flag; the disconnected log off has no text and no wait; a
    // session power saving already warned gets nothing.
    void actions()
    {
        auto *powerSaving = new WarnedPowerSaving(&h().module());
        powerSaving->warned = {7};
        h().module().m_powerSavingManager = powerSaving;
        TimeLimitManager manager(&h().module());
        manager.restart(QJsonObject{{"activeTimeLimit", 60}, {"idleTimeout", 10}, {"message", "Idle"}});
        ActionRecorder recorded(&manager);
        manager.onDetectedActiveTimelimitSession(4);
        manager.onDisconnectedSessionDetected(3);
        manager.onIdleSessionDetected(7);
        manager.onIdleSessionDetected(2);
        QCOMPARE(recorded.texts, (QStringList{"4||" + kActiveDefault.arg(60) + "|120|3|audit", "3|||0|3|audit",
                                              "2||Idle|120|5|audit"}));
        h().module().m_powerSavingManager = nullptr;
        delete powerSaving;
    }

    // A transfer adds the grace time to the idle limit for as many seconds, each transfer
    // starting the period again; then the policy's limit is back.
    void gracePeriod()
    {
        TimeLimitManager manager(&h().module());
        manager.restart(QJsonObject{{"idleTimeout", 10}, {"graceTimeout", 5}});
        manager.onHandleFileUploadDownloadAction();
        QCOMPARE(manager.idleTimeout(), 900);
        QCOMPARE(manager.idleMonitor()->idleTimeout(), 900);
        QVERIFY(manager.graceTimer().isActive());
        QCOMPARE(manager.graceTimer().interval(), int(vplat::scaledMs(qint64(900000))));
        manager.onHandleFileUploadDownloadAction();
        QCOMPARE(manager.idleTimeout(), 900);
        QTRY_COMPARE_WITH_TIMEOUT(manager.idleTimeout(), 600, 60000);
        QVERIFY(!manager.graceTimer().isActive());
        QCOMPARE(manager.idleMonitor()->idleTimeout(), 600);
    }

    // Before a maintenance restart the warned sessions and the grace time left go to the
    // store beside power saving's keys; the next manager reads them once, warns those
    // sessions for less and continues the grace period.
    void maintenanceRestart()
    {
        storeValues({{"powerSavingState", "kept"}});
        // Session 2 idle beyond the grace period's longer limit too: the monitor, polling
        // on, keeps it warned after the transfer until the save.
        h().rows().setRows({SessionRow{"2", "ACTIVE", 100, -1, 1000}, SessionRow{"3", "ACTIVE", 3700, -1, 1}});
        const QJsonObject policy{{"activeTimeLimit", 60}, {"idleTimeout", 10}, {"graceTimeout", 5}};
        {
            TimeLimitManager before(&h().module());
            before.restart(policy);
            QTRY_VERIFY_WITH_TIMEOUT(before.idleMonitor()->idleShownConnections() == QList<int>{2}
                                         && before.idleMonitor()->timedoutSessionShownConnections() == QList<int>{3},
                                     60000);
            before.onHandleFileUploadDownloadAction();
            before.onServiceMaintenanceRestart();
        }
        QCOMPARE(storeValue("idleShownConnections"), shownText("idleShownConnections", {2}));
        QCOMPARE(storeValue("timedoutSessionShownConnections"), shownText("timedoutSessionShownConnections", {3}));
        const int savedGrace = storeValue("pendingGracePeriod").toInt();
        QVERIFY2(savedGrace > 0 && savedGrace <= 900000, qPrintable(QString::number(savedGrace)));

        h().rows().setRows({});
        TimeLimitManager after(&h().module());
        QCOMPARE(after.previousIdleShownConnections(), QList<int>{2});
        QCOMPARE(after.previousTimedoutSessionShownConnections(), QList<int>{3});
        QCOMPARE(after.pendingGracePeriod(), savedGrace);
        QCOMPARE(storeValue("powerSavingState"), QStringLiteral("kept"));
        QCOMPARE(storeValue("idleShownConnections"), shownText("idleShownConnections", {}));
        QCOMPARE(storeValue("pendingGracePeriod").toInt(), 0);
        QCOMPARE(TimeLimitManager(&h().module()).previousIdleShownConnections(), QList<int>());

        after.restart(policy);
        QCOMPARE(after.idleTimeout(), 900);
        QVERIFY(after.graceTimer().isActive());
        QCOMPARE(after.pendingGracePeriod(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(after.idleTimeout(), 600, 60000);
    }

    // Saved two hours before this start, the warned sessions and the grace period belong to
    // no restart of it: ignored (logged) and cleared.
    void staleHandOver()
    {
        storeValues({{"idleShownConnections", shownText("idleShownConnections", {2})},
                     {"timedoutSessionShownConnections", shownText("timedoutSessionShownConnections", {3})},
                     {"pendingGracePeriod", "60000"},
                     {"timeLimitStateSavedTime", QString::number(vplat::Clock::currentMSecsSinceEpoch())}});
        vplat::Clock::advance(7200000);
        h().restartModule();
        LogCapture log;
        TimeLimitManager manager(&h().module());
        QCOMPARE(manager.previousIdleShownConnections(), QList<int>());
        QCOMPARE(manager.previousTimedoutSessionShownConnections(), QList<int>());
        QCOMPARE(manager.pendingGracePeriod(), 0);
        QVERIFY(log.contains(QStringLiteral("Saved time limit state is 7200 seconds old")));
        QCOMPARE(storeValue("pendingGracePeriod").toInt(), 0);
        QCOMPARE(storeValue("timeLimitStateSavedTime"), QString());
    }

    void refusedLoadIsReadAgain_data()
    {
        QTest::addColumn<bool>("readWhileMonitoring");
        QTest::newRow("read again as the monitoring starts") << false;
        QTest::newRow("read again once the monitoring runs") << true;
    }

    // A load the store refused (the vault shut by a failed open) takes nothing and clears
    // nothing. Once the store reads again, the warned sessions it was handed are taken;
    // the grace period too when the monitoring starts with it, and dropped (logged) when
    // the monitoring runs already, so no later policy lengthens the idle limit by it. A
    // maintenance restart saves this run's grace period.
    void refusedLoadIsReadAgain()
    {
        QFETCH(bool, readWhileMonitoring);
        // Ten days: it cannot run out at the test's time scale while the test runs.
        const int handedGrace = 10 * 24 * 3600 * 1000;
        storeValues({{"idleShownConnections", shownText("idleShownConnections", {2})},
                     {"timedoutSessionShownConnections", shownText("timedoutSessionShownConnections", {3})},
                     {"pendingGracePeriod", QString::number(handedGrace)},
                     {"timeLimitStateSavedTime", QString::number(vplat::Clock::currentMSecsSinceEpoch())}});
        o1works::O1SecVault &vault = o1works::O1SecVault::instance();
        QCOMPARE(vault.open(QStringLiteral("wrong")), int(o1works::O1SecVault::NotOpened));
        LogCapture log;
        TimeLimitManager manager(&h().module());
        QVERIFY(log.contains(
            QStringLiteral("Time limit state could not be read, it is read again before it is used or replaced")));
        QCOMPARE(manager.previousIdleShownConnections(), QList<int>());
        const QJsonObject policy{{"idleTimeout", 10}, {"graceTimeout", 5}};
        if (readWhileMonitoring)
            manager.restart(policy);
        QCOMPARE(vault.open(ModuleHost::vaultPin()), int(o1works::O1SecVault::Opened));
        QCOMPARE(storeValue("pendingGracePeriod"), QString::number(handedGrace));

        if (readWhileMonitoring) {
            manager.onIdleSessionDetected(5);
            QCOMPARE(manager.pendingGracePeriod(), 0);
            manager.restart(QJsonObject{{"idleTimeout", 20}, {"graceTimeout", 5}});
            QCOMPARE(manager.idleTimeout(), 1200);
            QVERIFY(!manager.graceTimer().isActive());
            QVERIFY(log.contains(QStringLiteral("read after monitoring began, it is dropped")));
        } else {
            manager.restart(policy);
            QCOMPARE(manager.idleTimeout(), 900);
            QVERIFY(manager.graceTimer().isActive());
        }
        QCOMPARE(manager.previousIdleShownConnections(), QList<int>{2});
        QCOMPARE(manager.previousTimedoutSessionShownConnections(), QList<int>{3});
        QCOMPARE(storeValue("pendingGracePeriod").toInt(), 0);
        QCOMPARE(storeValue("idleShownConnections"), shownText("idleShownConnections", {}));

        manager.onServiceMaintenanceRestart();
        QCOMPARE(storeValue("timeLimitStateSavedTime"), QString::number(vplat::Clock::currentMSecsSinceEpoch()));
        const int savedGrace = storeValue("pendingGracePeriod").toInt();
        if (readWhileMonitoring)
            QCOMPARE(savedGrace, 0);
        else
            QVERIFY2(savedGrace > handedGrace / 2 && savedGrace <= handedGrace, qPrintable(QString::number(savedGrace)));
        QCOMPARE(manager.previousIdleShownConnections(), QList<int>{2});
    }

    // Warnings shown before a restart come back shorter by the overrun, never below 30 s,
    // and in full when the overrun reaches the whole warning.
    void reducedWarnings_data()
    {
        QTest::addColumn<qint64>("idleAgo");
        QTest::addColumn<int>("warning");
        QTest::newRow("660 s") << qint64(660) << 60;
        QTest::newRow("700 s") << qint64(700) << 30;
        QTest::newRow("800 s") << qint64(800) << 120;
        QTest::newRow("under the limit") << qint64(500) << 120;
    }
    void reducedWarnings()
    {
        QFETCH(qint64, idleAgo);
        QFETCH(int, warning);
        const quint32 id = hostSession(idleAgo, idleAgo);
        QVERIFY(id != 0);
        QCOMPARE(h().module().getRemainingIdleMessageTimeout(int(id), 600, 120), warning);

        storeValues({{"idleShownConnections", R"({"idleShownConnections": [)" + QString::number(id) + "]}"},
                     {"timedoutSessionShownConnections",
                      R"({"timedoutSessionShownConnections": [)" + QString::number(id) + "]}"},
                     {"timeLimitStateSavedTime", QString::number(vplat::Clock::currentMSecsSinceEpoch())}});
        TimeLimitManager manager(&h().module());
        manager.restart(QJsonObject{{"idleTimeout", 10}, {"activeTimeLimit", 10}, {"message", "I"},
                                    {"activeTimeLimitMessage", "A"}});
        ActionRecorder recorded(&manager);
        manager.onIdleSessionDetected(int(id));
        manager.onIdleSessionDetected(int(id));
        manager.onDetectedActiveTimelimitSession(int(id));
        const QString n = QString::number(id);
        QCOMPARE(recorded.texts, (QStringList{n + "||I|" + QString::number(warning) + "|5|audit",
                                              n + "||I|120|5|audit",
                                              n + "||A|" + QString::number(warning) + "|3|audit"}));
    }

    // The module makes the manager on the first policy and keeps it over a stop, which ends
    // its monitor; the maintenance manager's two signals reach it.
    void moduleWiring()
    {
        auto *maintenance = new O1MaintenanceManager(&h().module());
        h().module().m_maintenanceManager = maintenance;
        const QJsonObject policy{{"idleTimeout", 10}};
        h().module().onSetTimeLimitsHandler(policy);
        TimeLimitManager *manager = h().module().timeLimitManager();
        QVERIFY(manager && manager->idleMonitor());
        h().module().onSetTimeLimitsHandler(policy);
        QCOMPARE(h().module().timeLimitManager(), manager);

        h().rows().setRows({SessionRow{"2", "ACTIVE", 100, -1, 700}});
        QTRY_VERIFY_WITH_TIMEOUT(h().module().isIdleShownConnectionInTimeLimit(2), 60000);
        QVERIFY(!h().module().isIdleShownConnectionInPowerSaving(2));
        const QString saved = shownText("idleShownConnections", {2});
        Q_EMIT maintenance->agentAutoUpgrade();
        QCOMPARE(storeValue("idleShownConnections"), shownText("idleShownConnections", {}));
        QTRY_COMPARE_WITH_TIMEOUT(storeValue("idleShownConnections"), saved, 60000);
        storeValues({{"idleShownConnections", ""}});
        Q_EMIT maintenance->serviceMaintenanceRestart();
        QTRY_COMPARE_WITH_TIMEOUT(storeValue("idleShownConnections"), saved, 60000);

        h().module().stopTimeLimitsManager();
        QVERIFY(!manager->idleMonitor());
        QVERIFY(!h().module().isIdleShownConnectionInTimeLimit(2));
        h().module().onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 11}});
        QVERIFY(manager->idleMonitor());
        QCOMPARE(h().module().timeLimitManager(), manager);
    }
};

VELMORA_TEST(TstTimeLimitManager, "timelimitmanager")
#include "tst_timelimitmanager.moc"
