#include "limitsfixture.h"
#include "testregistry.h"

#include "vplat/clock.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

Q_DECLARE_METATYPE(QList<SessionRow>)

namespace {

using Rows = QList<SessionRow>;

SessionRow active(int id, qint64 idleAgo, qint64 logonAgo = 100)
{
    return {QString::number(id), QStringLiteral("ACTIVE"), logonAgo, -1, idleAgo};
}

SessionRow disconnected(int id, qint64 disconnectAgo, qint64 logonAgo = 100)
{
    return {QString::number(id), QStringLiteral("DISCONNECTED"), logonAgo, disconnectAgo, disconnectAgo};
}

// Hands out its list only once its stop is under way, as when a policy change lands in
// the middle of a poll.
class HeldMonitor : public O1IdleSessionMonitor {
public:
    using O1IdleSessionMonitor::O1IdleSessionMonitor;
    std::atomic_bool listed{false};

protected:
    QList<O1SessionInfo *> takeSessionsList() override
    {
        const QList<O1SessionInfo *> sessions = O1IdleSessionMonitor::takeSessionsList();
        listed = true;
        for (int waited = 0; !isStopping() && waited < 60000; waited += 5)
            QThread::msleep(5);
        return sessions;
    }
};

}  // namespace

// The idle-session monitor's verdicts, poll by poll, with the clock held still, and its
// thread's start, stop and sharing with the owner's thread.
class TstIdleSessionMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

    std::unique_ptr<O1IdleSessionMonitor> ownMonitor(int idle, int disconnect, int activeLimit)
    {
        auto monitor = std::make_unique<O1IdleSessionMonitor>(&h().module());
        if (!monitor->initialize())
            return nullptr;
        monitor->setUseOwnTimeouts(true);
        monitor->setIdleTimeout(idle);
        monitor->setDisconnectTimeout(disconnect);
        monitor->setActiveTimeLimit(activeLimit);
        return monitor;
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
    }
    void cleanup() { m_harness.reset(); }

    // Strictly more than the limit; 0 or less switches a check off; a future time is
    // never past it.
    void checks_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<qint64>("agoSeconds");
        QTest::addColumn<bool>("past");
        QTest::newRow("equal is not past") << 600 << qint64(600) << false;
        QTest::newRow("one second more") << 600 << qint64(601) << true;
        QTest::newRow("under") << 600 << qint64(10) << false;
        QTest::newRow("0 switches off") << 0 << qint64(100000) << false;
        QTest::newRow("negative switches off") << -60 << qint64(100000) << false;
        QTest::newRow("in the future") << 1 << qint64(-3600) << false;
        QTest::newRow("years ago, no overflow") << 2147483647 << qint64(3000000000) << true;
    }
    void checks()
    {
        QFETCH(int, limit);
        QFETCH(qint64, agoSeconds);
        QFETCH(bool, past);
        auto monitor = ownMonitor(limit, limit, limit);
        QVERIFY(monitor);
        const QString at = QString::number(vplat::Clock::currentMSecsSinceEpoch() - agoSeconds * 1000);
        QCOMPARE(monitor->isIdleTimedOutSession(at), past);
        QCOMPARE(monitor->isDisconnectTimedOutSession(at), past);
        QCOMPARE(monitor->isActiveTimeLimitSession(at), past);
    }

    // Polls with own limits (idle 600 s, disconnected 300 s, active 3600 s); each step sets
    // the rows, polls once and compares what was reported and the two lists after it.
    void polls_data()
    {
        QTest::addColumn<QList<Rows>>("steps");
        QTest::addColumn<QStringList>("reports");   // per step, joined by ","
        QTest::addColumn<QStringList>("lists");     // per step: "idle ids;active-limit ids"

        QTest::newRow("idle once, again only after a poll seen active")
            << QList<Rows>{{active(2, 601)}, {active(2, 900)}, {active(2, 5)}, {active(2, 601)}}
            << QStringList{"idle 2", "", "", "idle 2"} << QStringList{"2;", "2;", ";", "2;"};
        QTest::newRow("active limit before idle in one poll")
            << QList<Rows>{{active(4, 700, 3601)}, {active(4, 700, 3700)}, {active(4, 700, 10)},
                           {active(4, 700, 3601)}}
            << QStringList{"active 4,idle 4", "", "", "active 4"} << QStringList{"4;4", "4;4", "4;", "4;4"};
        QTest::newRow("disconnected at every poll, leaving both lists")
            << QList<Rows>{{active(3, 700, 3601)}, {disconnected(3, 301)}, {disconnected(3, 400)},
                           {disconnected(3, 10)}}
            << QStringList{"active 3,idle 3", "disconnected 3", "disconnected 3", ""}
            << QStringList{"3;3", ";", ";", ";"};
        QTest::newRow("disconnected past the active limit")
            << QList<Rows>{{disconnected(5, 10, 3601)}} << QStringList{"disconnected 5"} << QStringList{";"};
        QTest::newRow("other state texts ignored")
            << QList<Rows>{{SessionRow{"6", "Active", 5000, -1, 5000}, SessionRow{"7", "UNDEFINED", 5000, 5000, 5000},
                            SessionRow{"8", "disconnected", 5000, 5000, 5000}}}
            << QStringList{""} << QStringList{";"};
        QTest::newRow("an id that is no number reads as 0")
            << QList<Rows>{{SessionRow{"x9", "ACTIVE", 10, -1, 601}}} << QStringList{"idle 0"} << QStringList{"0;"};
    }
    void polls()
    {
        QFETCH(QList<Rows>, steps);
        QFETCH(QStringList, reports);
        QFETCH(QStringList, lists);
        auto monitor = ownMonitor(600, 300, 3600);
        QVERIFY(monitor);
        MonitorRecorder recorded(monitor.get());
        const auto ids = [](const QList<int> &list) {
            QStringList texts;
            for (int id : list)
                texts << QString::number(id);
            return texts.join(QLatin1Char(','));
        };
        for (int i = 0; i < steps.size(); ++i) {
            h().rows().setRows(steps.at(i));
            QVERIFY(monitor->checkSessionIdleStatus());
            QCOMPARE(recorded.take().join(QLatin1Char(',')), reports.at(i));
            QCOMPARE(ids(monitor->idleShownConnections()) + QLatin1Char(';')
                         + ids(monitor->timedoutSessionShownConnections()),
                     lists.at(i));
        }
    }

    // No session: false, and the lists stay as they were.
    void emptyListChangesNothing()
    {
        auto monitor = ownMonitor(600, 0, 0);
        QVERIFY(monitor);
        h().rows().setRows({active(2, 700)});
        QVERIFY(monitor->checkSessionIdleStatus());
        h().rows().setRows({});
        QVERIFY(!monitor->checkSessionIdleStatus());
        QCOMPARE(monitor->idleShownConnections(), QList<int>{2});
    }

    // Without own limits the calendar judges idle and disconnected sessions and the active
    // limit plays no part: every day off, idle over 600 s.
    void calendarRule()
    {
        h().module().createCalenderManager();
        h().module().calenderManager()->start(QJsonObject{{"startTime", "09:00"},
                                                          {"endTime", "17:00"},
                                                          {"activeDays", "0"},
                                                          {"idleTimeout", 600}});
        h().module().calenderManager()->stop();
        O1IdleSessionMonitor monitor(&h().module());
        QVERIFY(monitor.initialize());
        monitor.setActiveTimeLimit(60);
        monitor.setIdleTimeout(1);
        MonitorRecorder recorded(&monitor);
        h().rows().setRows({active(2, 601, 100000), active(3, 599, 100000), disconnected(4, 700), disconnected(5, 5)});
        QVERIFY(monitor.checkSessionIdleStatus());
        QCOMPARE(recorded.take(), (QStringList{"idle 2", "disconnected 4"}));
        QVERIFY(monitor.timedoutSessionShownConnections().isEmpty());
    }

    // The thread polls at once and then every 30 s of the scale, while the owner's thread
    // changes the idle limit and copies the lists; a stop, or the going-down event, ends it.
    void threadSharesAndStops_data()
    {
        QTest::addColumn<bool>("goingDown");
        QTest::newRow("stop") << false;
        QTest::newRow("going down") << true;
    }
    void threadSharesAndStops()
    {
        QFETCH(bool, goingDown);
        auto monitor = ownMonitor(600, 0, 0);
        QVERIFY(monitor);
        MonitorRecorder recorded(monitor.get());
        h().rows().setRows({active(2, 700), active(3, 10)});
        monitor->start();
        QTRY_VERIFY_WITH_TIMEOUT(h().rows().listCalls() >= 3, 60000);
        for (int i = 0; i < 200; ++i) {
            monitor->setIdleTimeout(i % 2 ? 600 : 5);
            (void)monitor->idleShownConnections();
            (void)monitor->timedoutSessionShownConnections();
        }
        monitor->setIdleTimeout(600);
        if (goingDown) {
            QVERIFY(h().module().m_agentGoingDownEvent.set());
            QTRY_VERIFY_WITH_TIMEOUT(monitor->isFinished(), 60000);
        }
        QVERIFY(monitor->stop());
        QVERIFY(monitor->isFinished());
        QVERIFY(recorded.take().contains(QStringLiteral("idle 2")));
    }

    // The owner waits for the poll in progress when it stops the monitor: that poll goes
    // no further, and judges no session by the limits being replaced.
    void stopCutsThePollShort()
    {
        HeldMonitor monitor(&h().module());
        QVERIFY(monitor.initialize());
        monitor.setUseOwnTimeouts(true);
        monitor.setIdleTimeout(600);
        MonitorRecorder recorded(&monitor);
        h().rows().setRows({active(2, 700), active(3, 700)});
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(monitor.listed, 60000);
        QVERIFY(monitor.stop());
        QVERIFY(monitor.isFinished());
        QCOMPARE(recorded.take(), QStringList());
    }
};

VELMORA_TEST(TstIdleSessionMonitor, "idlesessionmonitor")
#include "tst_idlesessionmonitor.moc"
