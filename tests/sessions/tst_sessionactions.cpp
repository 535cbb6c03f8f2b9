#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include "workflow/vmworkflowcontrol.h"

#include "vplat/host.h"
#include "vplat/remotedesktop.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The message boxes and actions the host received, in order.
QStringList journaled(TrackerHarness &h)
{
    return h.wtsJournal();
}

const QString kLogoffText = QStringLiteral("The administrator is logging you off. Please save your work.");
const QString kDisconnectText =
    QStringLiteral("The administrator has initiated disconnection on your session. Please save your work.");

}  // namespace

// Session actions as the module carries them out, each on a worker thread of its own: the
// warning box, the wait, the action, the audit event, and their end when the agent stops.
class TstSessionActions : public QObject {
    Q_OBJECT

    std::unique_ptr<TrackerHarness> m_harness;
    TrackerHarness &h() { return *m_harness; }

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
        QStringList auditTexts;
        for (const QVariantList &event : std::as_const(audited))
            auditTexts << QStringList{QString::number(event.at(0).toInt()), event.at(1).toString(),
                                      event.at(2).toString(), event.at(3).toString()}
                              .join(QLatin1Char(' '));
        QCOMPARE(auditTexts, events);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.allText()));
        QTRY_COMPARE_WITH_TIMEOUT(h().module().workers().running(), 0, 30000);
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
            h().module().m_agentGoingDownEvent.set();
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
