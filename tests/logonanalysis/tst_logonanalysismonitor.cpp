/*
 * Drives the logon analysis monitor against a simulated host whose event log, host name and domain
 * directory the tests fill themselves. Most tests stay on the main thread: they report a logon,
 * move the manual clock past the ready time, call the pass directly and inspect the batch that the
 * monitor's signal put in m_batches. The last two tests start the monitor as a thread, so their
 * batches arrive through the event loop and they must wait for them. The manual clock is
 * process-wide, so init sets it before making the monitor and cleanup drops the monitor before
 * giving the clock back.
 */
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "logonanalysis/o1logonanalysismonitor.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/eventlog.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <atomic>
#include <ctime>
#include <memory>

using namespace vplat;

namespace {

// The analysis moment lies 20 s after the logon event. The default records end 10100 ms after the
// logon, so the whole logon is already past when a pass looks at it.
const QDateTime kMonitorNow = QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC);
const qint64 kMonitorLogon = kMonitorNow.toMSecsSinceEpoch() - 20000;   // the user's logon event
const QString kMonitorSid = QStringLiteral("S-1-5-21-1-2-3-1105");

// Makes the single pass and the pending map callable from the tests, so that a pass can run
// synchronously on the main thread without starting the monitor.
class PassMonitor : public O1LogonAnalysisMonitor {
public:
    using O1LogonAnalysisMonitor::collectLogonEvent;
    using O1LogonAnalysisMonitor::O1LogonAnalysisMonitor;
    using O1LogonAnalysisMonitor::pendingLogons;
};

// While it lives, the monitor thread's first "will be done" line hands a second logon to
// the monitor on the main thread and waits for it: a logon that arrives mid-pass.
class MidPassLogon {
public:
    // A Qt message handler is a plain function without user data, so the state goes through
    // statics and only one instance may live at a time. The monitor and the flag are set before
    // the handler is installed, because a message can arrive from another thread at once.
    explicit MidPassLogon(O1LogonAnalysisMonitor *monitor)
    {
        s_monitor = monitor;
        s_fired = false;
        m_previous = qInstallMessageHandler(&handler);
        s_previous = m_previous;
    }
    ~MidPassLogon() { qInstallMessageHandler(m_previous); }
    MidPassLogon(const MidPassLogon &) = delete;
    MidPassLogon &operator=(const MidPassLogon &) = delete;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The thread check comes first for a reason: a blocking queued call made from the thread
        // that owns the receiver would deadlock. The exchange lets one matching line through, so
        // later passes do not add further logons.
        if (QThread::currentThread() == s_monitor && message.startsWith(QLatin1String("Logon analysis will be done for"))
            && !s_fired.exchange(true)) {
            // The monitor object belongs to the main thread, so the call runs there while the
            // monitor's thread stands still inside its own log call. The main thread must be
            // running its event loop for this to return.
            QMetaObject::invokeMethod(
                s_monitor, [] { s_monitor->onSessionLogonDetected(3, QStringLiteral("CORP"), QStringLiteral("bob")); },
                Qt::BlockingQueuedConnection);
        }
        // Passes the line on, so that the handler installed before still sees the whole log.
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline O1LogonAnalysisMonitor *s_monitor = nullptr;
    // Atomic because log lines, and so calls of the handler, can come from several threads.
    static inline std::atomic<bool> s_fired{false};
    static inline QtMessageHandler s_previous = nullptr;
    QtMessageHandler m_previous = nullptr;
};

}  // namespace

// The logon-time analysis monitor on a manual clock: when a logon is ready, what a pass
// makes of the event log, how the domain is named, and logons that meet a running pass.
class TstLogonAnalysisMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    sim::SimHost m_host = sim::SimHost::open(QString());
    std::unique_ptr<PassMonitor> m_monitor;
    // One entry for each emission of the monitor's signal, so a test can tell one batch of two
    // logons from two batches of one.
    QList<TimestampedSessionLogonInfoMap> m_batches;

    // Builds the events of one complete logon. With the default phases and gaps, counted from the
    // logon: the profile runs from 10 to 2010, the GPO from 2030 to 5030, the scripts from 5060 to
    // 6060 and the pre-shell phase from 6100 to 10100. Domain and user are in lower case here
    // while analyse() reports "CORP" and "Alice", so the tests also need the match to ignore case.
    QList<EvtRecord> logonRecords(const QString &domain = QStringLiteral("corp"), qint64 logonMs = kMonitorLogon)
    {
        sim::SimHost::EventLog::Logon logon;
        logon.domain = domain;
        logon.user = QStringLiteral("alice");
        logon.sid = kMonitorSid;
        logon.utcMs = logonMs;
        logon.phasesMs = {2000, 3000, 1000, 4000};
        logon.gapsMs = {10, 20, 30, 40};
        return m_host.eventLog().logonRecords(logon);
    }

    // One pass, ready or not; the one record it hands over.
    O1SessionLogonInfo analyse(const QString &domain = QStringLiteral("CORP"))
    {
        m_monitor->onSessionLogonDetected(2, domain, QStringLiteral("Alice"));
        Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs);
        m_monitor->collectLogonEvent();
        // Anything but exactly one batch with one record gives a default record, so the caller's
        // comparisons fail instead of reading from an empty list.
        return m_batches.size() == 1 && m_batches.first().size() == 1 ? m_batches.first().first() : O1SessionLogonInfo{};
    }

    // A time given as milliseconds after the logon event, the form in which the expected phase
    // times are written.
    static QDateTime at(qint64 offsetMs) { return QDateTime::fromMSecsSinceEpoch(kMonitorLogon + offsetMs); }

private Q_SLOTS:
    void initTestCase()
    {
        // Adelaide is nine and a half hours ahead of UTC in May, so a mix-up of local time and UTC
        // shows, even one that only handles whole hours. The C library picks up the changed
        // variable through tzset().
        qputenv("TZ", "Australia/Adelaide");
        tzset();
    }

    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        QVERIFY(m_host.machine().setHostName(QStringLiteral("VDI-7")));
        QVERIFY(m_host.directory().addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
        Clock::setManual(kMonitorNow);
        m_batches.clear();
        m_monitor = std::make_unique<PassMonitor>();
        QVERIFY(m_monitor->initialize(90000));
        // With this object as context, a batch emitted on the monitor's thread is queued to the
        // main thread, and m_batches is touched only there. A pass called directly from a test
        // delivers its batch before it returns.
        connect(m_monitor.get(), &O1LogonAnalysisMonitor::logonTimeAnalysisAvailable, this,
                [this](const TimestampedSessionLogonInfoMap &batch) { m_batches << batch; });
    }

    void cleanup()
    {
        // The monitor goes first, so that it never runs on the system clock after having stamped
        // logons with the manual one.
        m_monitor.reset();
        Clock::useSystem();
    }

    void readiness()
    {
        m_monitor->onSessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("alice"));
        // One millisecond short of the limit the logon must stay pending, and at exactly
        // ReadyAfterMs it must be taken: the bound is inclusive. A pass that finds nothing ready
        // still returns true and emits no batch.
        Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs - 1);
        QVERIFY(m_monitor->collectLogonEvent());
        QVERIFY(m_batches.isEmpty());
        QCOMPARE(m_monitor->pendingLogons().size(), 1);
        Clock::advance(1);
        m_monitor->collectLogonEvent();
        QCOMPARE(m_batches.size(), 1);
        // The key of a record is the time at which the logon was reported, not the time of the
        // logon event.
        QCOMPARE(m_batches.first().firstKey(), kMonitorNow.toMSecsSinceEpoch());
        QVERIFY(m_monitor->pendingLogons().isEmpty());
        // Analysed once, whatever it found.
        m_monitor->collectLogonEvent();
        QCOMPARE(m_batches.size(), 1);

        // A clock that jumped ahead by weeks (a machine resumed from a long pause) leaves no
        // logon waiting for ever.
        m_monitor->onSessionLogonDetected(3, QStringLiteral("CORP"), QStringLiteral("bob"));
        // 2^31 ms is about 24.9 days and one more than a signed 32-bit integer holds, so an age
        // kept in an int would turn negative and the logon would never count as ready.
        Clock::advance(qint64(1) << 31);
        m_monitor->collectLogonEvent();
        QCOMPARE(m_batches.size(), 2);
        QVERIFY(m_monitor->pendingLogons().isEmpty());
    }

    void phasesAndGaps()
    {
        QVERIFY(m_host.eventLog().add(logonRecords()));
        const O1SessionLogonInfo logon = analyse();
        QCOMPARE(logon.sessionID, 2);
        QCOMPARE(logon.userName, QStringLiteral("alice"));
        QCOMPARE(logon.logonTime, at(0));
        // Comparing two QDateTime values compares the instants only, so the local time spec needs
        // a check of its own.
        QCOMPARE(logon.logonTime.timeSpec(), Qt::LocalTime);
        QCOMPARE(logon.logonPhases.size(), 4);
        const QStringList names{"UserProfile", "GPO", "GPO Scripts", "Pre Shell"};
        // Each start is the previous end plus the gap: 10, then 10 + 2000 + 20 = 2030, then 2030 +
        // 3000 + 30 = 5060, then 5060 + 1000 + 40 = 6100.
        const QList<qint64> starts{10, 2030, 5060, 6100};
        const QList<int> times{2000, 3000, 1000, 4000};
        const QList<int> gaps{10, 20, 30, 40};
        for (int i = 0; i < 4; ++i) {
            const LogonPhaseRecord &phase = logon.logonPhases.at(i);
            QCOMPARE(phase.phaseName, names.at(i));
            QCOMPARE(phase.startTime, at(starts.at(i)));
            QCOMPARE(phase.endTime, at(starts.at(i) + times.at(i)));
            QCOMPARE(phase.phaseTime, times.at(i));
            QCOMPARE(phase.interimTime, gaps.at(i));
        }
    }

    // Without the GPO's end, the scripts' gap runs from the profile's end.
    void missingEnd()
    {
        QList<EvtRecord> records = logonRecords();
        // Event 8001 carries the GPO's end in these records. The phase must stay in the list with
        // its start and its own gap, but without an end and with a phase time of 0.
        records.erase(std::remove_if(records.begin(), records.end(), [](const EvtRecord &e) { return e.eventId == 8001; }),
                      records.end());
        QVERIFY(m_host.eventLog().add(records));
        const O1SessionLogonInfo logon = analyse();
        QCOMPARE(logon.logonPhases.size(), 4);
        QVERIFY(!logon.logonPhases.at(1).endTime.isValid());
        QCOMPARE(logon.logonPhases.at(1).phaseTime, 0);
        QCOMPARE(logon.logonPhases.at(1).interimTime, 20);
        // The last known end is the profile's at 2010, so the gap becomes 3050 instead of 30.
        QCOMPARE(logon.logonPhases.at(2).interimTime, 5060 - 2010);
        QCOMPARE(logon.logonPhases.at(3).interimTime, 40);
    }

    // A phase that starts before the previous one ended has no gap, not a negative one.
    void overlappingPhases()
    {
        QList<EvtRecord> records = logonRecords();
        // Moves the GPO's start from 2030 to 1000, while the profile still ends at 2010. The raw
        // difference would be -1010, which must be reported as 0, and the GPO itself then lasts
        // 5030 - 1000 = 4030.
        for (EvtRecord &event : records) {
            if (event.eventId == 4001)
                event.timeCreated = EventLog::fileTimeFromMs(kMonitorLogon + 1000);
        }
        QVERIFY(m_host.eventLog().add(records));
        const O1SessionLogonInfo logon = analyse();
        QCOMPARE(logon.logonPhases.at(1).interimTime, 0);
        QCOMPARE(logon.logonPhases.at(1).phaseTime, 5030 - 1000);
    }

    // Group-policy events whose times do not render leave that phase not measured, and an
    // end written while the clock was a day fast gives no span of this logon: every span
    // reported fits between the logon and the analysis, in any zone, also across the local
    // clock's changes.
    void unreadableAndOutlyingTimes_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("logon");
        // The last two moments lie 3 s before Berlin's clocks change at 01:00 UTC, in spring and
        // in autumn. The change then falls between the profile's end at 2010 ms and the scripts'
        // start at 5060 ms, so a span worked out from local wall time would be an hour off.
        const QList<QDateTime> moments{QDateTime::fromMSecsSinceEpoch(kMonitorLogon, Qt::UTC),
                                       QDateTime(QDate(2026, 3, 29), QTime(0, 59, 57), Qt::UTC),
                                       QDateTime(QDate(2026, 10, 25), QTime(0, 59, 57), Qt::UTC)};
        for (const char *zone : {"UTC", "Europe/Berlin"}) {
            for (const QDateTime &moment : moments)
                QTest::addRow("%s %s", zone, qPrintable(moment.toString(Qt::ISODate))) << QByteArray(zone) << moment;
        }
    }
    void unreadableAndOutlyingTimes()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, logon);
        const QByteArray zoneBefore = qgetenv("TZ");
        // The guard puts the zone back even when a failing check returns early, so the following
        // tests keep the zone set by initTestCase().
        const auto restoreZone = qScopeGuard([zoneBefore] {
            qputenv("TZ", zoneBefore);
            tzset();
        });
        qputenv("TZ", zone);
        tzset();
        // Moves the clock to 20 s after this row's logon, the same distance as in init(), before
        // analyse() reports the logon.
        Clock::setManual(logon.addSecs(20));

        QList<EvtRecord> records = logonRecords(QStringLiteral("corp"), logon.toMSecsSinceEpoch());
        for (EvtRecord &event : records) {
            for (const auto &item : std::as_const(event.data)) {
                // The record that names explorer.exe marks the end of the pre-shell phase. Dated a
                // day ahead, it must give a phase time of 0 and not one of about 86400000 ms.
                if (item.second.value.toString() == QLatin1String("C:\\Windows\\explorer.exe"))
                    event.timeCreated = EventLog::fileTimeFromMs(logon.toMSecsSinceEpoch() + 86400000);
            }
        }
        QVERIFY(m_host.eventLog().add(records));
        // Two failed renderings on the group-policy channel take away both the start and the end
        // of the GPO phase, while the later scripts events on the host stay readable.
        QVERIFY(m_host.faults().inject(QStringLiteral("eventlog"), QStringLiteral("renderSystem"),
                                       {{QStringLiteral("channel"), QStringLiteral("Microsoft-Windows-GroupPolicy/Operational")}},
                                       ErrorInvalidData, 2));
        const O1SessionLogonInfo analysed = analyse();
        const QDateTime now = Clock::nowUtc();
        QCOMPARE(analysed.logonTime, logon);
        QCOMPARE(analysed.logonPhases.size(), 4);

        const LogonPhaseRecord &gpo = analysed.logonPhases.at(1);
        QCOMPARE(gpo.phaseName, QStringLiteral("GPO"));
        QVERIFY(!gpo.startTime.isValid());
        QVERIFY(!gpo.endTime.isValid());
        QCOMPARE(gpo.phaseTime, 0);
        QCOMPARE(gpo.interimTime, 0);
        // The scripts' gap runs from the profile's end; the phases around are measured.
        QCOMPARE(analysed.logonPhases.at(0).phaseTime, 2000);
        QCOMPARE(analysed.logonPhases.at(2).phaseTime, 1000);
        QCOMPARE(analysed.logonPhases.at(2).interimTime, 5060 - 2010);
        QCOMPARE(analysed.logonPhases.at(3).interimTime, 40);
        QCOMPARE(analysed.logonPhases.at(3).phaseTime, 0);

        // The clock has moved on inside analyse(), so the window is 20000 ms plus ReadyAfterMs.
        // The pre-shell end is the time that was shifted on purpose, so only the start of that
        // phase is held to the window.
        const qint64 window = logon.msecsTo(now);
        for (const LogonPhaseRecord &phase : analysed.logonPhases) {
            const QList<QDateTime> times = phase.phaseName == QLatin1String("Pre Shell")
                ? QList<QDateTime>{phase.startTime}
                : QList<QDateTime>{phase.startTime, phase.endTime};
            for (const QDateTime &time : times)
                QVERIFY2(!time.isValid() || (time >= logon && time <= now), qPrintable(phase.phaseName));
            QVERIFY2(phase.phaseTime >= 0 && phase.phaseTime <= window, qPrintable(phase.phaseName));
            QVERIFY2(phase.interimTime >= 0 && phase.interimTime <= window, qPrintable(phase.phaseName));
        }
    }

    void withoutLogonEvent()
    {
        // No records are added, yet a batch must still come, with the session but without time or
        // phases, so that the receiver learns that the logon could not be measured. Checking the
        // batch count rules out the default record of analyse().
        LogCapture log;
        const O1SessionLogonInfo logon = analyse();
        QCOMPARE(m_batches.size(), 1);
        QCOMPARE(logon.sessionID, 2);
        QVERIFY(!logon.logonTime.isValid());
        QVERIFY(logon.logonPhases.isEmpty());
        QVERIFY(log.contains(QStringLiteral("User logon event not found")));
        QVERIFY(m_monitor->pendingLogons().isEmpty());
    }

    void domainName_data()
    {
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("logged");
        // The host name is VDI-7 and only CORP is in the directory. Names that match the computer
        // or AzureAD skip the look-up, CORP becomes corp.example, and LAB, whose look-up fails, is
        // kept in lower case.
        QTest::newRow("the computer, other case") << "vdi-7" << "vdi-7"
                                                  << "This is local user, FQDN for this machine will not be looked up";
        QTest::newRow("Azure AD") << "AzureAD" << "azuread"
                                  << "This is AzureAD user, FQDN for this machine will not be looked up";
        QTest::newRow("a domain") << "CORP" << "corp.example" << "getFQDN succeeded for given domain: ";
        QTest::newRow("a domain without controller") << "LAB" << "lab" << "failed to getFQDN for given domain: ";
    }

    void domainName()
    {
        QFETCH(QString, reported);
        QFETCH(QString, domain);
        QFETCH(QString, logged);
        QVERIFY(m_host.eventLog().add(logonRecords(reported.toLower())));
        LogCapture log;
        const O1SessionLogonInfo logon = analyse(reported);
        QCOMPARE(logon.domainName, domain);
        QVERIFY2(log.hasLine(QtWarningMsg, logged) || log.contains(logged), qPrintable(log.allText()));
        // The group-policy queries name the account as reported, before any look-up.
        QVERIFY(logon.logonPhases.at(1).startTime.isValid());
    }

    // Two logons in one millisecond: both analysed, the second under the next free one.
    void sameMillisecond()
    {
        m_monitor->onSessionLogonDetected(5, QStringLiteral("CORP"), QStringLiteral("alice"));
        m_monitor->onSessionLogonDetected(6, QStringLiteral("CORP"), QStringLiteral("bob"));
        const TimestampedSessionLogonInfoMap pending = m_monitor->pendingLogons();
        // The map is keyed by milliseconds, so without moving to a free key the second logon would
        // replace the first.
        QCOMPARE(pending.keys(), (QList<qlonglong>{kMonitorNow.toMSecsSinceEpoch(), kMonitorNow.toMSecsSinceEpoch() + 1}));
        // The second logon carries a key 1 ms later, so the extra millisecond makes both ready in
        // the same pass.
        Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs + 1);
        m_monitor->collectLogonEvent();
        QCOMPARE(m_batches.size(), 1);
        QCOMPARE(m_batches.first().size(), 2);
        QCOMPARE(m_batches.first().first().sessionID, 5);
        QCOMPARE(m_batches.first().last().sessionID, 6);
    }

    void notInitialized()
    {
        PassMonitor fresh;
        LogCapture log;
        fresh.onSessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("alice"));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Received new session event before initialize")));
        QVERIFY(fresh.pendingLogons().isEmpty());
    }

    // On the monitor's own thread: a logon notified while a pass runs is kept for a later one.
    void logonDuringPass()
    {
        QVERIFY(m_host.eventLog().add(logonRecords()));
        QVERIFY(m_monitor->initialize(1));
        m_monitor->onSessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("alice"));
        Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs);
        // Must be in place before start(), or the first pass could write its line unseen.
        const MidPassLogon midPass(m_monitor.get());
        m_monitor->start();
        // This wait runs the event loop, which the test needs twice: to serve the blocking call
        // from the monitor's thread and to deliver the queued batch. A plain wait on the thread
        // would hang here.
        QTRY_COMPARE_WITH_TIMEOUT(m_batches.size(), 1, 30000);
        QCOMPARE(m_batches.first().size(), 1);
        QCOMPARE(m_batches.first().first().sessionID, 2);
        QCOMPARE(m_batches.first().first().logonPhases.size(), 4);
        m_monitor->stop();
        // Bob was stamped with the already advanced clock, which does not move again, so he is not
        // ready in any later pass and must still be pending.
        QCOMPARE(m_monitor->pendingLogons().size(), 1);
        QCOMPARE(m_monitor->pendingLogons().first().userName, QStringLiteral("bob"));
        QVERIFY(m_monitor->isFinished());
    }

    // Logons taken on the main thread while passes run on the monitor's: each analysed once.
    void intakeDuringPasses()
    {
        QVERIFY(m_monitor->initialize(1));
        m_monitor->start();
        constexpr int Logons = 200;
        for (int i = 0; i < Logons; ++i) {
            m_monitor->onSessionLogonDetected(i, QStringLiteral("CORP"), QStringLiteral("user%1").arg(i));
            // Each step is a fiftieth of the ready time, so a logon becomes ready about 50 steps
            // after it came in. Passes therefore remove early entries from the map while the main
            // thread is still adding new ones.
            Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs / 50);
        }
        // Makes the last logons ready too, since nothing else moves the clock after the loop.
        Clock::advance(O1LogonAnalysisMonitor::ReadyAfterMs);
        const auto analysed = [this] {
            int n = 0;
            for (const TimestampedSessionLogonInfoMap &batch : std::as_const(m_batches))
                n += int(batch.size());
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(analysed(), Logons, 60000);
        m_monitor->stop();
        QSet<int> sessions;
        for (const TimestampedSessionLogonInfoMap &batch : std::as_const(m_batches)) {
            for (const O1SessionLogonInfo &logon : batch)
                sessions.insert(logon.sessionID);
        }
        // The total of 200 alone could hide one logon lost and another analysed twice; 200
        // different session numbers rule that out.
        QCOMPARE(sessions.size(), Logons);
        QVERIFY(m_monitor->pendingLogons().isEmpty());
    }
};

VELMORA_TEST(TstLogonAnalysisMonitor, "logonanalysismonitor")
#include "tst_logonanalysismonitor.moc"
