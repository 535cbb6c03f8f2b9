/*
 * Exercises how the module pauses, resumes and continues after its start-up scripts, by calling
 * its slots directly or by raising power events on the simulated host. Time comes from a manual
 * clock that the tests advance by hand, with durations passed through vplat::scaledMs(), so a
 * ten-minute pause takes no real waiting. StartUpModule replaces the custom script and the
 * monitoring start with counters, which lets a test see the chosen path and play the script's end
 * itself. A short gap is answered at once, while a long one goes through the start-up script and
 * its continuation. Tests that skip initialize() must reset m_module themselves, because cleanup()
 * uninitialises whatever module is left.
 */
#include "modulefixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "networking/ipmonitor.h"
#include "powersavingmanager/powersavingmanager.h"
#include "workflow/o1websocketmanager.h"

#include "vplat/clock.h"
#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/powernotifications.h"
#include "vplat/timescale.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

namespace {

// The module with the custom start-up script and the monitoring start replaced by counters:
// what the start-up continuations chose, without running either.
class StartUpModule : public TestModule {
public:
    using TestModule::TestModule;

    // The return value steers the continuation: true means a script is running, and the test must
    // then call performPostCustomStartupScriptActivity() as its end; false lets the continuation
    // carry on straight away.
    bool startVLCustomStartupScript() override
    {
        ++customStarts;
        return customScript;
    }
    // Sets the flag besides counting, because the module's handling of a script's end depends on
    // whether monitoring has started.
    void onVMStartMonitoring() override
    {
        ++monitoringStarts;
        m_monitoringStarted = true;
    }

    // Has to be set before the continuation under test is called, since it is read at that moment.
    bool customScript = false;
    int customStarts = 0;
    int monitoringStarts = 0;
};

// A fixed UTC start, so results do not depend on the day or time zone of the run.
const QDateTime kNow(QDate(2026, 5, 4), QTime(8, 0), Qt::UTC);

}  // namespace

// The module's side of power pauses and resumes, and what follows the start-up scripts.
class TstModulePower : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    // Null whenever a test has already reset it, which cleanup() allows for. Declared after the
    // host, so it is destroyed first.
    std::unique_ptr<StartUpModule> m_module;

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        vplat::Clock::setManual(kNow);
    }
    void cleanup()
    {
        // QtTest runs cleanup() after a failed check too, so a module left behind by a test that
        // stopped early is still uninitialised.
        if (m_module)
            m_module->unInitialize();
        m_module.reset();
        // Placed ahead of the comparison, which returns on failure, so the system clock is
        // restored in either case.
        vplat::Clock::useSystem();
        // The count is not tied to one module: a registration left over here would upset the
        // counts of the next row.
        QCOMPARE(vplat::PowerNotifications::registrationCount(), 0);
        m_host.reset();
    }

    // Registered at the end of initialisation, unregistered by unInitialize; a refused
    // registration is logged and the module starts without it.
    void registration_data()
    {
        QTest::addColumn<bool>("fault");
        QTest::addColumn<bool>("inboxLookFails");
        QTest::newRow("registered") << false << false;
        QTest::newRow("refused") << true << false;
        // The module registers once a start: a look that failed must not cost it the run's
        // suspends and resumes.
        QTest::newRow("the inbox's look fails") << false << true;
    }
    void registration()
    {
        QFETCH(bool, fault);
        QFETCH(bool, inboxLookFails);
        // Faults are injected before initialize(), because the registration takes place inside it.
        if (fault)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("power"), QStringLiteral("registerSuspendResume"),
                                                   {}, 5));
        if (inboxLookFails)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("power"), QStringLiteral("inboxSize"), {},
                                                   vplat::ErrorIoDevice));
        LogCapture log;
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        // Only the refused registration leaves the module unregistered; in the failed-look row
        // "fault" is false, so a registration is still expected.
        QCOMPARE(m_module->windowsPowerNotify().isRegistered(), !fault);
        QCOMPARE(vplat::PowerNotifications::registrationCount(), fault ? 0 : 1);
        QCOMPARE(log.contains(QStringLiteral("WindowsPowerNotify::start Failed (")), fault);
        // Uninitialised by hand to check that the registration goes away, then reset so that
        // cleanup() does not do it a second time.
        m_module->unInitialize();
        QCOMPARE(vplat::PowerNotifications::registrationCount(), 0);
        m_module.reset();
    }

    // The host's pause and resume reach the module's slots on its own thread.
    void hostEventsReachTheModule()
    {
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        // The test makes this link itself; initialize() alone is not relied on for it.
        m_module->connectPowerNotifications();
        QSignalSpy resumed(m_module.get(), &VMAgentModule::systemPowerResumed);
        QVERIFY(m_host->host().power().suspend());
        // The event does not arrive within suspend(), so the check keeps the event loop running
        // until the slot has been called.
        QTRY_VERIFY_WITH_TIMEOUT(m_module->isSystemPaused(), 30000);
        // A status change between the two events must not pass for a resume: one signal is
        // expected in total.
        QVERIFY(m_host->host().power().statusChange());
        QVERIFY(m_host->host().power().resume());
        QTRY_COMPARE_WITH_TIMEOUT(resumed.count(), 1, 30000);
        QVERIFY(!m_module->isSystemPaused());
        // The test does not advance the clock between suspend and resume, so this is the short
        // case, whose signal carries true.
        QCOMPARE(resumed.first().first().toBool(), true);
    }

    // Up to 10 s (scaled) is a sleep: everything starts again at once. Longer is a pause:
    // the address is reported again and the start-up script runs first.
    void pauseAndResume_data()
    {
        // Gaps are given unscaled and scaled when the clock is advanced. The 10 s row sits on the
        // limit and still counts as a sleep; a resume with no pause before it is treated like a
        // sleep too.
        QTest::addColumn<bool>("paused");
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<bool>("longPause");
        QTest::newRow("5 s apart") << true << qint64(5000) << false;
        QTest::newRow("10 s apart") << true << qint64(10000) << false;
        QTest::newRow("10 minutes apart") << true << qint64(600000) << true;
        QTest::newRow("no pause before") << false << qint64(0) << false;
    }
    void pauseAndResume()
    {
        QFETCH(bool, paused);
        QFETCH(qint64, gapMs);
        QFETCH(bool, longPause);
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        m_module->setSharedText(m_module->m_ipAddress, QStringLiteral("10.0.0.5"));
        // Timer and flag are both switched on so that the pause can be seen switching them off.
        m_module->m_sessionUpdateTimer.start(vplat::scaledMs(1800000));
        m_module->m_resumeConnection = true;
        QSignalSpy resumed(m_module.get(), &VMAgentModule::systemPowerResumed);
        LogCapture log;
        if (paused) {
            m_module->onSystemPowerPausing();
            QVERIFY(m_module->isSystemPaused());
            QVERIFY(!m_module->m_sessionUpdateTimer.isActive());
            QVERIFY(!m_module->m_resumeConnection);
            vplat::Clock::advance(vplat::scaledMs(gapMs));
        }
        m_module->onSystemPowerResumed();
        QVERIFY(!m_module->isSystemPaused());
        // Set only after a long pause, where it marks a resume whose start-up script still has to
        // end.
        QCOMPARE(m_module->isSystemPowerResumed(), longPause);
        QCOMPARE(m_module->currentIPAddress(), longPause ? QString() : QStringLiteral("10.0.0.5"));
        QCOMPARE(log.contains(QStringLiteral("AgentModule::startVLStartUpScript")), longPause);
        // After a long pause the signal is held back; resumeContinuation() shows it being sent
        // once the scripts are done.
        QCOMPARE(resumed.count(), longPause ? 0 : 1);
        if (!longPause) {
            QCOMPARE(resumed.first().first().toBool(), true);
            QVERIFY(m_module->m_sessionUpdateTimer.isActive());
        }
        // Zero because the clock has not moved since the resume; -1 means there was no long-pause
        // resume to count from.
        QCOMPARE(m_module->timeSinceResumed(), longPause ? 0 : -1);
        QCOMPARE(log.contains(QStringLiteral("Invalid last pause time")), !paused);
    }

    // An address change signalled while a long pause's resume starts the start-up script is
    // heard, and the address it brings is the resume's.
    void addressChangeDuringTheResume()
    {
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        m_module->setSharedText(m_module->m_ipAddress, QStringLiteral("10.0.0.5"));
        // Not started: the test signals in its place, from a thread of its own as it does.
        auto *monitor = new IPMonitor(m_module.get(), m_module.get());
        // Must be in place before the pause and the resume, so that the module works with the
        // monitor the test signals through.
        m_module->m_ipMonitor = monitor;
        m_module->onSystemPowerPausing();
        vplat::Clock::advance(vplat::scaledMs(600000));
        LogCapture log;
        // The hook runs when the line is logged, that is, in the middle of onSystemPowerResumed().
        // Joining the thread makes sure the signal has been emitted before the resume goes on.
        log.atLine(QStringLiteral("AgentModule::startVLStartUpScript"), [monitor] {
            std::thread([monitor] { Q_EMIT monitor->ipAddressChanged(); }).join();
        });
        m_module->onSystemPowerResumed();
        QVERIFY(m_module->isSystemPowerResumed());
        // Still empty at this point; the new address is only looked up once the event loop runs in
        // the wait below.
        QCOMPARE(m_module->currentIPAddress(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("About to get updated network details")), 10000);
    }

    // The guard after a resume counts on the monotonic clock: a time sync that sets the
    // wall clock back two hours right after the resume leaves a pause request 10 s later
    // inside it.
    void resumeGuardAfterWallClockSetBack()
    {
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        m_module->onSystemPowerPausing();
        vplat::Clock::advance(vplat::scaledMs(600000));
        m_module->onSystemPowerResumed();
        QVERIFY(m_module->isSystemPowerResumed());
        // At a scale of 1 the wall clock ends up 7200 - 10 = 7190 s before the resume, so a guard
        // based on it would get a negative time. The expected value is the 10 s that really
        // passed.
        vplat::Clock::setWallTime(vplat::Clock::nowUtc().addSecs(-7200));
        vplat::Clock::advance(vplat::scaledMs(10000));
        QCOMPARE(m_module->timeSinceResumed(), vplat::scaledMs(qint64(10000)));
        PowerSavingManager powerSaving;
        // The manager is given the module because the request below has to be judged by the time
        // since its resume.
        powerSaving.initialize(m_module.get());
        QSignalSpy sent(&powerSaving, &PowerSavingManager::sendPauseRequest);
        powerSaving.sendPowerSavingRequest(QStringLiteral("OFF_HOUR_UNUSED"), 0, 0, 0, 0);
        // No signal means that the request was held back by the guard.
        QCOMPARE(sent.count(), 0);
    }

    // A resume links the maintenance check and the network-change report to the channel
    // again: a sleep at once, a pause once the start-up script has ended (until then the
    // channel hears of no network change).
    void resumeLinksMaintenanceAndNetworkAgain_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<bool>("longPause");
        QTest::newRow("sleep") << qint64(5000) << false;
        QTest::newRow("pause") << qint64(600000) << true;
    }
    void resumeLinksMaintenanceAndNetworkAgain()
    {
        QFETCH(qint64, gapMs);
        QFETCH(bool, longPause);
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        QVERIFY(m_module->m_maintenanceManager);
        QVERIFY(m_module->createWebSocketManager());
        // The connect below asks for a unique connection, which fails if the link already exists,
        // so its check also proves that the channel was not linked before.
        O1WebSocketManager *channel = m_module->m_webSocketManager;
        // As the monitoring start links it.
        QVERIFY(connect(m_module.get(), &AgentModule::updateNetworkChange, channel,
                        &O1WebSocketManager::onUpdateNetworkChange, Qt::UniqueConnection));
        const QString heard = QStringLiteral("Network state changed, check websocket connection state. ");
        // With monitoring already under way, the script's end continues the resume and is not
        // taken for a first start.
        m_module->m_monitoringStarted = true;
        m_module->customScript = true;

        m_module->onSystemPowerPausing();
        vplat::Clock::advance(vplat::scaledMs(gapMs));
        m_module->onSystemPowerResumed();
        QCOMPARE(m_module->isSystemPowerResumed(), longPause);
        if (longPause) {
            // Kept in its own block so that its count stays separate from the capture made after
            // the resume is complete.
            LogCapture log;
            Q_EMIT m_module->updateNetworkChange();
            QCOMPARE(log.count(heard), 0);
            // Plays the end of the start-up script, the point from which the links must be back.
            m_module->onVLStartUpScriptProcessFinished(QStringLiteral("VLStartUp.ps1"));
        }

        LogCapture log;
        Q_EMIT m_module->updateNetworkChange();
        // Exactly one: zero would mean the link was not restored, two that it was added on top of
        // an old one.
        QCOMPARE(log.count(heard), 1);
        QTimer &timer = m_module->m_maintenanceManager->maintenanceTimer();
        // disconnect() returns true only if there was a connection to break, so it serves as the
        // probe for the maintenance link. It removes that link, which is why it comes last.
        QVERIFY(disconnect(&timer, &QTimer::timeout, m_module->m_maintenanceManager,
                           &O1MaintenanceManager::onMaintenanceCheck));
    }

    void maintenanceOnResume_data()
    {
        // What remains is the time left at the pause less the time paused, kept between 15 minutes
        // and a day. 600000 - 300000 = 300000 is raised to 900000, two days are cut to 86400000,
        // and 7200000 - 3600000 = 3600000 stays as it is. With -1, no time recorded, the 15
        // minutes apply.
        QTest::addColumn<qint64>("leftAtPause");
        QTest::addColumn<qint64>("pausedFor");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("due 5 minutes after the resume") << qint64(600000) << qint64(300000) << qint64(900000);
        QTest::newRow("due 2 days after") << qint64(2 * 86400000LL + 60000) << qint64(60000) << qint64(86400000);
        QTest::newRow("due in an hour") << qint64(7200000) << qint64(3600000) << qint64(3600000);
        QTest::newRow("timer not running at the pause nor now") << qint64(-1) << qint64(0) << qint64(900000);
    }
    void maintenanceOnResume()
    {
        QFETCH(qint64, leftAtPause);
        QFETCH(qint64, pausedFor);
        QFETCH(qint64, expected);
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        // Stopped so that the result has to come from the values set below and not from a running
        // timer.
        if (m_module->m_maintenanceManager)
            m_module->m_maintenanceManager->maintenanceTimer().stop();
        m_module->m_systemPauseTime = vplat::Clock::nowUtc();
        // The -1 is a marker and not a duration, so it is not scaled.
        m_module->m_remainingTimeOnPause = leftAtPause < 0 ? -1 : int(vplat::scaledMs(leftAtPause));
        vplat::Clock::advance(vplat::scaledMs(pausedFor));
        QCOMPARE(qint64(m_module->getRemainingTimeForMaintenanceOnResume()), vplat::scaledMs(expected));
    }

    // An ordinary start: whichever way the start-up script ends, monitoring starts, after
    // the custom script when one runs.
    void ordinaryStart_data()
    {
        // "ending" is the case number in the switch of ordinaryStart(). The loop pairs each of the
        // four endings with and without a custom script, which makes eight rows.
        QTest::addColumn<int>("ending");
        QTest::addColumn<bool>("customScript");
        for (const bool custom : {false, true}) {
            const char *suffix = custom ? ", custom script" : "";
            QTest::addRow("finished%s", suffix) << 0 << custom;
            QTest::addRow("failed%s", suffix) << 1 << custom;
            QTest::addRow("not executed%s", suffix) << 2 << custom;
            QTest::addRow("timed out%s", suffix) << 3 << custom;
        }
    }
    void ordinaryStart()
    {
        QFETCH(int, ending);
        QFETCH(bool, customScript);
        // Not initialised: the handlers are called directly on a new module, whose monitoring has
        // not started.
        m_module = std::make_unique<StartUpModule>();
        m_module->customScript = customScript;
        const QString script = QStringLiteral("VLStartUp.ps1");
        switch (ending) {
        case 0:
            m_module->onVLStartUpScriptProcessFinished(script);
            break;
        case 1:
            m_module->onVLStartUpScriptFinishedWithError(script, 3);
            break;
        case 2:
            m_module->onVLStartUpScriptNotExecuted();
            break;
        default:
            m_module->m_startUpRunId = 7;
            m_module->onVLStartUpScriptTimeout();
            break;
        }
        // The custom script is asked for once after each ending, failures and the timeout
        // included.
        QCOMPARE(m_module->customStarts, 1);
        // While a custom script runs, monitoring has to wait for its end, which the block below
        // plays.
        QCOMPARE(m_module->monitoringStarts, customScript ? 0 : 1);
        if (customScript) {
            m_module->performPostCustomStartupScriptActivity();
            QCOMPARE(m_module->monitoringStarts, 1);
        }
        // Reset here because cleanup() would otherwise call unInitialize() on a module that was
        // not initialised.
        m_module.reset();
    }

    // After a long pause: the continuation re-arms the maintenance check with what was
    // left of it, and a check 12 hours away (scaled) or more lets the first connection
    // check for an upgrade.
    void resumeContinuation_data()
    {
        // The first two rows lie one millisecond apart on either side of 12 hours (43200000 ms);
        // the third sends the continuation through the custom script first.
        QTest::addColumn<bool>("runOnResume");
        QTest::addColumn<qint64>("leftMs");
        QTest::addColumn<bool>("upgradeCheck");
        QTest::newRow("43199999 ms left") << false << qint64(43199999) << false;
        QTest::newRow("43200000 ms left") << false << qint64(43200000) << true;
        QTest::newRow("custom script run on resume") << true << qint64(3600000) << false;
    }
    void resumeContinuation()
    {
        QFETCH(bool, runOnResume);
        QFETCH(qint64, leftMs);
        QFETCH(bool, upgradeCheck);
        m_module = std::make_unique<StartUpModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        // A script is available in all rows, so the zero starts expected without "runOnResume"
        // show that the flag below decides.
        m_module->customScript = true;
        m_module->m_monitoringStarted = true;
        // Set by hand to put the module where a long pause's resume leaves it, waiting for the
        // start-up script.
        m_module->m_systemPowerResumed = true;
        m_module->m_customScriptRunOnResume = runOnResume;
        // The clock is not advanced after this, so nothing is taken off the time left.
        m_module->m_systemPauseTime = vplat::Clock::nowUtc();
        // The threshold counts through the time scale: one scaled millisecond below it.
        const qint64 left = leftMs % 1000 == 999 ? vplat::scaledMs(leftMs + 1) - 1 : vplat::scaledMs(leftMs);
        // At a scale of one hundredth, 43199999 becomes 432000 - 1 = 431999, still just under the
        // scaled threshold; scaling it directly could round it onto the threshold.
        m_module->m_remainingTimeOnPause = int(left);
        // Cleared first, so a true afterwards can only come from the continuation.
        m_module->m_resumeConnection = false;
        QSignalSpy resumed(m_module.get(), &VMAgentModule::systemPowerResumed);

        m_module->onVLStartUpScriptProcessFinished(QStringLiteral("VLStartUp.ps1"));
        QCOMPARE(m_module->customStarts, runOnResume ? 1 : 0);
        if (runOnResume) {
            // The resume is not announced until the custom script has ended as well.
            QCOMPARE(resumed.count(), 0);
            m_module->performPostCustomStartupScriptActivity();
        }
        QCOMPARE(resumed.count(), 1);
        // False here, where a sleep's signal carries true.
        QCOMPARE(resumed.first().first().toBool(), false);
        QCOMPARE(m_module->m_resumeConnection, upgradeCheck);
        // The stored time is used up by the continuation and goes back to the "none" marker.
        QCOMPARE(m_module->m_remainingTimeOnPause, -1);
        // Monitoring was already on, so a resume must not start it a second time.
        QCOMPARE(m_module->monitoringStarts, 0);
        if (m_module->m_maintenanceManager) {
            QVERIFY(m_module->m_maintenanceManager->maintenanceTimer().isActive());
            // The re-armed interval equals the time left exactly, as these values lie between the
            // 15-minute and one-day limits.
            QCOMPARE(m_module->m_maintenanceManager->maintenanceTimer().interval(), int(left));
        }
    }

    void customScriptEndWhileMonitoring()
    {
        // Neither a first start nor a resume is in progress, so a script's end has nothing to
        // continue: it is logged as a warning and monitoring is not started again.
        m_module = std::make_unique<StartUpModule>();
        m_module->m_monitoringStarted = true;
        LogCapture log;
        m_module->performPostCustomStartupScriptActivity();
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Invalid flow for customstartup script")));
        QCOMPARE(m_module->monitoringStarts, 0);
        // Not initialised either, so it is reset before cleanup() can uninitialise it.
        m_module.reset();
    }
};

VELMORA_TEST(TstModulePower, "modulepower")
#include "tst_modulepower.moc"
