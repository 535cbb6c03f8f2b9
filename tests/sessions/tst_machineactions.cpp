/*
 * Sends machine-action requests to the agent module's handlers and compares what follows with
 * exact expectations: the fixture host's journal of session calls, the programs it started, the
 * captured log and the module's pending mode bits. Each test runs between init, which logs two
 * users on and lends the module the fixture's tracker, and cleanup, which drains the workers
 * before the harness goes. The data-driven tests fetch rows whose expected journals are put
 * together by the helpers at the top. Long time-outs run at the fixture's time scale, except where
 * a test sets the scale to 1 to read the real delays.
 */
#include "localzone.h"
#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include "takemachineactionobject.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/clock.h"
#include "vplat/host.h"
#include "vplat/remotedesktop.h"
#include "vplat/timescale.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <limits>
#include <memory>

namespace {

// These texts must equal the module's own to the character, because journal lines are compared as
// whole strings. Restart boxes are only counted in the tests, so restart has no constants here.
const QString kShutdownTitle = QStringLiteral("Velmora (Server Shutdown)");
const QString kShutdownText =
    QStringLiteral("This server will be shut down shortly. Please save your work and log off.");
const QString kDrainTitle = QStringLiteral("Velmora (Server Maintenance)");
const QString kDrainText =
    QStringLiteral("This server has been scheduled to undergo maintenance. Please save your work and log off.");
// Long enough that a worker is still warning whatever the machine's load, at the tests' scale.
constexpr int kLongTimeout = 3600000;

// A warning box in both sessions of the fixture, as the host journals it.
QStringList boxes(const QString &title, const QString &head, const QString &message, int timeout)
{
    // The number after the bar is the time the box stays, which is the interval between warnings
    // and not the whole time-out: 900 s with 3 warnings gives 300.
    const QString text = head + QStringLiteral("\r\n\r\n") + message + QLatin1Char('|') + QString::number(timeout);
    // One line for each session, 2 before 3. The journal is an ordered list, so a change in the
    // order in which the module walks the sessions fails the comparison.
    return {QStringLiteral("sendMessage 2 ") + title + QLatin1Char('|') + text,
            QStringLiteral("sendMessage 3 ") + title + QLatin1Char('|') + text};
}

// The minutes are text, not a number, because the last warning may read "less than a" in their
// place.
QString head(int n, int of, const QString &minutes)
{
    // The chained calls fill %1, %2 and %3 in turn. The first two values are plain numbers and so
    // cannot bring in a new place marker for the next call to replace.
    return QStringLiteral("Warning %1/%2.  You have %3 minute(s) to save your work.").arg(n).arg(of).arg(minutes);
}

// Also serves as the sign of a direct action: a journal equal to this list holds no warning boxes.
const QStringList kLogoffs{QStringLiteral("logoffSession 2"), QStringLiteral("logoffSession 3")};

}  // namespace

// Machine actions on the module: the warnings spread over the time-out, then the action;
// refusals by the modes in force, pre-emption, the end of a drain, the belated drain, and
// the connection admission that reads those modes.
class TstMachineActions : public QObject {
    Q_OBJECT

    std::unique_ptr<TrackerHarness> m_harness;
    // Usable only between init and cleanup, as cleanup leaves the pointer null.
    TrackerHarness &h() { return *m_harness; }
    ReportModule &module() { return m_harness->module(); }

    // Keeps the event loop turning while it waits, so signals queued to this thread are still
    // delivered. Returns false if a worker is still running after 60 s.
    bool waitForIdleWorkers()
    {
        return QTest::qWaitFor([this] { return module().workers().running() == 0; }, 60000);
    }

private Q_SLOTS:
    // Qt Test calls this before each test and again before each data row, so no row inherits the
    // modes, journal or workers of the one before.
    void init()
    {
        m_harness = std::make_unique<TrackerHarness>();
        QVERIFY(m_harness->isValid());
        // Done before an action can run: the tests let the module start shutdown.exe and
        // ipconfig.exe and read those starts back from the host.
        QVERIFY(h().host().mapProgramsToStub());
        QVERIFY(h().logOnTwoUsers());
        QList<vplat::WtsSessionEntry> sessions;
        QVERIFY(vplat::Host::instance().wts().enumerateSessions(vplat::WtsServer::current(), &sessions));
        // Hands the tracker one scan directly, so both sessions are known before the first
        // request. The users must be logged on before the list is taken, or it would lack them.
        h().tracker().checkAllSessions(&sessions);
        module().m_rdSessionsManager = &h().tracker();
        module().m_workFlowControl = new VMWorkFlowControl(&module());
    }
    void cleanup()
    {
        // belatedDrain sets a manual clock and does not restore it. Doing it here covers a check
        // that fails and returns early too.
        vplat::Clock::useSystem();
        // Tests with kLongTimeout can leave a worker between two warnings, with its next step far
        // off. It has to be told to stop, or the wait below could run out.
        module().stopMachineAction();
        module().workers().requestStop();
        // The event loop runs during this wait, so what the workers queue to this thread is still
        // delivered. The blocking join comes only once the count is 0.
        QTRY_COMPARE_WITH_TIMEOUT(module().workers().running(), 0, 60000);
        QVERIFY(module().workers().join());
        // The tracker was only lent to the module in init, so the pointer is cleared before the
        // harness is destroyed.
        module().m_rdSessionsManager = nullptr;
        m_harness.reset();
    }

    // Each warning box stays for the interval; the action follows the last warning by one
    // interval. Requests whose warnings could not be spaced act at once.
    void schedule_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<int>("action");
        // An empty message makes the module use its own text for the action, which is why these
        // rows expect kShutdownText or kDrainText.
        QTest::addColumn<QString>("message");
        // The complete journal in order: both sessions' boxes for one warning, then those of the
        // next, and the log-offs last.
        QTest::addColumn<QStringList>("journal");
        QTest::addColumn<QStringList>("processes");

        const QStringList shutdown{QStringLiteral("shutdown.exe -s -f -t 00")};
        // The interval is 900 / 3 = 300 s, so 900, 600 and 300 s are left at the three warnings:
        // 15, 10 and 5 minutes.
        QTest::newRow("900 s, 3 warnings, shutdown")
            << 900 << 3 << int(MachineActionShutdown) << QString()
            << boxes(kShutdownTitle, head(1, 3, "15"), kShutdownText, 300)
                   + boxes(kShutdownTitle, head(2, 3, "10"), kShutdownText, 300)
                   + boxes(kShutdownTitle, head(3, 3, "5"), kShutdownText, 300) + kLogoffs
            << shutdown;
        // Minutes are rounded down: 100 s left is shown as 1.
        QTest::newRow("100 s, 1 warning, drain") << 100 << 1 << int(MachineActionDrain) << QString()
                                                 << boxes(kDrainTitle, head(1, 1, "1"), kDrainText, 100) + kLogoffs
                                                 << QStringList();
        // The interval is 150 / 5 = 30 s. With 150, 120, 90, 60 and 30 s left the boxes say 2, 2,
        // 1, 1 and "less than a": exactly 60 s still counts as a minute, anything below does not.
        QTest::newRow("150 s, 5 warnings: 60 s left is a minute")
            << 150 << 5 << int(MachineActionDrain) << QString()
            << boxes(kDrainTitle, head(1, 5, "2"), kDrainText, 30) + boxes(kDrainTitle, head(2, 5, "2"), kDrainText, 30)
                   + boxes(kDrainTitle, head(3, 5, "1"), kDrainText, 30)
                   + boxes(kDrainTitle, head(4, 5, "1"), kDrainText, 30)
                   + boxes(kDrainTitle, head(5, 5, "less than a"), kDrainText, 30) + kLogoffs
            << QStringList();
        QTest::newRow("no time-out: direct") << 0 << 3 << int(MachineActionRestart) << QString() << kLogoffs
                                             << QStringList{"shutdown.exe -r -f -t 00"};
        // In whole seconds 5 / 10 is 0, which leaves no interval to wait between warnings.
        QTest::newRow("fewer seconds than warnings: direct")
            << 5 << 10 << int(MachineActionShutdown) << QString() << kLogoffs << shutdown;
        QTest::newRow("negative warnings: direct")
            << 60 << -3 << int(MachineActionShutdown) << QString() << kLogoffs << shutdown;
        // Percent signs in the server's text must reach the box unchanged. If the message went
        // through a later arg() call, its %1 would be replaced.
        QTest::newRow("the server's message is not formatted")
            << 120 << 1 << int(MachineActionDrain) << QStringLiteral("Save %1 now %2")
            << boxes(kDrainTitle, head(1, 1, "2"), QStringLiteral("Save %1 now %2"), 120) + kLogoffs << QStringList();
    }
    void schedule()
    {
        QFETCH(int, timeout);
        QFETCH(int, warnings);
        QFETCH(int, action);
        QFETCH(QString, message);
        QFETCH(QStringList, journal);
        QFETCH(QStringList, processes);
        LogCapture log;
        module().onTakeMachineActionHandler(QStringLiteral("m-1"), QString(), message, timeout, warnings, action);
        QVERIFY(waitForIdleWorkers());
        // Idle workers do not prove that this line has been logged already, so it is waited for
        // and not checked once.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Machine action finished , thread will be deleted")),
                                 60000);
        QCOMPARE(h().wtsJournal(), journal);
        QCOMPARE(h().host().startedProcesses(), processes);
        // Must hold both ways: a row with boxes must not log a direct action, and a row with
        // log-offs alone must.
        QCOMPARE(log.contains(QStringLiteral("Take direct machine action")), journal == kLogoffs);
        // For these actions the mode outlives the worker, unlike a suspend, whose mode is cleared
        // once it has been carried out.
        QCOMPARE(module().m_pendingMachineActions.load(), action);
    }

    // The steps' delays: each warning arms the next step one interval of totalTimeout /
    // totalWarnings ahead, and the last arms the action, so the action falls at the whole
    // time-out (the whole intervals in it). Each armed step is fired at once, so the moments
    // come from the armed delays, not from how fast the machine runs.
    void stepsSpreadOverTheTimeout_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("actionAt");
        QTest::newRow("900 s, 3 warnings, shutdown") << 900 << 3 << int(MachineActionShutdown) << 900;
        QTest::newRow("150 s, 5 warnings, drain") << 150 << 5 << int(MachineActionDrain) << 150;
        QTest::newRow("100 s, 1 warning, drain") << 100 << 1 << int(MachineActionDrain) << 100;
        // The interval is cut to whole seconds, 1000 / 3 = 333, so the action comes at 3 * 333 =
        // 999 s and not at 1000.
        QTest::newRow("1000 s, 3 warnings: whole seconds") << 1000 << 3 << int(MachineActionRestart) << 999;
    }
    void stepsSpreadOverTheTimeout()
    {
        QFETCH(int, timeout);
        QFETCH(int, warnings);
        QFETCH(int, action);
        QFETCH(int, actionAt);
        // At scale 1 the armed intervals are the real milliseconds. Nobody waits for them, since
        // each step is fired by hand below.
        vplat::setTimeScale(1.0);
        // A failed check returns from the test at once, so only a guard makes sure that later
        // tests do not run in real time.
        const auto restoreScale = qScopeGuard([] { vplat::setTimeScale(vplat::Host::instance().config().timeScale); });
        // The worker lives on this thread instead of being started through the module, so its
        // timer can be read and fired from here.
        TakeMachineActionObject worker(&module(), QString(), QString(), timeout, 0, warnings, 0,
                                       MachineAction(action), QString(), module().workers().ticket(), nullptr);
        QSignalSpy finished(&worker, &TakeMachineActionObject::taskFinished);
        worker.onStartTakingAction();
        // The worker reuses this one child timer for all its steps, so the pointer found here
        // stays good through the loop.
        auto *step = worker.findChild<QTimer *>();
        QVERIFY(step);
        // Time as the worker would see it, in milliseconds: the sum of the armed intervals, with
        // no real waiting in it.
        qint64 now = 0;
        QList<qint64> warnedAt;
        for (int n = 1; n <= warnings; ++n) {
            // Each warning adds one line per session. The first pass does not wait, so
            // onStartTakingAction must give the first warning before it returns.
            QCOMPARE(h().wtsJournal().size(), 2 * n);
            warnedAt << now;
            QVERIFY(step->isActive());
            QVERIFY(step->isSingleShot());
            // The interval has to be read before start(0), which overwrites it.
            now += step->interval();
            step->start(0);
            // The step after the last warning is the action, not another box; taskFinished is
            // awaited for that one below.
            if (n < warnings)
                QTRY_COMPARE_WITH_TIMEOUT(h().wtsJournal().size(), 2 * (n + 1), 60000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QList<qint64> expected;
        // For 900 s and 3 warnings this gives 0, 300000 and 600000 ms; the division in whole
        // seconds comes first, as in the module.
        for (int n = 0; n < warnings; ++n)
            expected << qint64(n) * (timeout / warnings) * 1000;
        QCOMPARE(warnedAt, expected);
        QCOMPARE(now, qint64(actionAt) * 1000);
        QCOMPARE(h().wtsJournal().mid(2 * warnings), kLogoffs);
        QVERIFY(!step->isActive());
    }

    void stepDelaysAreClamped()
    {
        vplat::setTimeScale(1.0);
        QCOMPARE(TakeMachineActionObject::stepDelayMs(300), 300000);
        // 3000000 s would be 3,000,000,000 ms, above the 2,147,483,647 an int timer interval can
        // hold, so the delay stops at that limit instead of wrapping to a negative one.
        QCOMPARE(TakeMachineActionObject::stepDelayMs(3000000), std::numeric_limits<int>::max());
        QCOMPARE(TakeMachineActionObject::stepDelayMs(-5), 0);
        vplat::setTimeScale(vplat::Host::instance().config().timeScale);
    }

    // A refused deletion is answered with the refusal: the channel leaves a deletion's
    // answer to its clean-up. A refused action of any kind leaves no mode behind.
    void refusals_data()
    {
        // Mode bits set by hand, with no worker behind them. "running" instead names an action
        // that is really started first, with 0 for none.
        QTest::addColumn<int>("modes");
        QTest::addColumn<int>("running");
        QTest::addColumn<bool>("stopping");
        QTest::addColumn<int>("request");
        // Empty when no refusal is expected to be logged.
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("accepted");
        const QString goingDown = QStringLiteral("Agent is going down, machine action will not be performed");
        QTest::newRow("drain during a drain") << int(MachineActionDrain) << 0 << false << int(MachineActionDrain)
                                              << "Machine is already in drain mode, this request is ignored." << false;
        QTest::newRow("restart during a drain") << int(MachineActionDrain) << 0 << false << int(MachineActionRestart)
                                                << "Machine is already in drain mode, this request is ignored."
                                                << false;
        // A drain gives way to a deletion, although it refuses a second drain or a restart. Both
        // mode bits are then set.
        QTest::newRow("deletion during a drain") << int(MachineActionDrain) << 0 << false
                                                 << int(MachineActionMarkForDelete) << QString() << true;
        QTest::newRow("anything during a deletion")
            << int(MachineActionMarkForDelete) << 0 << false << int(MachineActionShutdown)
            << "Machine is already in delete cleanup mode, this request is ignored." << false;
        QTest::newRow("deletion during a clean-up")
            << int(MachineActionMarkForDelete) << 0 << false << int(MachineActionMarkForDelete)
            << "Machine is already in delete cleanup mode, this request is ignored." << false;
        QTest::newRow("deletion during a suspend")
            << int(MachineActionSuspend) << 0 << false << int(MachineActionMarkForDelete)
            << "Machine is already in suspend mode, this request is ignored." << false;
        // Here a live worker refuses the request, not a mode set by hand.
        QTest::newRow("restart while a shutdown warns")
            << 0 << int(MachineActionShutdown) << false << int(MachineActionRestart)
            << "Previous machine actions still being performed" << false;
        // Not every pending bit blocks a request: this one stays set and the restart's bit is
        // added to it.
        QTest::newRow("maintenance restart does not refuse")
            << 0x08 << 0 << false << int(MachineActionRestart) << QString() << true;
        QTest::newRow("deletion, workers stopping")
            << 0 << 0 << true << int(MachineActionMarkForDelete) << goingDown << false;
        QTest::newRow("drain, workers stopping") << 0 << 0 << true << int(MachineActionDrain) << goingDown << false;
    }
    void refusals()
    {
        QFETCH(int, modes);
        QFETCH(int, running);
        QFETCH(bool, stopping);
        QFETCH(int, request);
        QFETCH(QString, warning);
        QFETCH(bool, accepted);
        if (running)
            module().onTakeMachineActionHandler(QString(), QString(), QString(), kLongTimeout, 2, running);
        if (stopping)
            module().workers().requestStop();
        // Added with OR, since the action started above may have set its own bit, which must stay.
        module().m_pendingMachineActions |= modes;
        // Taken after the whole set-up, so the check below sees only what the request itself
        // changes.
        const int before = module().m_pendingMachineActions;
        QSignalSpy answer(&module(), &AgentModule::sendVMDeleteActionResponse);
        // Opened after the set-up request, whose own "Action requested on machine" line would
        // otherwise make a refused request look accepted.
        LogCapture log;
        module().onTakeMachineActionHandler(QStringLiteral("m-2"), QString(), QString(), kLongTimeout, 2, request);
        if (!warning.isEmpty())
            QVERIFY2(log.hasLine(QtWarningMsg, warning), qPrintable(log.allText()));
        QCOMPARE(log.contains(QStringLiteral("Action requested on machine")), accepted);
        QCOMPARE(module().m_pendingMachineActions.load(), accepted ? before | request : before);
        if (request == MachineActionMarkForDelete && !accepted) {
            QCOMPARE(answer.count(), 1);
            QCOMPARE(answer.first().at(0).toString(), QStringLiteral("m-2"));
            // A refusal carries a non-zero second argument, and its text is the same warning that
            // was logged.
            QVERIFY(answer.first().at(1).toLongLong() != 0);
            QCOMPARE(answer.first().at(2).toString(), warning);
        } else {
            // Refusals of other kinds get no answer. An accepted deletion has none yet either, as
            // its clean-up sends it later.
            QCOMPARE(answer.count(), 0);
        }
    }

    // A deletion replaces a drain that still warns: the drain's later warnings and its
    // log-off never come, the clean-up answers, and the drain mode stays.
    void deletionPreemptsADrain()
    {
        QSignalSpy answer(&module(), &AgentModule::sendVMDeleteActionResponse);
        LogCapture log;
        module().onTakeMachineActionHandler(QString(), QString(), QString(), kLongTimeout, 3, MachineActionDrain);
        // Waits for the first warning, so the deletion surely meets a drain that is under way.
        QTRY_COMPARE_WITH_TIMEOUT(h().wtsJournal().size(), 2, 60000);
        module().onTakeMachineActionHandler(QStringLiteral("del-7"), QString(), QString(), 0, 0,
                                            MachineActionMarkForDelete);
        // The same warning that goes with a refused restart is logged here, yet the deletion goes
        // ahead.
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Previous machine actions still being performed")));
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, 60000);
        QCOMPARE(answer.first().at(0).toString(), QStringLiteral("del-7"));
        QVERIFY(waitForIdleWorkers());
        // Only the first of three warnings: 3600000 / 60 = 60000 minutes left, and a box that
        // stays 3600000 / 3 = 1200000 s. Log-off lines would fail the comparison.
        QCOMPARE(h().wtsJournal(), boxes(kDrainTitle, head(1, 3, QString::number(kLongTimeout / 60)), kDrainText,
                                         kLongTimeout / 3));
        QCOMPARE(module().m_pendingMachineActions.load(), int(MachineActionDrain));
        QVERIFY(h().host().startedProcesses().contains(QStringLiteral("ipconfig.exe /release")));
    }

    // The end of a drain stops its warnings without a log-off and opens the machine again.
    void outOfDrainDuringWarnings()
    {
        // On a single-user machine the fixture's two sessions would themselves refuse new ones,
        // and the end of the drain could not be told from the drain.
        module().m_multiUserHost = true;
        module().onTakeMachineActionHandler(QString(), QString(), QString(), kLongTimeout, 3, MachineActionDrain);
        QTRY_COMPARE_WITH_TIMEOUT(h().wtsJournal().size(), 2, 60000);
        QString reason;
        QVERIFY(!module().canTakeSessionshandler(reason));
        QCOMPARE(reason, QStringLiteral("Machine is in maintenance mode , can NOT accept new sessions"));
        module().onTakeMachineActionHandler(QString(), QString(), QString(), 0, 0, MachineActionOutOfDrain);
        // The mode is cleared within the call itself, before the stopped worker has finished.
        QCOMPARE(module().m_pendingMachineActions.load(), 0);
        QVERIFY(waitForIdleWorkers());
        QCOMPARE(h().wtsJournal().size(), 2);
        // The refusal above left its text in the string; without this the check for an empty
        // reason would depend on the call clearing it.
        reason.clear();
        QVERIFY(module().canTakeSessionshandler(reason));
        QVERIFY(reason.isEmpty());
    }

    // The start is the server's UTC text whatever the local zone, also where its digits fall
    // in the local hour a change skips or repeats, or a change lies between start and now.
    void belatedDrain_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("start");
        // Seconds left of the 900, as text, because it is matched against the log line.
        QTest::addColumn<QString>("left");
        QTest::addColumn<QStringList>("journal");
        const QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);
        const auto at = [now](int minutesAgo) {
            return now.addSecs(-60 * minutesAgo).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        };
        const auto utc = [](int month, int day, int h, int m) {
            return QDateTime(QDate(2026, month, day), QTime(h, m), Qt::UTC);
        };
        // The start lies 5 minutes back, so 900 - 300 = 600 s are left and the interval is 200 s.
        // With 600, 400 and 200 s to go the boxes say 10, 6 and 3 minutes.
        const QStringList tenMinutesLeft = boxes(kDrainTitle, head(1, 3, "10"), kDrainText, 200)
                                           + boxes(kDrainTitle, head(2, 3, "6"), kDrainText, 200)
                                           + boxes(kDrainTitle, head(3, 3, "3"), kDrainText, 200) + kLogoffs;
        for (const QByteArray &zone : LocalZone::zones()) {
            const char *z = zone.constData();
            QTest::addRow("%s: 10 minutes of 15 gone", z)
                << zone << now << at(10) << "300"
                << boxes(kDrainTitle, head(1, 3, "5"), kDrainText, 100)
                       + boxes(kDrainTitle, head(2, 3, "3"), kDrainText, 100)
                       + boxes(kDrainTitle, head(3, 3, "1"), kDrainText, 100) + kLogoffs;
            // With 60 s left the three warnings asked for shrink to one that stays for all of it;
            // three would be only 20 s apart.
            QTest::addRow("%s: 14 minutes gone: one warning", z)
                << zone << now << at(14) << "60" << boxes(kDrainTitle, head(1, 1, "1"), kDrainText, 60) + kLogoffs;
            // Exactly the whole time-out has passed. Zero seconds left is already too late, so
            // there is neither a box nor a log-off, unlike a direct request with time-out 0.
            QTest::addRow("%s: over", z) << zone << now << at(15) << "0" << QStringList();
            // The T and the Z do not fit the expected "yyyy-MM-dd HH:mm:ss", and a start that
            // cannot be read counts as no time left.
            QTest::addRow("%s: not a time", z) << zone << now << "2026-03-02T09:50:00Z" << "0" << QStringList();
            QTest::addRow("%s: digits in the hour skipped in spring", z)
                << zone << utc(3, 29, 2, 35) << "2026-03-29 02:30:00" << "600" << tenMinutesLeft;
            // European clocks go forward at 01:00 UTC on this day, between start and now. Reckoned
            // in local clock digits, the 5 minutes gone could become 65.
            QTest::addRow("%s: the spring change in between", z)
                << zone << utc(3, 29, 1, 0) << "2026-03-29 00:55:00" << "600" << tenMinutesLeft;
            QTest::addRow("%s: digits in the hour repeated in autumn", z)
                << zone << utc(10, 25, 2, 35) << "2026-10-25 02:30:00" << "600" << tenMinutesLeft;
            QTest::addRow("%s: the autumn change in between", z)
                << zone << utc(10, 25, 1, 0) << "2026-10-25 00:55:00" << "600" << tenMinutesLeft;
        }
    }
    void belatedDrain()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, now);
        QFETCH(QString, start);
        QFETCH(QString, left);
        QFETCH(QStringList, journal);
        // A named object, so that it lasts to the end of the test; a temporary would be gone after
        // this line.
        const LocalZone local(zone);
        vplat::Clock::setManual(now);
        LogCapture log;
        module().onBelatedDrainModeHandler(start, 900, 3, MachineActionDrain);
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("Perform belated Drain Action totalTimeout left  ") + left),
                 qPrintable(log.allText()));
        QVERIFY(waitForIdleWorkers());
        QCOMPARE(h().wtsJournal(), journal);
        // The log must say so exactly when nothing was done, so rows with boxes also prove that
        // the line is absent.
        QCOMPARE(log.contains(QStringLiteral("Too late for this belated drain mode warning. No message will be shown. "
                                             "No action taken.")),
                 journal.isEmpty());
    }

    // A suspend holds its mode from its acceptance until its action, which runs on the
    // module's thread.
    void suspendHoldsItsMode()
    {
        QSignalSpy suspended(&module(), &AgentModule::handleSuspendVM);
        module().onTakeMachineActionHandler(QString(), QString(), QString(), 0, 0, MachineActionSuspend);
        // Checked before the event loop turns again, while the suspend itself is still to come on
        // this thread.
        QCOMPARE(module().m_pendingMachineActions.load(), int(MachineActionSuspend));
        QTRY_COMPARE_WITH_TIMEOUT(suspended.count(), 1, 60000);
        QCOMPARE(module().m_pendingMachineActions.load(), 0);
        QVERIFY(waitForIdleWorkers());
        QCOMPARE(h().wtsJournal(), QStringList());
    }

    void admission_data()
    {
        QTest::addColumn<bool>("tracker");
        QTest::addColumn<int>("modes");
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<bool>("sessions");
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<bool>("readFault");
        QTest::addColumn<bool>("canTake");
        QTest::addColumn<QString>("reason");
        // Whether the answer must also start the session update timer, which the rows expect only
        // for a single-user machine that accepts.
        QTest::addColumn<bool>("reportSooner");
        const QVariantMap open{{"TerminalName", "RDP-Tcp"}, {"AllowTSConnections", 1}, {"SessionBrokerDrainMode", 0}};
        QVariantMap closed = open;
        closed.insert(QStringLiteral("AllowTSConnections"), 0);
        QVariantMap brokerDrain = open;
        brokerDrain.insert(QStringLiteral("SessionBrokerDrainMode"), 1);
        const auto mode = [](const char *text) {
            return QStringLiteral("Machine is ") + QLatin1String(text) + QStringLiteral(" , can NOT accept new sessions");
        };
        QTest::newRow("no tracker") << false << 0 << false << false << open << false << false
                                    << "RD Session manager not created yet, session management not started, can't "
                                       "take sessions"
                                    << false;
        // The settings would refuse as well, so the reason shows that the mode is looked at first.
        QTest::newRow("drained, settings unread") << true << 0x01 << false << false << closed << false << false
                                                  << mode("in maintenance mode") << false;
        // Two bits, 0x01 and 0x02: the shutdown is named, not the drain. The next row, 0x20 with
        // 0x01, names the deletion in the same way.
        QTest::newRow("shutdown after a drain") << true << 0x03 << false << false << open << false << false
                                                << mode("being shutdown") << false;
        QTest::newRow("drain and delete") << true << 0x21 << false << false << open << false << false
                                          << mode("in delete cleanup mode") << false;
        QTest::newRow("restart") << true << 0x04 << false << false << open << false << false << mode("being restarted")
                                 << false;
        QTest::newRow("suspend") << true << 0x40 << false << false << open << false << false << mode("Invalid mode")
                                 << false;
        // The bit that does not refuse a restart in refusals does refuse new sessions here, under
        // the fallback text.
        QTest::newRow("maintenance restart") << true << 0x08 << false << false << open << false << false
                                             << mode("Invalid mode") << false;
        QTest::newRow("connections refused") << true << 0 << true << false << closed << false << false
                                             << "AllowTSConnections is set to 0, can NOT accept new sessions" << false;
        QTest::newRow("broker drains") << true << 0 << true << false << brokerDrain << false << false
                                       << "SessionBrokerDrainMode is set to restrict connections can NOT accept new "
                                          "sessions"
                                       << false;
        QTest::newRow("multi-user with sessions") << true << 0 << true << true << open << false << true << QString()
                                                  << false;
        QTest::newRow("single-user with sessions") << true << 0 << false << true << open << false << false
                                                   << "Sessions running on this machine, can NOT take any sessions"
                                                   << false;
        QTest::newRow("single-user without sessions")
            << true << 0 << false << false << open << false << true << QString() << true;
        // The stored settings would refuse connections, so acceptance shows that a failed read
        // counts as everything allowed.
        QTest::newRow("settings unreadable: allowed") << true << 0 << false << false << closed << true << true
                                                      << QString() << true;
    }
    void admission()
    {
        QFETCH(bool, tracker);
        QFETCH(int, modes);
        QFETCH(bool, multiUser);
        QFETCH(bool, sessions);
        QFETCH(QVariantMap, settings);
        QFETCH(bool, readFault);
        QFETCH(bool, canTake);
        QFETCH(QString, reason);
        QFETCH(bool, reportSooner);
        QVERIFY(h().host().host().wmi().setInstances(QStringLiteral("root\\cimv2\\TerminalServices"),
                                                     QStringLiteral("Win32_TerminalServiceSetting"), {settings}));
        if (readFault)
            QVERIFY(h().host().host().faults().inject(
                QStringLiteral("wmi"), QStringLiteral("createInstanceEnum"),
                {{QStringLiteral("class"), QStringLiteral("Win32_TerminalServiceSetting")}}, 0x80041001LL));
        // Declared outside the branches because the module keeps a pointer to it during the call
        // below.
        RDSessionsManager empty;
        if (!tracker)
            module().m_rdSessionsManager = nullptr;
        else if (!sessions)
            module().m_rdSessionsManager = &empty;
        module().m_pendingMachineActions = modes;
        module().m_multiUserHost = multiUser;
        QSignalSpy answer(&module(), &VMAgentModule::sendCanTakeSessionResponse);
        LogCapture log;
        module().onHandleCanTakeConnection(QStringLiteral("can-1"));
        // Put back before the checks, since a failing one returns at once and would leave the
        // module pointing at the destroyed local tracker.
        module().m_rdSessionsManager = &h().tracker();
        QCOMPARE(answer.count(), 1);
        QCOMPARE(answer.first().at(0).toString(), QStringLiteral("can-1"));
        QCOMPARE(answer.first().at(1).toBool(), canTake);
        QCOMPARE(answer.first().at(2).toString(), reason);
        if (readFault)
            QVERIFY(log.contains(QStringLiteral("Failed to read TerminalServerSettings for AllowTSConnections, "
                                                "BrokerDrainMode, will assume everything allowed")));
        // The settings are logged only when they were reached and read: a missing tracker or a
        // pending mode ends the decision earlier.
        QCOMPARE(log.contains(QStringLiteral("AllowTSConnections : [")), tracker && !modes && !readFault);
        QCOMPARE(module().m_sessionUpdateTimer.isActive(), reportSooner);
        QCOMPARE(module().sessionUpdateAfterCanTake(), reportSooner);
        if (reportSooner)
            QCOMPARE(module().m_sessionUpdateTimer.interval(), vplat::scaledMs(300000));
        module().m_pendingMachineActions = 0;
    }
};

// The .moc include after this line must follow the class, as its Q_OBJECT stands in a source file
// and not in a header.
VELMORA_TEST(TstMachineActions, "machineactions")
#include "tst_machineactions.moc"
