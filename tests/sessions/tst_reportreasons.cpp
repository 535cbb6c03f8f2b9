#include "logcapture.h"
#include "reportfixture.h"
#include "testregistry.h"

#include "vplat/timescale.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The module with its session timer and report status open to the tests.
class ReasonModule : public ReportModule {
public:
    using AgentModule::m_autoRestart;
    using VMAgentModule::m_lastSessionUpdateSent;
    using VMAgentModule::m_rdpSessionsHash;
    using VMAgentModule::m_sessionUpdateTimer;
    using ReportModule::ReportModule;
};

const SessionFields kAlice{QStringLiteral("2"), QStringLiteral("ACTIVE"), QStringLiteral("alice"),
                           QStringLiteral("RDP-Tcp#1")};
const SessionFields kBob{QStringLiteral("3"), QStringLiteral("DISCONNECTED"), QStringLiteral("bob"), QString()};

}  // namespace

// Why the module sends each session report: the first scan after a normal start or after a
// maintenance restart (with the fingerprint stored before it), state changes, the timer
// and the resend when the command channel is ready after a failed report.
class TstReportReasons : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<ReasonModule> m_module;
    FixtureSessionsManager *m_sessions = nullptr;
    std::unique_ptr<CryptoProviders> m_providers;

    // The reasons of the reports the module passed on to the workflow, once everything
    // queued before this call (each request's one hop through the module's queue) has run.
    QList<int> passedOn(QSignalSpy &spy)
    {
        bool sentinel = false;
        QMetaObject::invokeMethod(m_module.get(), [&sentinel] { sentinel = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&sentinel] { return sentinel; }, 10000))
            return {-1};
        QList<int> reasons;
        for (const QList<QVariant> &args : std::as_const(spy))
            reasons << int(args.first().value<SessionUpdateReason>());
        return reasons;
    }

    // The session timer as a report left it, minutes ago at the agent's time scale.
    bool reportSentMinutesAgo(int minutes)
    {
        m_module->onSessionUpdateSent();
        const QTimer &timer = m_module->m_sessionUpdateTimer;
        return QTest::qWaitFor(
            [&] { return timer.interval() - timer.remainingTime() >= vplat::scaledMs(minutes * 60000); }, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_providers = std::make_unique<CryptoProviders>();
        QVERIFY(m_providers->isValid());
    }

    void cleanupTestCase() { m_providers.reset(); }

    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(ModuleHost::storeRegistration({}));
        m_module = std::make_unique<ReasonModule>();
        m_sessions = new FixtureSessionsManager(m_module.get());
        m_sessions->sessions = {kAlice};
        m_module->m_rdSessionsManager = m_sessions;
    }

    void cleanup()
    {
        m_module.reset();
        m_host.reset();
    }

    // The fingerprint is the MD5 of the eleven fields' indented JSON, as the stored value
    // of an earlier version of the agent holds it.
    void fingerprint()
    {
        QCOMPARE(VMAgentModule::sessionsFingerprint(m_module->getRDPSessionsListJson()),
                 QStringLiteral("df84ba5f34c7ddee06e5bc1f29155c86"));
        QCOMPARE(m_sessions->liveRecords, 0);
    }

    void firstScan_data()
    {
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<int>("minutesBefore");   // since the last report, at the restart
        QTest::addColumn<bool>("lastSent");
        QTest::addColumn<bool>("stored");         // a fingerprint was stored at the restart
        QTest::addColumn<bool>("changed");        // the sessions changed across the restart
        QTest::addColumn<QList<int>>("reasons");

        QTest::newRow("normal start") << false << 0 << true << false << false << QList<int>{0};
        QTest::newRow("restart 5 min after a report, same sessions")
            << true << 5 << true << true << false << QList<int>{};
        QTest::newRow("restart 20 min after a report") << true << 20 << true << true << false << QList<int>{1};
        QTest::newRow("restart after a failed report") << true << 0 << false << true << false << QList<int>{1};
        QTest::newRow("restart, sessions changed") << true << 0 << true << true << true << QList<int>{1};
        QTest::newRow("restart without a stored fingerprint") << true << 0 << true << false << false << QList<int>{1};
    }

    void firstScan()
    {
        QFETCH(bool, maintenance);
        QFETCH(int, minutesBefore);
        QFETCH(bool, lastSent);
        QFETCH(bool, stored);
        QFETCH(bool, changed);
        QFETCH(QList<int>, reasons);

        if (stored) {
            QVERIFY(reportSentMinutesAgo(minutesBefore));
            m_module->m_lastSessionUpdateSent = lastSent;
            m_module->onServiceMaintenanceRestart();
            QCOMPARE(m_host->storedValue(QStringLiteral("rdpSessionsHash")), m_module->m_rdpSessionsHash);
        }
        // The next start holds what the restart stored.
        m_module->m_sessionUpdateTimer.stop();
        m_module->m_rdpSessionsHash = m_host->storedValue(QStringLiteral("rdpSessionsHash"));
        if (changed)
            m_sessions->sessions << kBob;
        m_module->m_autoRestart = maintenance;

        QSignalSpy spy(m_module.get(), &VMAgentModule::sendVMSessionsToControl);
        LogCapture log;
        m_module->onRDSessionManagerInitialized();
        QCOMPARE(passedOn(spy), reasons);
        QCOMPARE(log.contains(QStringLiteral("No change in RDP sessions")), reasons.isEmpty());
        QCOMPARE(m_sessions->liveRecords, 0);
    }

    // Two state changes in one turn are two reports; the timer asks with 5; only the
    // channel's readiness after a failed report asks with 6, and a sent report clears a
    // report owed after an admission answer.
    void laterReports()
    {
        QSignalSpy spy(m_module.get(), &VMAgentModule::sendVMSessionsToControl);
        m_module->onRDSessionManagerInitialized();
        QCOMPARE(passedOn(spy), QList<int>{0});
        spy.clear();

        m_module->onHandleSessionUpdateOnStateChange();
        m_module->onHandleSessionUpdateOnStateChange();
        m_module->onHandleSessionUpdateOnTimer();
        m_module->onAgentReadyToTakeOn();
        QCOMPARE(passedOn(spy), (QList<int>{4, 4, 5}));
        spy.clear();

        m_module->onSetRdpSessionsSentStatus(false);
        m_module->onAgentReadyToTakeOn();
        QCOMPARE(passedOn(spy), QList<int>{6});

        QSignalSpy usage(m_module.get(), &AgentModule::sendResourceUsageData);
        m_module->setSessionUpdateAfterCanTake(true);
        m_module->onSessionUpdateSent();
        QVERIFY(!m_module->sessionUpdateAfterCanTake());
        QCOMPARE(usage.count(), 0);
        m_module->m_multiUserHost = true;
        m_module->onSessionUpdateSent();
        QCOMPARE(usage.count(), 1);
    }
};

VELMORA_TEST(TstReportReasons, "reportreasons")
#include "tst_reportreasons.moc"
