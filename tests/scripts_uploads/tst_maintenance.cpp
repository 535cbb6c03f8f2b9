#include "filepermissions.h"
#include "logcapture.h"
#include "modulefixture.h"
#include "testfiles.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "maintenancemgr/o1maintenancemanager.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>

namespace {

// The manager with its state open to the tests.
class MaintenanceUnderTest : public O1MaintenanceManager {
public:
    using O1MaintenanceManager::m_downloadThread;
    using O1MaintenanceManager::m_installerType;
    using O1MaintenanceManager::m_lastMaintenanceTime;
    using O1MaintenanceManager::m_restartTimer;
    using O1MaintenanceManager::O1MaintenanceManager;
};

// The fixture's scale, at which the checks these tests wait for come within seconds.
constexpr double CheckTimeScale = 0.001;
// A download, a signer check and a start of the installer take seconds on a loaded machine:
// at this scale the restart fallbacks (four and ten minutes) never come first, and the
// tests that want one bring it forward.
constexpr double FallbackTimeScale = 1.0;
// A bound for the work of an upgrade request, never reached unless it hangs.
constexpr int UpgradeWaitMs = 60000;

QDateTime maintenanceAt(const QString &text)
{
    return QDateTime::fromString(text, text.size() > 19 ? QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")
                                                        : QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

// The maintenance window and the agent's upgrade: the schedule under a fixed clock and
// random source, the daily check against the machine's state, the upgrade request against
// the local control server serving signed and unsigned installers, and the postponement
// other work asks for.
class TstMaintenance : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    QTemporaryDir m_files;
    std::unique_ptr<QTemporaryDir> m_program;
    std::unique_ptr<TestModule> m_started;
    std::unique_ptr<TestModule> m_module;
    MaintenanceUnderTest *m_manager = nullptr;
    QDateTime m_now;
    quint32 m_random = 0;

    QString executable() const { return m_program->path() + QStringLiteral("/velmora-agent"); }
    QString installer(const QString &name) const { return m_program->path() + QLatin1Char('/') + name; }
    QString url(const QString &path) const { return m_server->baseUrl().resolved(QUrl(path)).toString(); }

    MaintenanceUnderTest *newManager()
    {
        auto *manager = new MaintenanceUnderTest(m_module.get());
        manager->setClock([this] { return m_now; });
        manager->setRandomSource([this](quint32) { return m_random; });
        manager->setProgramFolder(m_program->path());
        manager->setExecutablePath(executable());
        return manager;
    }

    // The starts the agent made since the test began, as "program arg…", each program as
    // started: the installer and the agent are checked by where they lie.
    QStringList started(qsizetype from) const { return m_host->startedProcesses(ProgramName::AsStarted).mid(from); }
    int restarts(qsizetype from) const
    {
        return int(started(from).count(executable() + QStringLiteral(" --restart")));
    }

    // A file the server hands out as the installer, signed by the publisher or not.
    void serveInstaller(const QString &path, const QString &fileName, bool signedByPublisher)
    {
        QFile file(m_files.filePath(fileName));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("installer " + fileName.toUtf8()) > 0);
        file.close();
        if (signedByPublisher)
            QVERIFY(m_host->host().trust().sign(file.fileName(), QStringLiteral("Velmora Inc")));
        m_server->setReply(path, QJsonObject{{"bodyFile", fileName}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Local time is UTC, so the stored UTC texts and the window read alike.
        qputenv("TZ", "UTC");
        tzset();
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // A started module opens the vault that holds the settings store; its stop would
        // unload the crypto providers the server needs, so it stops last.
        // Nothing the started module schedules may come due while the tests run.
        vplat::setTimeScale(FallbackTimeScale);
        m_started = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        const bool initialized = m_started->initialize(params);
        vplat::setTimeScale(CheckTimeScale);
        QVERIFY(initialized);
        QVERIFY(m_files.isValid());
        QString error;
        m_server = startTrustedControlServer(m_files.path(), &error);
        QVERIFY2(m_server, qPrintable(error));
        serveInstaller(QStringLiteral("/files/setup.msi"), QStringLiteral("signed.msi"), true);
        serveInstaller(QStringLiteral("/files/SETUP.EXE"), QStringLiteral("signed.exe"), true);
        serveInstaller(QStringLiteral("/files/installer.bin"), QStringLiteral("signed.bin"), true);
        serveInstaller(QStringLiteral("/files/unsigned.msi"), QStringLiteral("unsigned.msi"), false);
        m_server->setReply(QStringLiteral("/files/slow.msi"), QJsonObject{{"bodyFile", "signed.msi"}, {"delayMs", 1500}});
    }

    void cleanupTestCase()
    {
        m_server.reset();
        if (m_started)
            m_started->unInitialize();
        m_started.reset();
    }

    void init()
    {
        m_program = std::make_unique<QTemporaryDir>();
        QVERIFY(m_program->isValid());
        m_module = std::make_unique<TestModule>();
        m_now = maintenanceAt(QStringLiteral("2026-03-10 12:00:00"));
        m_random = 0;
        m_manager = newManager();
    }

    void cleanup()
    {
        m_manager->stop();
        m_module.reset();
        vplat::setTimeScale(CheckTimeScale);
    }

    void schedule_data()
    {
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("start");   // override; empty: the default window
        QTest::addColumn<QString>("end");
        QTest::addColumn<quint32>("random");
        QTest::addColumn<QString>("last");    // stored UTC time of the last check
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<bool>("invalidOffset");

        const QString none;
        QTest::newRow("after the window: tomorrow at start + offset")
            << "2026-03-10 12:00:00" << none << none << 100u << none << qint64(13 * 3600 + 100) << false;
        QTest::newRow("before the window: today")
            << "2026-03-10 00:30:00" << none << none << 10800u * 7 + 5 << none << qint64(1805) << false;
        QTest::newRow("largest offset is the window less a second")
            << "2026-03-10 00:30:00" << none << none << 10800u * 3 + 10799 << none << qint64(12599) << false;
        QTest::newRow("across midnight: exactly at the start")
            << "2026-03-10 12:00:00" << "10:00 PM" << "02:00 AM" << 777u << none << qint64(10 * 3600) << true;
        QTest::newRow("start equal to end") << "2026-03-10 01:00:00" << "03:00 AM" << "03:00 AM" << 999u << none
                                            << qint64(7200) << false;
        QTest::newRow("unparsable start: next midnight")
            << "2026-03-10 12:00:00" << "25:00 XX" << none << 5u << none << qint64(12 * 3600) << false;
        QTest::newRow("unparsable end: at the start")
            << "2026-03-10 01:00:00" << "02:00 AM" << "late" << 999u << none << qint64(3600) << false;
        QTest::newRow("restart inside the window after today's check")
            << "2026-03-10 01:30:00" << none << none << 7200u << "Tue Mar 10 01:10:00 2026"
            << qint64(24 * 3600 + 5400) << false;
        QTest::newRow("last check two days ago") << "2026-03-10 00:30:00" << none << none << 3600u
                                                 << "Sun Mar 8 01:10:00 2026" << qint64(5400) << false;
        QTest::newRow("last check before midnight counts as yesterday")
            << "2026-03-10 00:30:00" << none << none << 1800u << "Mon Mar 9 23:50:00 2026" << qint64(3600) << false;
    }

    void schedule()
    {
        QFETCH(QString, now);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(quint32, random);
        QFETCH(QString, last);
        QFETCH(qint64, seconds);
        QFETCH(bool, invalidOffset);
        m_now = maintenanceAt(now);
        m_random = random;
        m_manager->setUpgradeOverrides({start, end, true});
        LogCapture log;
        m_manager->initialize(last);

        const QList<LogCapture::Line> lines = log.matching(QStringLiteral("Time till routine Upgrade/Restart"));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().text.section(QLatin1Char(' '), -1).toLongLong(), seconds);
        QCOMPARE(log.contains(QStringLiteral("Invalid random time returned, will default to zero")), invalidOffset);
        QVERIFY(m_manager->maintenanceTimer().isActive());
        QVERIFY(!m_manager->isItMaintenanceTime());
        QCOMPARE(qint64(m_manager->maintenanceTimer().interval()), vplat::scaledMs(seconds * 1000));
    }

    void check_data()
    {
        QTest::addColumn<int>("actions");
        QTest::addColumn<bool>("persistent");
        QTest::addColumn<bool>("endpoints");
        QTest::addColumn<bool>("scriptFailed");
        QTest::addColumn<QString>("outcome");   // "scheduled", "restart" or "upgrade"

        QTest::newRow("drain") << 0x01 << true << true << false << "scheduled";
        QTest::newRow("delete clean-up") << 0x20 << true << true << false << "scheduled";
        QTest::newRow("non-persistent") << 0 << false << true << false << "restart";
        QTest::newRow("endpoints not handled") << 0 << true << false << false << "restart";
        QTest::newRow("custom start-up script failed") << 0 << true << true << true << "restart";
        QTest::newRow("persistent") << 0 << true << true << false << "upgrade";
    }

    void check()
    {
        QFETCH(int, actions);
        QFETCH(bool, persistent);
        QFETCH(bool, endpoints);
        QFETCH(bool, scriptFailed);
        QFETCH(QString, outcome);
        m_module->m_pendingMachineActions = actions;
        m_module->m_nonPersistentVM = !persistent;
        m_module->m_serviceEndpointsReceived = endpoints;
        m_module->m_customStartupScriptPreviouslyFailed = scriptFailed;
        m_manager->initialize(QString());
        QSignalSpy checks(m_manager, &O1MaintenanceManager::maintenanceCheck);
        QSignalSpy restartsSignalled(m_manager, &O1MaintenanceManager::serviceMaintenanceRestart);
        QSignalSpy upgradeChecks(m_module.get(), &AgentModule::checkForUpgradeAvailability);
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();

        m_manager->onMaintenanceCheck();
        QCOMPARE(checks.size(), 1);
        QCOMPARE(checks.first().first().toString(), m_now.toUTC().toString(Qt::TextDate));
        QCOMPARE(upgradeChecks.size(), outcome == QLatin1String("upgrade") ? 1 : 0);
        QCOMPARE(restartsSignalled.size(), outcome == QLatin1String("restart") ? 1 : 0);
        QCOMPARE(restarts(from), outcome == QLatin1String("restart") ? 1 : 0);
        // Waiting for the URL is maintenance time; every other outcome has scheduled the
        // next check, and the restart's mark is gone again.
        QCOMPARE(m_manager->isItMaintenanceTime(), outcome == QLatin1String("upgrade"));
        QCOMPARE(m_module->m_pendingMachineActions.load(), actions);
    }

    void upgrade_data()
    {
        QTest::addColumn<QString>("path");        // on the server; empty: no URL
        QTest::addColumn<bool>("window");         // maintenance time
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("allowed");        // override "upgrade"
        QTest::addColumn<QString>("launched");    // expected start; empty: none
        QTest::addColumn<QString>("signal");      // "notAvailable", "failed", "autoUpgrade", "restart"
        QTest::addColumn<QString>("installerLeft");   // file left in the program folder
        QTest::addColumn<int>("attemptsAfter");
        QTest::addColumn<QString>("trace");

        const QString none;
        const QString msiLaunch = QStringLiteral(
            "C:\\Windows\\System32\\msiexec.exe /i {P}/setup.msi /qn /norestart /l*v+ {P}/InstallLog/upgrade.log");
        QTest::newRow("empty URL outside") << none << false << 0 << true << none << "notAvailable" << none << 0 << none;
        QTest::newRow("empty URL in the window") << none << true << 2 << true << none << "restart" << none << 0 << none;
        QTest::newRow("fifth launch outside")
            << "/files/setup.msi" << false << 4 << true << none << "notAvailable" << none << 4
            << "[ UPGRADE_INSTALL ] Max Agent upgrade count reached for the day: 4";
        QTest::newRow("fourth launch outside") << "/files/setup.msi" << false << 3 << true << msiLaunch << "failed"
                                               << "setup.msi" << 4 << none;
        QTest::newRow("launch in the window") << "/files/setup.msi" << true << 3 << true << msiLaunch << "autoUpgrade"
                                              << "setup.msi" << 0 << none;
        QTest::newRow("EXE in capitals") << "/files/SETUP.EXE" << false << 0 << true << "{P}/setup.exe" << "failed"
                                         << "setup.exe" << 1 << none;
        QTest::newRow("neither ending is an MSI")
            << "/files/installer.bin" << false << 0 << true << msiLaunch << "failed" << "setup.msi" << 1 << none;
        QTest::newRow("download fails outside") << "/files/missing.msi" << false << 0 << true << none << "failed"
                                                << none << 0 << "[ UPGRADE_INSTALL ] Failed to download Installer from";
        // The partial file stays until the next request clears it.
        QTest::newRow("download fails in the window") << "/files/missing.msi" << true << 0 << true << none << "restart"
                                                      << "setup.msi" << 0 << "Failed to download Installer from";
        QTest::newRow("signer check fails outside") << "/files/unsigned.msi" << false << 0 << true << none << "failed"
                                                    << none << 0 << "[ SECURITY_POSTURE_CHECK ] Verification of";
        QTest::newRow("signer check fails in the window") << "/files/unsigned.msi" << true << 0 << true << none
                                                          << "restart" << none << 0 << "Verification of";
        QTest::newRow("override 0 outside") << "/files/setup.msi" << false << 0 << false << none << "notAvailable"
                                            << "setup.msi" << 0 << "Override perform Upgrade exists";
        QTest::newRow("override 0 in the window: the fallback restarts")
            << "/files/setup.msi" << true << 0 << false << none << "restart" << "setup.msi" << 0
            << "Override perform Upgrade exists";
    }

    void upgrade()
    {
        QFETCH(QString, path);
        QFETCH(bool, window);
        QFETCH(int, attempts);
        QFETCH(bool, allowed);
        QFETCH(QString, launched);
        QFETCH(QString, signal);
        QFETCH(QString, installerLeft);
        QFETCH(int, attemptsAfter);
        QFETCH(QString, trace);
        vplat::setTimeScale(FallbackTimeScale);
        m_manager->setUpgradeOverrides({QString(), QString(), allowed});
        m_manager->initialize(QString());
        m_manager->setUpgradeAttemptCount(attempts);
        if (window) {
            // As the check leaves it: the timer stopped, the URL asked for.
            m_manager->maintenanceTimer().stop();
            m_manager->onWebsocketMessageSent();
            QVERIFY(m_manager->m_restartTimer.isActive());
        }
        QSignalSpy notAvailable(m_manager, &O1MaintenanceManager::upgradeNotAvailable);
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        QSignalSpy autoUpgrade(m_manager, &O1MaintenanceManager::agentAutoUpgrade);
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();
        LogCapture log;

        m_manager->onStartAgentUpgrade(path.isEmpty() ? QString() : url(path) + QStringLiteral("?sig=secret"));
        if (signal == QLatin1String("notAvailable"))
            QTRY_COMPARE_WITH_TIMEOUT(notAvailable.size(), 1, UpgradeWaitMs);
        else if (signal == QLatin1String("failed"))
            QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, UpgradeWaitMs);
        else if (signal == QLatin1String("autoUpgrade"))
            QTRY_COMPARE_WITH_TIMEOUT(autoUpgrade.size(), 1, UpgradeWaitMs);
        // The download's outcome reaches the manager before its thread's end does.
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->m_downloadThread, UpgradeWaitMs);
        // A restart comes at once, or from the fallback, brought forward once the manager
        // has done all else.
        if (signal == QLatin1String("restart") || signal == QLatin1String("autoUpgrade")) {
            if (m_manager->m_restartTimer.isActive())
                m_manager->m_restartTimer.start(1);
            QTRY_COMPARE_WITH_TIMEOUT(restarts(from), 1, UpgradeWaitMs);
        }

        QStringList launches = started(from);
        launches.removeAll(executable() + QStringLiteral(" --restart"));
        launches.removeIf([](const QString &start) { return start.contains(QLatin1String("VLWatchDog")); });
        if (launched.isEmpty())
            QVERIFY2(launches.isEmpty(), qPrintable(launches.join(QLatin1Char('|'))));
        else
            QCOMPARE(launches, QStringList{QString(launched).replace(QStringLiteral("{P}"), m_program->path())});
        for (const QString &name : {QStringLiteral("setup.msi"), QStringLiteral("setup.exe")})
            QCOMPARE(QFile::exists(installer(name)), name == installerLeft);
        QCOMPARE(m_manager->upgradeAttemptCount(), attemptsAfter);
        if (attemptsAfter != attempts)
            QCOMPARE(m_host->storedValue(QStringLiteral("upgradeAttemptCount")), QString::number(attemptsAfter));
        if (!trace.isEmpty())
            QVERIFY2(log.contains(trace), qPrintable(log.allText()));
        QVERIFY(!log.contains(QStringLiteral("secret")));
    }

    // Only a request the manager takes on picks the installer and clears the old one: one
    // that meets a running download leaves both to it.
    void requestDuringDownload()
    {
        m_manager->initialize(QString());
        QFile earlier(installer(QStringLiteral("setup.exe")));
        QVERIFY(earlier.open(QIODevice::WriteOnly) && earlier.write("earlier") == 7);
        earlier.close();
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();
        LogCapture log;

        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/slow.msi")));
        QVERIFY(m_manager->m_downloadThread);
        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/SETUP.EXE")));
        QVERIFY(log.contains(QStringLiteral("Already another upgrade download going on for Agent upgrade?")));
        QCOMPARE(m_manager->m_installerType, QStringLiteral("msi"));
        QVERIFY(QFile::exists(installer(QStringLiteral("setup.exe"))));

        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, UpgradeWaitMs);
        QCOMPARE(started(from).filter(QStringLiteral("msiexec.exe /i ")).size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->m_downloadThread, UpgradeWaitMs);
    }

    void upgradeLogLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("kept");
        QTest::newRow("64 MiB stays") << qint64(67108864) << true;
        QTest::newRow("one byte more is deleted") << qint64(67108865) << false;
    }

    void upgradeLogLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, kept);
        m_manager->initialize(QString());
        QVERIFY(QDir().mkpath(installer(QStringLiteral("InstallLog"))));
        QFile log(installer(QStringLiteral("InstallLog/upgrade.log")));
        QVERIFY(log.open(QIODevice::WriteOnly) && log.resize(size));
        log.close();
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/setup.msi")));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, UpgradeWaitMs);
        QCOMPARE(QFile::exists(log.fileName()), kept);
        if (kept)
            QCOMPARE(QFileInfo(log.fileName()).size(), size);
    }

    // Before initialize no check is scheduled: that counts as maintenance time, so the
    // daily limit does not apply and a launch arms the restart fallback.
    void requestBeforeInitialize()
    {
        vplat::setTimeScale(FallbackTimeScale);
        m_manager->setUpgradeAttemptCount(9);
        QSignalSpy autoUpgrade(m_manager, &O1MaintenanceManager::agentAutoUpgrade);
        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/setup.msi")));
        QTRY_COMPARE_WITH_TIMEOUT(autoUpgrade.size(), 1, UpgradeWaitMs);
        QCOMPARE(m_manager->upgradeAttemptCount(), 0);
        QVERIFY(m_manager->m_restartTimer.isActive());
    }

    // A program folder others may write to could have its installer swapped before the start.
    void installerFolderOpenToOthers()
    {
        m_manager->initialize(QString());
        QVERIFY(QFile::setPermissions(m_program->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner | QFileDevice::WriteOther
                                                             | QFileDevice::ExeOther | QFileDevice::ReadOther));
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();
        LogCapture log;
        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/setup.msi")));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, UpgradeWaitMs);
        QVERIFY(log.contains(QStringLiteral("is writable by other accounts")));
        QVERIFY(started(from).filter(QStringLiteral("msiexec")).isEmpty());
        QVERIFY(!QFile::exists(installer(QStringLiteral("setup.msi"))));
    }

    void postpone_data()
    {
        QTest::addColumn<int>("leftMs");   // unscaled; -1: never scheduled
        QTest::addColumn<bool>("moved");
        QTest::newRow("20 minutes left") << 1200000 << true;
        QTest::newRow("40 minutes left") << 2400000 << false;
        QTest::newRow("not scheduled yet") << -1 << true;
    }

    void postpone()
    {
        QFETCH(int, leftMs);
        QFETCH(bool, moved);
        const int limit = 1800000;
        if (leftMs >= 0) {
            m_manager->initialize(QString());
            m_manager->maintenanceTimer().start(int(vplat::scaledMs(leftMs)));
        }
        QSignalSpy checks(m_manager, &O1MaintenanceManager::maintenanceCheck);

        QCOMPARE(m_manager->postponeMaintenance(limit), moved);
        QCOMPARE(m_manager->maintenanceTimer().interval(), int(vplat::scaledMs(moved ? limit : leftMs)));
        // No check is lost: it still comes once the timer is due.
        QVERIFY(checks.wait(10000));
    }

    // A work that starts while a check waits for the URL leaves the check in maintenance
    // time, whoever starts the timer meanwhile, and holds its restart, the fallback as well
    // as the one an empty URL asks for at once, until the work's limit.
    void restartHeldForAWorkOfTheCheck()
    {
        m_manager->initialize(QString());
        m_module->m_serviceEndpointsReceived = true;
        m_manager->onMaintenanceCheck();
        m_manager->onWebsocketMessageSent();
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();
        QElapsedTimer sincePostponed;
        qint64 restartedAfter = -1;
        const QMetaObject::Connection noted =
            connect(m_manager, &O1MaintenanceManager::serviceMaintenanceRestart, this, [&] {
                if (restartedAfter < 0)
                    restartedAfter = sincePostponed.elapsed();
            });
        sincePostponed.start();
        const int limit = 1800000;
        QVERIFY(m_manager->postponeMaintenance(limit));
        QVERIFY(!m_manager->maintenanceTimer().isActive());
        m_manager->maintenanceTimer().start(int(vplat::scaledMs(qint64(limit))));
        QVERIFY(m_manager->isItMaintenanceTime());
        m_manager->maintenanceTimer().stop();

        m_manager->onStartAgentUpgrade(QString());
        QCOMPARE(restarts(from), 0);
        QTRY_VERIFY_WITH_TIMEOUT(restartedAfter >= 0, 20000);
        disconnect(noted);
        // A precise timer: at most the rounding of a millisecond early.
        QVERIFY2(restartedAfter >= vplat::scaledMs(qint64(limit)) - 1, qPrintable(QString::number(restartedAfter)));
        QCOMPARE(restarts(from), 1);
        // The restart scheduled the next check: maintenance time is over.
        QVERIFY(!m_manager->isItMaintenanceTime());
    }

    // The check falls on its moment to the millisecond, never before the window opens.
    void intervalToTheMillisecond()
    {
        vplat::setTimeScale(FallbackTimeScale);
        m_now = maintenanceAt(QStringLiteral("2026-03-10 00:30:00.700"));
        m_manager->initialize(QString());
        QCOMPARE(m_manager->maintenanceTimer().interval(), 1799300);
    }

    // A failed upgrade's clean-up names an installer it cannot delete in its own words.
    void installerThatCannotBeDeleted()
    {
        m_manager->initialize(QString());
        const QString path = installer(QStringLiteral("setup.msi"));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        LogCapture log;
        m_manager->onUpgradeFailedCheck();
        QCOMPARE(failed.size(), 1);
        const QList<LogCapture::Line> lines = log.matching(QStringLiteral("Failed to delete Installer file"));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().text, QStringLiteral("Failed to delete Installer file : \"") + path + QLatin1Char('"'));
        QVERIFY(QDir(path).removeRecursively());
    }

    // A link at the installer's place leads the download nowhere: the entry goes, never
    // what it leads to, and the download lands in its place; where the folder keeps the
    // link, nothing is downloaded.
    void linkAtTheInstallersPlace_data()
    {
        QTest::addColumn<bool>("folderKeepsIt");
        QTest::newRow("the link goes") << false;
        QTest::newRow("the folder keeps the link") << true;
    }
    void linkAtTheInstallersPlace()
    {
        QFETCH(bool, folderKeepsIt);
        m_manager->initialize(QString());
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString other = elsewhere.filePath(QStringLiteral("other.file"));
        QVERIFY(writeFile(other, "another file"));
        const QString path = installer(QStringLiteral("setup.msi"));
        QVERIFY(QFile::link(other, path));
        const QFileDevice::Permissions mode = QFile::permissions(m_program->path());
        const auto restore = qScopeGuard([&] { QFile::setPermissions(m_program->path(), mode); });
        std::unique_ptr<FilePermissionsEnforced> enforced;
        if (folderKeepsIt) {
            enforced = std::make_unique<FilePermissionsEnforced>();
            if (!enforced->isActive())
                QSKIP("cannot give up the exemption from file permissions");
            QVERIFY(QFile::setPermissions(m_program->path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();

        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/setup.msi")));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, UpgradeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->m_downloadThread, UpgradeWaitMs);
        QCOMPARE(readFile(other), QByteArray("another file"));
        QCOMPARE(QFileInfo(path).isSymLink(), folderKeepsIt);
        QCOMPARE(started(from).filter(QStringLiteral("msiexec.exe /i ")).size(), folderKeepsIt ? 0 : 1);
    }

    // The watchdog's wait comes between the installer's check and its start: an installer
    // swapped meanwhile is not started, and it goes.
    void installerSwappedDuringTheWatchdogWait()
    {
        // The wait is a minute; at the tests' scale the stand-in might not be done in it.
        vplat::setTimeScale(FallbackTimeScale);
        QVERIFY(m_host->mapProgramsToStub());
        const QString target = installer(QStringLiteral("setup.msi"));
        const QString watchdog = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLWatchDog.ps1");
        QFile script(watchdog);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("printf 'swapped' > '" + target.toUtf8() + "'\n");
        script.close();
        QVERIFY(m_host->host().trust().sign(watchdog, QStringLiteral("Velmora Inc")));
        m_manager->initialize(QString());
        QSignalSpy failed(m_manager, &O1MaintenanceManager::upgradeFailed);
        const qsizetype from = m_host->startedProcesses(ProgramName::AsStarted).size();
        LogCapture log;

        m_manager->onStartAgentUpgrade(url(QStringLiteral("/files/setup.msi")));
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 70000);
        QVERIFY(QFile::remove(watchdog));
        QCOMPARE(started(from).filter(QStringLiteral("VLWatchDog.ps1")).size(), 1);
        QVERIFY(started(from).filter(QStringLiteral("msiexec")).isEmpty());
        QVERIFY(!QFile::exists(target));
        QVERIFY2(log.contains(QStringLiteral("[ SECURITY_POSTURE_CHECK ] Verification of")), qPrintable(log.allText()));
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->m_downloadThread, UpgradeWaitMs);
    }
};

VELMORA_TEST(TstMaintenance, "maintenance")
#include "tst_maintenance.moc"
