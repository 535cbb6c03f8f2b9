/*
 * Saves state for the time limits, power saving and connection managers under one chosen save
 * time, moves the clock, and then hands the module its first policies. Each row checks that the
 * three managers either all take the state or all start without it. Save time and policy time are
 * both offsets from the module's start, because the state's age is judged against that start and
 * not against the moment the policies arrive.
 */
#include "limitsfixture.h"

#include "testregistry.h"

#include "o1settingsstore.h"
#include "util/o1path.h"
#include "vlconnectionmanager/vlconnectionmanager.h"

#include "vplat/clock.h"

#include <QJsonObject>
#include <QList>
#include <QTest>

#include <memory>

// State a maintenance restart hands over (the time limits' warned sessions and grace period,
// power saving's warned sessions, the connection records) is taken by the module's first
// policies when it was saved shortly before the service started, however late those
// policies come.
class TstHandOverStart : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

private Q_SLOTS:
    void init()
    {
        // A new module for each row, so that the policies sent are the first it sees.
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
    }
    void cleanup() { m_harness.reset(); }

    void firstPolicies_data()
    {
        QTest::addColumn<qint64>("savedMs");         // save time, from the service's start
        QTest::addColumn<qint64>("firstPolicyMs");   // the first policies, from the start
        QTest::addColumn<bool>("used");
        // The state is 11 minutes old when the policies come, but its age at the start is 0, so it
        // is used. The same 11 minutes before the start are refused below.
        QTest::newRow("first policies 11 min after the start") << qint64(0) << qint64(660000) << true;
        // Exactly 10 minutes still counts as shortly before.
        QTest::newRow("saved 10 min before the start") << qint64(-600000) << qint64(0) << true;
        QTest::newRow("saved 11 min before the start") << qint64(-660000) << qint64(0) << false;
        // The wall clock was stepped back at boot.
        QTest::newRow("saved 30 s after the start") << qint64(30000) << qint64(0) << true;
        QTest::newRow("saved 61 s after the start") << qint64(61000) << qint64(0) << false;
    }
    void firstPolicies()
    {
        QFETCH(qint64, savedMs);
        QFETCH(qint64, firstPolicyMs);
        QFETCH(bool, used);
        LimitsModule &module = h().module();
        const QString saved = QString::number(module.startedAtMs() + savedMs);
        // The session IDs differ, 2 here for the time limits and 3 for power saving, so a manager
        // that took the other's list would show.
        storeValues({{"idleShownConnections", R"({"idleShownConnections": [2]})"},
                     {"pendingGracePeriod", "60000"},
                     {"timeLimitStateSavedTime", saved},
                     {"idleShownConnectionsPowersaving", R"({"idleShownConnectionsPowersaving": [3]})"},
                     {"powerSavingStateSavedTime", saved}});
        {
            // The connection records live in a store file of their own, with their own save time.
            // They must be written out before the connection policy below makes the manager that
            // takes them.
            O1SettingsStore store;
            QVERIFY(store.setFile(O1Path::instance()->getVLConnectionSettingsStorePath()));
            store.setValue("usersInfo", R"({"usersInfo": [{"userName": "u", "guid": "g", "sessionID": 4}]})");
            store.setValue("connectionStateSavedTime", saved);
            QVERIFY(store.writeToFile());
        }
        // Moving the clock makes the policies late without a real wait: 660000 ms pass at once.
        vplat::Clock::advance(firstPolicyMs);

        module.onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 10}, {"graceTimeout", 5}});
        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -1}});
        module.m_serviceEndpoints.insert("connectionData", "https://127.0.0.1:9/connections");
        module.onSetVLConnectionConfigHandler(QJsonObject{{"inactivityTime", -1}});

        QVERIFY(module.timeLimitManager() && module.powerSavingManager() && module.connectionManager());
        QCOMPARE(module.timeLimitManager()->previousIdleShownConnections(), used ? QList<int>{2} : QList<int>());
        // The policy's own graceTimeout starts no timer here, so an active one can only come from
        // the saved grace period.
        QCOMPARE(module.timeLimitManager()->graceTimer().isActive(), used);
        QCOMPARE(module.powerSavingManager()->previousIdleShownConnections(), used ? QList<int>{3} : QList<int>());
        QCOMPARE(module.connectionManager()->getSessionRecords().size(), used ? 1 : 0);
    }
};

VELMORA_TEST(TstHandOverStart, "handoverstart")
#include "tst_handoverstart.moc"
