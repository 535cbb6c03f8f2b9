#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include "calendermanager/o1calendermanager.h"
#include "powersavingmanager/powersavingmanager.h"
#include "timelimit/timelimitmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/host.h"
#include "vplat/remotedesktop.h"
#include "vplat/timescale.h"
#include "vplat/wait.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QtGlobal>

#include <memory>
#include <mutex>

namespace {

// The message boxes and actions the host received, in order.
QStringList journaled(TrackerHarness &h)
{
    return h.wtsJournal();
}

const QString kLogoffText = QStringLiteral("The administrator is logging you off. Please save your work.");
const QString kDisconnectText =
    QStringLiteral("The administrator has initiated disconnection on your session. Please save your work.");

// The audit events as "action domain user upn", in order.
QStringList auditTexts(const QSignalSpy &audited)
{
    QStringList texts;
    for (const QVariantList &event : audited)
        texts << QStringList{QString::number(event.at(0).toInt()), event.at(1).toString(), event.at(2).toString(),
                             event.at(3).toString()}
                     .join(QLatin1Char(' '));
    return texts;
}

// Sets an event once a line holding the fragment is logged, from whichever thread, and
// hands every message on: a test whose thread must serve no events waits on the event.
class LoggedLineEvent {
public:
    // Other threads log meanwhile: the handler and its predecessor change under the lock
    // the handler takes.
    explicit LoggedLineEvent(const QString &fragment)
        : m_fragment(fragment)
    {
        const std::lock_guard<std::mutex> guard(lock());
        m_previous = qInstallMessageHandler(&LoggedLineEvent::handler);
        s_current = this;
    }
    ~LoggedLineEvent()
    {
        const std::lock_guard<std::mutex> guard(lock());
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LoggedLineEvent(const LoggedLineEvent &) = delete;
    LoggedLineEvent &operator=(const LoggedLineEvent &) = delete;

    const vplat::Event &event() const { return m_logged; }

private:
    static std::mutex &lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        const std::lock_guard<std::mutex> guard(lock());
        LoggedLineEvent *self = s_current;
        if (!self)
            return;
        if (self->m_previous)
            self->m_previous(type, context, message);
        if (message.contains(self->m_fragment))
            // Inside the message handler no check may log; the waiter fails on an event that is gone.
            static_cast<void>(self->m_logged.set());
    }

    static inline LoggedLineEvent *s_current = nullptr;
    const QString m_fragment;
    vplat::Event m_logged = vplat::Event::create(true, false);
    QtMessageHandler m_previous = nullptr;
};

}  // namespace

// Session actions as the module carries them out, each on a worker thread of its own: the
// warning box, the wait, the action, the audit event, and their end when the agent stops.
class TstSessionActions : public QObject {
    Q_OBJECT

    std::unique_ptr<TrackerHarness> m_harness;
    TrackerHarness &h() { return *m_harness; }

    // The manager that tests the action again, with a limit of 600 s; its own warnings are
    // not linked, the test asks for the actions itself.
    void makeIdleManager(SessionAction action)
    {
        ReportModule &module = h().module();
        if (action == SessionActionIdleLogoff) {
            module.createCalenderManager();
            // No active day: off hours all day long.
            module.onSetCalenderHoursHandler(
                QJsonObject{{"startTime", "09:00"}, {"endTime", "17:00"}, {"idleTimeout", 600}, {"activeDays", "0"}});
            QObject::disconnect(module.calenderManager(), nullptr, &module, nullptr);
        } else if (action == SessionActionIdleDisconnect) {
            module.onSetPowerSavingConfigHandler(QJsonObject{
                {"shiftDuration", 0}, {"sleepAfterDisconnect", -1}, {"disconnectOnInactivity", 10}});
            QObject::disconnect(module.powerSavingManager(), nullptr, &module, nullptr);
        } else {
            module.onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 10}});
            QObject::disconnect(module.timeLimitManager(), nullptr, &module, nullptr);
        }
    }
    void stopIdleManagers()
    {
        h().module().workers().requestStop();
        QVERIFY(h().module().workers().join());
        h().module().stopSessionPolicyManagers();
        h().module().stopPowerSavingAndConnectionManagers();
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<TrackerHarness>();
        QVERIFY(m_harness->isValid());
        QVERIFY(h().logOnTwoUsers());
        QList<vplat::WtsSessionEntry> sessions;
        QVERIFY(vplat::Host::instance().wts().enumerateSessions(vplat::WtsServer::current(), &sessions));
        h().tracker().checkAllSessions(&sessions);
        h().module().m_rdSessionsManager = &h().tracker();
        h().module().m_workFlowControl = new VMWorkFlowControl(&h().module());
    }
    void cleanup()
    {
        h().module().workers().requestStop();
        QVERIFY(h().module().workers().join());
        h().module().m_rdSessionsManager = nullptr;
        m_harness.reset();
    }

    void actions_data()
    {
        QTest::addColumn<int>("session");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("gap");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("audit");
        QTest::addColumn<QStringList>("host");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("warning");
        QTest::newRow("disconnect with the default texts")
            << 2 << "" << "" << 3 << int(SessionActionDisconnect) << false
            << QStringList{"sendMessage 2 Velmora (Disconnecting Session)|" + kDisconnectText + "|2",
                           "disconnectSession 2"}
            << QStringList() << "";
        QTest::newRow("audited log off") << 2 << "T" << "M" << 1 << int(SessionActionLogoff) << true
                                         << QStringList{"sendMessage 2 T|M|1", "logoffSession 2"}
                                         << QStringList{"3 CORP alice alice@corp.example"} << "";
        QTest::newRow("message to every session") << -1 << "" << "hello" << 0 << int(SessionActionMessage) << false
                                                  << QStringList{"sendMessage 2 Velmora|hello|0",
                                                                 "sendMessage 3 Velmora|hello|0"}
                                                  << QStringList() << "";
        QTest::newRow("log off of every session, never audited")
            << -1 << "" << "" << 0 << int(SessionActionLogoff) << true
            << QStringList{"sendMessage 2 Velmora (Ending Session)|" + kLogoffText + "|0",
                           "sendMessage 3 Velmora (Ending Session)|" + kLogoffText + "|0", "logoffSession 2",
                           "logoffSession 3"}
            << QStringList() << "";
        QTest::newRow("empty message") << 2 << "t" << "" << 5 << int(SessionActionMessage) << false << QStringList()
                                       << QStringList() << "Cant display empty message.";
        QTest::newRow("negative gap acts at once")
            << 2 << "" << "" << -4 << int(SessionActionLogoff) << false
            << QStringList{"sendMessage 2 Velmora (Ending Session)|" + kLogoffText + "|0", "logoffSession 2"}
            << QStringList() << "Negative time gap for session action ";
        QTest::newRow("idle disconnect is tested again") << 2 << "" << "" << 0 << int(SessionActionIdleDisconnect)
                                                         << true << QStringList{"sendMessage 2 Velmora||0"}
                                                         << QStringList()
                                                         << "Session is active again, will NOT perform action on session ";
        QTest::newRow("time-limit log off of every session")
            << -1 << "" << "" << 0 << int(SessionActionTimeLimitLogoff) << false
            << QStringList{"sendMessage 2 Velmora||0", "sendMessage 3 Velmora||0"} << QStringList() << "";
        QTest::newRow("failed audited log off") << 40 << "t" << "m" << 0 << int(SessionActionLogoff) << true
                                                << QStringList{"logoffSession 40"} << QStringList()
                                                << "Session action failed, audit event will not be reported to Control";
    }
    void actions()
    {
        QFETCH(int, session);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(int, gap);
        QFETCH(int, action);
        QFETCH(bool, audit);
        QFETCH(QStringList, host);
        QFETCH(QStringList, events);
        QFETCH(QString, warning);
        QSignalSpy audited(&h().module(), &VMAgentModule::notifySessionActionToControl);
        LogCapture log;
        h().module().onTakeSessionActionHandler(session, title, message, gap, SessionAction(action), audit);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Session action finished")), 30000);
        QCOMPARE(journaled(h()), host);
        QCOMPARE(auditTexts(audited), events);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.allText()));
        QTRY_COMPARE_WITH_TIMEOUT(h().module().workers().running(), 0, 30000);
    }

    // Idle-session actions are tested again just before acting, each by the manager that
    // asked for it: a session still idle is logged off or disconnected (and audited as the
    // action taken), one used during the warning is left alone, and so is every session
    // when no manager can tell.
    void idleActionsAreTestedAgain_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("withManager");
        QTest::addColumn<int>("idleSeconds");
        QTest::addColumn<QStringList>("host");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("warning");
        const QString box = QStringLiteral("sendMessage 2 Velmora||0");
        const QString audited = QStringLiteral(" CORP alice alice@corp.example");
        const QString activeAgain = QStringLiteral("Session is active again, will NOT perform action on session ");
        QTest::newRow("calendar, still timed out") << int(SessionActionIdleLogoff) << true << 700
                                                   << QStringList{box, "logoffSession 2"} << QStringList{"3" + audited}
                                                   << "Going to perform LOGOFF action on idle session ";
        QTest::newRow("calendar, typed during the warning")
            << int(SessionActionIdleLogoff) << true << 10 << QStringList{box} << QStringList()
            << "Session is active again will NOT perform LOGOFF action on session ";
        QTest::newRow("calendar absent") << int(SessionActionIdleLogoff) << false << 700 << QStringList{box}
                                         << QStringList() << "";
        QTest::newRow("time-limit log off") << int(SessionActionTimeLimitLogoff) << true << 700
                                            << QStringList{box, "logoffSession 2"} << QStringList{"3" + audited}
                                            << "Going to perform logoff action on idle session ";
        QTest::newRow("time-limit disconnect") << int(SessionActionTimeLimitDisconnect) << true << 700
                                               << QStringList{box, "disconnectSession 2"}
                                               << QStringList{"2" + audited}
                                               << "Going to perform disconnect action on idle session ";
        QTest::newRow("time limits, typed during the warning") << int(SessionActionTimeLimitDisconnect) << true << 10
                                                               << QStringList{box} << QStringList() << activeAgain;
        QTest::newRow("no time-limit manager") << int(SessionActionTimeLimitLogoff) << false << 700
                                               << QStringList{box} << QStringList() << activeAgain;
        QTest::newRow("power saving, still idle") << int(SessionActionIdleDisconnect) << true << 700
                                                  << QStringList{box, "disconnectSession 2"}
                                                  << QStringList{"2" + audited}
                                                  << "Going to perform disconnect action on idle session ";
        QTest::newRow("power saving, typed during the warning") << int(SessionActionIdleDisconnect) << true << 10
                                                                << QStringList{box} << QStringList() << activeAgain;
    }
    void idleActionsAreTestedAgain()
    {
        QFETCH(int, action);
        QFETCH(bool, withManager);
        QFETCH(int, idleSeconds);
        QFETCH(QStringList, host);
        QFETCH(QStringList, events);
        QFETCH(QString, warning);
        ReportModule &module = h().module();
        QVERIFY(h().sessions().setIdle(2, idleSeconds));
        if (withManager)
            makeIdleManager(SessionAction(action));
        QSignalSpy audited(&module, &VMAgentModule::notifySessionActionToControl);
        LogCapture log;
        module.onTakeSessionActionHandler(2, QString(), QString(), 0, SessionAction(action), true);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Session action finished")), 30000);
        QCOMPARE(journaled(h()), host);
        QCOMPARE(auditTexts(audited), events);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.allText()));
        stopIdleManagers();
    }

    // The re-check runs on the module's thread while policies replace the time-limit
    // manager's idle monitor there: no worker reads a manager being replaced (run under
    // ThreadSanitizer too).
    void policyChangesDuringRechecks()
    {
        ReportModule &module = h().module();
        QVERIFY(h().sessions().setIdle(2, 10));
        makeIdleManager(SessionActionTimeLimitLogoff);
        LogCapture log;
        constexpr int kActions = 12;
        for (int i = 0; i < kActions; ++i)
            module.onTakeSessionActionHandler(2, QString(), QString(), 0, SessionActionTimeLimitDisconnect, false);
        int round = 0;
        const auto replacePolicy = [&] {
            module.onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 10 + (++round % 2)}});
            return log.count(QStringLiteral("Session action finished"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(replacePolicy(), kActions, 60000);
        // Every action found the session in use under either limit, whichever was in force.
        QCOMPARE(log.count(QStringLiteral("Session is active again, will NOT perform action on session ")), kActions);
        QCOMPARE(journaled(h()).size(), kActions);
        QVERIFY(round > 0);
        stopIdleManagers();
    }

    // A stop that meets an idle-session action asking the module again ends the worker
    // at once, without the action: the module's thread, stopping, does not answer.
    void stopReleasesARecheck()
    {
        ReportModule &module = h().module();
        QVERIFY(h().sessions().setIdle(2, 700));
        makeIdleManager(SessionActionTimeLimitLogoff);
        LogCapture log;
        // This thread serves no event from the request to the join, as a module's thread
        // that stops the workers does not.
        LoggedLineEvent reached(QStringLiteral("Now going to take session action"));
        module.onTakeSessionActionHandler(2, QString(), QString(), 0, SessionActionTimeLimitLogoff, false);
        QCOMPARE(vplat::waitForOne(reached.event(), 30000), vplat::WaitObject0);
        module.workers().requestStop();
        // A bound of 30 s, whatever the scale: far above a loaded machine's time to end
        // the worker. A worker still waiting for the module's answer would never end, and
        // the join would fail at its bound.
        const int boundMs = int(30000 / vplat::timeScale());
        QVERIFY(module.workers().join(boundMs));
        QCOMPARE(journaled(h()), QStringList{QStringLiteral("sendMessage 2 Velmora||0")});
        QVERIFY(!log.contains(QStringLiteral("Going to perform logoff action on idle session ")));
        stopIdleManagers();
    }

    // The action comes no sooner than its gap after the warning box; an unscaled gap
    // would run past the bound.
    void actionWaitsItsGap()
    {
        constexpr int kGapSeconds = 300;
        QElapsedTimer clock;
        clock.start();
        h().module().onTakeSessionActionHandler(2, QStringLiteral("T"), QStringLiteral("M"), kGapSeconds,
                                                SessionActionDisconnect, false);
        QTRY_COMPARE_WITH_TIMEOUT(journaled(h()).size(), 2, 30000);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(journaled(h()), (QStringList{"sendMessage 2 T|M|299", "disconnectSession 2"}));
        QVERIFY2(elapsed >= vplat::scaledMs(qint64(kGapSeconds) * 1000),
                 qPrintable(QStringLiteral("acted after %1 ms").arg(elapsed)));
    }

    // A stop of the workers or the agent going down ends a waiting action without it.
    void stopEndsTheWait_data()
    {
        QTest::addColumn<bool>("goingDown");
        QTest::newRow("workers stop") << false;
        QTest::newRow("agent goes down") << true;
    }
    void stopEndsTheWait()
    {
        QFETCH(bool, goingDown);
        h().module().m_agentGoingDownEvent = vplat::Event::create(true, false);
        LogCapture log;
        h().module().onTakeSessionActionHandler(2, QString(), QString(), 1000000000, SessionActionLogoff, false);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Actual session action will be performed after sleep")),
                                 30000);
        if (goingDown) {
            QVERIFY(h().module().m_agentGoingDownEvent.set());
        } else {
            h().module().workers().requestStop();
            // The join's bound is scaled to milliseconds here: the worker is given the time
            // a loaded machine takes to end it before the join is asked to find it ended.
            QTRY_COMPARE_WITH_TIMEOUT(h().module().workers().running(), 0, 30000);
            QVERIFY(h().module().workers().join());
        }
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Session action finished")), 30000);
        QVERIFY(log.contains(QStringLiteral("Agent is going down, session action will not be performed on ")));
        QCOMPARE(journaled(h()).size(), 1);
        // After the stop no request starts a worker.
        if (!goingDown) {
            log.clear();
            h().module().onTakeSessionActionHandler(2, QString(), QStringLiteral("m"), 0, SessionActionMessage, false);
            QVERIFY(log.contains(QStringLiteral("Agent is going down, session action will not be performed on ")));
            QCOMPARE(h().module().workers().running(), 0);
        }
    }
};

VELMORA_TEST(TstSessionActions, "sessionactions")
#include "tst_sessionactions.moc"
