#include "modulefixture.h"
#include "testregistry.h"

#include "logcapture.h"
#include "rdsessions/rdsessionsmanager.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/timescale.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// Records what reaches the patch and script slots, and on which thread.
class RequestsModule : public TestModule {
public:
    using AgentModule::m_monitoringStarted;
    using VMAgentModule::m_rdSessionsManager;
    using TestModule::TestModule;

    void onInstallPatchesAction(QString jsonPayload) override
    {
        reached << QStringLiteral("patches:") + jsonPayload + (QThread::currentThread() == thread() ? "@module" : "@other");
    }
    void onInvokeScriptAction(QString jsonPayload) override
    {
        reached << QStringLiteral("script:") + jsonPayload + (QThread::currentThread() == thread() ? "@module" : "@other");
    }
    QStringList reached;
};

QString belatedStart(qint64 secondsAgo)
{
    return QDateTime::currentDateTimeUtc().addSecs(-secondsAgo).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

// The module's side of the channel's requests: the machine-action modes and their
// refusals, the belated drain's time rule, the answers it gives before the session
// tracker exists, and the patch and script requests on the module's thread.
class TstChannelRequests : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<RequestsModule> m_module;

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
        m_module = std::make_unique<RequestsModule>();
    }
    void cleanup()
    {
        m_module.reset();
        m_host.reset();
    }

    void machineActionModes_data()
    {
        QTest::addColumn<int>("modes");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("refusal");   // empty: accepted
        QTest::addColumn<int>("modesAfter");
        QTest::newRow("drain refuses restart") << int(MachineActionDrain) << int(MachineActionRestart)
                                               << "Machine is already in drain mode, this request is ignored."
                                               << int(MachineActionDrain);
        QTest::newRow("drain refuses drain") << int(MachineActionDrain) << int(MachineActionDrain)
                                             << "Machine is already in drain mode, this request is ignored."
                                             << int(MachineActionDrain);
        QTest::newRow("delete refuses") << int(MachineActionMarkForDelete) << int(MachineActionShutdown)
                                        << "Machine is already in delete cleanup mode, this request is ignored."
                                        << int(MachineActionMarkForDelete);
        QTest::newRow("suspend refuses") << int(MachineActionSuspend) << int(MachineActionRestart)
                                         << "Machine is already in suspend mode, this request is ignored."
                                         << int(MachineActionSuspend);
        QTest::newRow("out of drain clears drain") << int(MachineActionDrain | MachineActionSuspend)
                                                   << int(MachineActionOutOfDrain) << "" << int(MachineActionSuspend);
        QTest::newRow("drain accepted") << 0 << int(MachineActionDrain) << "" << int(MachineActionDrain);
    }
    void machineActionModes()
    {
        QFETCH(int, modes);
        QFETCH(int, action);
        QFETCH(QString, refusal);
        QFETCH(int, modesAfter);
        m_module->m_pendingMachineActions = modes;
        LogCapture log;
        m_module->onTakeMachineActionHandler(QString(), QString(), QString(), 0, 0, action);
        QCOMPARE(m_module->m_pendingMachineActions.load(), modesAfter);
        if (!refusal.isEmpty()) {
            QVERIFY(log.hasLine(QtWarningMsg, refusal));
            QVERIFY(!log.contains(QStringLiteral("Action requested on machine")));
        }
        if (action == MachineActionDrain && refusal.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Done with machine action")), 10000);
    }

    // A restart runs at once on a thread of its own: every session logged off first, then
    // the forced restart; a second request while it runs is dropped.
    void restartRunsAtOnce()
    {
        LogCapture log;
        m_module->onTakeMachineActionHandler(QStringLiteral("m-1"), QString(), QString(), 0, 0, MachineActionRestart);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->startedProcesses().contains(QStringLiteral("shutdown.exe -r -f -t 00")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Machine action finished , thread will be deleted")),
                                 10000);
        QCOMPARE(m_module->m_pendingMachineActions.load(), int(MachineActionRestart));
        QVERIFY(log.contains(QStringLiteral("Now going to take restart action")));
    }

    // The belated drain keeps the time that is left of it.
    void belatedDrain_data()
    {
        QTest::addColumn<int>("secondsAgo");   // -1: the start text of the row
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("taken");
        QTest::newRow("10 minutes ago of 15") << 600 << QString() << true;
        QTest::newRow("14 minutes ago of 15") << 840 << QString() << true;
        QTest::newRow("20 minutes ago of 15") << 1200 << QString() << false;
        QTest::newRow("other form") << -1 << QStringLiteral("2024-01-02T03:04:05Z") << false;
        QTest::newRow("empty") << -1 << QString() << false;
    }
    void belatedDrain()
    {
        QFETCH(int, secondsAgo);
        QFETCH(QString, start);
        QFETCH(bool, taken);
        constexpr int timeout = 900;
        if (secondsAgo >= 0)
            start = belatedStart(secondsAgo);
        LogCapture log;
        m_module->onBelatedDrainModeHandler(start, timeout, 3, MachineActionDrain);
        QCOMPARE(m_module->m_pendingMachineActions.load(), taken ? int(MachineActionDrain) : 0);
        QCOMPARE(log.contains(QStringLiteral("Too late for this belated drain mode warning. No message will be shown. "
                                             "No action taken.")),
                 !taken);
        if (!taken)
            return;
        const QList<LogCapture::Line> left = log.matching(QStringLiteral("Perform belated Drain Action totalTimeout left"));
        QCOMPARE(left.size(), 1);
        const int seconds = left.first().text.section(QLatin1Char(' '), -1).toInt();
        QVERIFY2(qAbs(seconds - (timeout - secondsAgo)) <= 2, qPrintable(left.first().text));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Done with machine action")), 10000);
    }

    // Before the session tracker exists the answers refuse; with it, a mode in force
    // names itself, and the rest of the decision is not claimed.
    void canTakeConnection_data()
    {
        QTest::addColumn<bool>("tracker");
        QTest::addColumn<int>("modes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no tracker")
            << false << 0 << "RD Session manager not created yet, session management not started, can't take sessions";
        QTest::newRow("drained") << true << int(MachineActionDrain)
                                 << "Machine is in maintenance mode , can NOT accept new sessions";
        QTest::newRow("drain and shutdown") << true << int(MachineActionDrain | MachineActionShutdown)
                                            << "Machine is being shutdown , can NOT accept new sessions";
        QTest::newRow("drain and delete") << true << int(MachineActionDrain | MachineActionMarkForDelete)
                                          << "Machine is in delete cleanup mode , can NOT accept new sessions";
        QTest::newRow("suspend") << true << int(MachineActionSuspend)
                                 << "Machine is Invalid mode , can NOT accept new sessions";
        // A single-user desktop without a session, whose settings cannot be read, accepts.
        QTest::newRow("no mode") << true << 0 << QString();
    }
    void canTakeConnection()
    {
        QFETCH(bool, tracker);
        QFETCH(int, modes);
        QFETCH(QString, reason);
        RDSessionsManager sessions;
        if (tracker)
            m_module->m_rdSessionsManager = &sessions;
        m_module->m_pendingMachineActions = modes;
        QSignalSpy answer(m_module.get(), &VMAgentModule::sendCanTakeSessionResponse);
        m_module->onHandleCanTakeConnection(QStringLiteral("c-1"));
        m_module->m_rdSessionsManager = nullptr;
        QCOMPARE(answer.size(), 1);
        QCOMPARE(answer.first(), (QVariantList{QStringLiteral("c-1"), reason.isEmpty(), reason}));
    }

    void sessionRequestsWithoutTracker()
    {
        LogCapture log;
        m_module->onTakeSessionActionHandler(2, QStringLiteral("t"), QStringLiteral("m"), 30, SessionActionLogoff, false);
        QVERIFY(log.hasLine(QtWarningMsg,
                            QStringLiteral("RD Session manager not created yet, session management not started")));
        // An invitation needs no tracker: its worker answers, here for a machine without
        // Remote Assistance.
        QSignalSpy answer(m_module.get(), &VMAgentModule::sendStartSessionAssistanceResponse);
        m_module->onHandleStartSessionAssistance(QStringLiteral("5c0e2c3e-3a55-4bb1-8d7e-2f3c4b5a6d7e"), 3,
                                                 QStringLiteral("pw-ra-6"));
        QTRY_COMPARE_WITH_TIMEOUT(answer.size(), 1, 30000);
        QCOMPARE(answer.first().at(0).toString(), QStringLiteral("5c0e2c3e-3a55-4bb1-8d7e-2f3c4b5a6d7e"));
        QCOMPARE(answer.first().at(1).toInt(), 1);
        QCOMPARE(answer.first().at(3).toString(), QString());
        QVERIFY(!log.allText().contains(QStringLiteral("pw-ra-6")));
    }

    // After two starts of monitoring each request reaches its slot once, queued onto the
    // module's thread, with the body as received.
    void patchesAndScriptsOnce()
    {
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->isMonitoringStarted());
        m_module->onVMStartMonitoring();
        O1WebSocketManager *manager = m_module->m_webSocketManager;
        QVERIFY(manager);
        // Twice more, as a repeated start of the helper would make them. The running
        // manager keeps its module: its thread reads it.
        QVERIFY(m_module->startWebsocketManagerHelper());
        QVERIFY(!manager->initialize(nullptr));
        // Emitted on the manager's thread. Invoked by name: a posted functor would be built
        // here and read there through a hand-over inside Qt that a thread sanitizer cannot see.
        QVERIFY(QMetaObject::invokeMethod(manager, "installPatchesAction", Qt::QueuedConnection,
                                          Q_ARG(QString, QStringLiteral("\n\n{\"patchParameters\":{}}"))));
        QVERIFY(QMetaObject::invokeMethod(manager, "invokeScriptAction", Qt::QueuedConnection,
                                          Q_ARG(QString, QStringLiteral("\n\n{\"parameter1\":\"x\"}"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_module->reached.size(), 2, 10000);
        // A second delivery would have been posted before this sentinel.
        bool sentinel = false;
        QMetaObject::invokeMethod(m_module.get(), [&sentinel] { sentinel = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(sentinel, 10000);
        QCOMPARE(m_module->reached, (QStringList{QStringLiteral("patches:\n\n{\"patchParameters\":{}}@module"),
                                                 QStringLiteral("script:\n\n{\"parameter1\":\"x\"}@module")}));
        m_module->unInitialize();
    }
};

VELMORA_TEST(TstChannelRequests, "channelrequests")
#include "tst_channelrequests.moc"
