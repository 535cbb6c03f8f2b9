#include "limitsfixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "vlconnectionmanager/vlconnectionmanager.h"
#include "workflow/vmwebsocketmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMetaMethod>
#include <QTest>

#include <memory>

namespace {

// A power-saving manager whose links a test can count.
class CountedPowerSaving : public PowerSavingManager {
    Q_OBJECT

public:
    using PowerSavingManager::PowerSavingManager;
    using QObject::receivers;
};

// Links from any object's signal, also of objects the module makes itself.
struct AnyLinks : QObject {
    template <typename Signal>
    static int count(const QObject &object, Signal signal)
    {
        const QByteArray signature = '2' + QMetaMethod::fromSignal(signal).methodSignature();
        return (object.*(&AnyLinks::receivers))(signature.constData());
    }
};

// The command channel, not connected: the test hands it the bodies of "AgentInfo" answers.
class InfoChannel : public VMWebSocketManager {
    Q_OBJECT

public:
    using VMWebSocketManager::startAgentInfoHandling;
    using VMWebSocketManager::VMWebSocketManager;
};

}  // namespace

// The module's links to the power-saving and time-limit managers: each once however many
// policies arrive, the manager's own removed when its policy goes, the power
// notifications kept.
class TstPolicyWiring : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
    }
    void cleanup()
    {
        h().module().stopPowerSavingAndConnectionManagers();
        m_harness.reset();
    }

    void powerSavingLinksOnceAndWithdrawn()
    {
        LimitsModule &module = h().module();
        RowsSessionsManager &tracker = h().rows();
        auto *manager = new CountedPowerSaving(&module);
        manager->initialize(&module);
        module.m_powerSavingManager = manager;
        const auto trackerLinks = [&tracker] {
            return QList<int>{linkCount(tracker, &RDSessionsManager::sessionLogonDetected),
                              linkCount(tracker, &RDSessionsManager::sessionDisconnectDetected),
                              linkCount(tracker, &RDSessionsManager::sessionReconnectDetected)};
        };
        const auto managerLinks = [manager] {
            return QList<int>{linkCount(*manager, &PowerSavingManager::takeSessionActionHandler),
                              linkCount(*manager, &PowerSavingManager::pauseRequestSuccess),
                              linkCount(*manager, &O1ControlJsonCallback::controlCommNetworkError),
                              linkCount(*manager, &O1ControlJsonCallback::endpointAuthenticationError)};
        };
        const QList<int> trackerBefore = trackerLinks();
        const int resumedBefore = linkCount(module, &VMAgentModule::systemPowerResumed);

        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -1}});
        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -2}});
        QCOMPARE(module.powerSavingManager(), manager);
        QCOMPARE(managerLinks(), (QList<int>{1, 1, 1, 1}));
        QCOMPARE(trackerLinks(), (QList<int>{trackerBefore.at(0) + 1, trackerBefore.at(1) + 1, trackerBefore.at(2) + 1}));
        QCOMPARE(linkCount(module, &VMAgentModule::systemPowerResumed), resumedBefore + 1);

        // The policy is withdrawn: the manager's links go, and only those.
        module.stopPowerSavingManager();
        QCOMPARE(managerLinks(), (QList<int>{0, 0, 0, 0}));
        QCOMPARE(trackerLinks(), trackerBefore);
        QCOMPARE(linkCount(module, &VMAgentModule::systemPowerResumed), resumedBefore);

        // A pause and a resume still reach the module, once each.
        LogCapture log;
        Q_EMIT module.windowsPowerNotify().systemPowerPausing();
        Q_EMIT module.windowsPowerNotify().systemPowerResumed();
        QCOMPARE(log.count(QStringLiteral("VMAgentModule::onSystemPowerPausing")), 1);
        QVERIFY(!module.isSystemPaused());

        // A later policy links the manager again, once.
        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -3}});
        QCOMPARE(managerLinks(), (QList<int>{1, 1, 1, 1}));
    }

    // Two connection policies link the connection manager once; its withdrawal removes the
    // links to and from it, and the next policy makes them again, once.
    void connectionManagerLinksOnce()
    {
        LimitsModule &module = h().module();
        module.m_serviceEndpoints.insert(QStringLiteral("connectionData"), QStringLiteral("https://127.0.0.1:9/c"));
        auto *workflow = new VMWorkFlowControl(&module);
        module.m_workFlowControl = workflow;
        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -1}});
        PowerSavingManager *powerSaving = module.powerSavingManager();
        QVERIFY(powerSaving);
        RowsSessionsManager &tracker = h().rows();
        const QList<int> trackerBefore{linkCount(tracker, &RDSessionsManager::sessionLogonDetected),
                                       linkCount(tracker, &RDSessionsManager::sessionDisconnectDetected),
                                       linkCount(tracker, &RDSessionsManager::sessionReconnectDetected)};
        const auto links = [&] {
            VLConnectionManager *manager = module.connectionManager();
            return QList<int>{
                linkCount(tracker, &RDSessionsManager::sessionLogonDetected) - trackerBefore.at(0),
                linkCount(tracker, &RDSessionsManager::sessionDisconnectDetected) - trackerBefore.at(1),
                linkCount(tracker, &RDSessionsManager::sessionReconnectDetected) - trackerBefore.at(2),
                AnyLinks::count(*powerSaving, &PowerSavingManager::pauseRequestSent),
                AnyLinks::count(*workflow, &VMWorkFlowControl::updateLastSessionUpdateTime),
                manager ? AnyLinks::count(*manager, &VLConnectionManager::postVLConnectionData) : -1,
                linkCount(module, &VMAgentModule::updateVLConnectionPolicy),
                linkCount(module, &VMAgentModule::stopVLConnectionSessionMonitoring)};
        };

        module.onSetVLConnectionConfigHandler(QJsonObject{{"inactivityTime", 5}});
        VLConnectionManager *first = module.connectionManager();
        QVERIFY(first);
        module.onSetVLConnectionConfigHandler(QJsonObject{{"inactivityTime", 7}});
        QCOMPARE(module.connectionManager(), first);
        QCOMPARE(links(), (QList<int>{1, 1, 1, 1, 1, 1, 1, 1}));

        // A power-saving policy after it keeps the pause link single.
        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -2}});
        QCOMPARE(links(), (QList<int>{1, 1, 1, 1, 1, 1, 1, 1}));

        module.onStopVLConnectionActivity();
        QCOMPARE(links(), (QList<int>{0, 0, 0, 0, 0, 0, 1, 1}));

        module.onSetVLConnectionConfigHandler(QJsonObject{{"inactivityTime", 5}});
        QCOMPARE(module.connectionManager(), first);
        QCOMPARE(links(), (QList<int>{1, 1, 1, 1, 1, 1, 1, 1}));
    }

    // An administrator turns time limits off and on: the "AgentInfo" answers of the channel
    // carry the policy, then none, then one again. The policy given back is enforced again,
    // an idle session warned anew, whether it is the same one or another; the same policy
    // while it applies starts nothing anew.
    void timeLimitsGivenBack_data()
    {
        QTest::addColumn<bool>("withdrawn");
        QTest::addColumn<QJsonObject>("again");
        QTest::addColumn<int>("starts");   // of the manager, over both policies
        const QJsonObject policy{{"idleTimeout", 10}};
        QTest::newRow("the same policy after a withdrawal") << true << policy << 2;
        QTest::newRow("another policy after a withdrawal") << true << QJsonObject{{"idleTimeout", 11}} << 2;
        QTest::newRow("the same policy while it applies") << false << policy << 1;
    }
    void timeLimitsGivenBack()
    {
        QFETCH(bool, withdrawn);
        QFETCH(QJsonObject, again);
        QFETCH(int, starts);
        LimitsModule &module = h().module();
        auto *channel = new InfoChannel;
        QVERIFY(channel->initialize(&module));
        module.m_webSocketManager = channel;   // the module's to delete
        module.connectChannelRequests();
        // Whatever the channel hands on reaches the module queued: a call queued after it
        // runs once all of it has.
        const auto answer = [&module, channel](const QJsonObject &info) {
            channel->startAgentInfoHandling(QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Compact)));
            bool handled = false;
            QMetaObject::invokeMethod(&module, [&handled] { handled = true; }, Qt::QueuedConnection);
            return QTest::qWaitFor([&handled] { return handled; }, 60000);
        };
        const auto withLimits = [](const QJsonObject &limits) {
            return QJsonObject{{"timeLimitsPolicy", QJsonObject{{"timeLimits", limits}}}};
        };
        h().rows().setRows({SessionRow{"2", "ACTIVE", 100, -1, 700}});
        LogCapture log;

        QVERIFY(answer(withLimits(QJsonObject{{"idleTimeout", 10}})));
        TimeLimitManager *manager = module.timeLimitManager();
        QVERIFY(manager && manager->idleMonitor());
        QTRY_VERIFY_WITH_TIMEOUT(module.isIdleShownConnectionInTimeLimit(2), 60000);
        if (withdrawn) {
            QVERIFY(answer(QJsonObject{}));
            QVERIFY(!manager->idleMonitor());
            QVERIFY(!module.isIdleShownConnectionInTimeLimit(2));
        }
        QVERIFY(answer(withLimits(again)));
        QCOMPARE(module.timeLimitManager(), manager);
        QVERIFY(manager->idleMonitor());
        QTRY_VERIFY_WITH_TIMEOUT(module.isIdleShownConnectionInTimeLimit(2), 60000);
        QCOMPARE(log.count(QStringLiteral("Got new Timelimit schedule")), starts);
        QCOMPARE(manager->idleMonitor()->idleTimeout(), again.value("idleTimeout").toInt() * 60);
    }

    // Time limits apply to multi-user hosts too, but only a single-user desktop audits files.
    void fileAuditLinkOnSingleUserOnly_data()
    {
        QTest::addColumn<bool>("multiUser");
        QTest::newRow("single user") << false;
        QTest::newRow("multi user") << true;
    }
    void fileAuditLinkOnSingleUserOnly()
    {
        QFETCH(bool, multiUser);
        LimitsModule &module = h().module();
        module.m_multiUserHost = multiUser;
        LogCapture log;
        module.onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 10}, {"graceTimeout", 5}});
        QVERIFY(module.timeLimitManager());
        QCOMPARE(log.contains(QStringLiteral("VMAgentModule::onSetupFileMonitorActivity")), !multiUser);
        QCOMPARE(linkCount(h().rows(), &RDSessionsManager::logonDetectedForFileMonitor), multiUser ? 0 : 1);
    }
};

VELMORA_TEST(TstPolicyWiring, "policywiring")
#include "tst_policywiring.moc"
