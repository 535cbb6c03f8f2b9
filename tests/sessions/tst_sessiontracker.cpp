/*
 * Feeds session lists to a tracker in two ways and compares the strings recorded for its signals,
 * its followed-session map and its log. The table test calls the scan directly with hand-built
 * entries, on the test's own thread and without starting the tracker. The other tests start the
 * tracker's thread against a simulated host, change that host or inject faults into it, then wait
 * for a recorded signal or a log line before comparing. A fresh harness is built for each run, so
 * no map or recorded signal carries over from one row to the next.
 */
#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include "vplat/codes.h"

#include <QDir>
#include <QTest>

#include <future>

using vplat::WtsSessionEntry;

// Lets QTest::addColumn and QFETCH carry lists of sessions. The macro has to stand outside any
// namespace, hence the full name.
Q_DECLARE_METATYPE(QList<vplat::WtsSessionEntry>)

namespace {

// Leaving out the user gives an entry with neither user nor domain, as for a session nobody has
// logged on to. With a user the domain is CORP, which is where the CORP in "logon 2 CORP alice"
// comes from.
WtsSessionEntry entry(quint32 id, quint32 state, const QString &name, const QString &user = {})
{
    return WtsSessionEntry{id, int(state), name, user, user.isEmpty() ? QString() : QStringLiteral("CORP")};
}

const QString kStation = QStringLiteral("RDP-Tcp#0");

}  // namespace

// The session tracker: which sessions it follows, the signals their changes give and in
// which order, its wait for session events and its stop.
class TstSessionTracker : public QObject {
    Q_OBJECT

    std::unique_ptr<TrackerHarness> m_harness;
    // Valid only between init() and cleanup(); outside them the pointer is null.
    TrackerHarness &h() { return *m_harness; }

private Q_SLOTS:
    // QTest calls this before each test function and, for a data-driven one, before each row.
    // Every row of transitions() therefore starts from an empty map.
    void init()
    {
        m_harness = std::make_unique<TrackerHarness>();
        QVERIFY(m_harness->isValid());
    }
    void cleanup() { m_harness.reset(); }

    // Two scans: what the second one signals, whether it changed the map, and the map.
    void transitions_data()
    {
        using vplat::WtsActive;
        using vplat::WtsConnected;
        using vplat::WtsDisconnected;
        using vplat::WtsDown;
        using vplat::WtsListen;
        using vplat::WtsReset;
        // Rows must stream their values in the order of these columns, and QFETCH must name the
        // same types. A map string is "id:state": "2:0" is session 2 active, "2:4" the same
        // session disconnected.
        QTest::addColumn<QList<WtsSessionEntry>>("first");
        QTest::addColumn<QList<WtsSessionEntry>>("second");
        QTest::addColumn<QStringList>("signalsOfSecond");
        QTest::addColumn<bool>("dirty");
        QTest::addColumn<QStringList>("map");
        const QList<WtsSessionEntry> none;
        const QList<WtsSessionEntry> alice{entry(2, WtsActive, kStation, QStringLiteral("alice"))};
        // The station name is empty but the user stays, so the tracker can still tell whose
        // session it is.
        const QList<WtsSessionEntry> aliceAway{entry(2, WtsDisconnected, QString(), QStringLiteral("alice"))};
        // The listed ids 1 and 5 both carry the console's name, so it is the name, not the id,
        // that keeps a session out. Having an active state and a user does not bring it in.
        QTest::newRow("services, listener and console in any case are never followed")
            << none
            << QList<WtsSessionEntry>{entry(0, WtsActive, QStringLiteral("Services"), QStringLiteral("svc")),
                                      entry(65536, WtsListen, QStringLiteral("RDP-Tcp")),
                                      entry(1, WtsActive, QStringLiteral("CONSOLE"), QStringLiteral("admin")),
                                      entry(5, WtsActive, QStringLiteral("Console"), QStringLiteral("admin"))}
            << QStringList() << false << QStringList();
        QTest::newRow("connected, then active with a user")
            << QList<WtsSessionEntry>{entry(2, WtsConnected, kStation)} << alice
            << QStringList{"logon 2 CORP alice", "file-logon 2 new"} << true << QStringList{"2:0"};
        // An active state alone is not a logon: until a user name appears there is neither a
        // signal nor a map entry.
        QTest::newRow("active without a user") << none
                                               << QList<WtsSessionEntry>{entry(2, WtsActive, kStation)}
                                               << QStringList() << false << QStringList();
        QTest::newRow("first seen disconnected, then back") << aliceAway << alice
                                                            << QStringList{"file-logon 2 old", "reconnect 2"} << true
                                                            << QStringList{"2:0"};
        // A disconnected session stays in the map with state 4, which is what lets a later scan
        // report a reconnect instead of a logon.
        QTest::newRow("disconnect") << alice << aliceAway
                                    << QStringList{"disconnect 2", "file-disconnect 2"} << true << QStringList{"2:4"};
        // An empty user is taken neither as a disconnect nor as another user taking over, so the
        // entry keeps state 0.
        QTest::newRow("disconnected without a user stays active")
            << alice << QList<WtsSessionEntry>{entry(2, WtsDisconnected, QString())} << QStringList() << false
            << QStringList{"2:0"};
        QTest::newRow("connected while followed") << alice << QList<WtsSessionEntry>{entry(2, WtsConnected, kStation)}
                                                  << QStringList() << false << QStringList{"2:0"};
        QTest::newRow("same state") << alice << alice << QStringList() << false << QStringList{"2:0"};
        // Unlike a disconnect, a reset removes the entry, and it does so although the second scan
        // no longer gives a user.
        QTest::newRow("reset") << alice << QList<WtsSessionEntry>{entry(2, WtsReset, QString())}
                               << QStringList{"disconnect 2", "file-disconnect 2"} << true << QStringList();
        // The disconnect pair is signalled on removal even though the session was already held as
        // disconnected.
        QTest::newRow("down while disconnected") << aliceAway << QList<WtsSessionEntry>{entry(2, WtsDown, QString())}
                                                 << QStringList{"disconnect 2", "file-disconnect 2"} << true
                                                 << QStringList();
        // A log-off, its clean-up and another user's logon between two scans: the id is a
        // new session, whatever its state.
        QTest::newRow("taken over by another user")
            << alice << QList<WtsSessionEntry>{entry(2, WtsActive, kStation, QStringLiteral("bob"))}
            << QStringList{"disconnect 2", "file-disconnect 2", "logon 2 CORP bob", "file-logon 2 new"} << true
            << QStringList{"2:0"};
        // Alice's session is closed with the disconnect pair, but bob's gives no logon because it
        // is first seen disconnected. The map reads "2:4" before and after, yet the scan still
        // reports a change.
        QTest::newRow("taken over, disconnected")
            << aliceAway << QList<WtsSessionEntry>{entry(2, WtsDisconnected, QString(), QStringLiteral("bob"))}
            << QStringList{"disconnect 2", "file-disconnect 2"} << true << QStringList{"2:4"};
        // User names are compared without regard to case. Otherwise this row would give the four
        // signals of a takeover, as it does for bob.
        QTest::newRow("same user in other case") << alice
                                                 << QList<WtsSessionEntry>{entry(2, WtsActive, kStation, QStringLiteral("ALICE"))}
                                                 << QStringList() << false << QStringList{"2:0"};
        // A log-off between two scans must not leave the session followed for ever.
        QTest::newRow("vanished") << QList<WtsSessionEntry>{entry(2, WtsActive, kStation, QStringLiteral("alice")),
                                                            entry(3, WtsActive, kStation, QStringLiteral("bob"))}
                                  << QList<WtsSessionEntry>{entry(3, WtsActive, kStation, QStringLiteral("bob"))}
                                  << QStringList{"disconnect 2", "file-disconnect 2"} << true << QStringList{"3:0"};
    }
    void transitions()
    {
        QFETCH(QList<WtsSessionEntry>, first);
        QFETCH(QList<WtsSessionEntry>, second);
        QFETCH(QStringList, signalsOfSecond);
        QFETCH(bool, dirty);
        QFETCH(QStringList, map);
        // The first scan only sets the starting map. Its signals are dropped so that the
        // comparison below sees those of the second scan alone.
        h().tracker().checkAllSessions(&first);
        h().recorded().clear();
        QCOMPARE(h().tracker().checkAllSessions(&second), dirty);
        QCOMPARE(h().recorded().all(), signalsOfSecond);
        QCOMPARE(h().map(), map);
        // A null list counts as no change, whatever the map holds by then.
        QVERIFY(!h().tracker().checkAllSessions(nullptr));
    }

    // Users already on when the tracker starts are signalled by the first scan, before it
    // reports itself ready; later changes follow, each scan's signals before its report.
    void scansOfTheHost()
    {
        QVERIFY(h().logOnTwoUsers());
        QVERIFY(h().startAndWaitForFirstScan());
        // Session 3 is disconnected at this point, so it enters the map as "3:4" without a signal.
        // Its user is first announced by the reconnect further down.
        QCOMPARE(h().recorded().all(),
                 (QStringList{"logon 2 CORP alice alice@corp.example", "file-logon 2 new", "initialized"}));
        QCOMPARE(h().map(), (QStringList{"2:0", "3:4"}));

        // Cleared before the host changes, or the wait could be met by an "updated" from an
        // earlier scan. Since "updated" comes last, the full list can be compared once it is
        // there.
        h().recorded().clear();
        QVERIFY(h().sessions().disconnect(2));
        QTRY_VERIFY_WITH_TIMEOUT(h().recorded().contains(QStringLiteral("updated")), 30000);
        QCOMPARE(h().recorded().all(), (QStringList{"disconnect 2", "file-disconnect 2", "updated"}));

        h().recorded().clear();
        QVERIFY(h().sessions().reconnect(3));
        QTRY_VERIFY_WITH_TIMEOUT(h().recorded().contains(QStringLiteral("updated")), 30000);
        QCOMPARE(h().recorded().all(), (QStringList{"file-logon 3 old", "reconnect 3", "updated"}));

        // Logged off and purged before the tracker looked: gone all the same.
        h().recorded().clear();
        // These are two changes, and the tracker may scan between them or after both. The test
        // therefore waits for the map to settle and compares just the first two signals, leaving
        // the number of "updated" reports open.
        QVERIFY(h().sessions().logoff(3));
        QVERIFY(h().sessions().purge(3));
        QTRY_VERIFY_WITH_TIMEOUT(h().map() == QStringList{QStringLiteral("2:4")}, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(h().recorded().contains(QStringLiteral("updated")), 30000);
        QCOMPARE(h().recorded().all().mid(0, 2), (QStringList{"disconnect 3", "file-disconnect 3"}));

        LogCapture log;
        // Run on another thread so that the wait for it has a limit of 30 seconds; get() then
        // hands over the result of stop() itself.
        auto stop = std::async(std::launch::async, [this] { return h().tracker().stop(); });
        QVERIFY(stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
        QVERIFY(stop.get());
        QVERIFY(h().tracker().isFinished());
        QVERIFY(log.contains(QStringLiteral("Monitoring of sessions will end.")));
    }

    // While the module does not monitor, scans change nothing; the first event once it
    // does brings the users in.
    void nothingWhileMonitoringIsOff()
    {
        QVERIFY(h().logOnTwoUsers());
        // Set before the thread starts, so that the first scan already finds monitoring off.
        h().module().m_monitoringStarted = false;
        QVERIFY(h().startAndWaitForFirstScan());
        QCOMPARE(h().recorded().all(), QStringList{QStringLiteral("initialized")});
        QVERIFY(h().map().isEmpty());
        h().module().m_monitoringStarted = true;
        // The idle time changes no session state; it merely gives the tracker an event to wake up
        // on. Alice is then signalled as a new logon, while session 3 is disconnected and adds
        // nothing.
        QVERIFY(h().sessions().setIdle(2, 5));
        QTRY_VERIFY_WITH_TIMEOUT(h().recorded().contains(QStringLiteral("updated")), 30000);
        QCOMPARE(h().recorded().all(), (QStringList{"initialized", "logon 2 CORP alice alice@corp.example",
                                                    "file-logon 2 new", "updated"}));
    }

    // A wait aborted (995) is repeated at once; any other failure after a pause. Either
    // way the next event is seen.
    void failedWaits_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("pauses");
        // Both rows inject two failures. Code 995 gives two failure lines and no pause, code 5 two
        // failure lines and two pauses.
        QTest::newRow("aborted") << 995 << 0;
        QTest::newRow("other") << 5 << 2;
    }
    void failedWaits()
    {
        QFETCH(int, code);
        QFETCH(int, pauses);
        LogCapture log;
        // Injected before the start, so the tracker's first waits are the ones that fail. An
        // "updated" after the logon then shows that a later wait succeeded.
        QVERIFY(h().host().host().faults().inject(QStringLiteral("wts"), QStringLiteral("waitSystemEvent"), {}, code, 2));
        QVERIFY(h().startAndWaitForFirstScan());
        QVERIFY(h().sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice")) == 2);
        QTRY_VERIFY_WITH_TIMEOUT(h().recorded().contains(QStringLiteral("updated")), 30000);
        QCOMPARE(log.count(QStringLiteral("WTSWaitSystemEvent failed: error:  %1").arg(code)), 2);
        QCOMPARE(log.count(QStringLiteral("Will sleep and wait for event again")), pauses);
    }

    // Without the machine's name or the server the thread ends at once, silently.
    void cannotStart_data()
    {
        QTest::addColumn<QString>("facility");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("warning");
        QTest::newRow("name") << "identity" << "computerName" << "Failed to get NETBIOS name";
        QTest::newRow("server") << "wts" << "openServer" << "WTSOpenServer failed for ";
    }
    void cannotStart()
    {
        QFETCH(QString, facility);
        QFETCH(QString, operation);
        QFETCH(QString, warning);
        // With users logged on, a scan would have something to signal, so the empty record at the
        // end shows that none took place.
        QVERIFY(h().logOnTwoUsers());
        QVERIFY(h().host().host().faults().inject(facility, operation, {}, 1722));
        LogCapture log;
        // Started directly, since no first scan will come to wait for. wait() returns true once
        // the thread has ended by itself, without a call to stop().
        h().tracker().start();
        QVERIFY(h().tracker().wait(30000));
        QVERIFY(log.contains(warning));
        QVERIFY(h().recorded().all().isEmpty());
    }

    // The host's state gone: the tracker keeps waiting, quietly, and still stops.
    void hostRootDeleted()
    {
        QVERIFY(h().logOnTwoUsers());
        QVERIFY(h().startAndWaitForFirstScan());
        // Deleted while the thread is running, so both its wait and the stop have to cope without
        // the directory.
        QVERIFY(QDir(h().host().host().root()).removeRecursively());
        QVERIFY(h().tracker().isRunning());
        QVERIFY(h().tracker().stop());
        QVERIFY(h().tracker().isFinished());
    }
};

VELMORA_TEST(TstSessionTracker, "sessiontracker")
#include "tst_sessiontracker.moc"
