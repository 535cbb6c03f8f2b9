#include "limitsfixture.h"
#include "localzone.h"
#include "logcapture.h"
#include "testregistry.h"

#include "o1secvault.h"
#include "o1settingsstore.h"
#include "util/o1path.h"
#include "vlconnectionmanager/vlconnectionmanager.h"

#include "vplat/clock.h"
#include "vplat/timescale.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <climits>
#include <memory>
#include <optional>

namespace {

constexpr qint64 kMinute = 60000;

QDateTime utc(int day, int h, int m, int s = 0)
{
    return QDateTime(QDate(2026, 12, day), QTime(h, m, s), Qt::UTC);
}

// The module's last resume, which only its power handling sets.
struct ResumeAccess : VMAgentModule {
    static std::optional<qint64> VMAgentModule::*member() { return &ResumeAccess::m_systemResumeMonotonicMs; }
};

}  // namespace

// Power saving: the work-hour schedule, the countdown to the pause request, its sending and
// replies, idle sessions and the state kept over a maintenance restart.
class TstPowerSavingManager : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

    // A manager of the harness's module, initialised from the store as it stands.
    std::unique_ptr<PowerSavingManager> manager()
    {
        auto manager = std::make_unique<PowerSavingManager>(&h().module());
        manager->initialize(&h().module());
        return manager;
    }

    // Always off hours, idle sessions warned after 10 minutes, 2 minutes before the action.
    static QJsonObject idlePolicy()
    {
        return QJsonObject{{"shiftDuration", 0},
                           {"sleepAfterDisconnect", -1},
                           {"disconnectOnInactivity", 10},
                           {"disconnectOnInactivityTimeout", 2},
                           {"disconnectOnInactivityMessage", "Idle"}};
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
    }
    void cleanup()
    {
        m_harness.reset();
        QLocale::setDefault(QLocale::c());
    }

    void nextStart_data()
    {
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QDateTime>("next");
        QTest::newRow("truncated to the hour") << utc(10, 16, 13, 27) << 960 << utc(11, 8, 0);
        QTest::newRow("the hour lies before the end") << utc(10, 16, 13, 27) << 10 << utc(10, 16, 23, 27);
        QTest::newRow("on the hour, seconds kept") << utc(10, 16, 0, 27) << 60 << utc(10, 17, 0, 27);
    }
    void nextStart()
    {
        QFETCH(QDateTime, end);
        QFETCH(int, minutes);
        QFETCH(QDateTime, next);
        QCOMPARE(PowerSavingManager::nextStartAfter(end, minutes), next);
    }

    // The store's text is English whatever the locale, drops the milliseconds, and is read
    // back as UTC whatever the local zone, in the hours its changes skip or repeat too.
    void savedTimeText_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        for (const QByteArray &zone : LocalZone::zones()) {
            QTest::addRow("%s: December", zone.constData())
                << zone << utc(10, 16, 13, 27) << QStringLiteral("Thu Dec 10 16:13:27 2026 GMT");
            QTest::addRow("%s: hour skipped in spring", zone.constData())
                << zone << QDateTime(QDate(2026, 3, 29), QTime(2, 30), Qt::UTC)
                << QStringLiteral("Sun Mar 29 02:30:00 2026 GMT");
            QTest::addRow("%s: hour repeated in autumn", zone.constData())
                << zone << QDateTime(QDate(2026, 10, 25), QTime(2, 30), Qt::UTC)
                << QStringLiteral("Sun Oct 25 02:30:00 2026 GMT");
            QTest::addRow("%s: single-digit day", zone.constData())
                << zone << QDateTime(QDate(2026, 3, 1), QTime(0, 0, 5), Qt::UTC)
                << QStringLiteral("Sun Mar 1 00:00:05 2026 GMT");
        }
    }
    void savedTimeText()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        const LocalZone local(zone);
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(PowerSavingManager::dateTimeText(time.addMSecs(450)), text);
        QCOMPARE(PowerSavingManager::dateTimeFromText(text), time);
        QCOMPARE(PowerSavingManager::dateTimeText(QDateTime()), QString());
        QVERIFY(!PowerSavingManager::dateTimeFromText(QStringLiteral("Sun Mar 29 02:30:00 2026")).isValid());
    }

    // A shift from the first logon, kept through the day; off hours until the next start,
    // then a new shift at the first disconnect. Shifts that end in the hour a local change
    // skips or repeats keep their end through the store.
    void shiftFromFirstLogon_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("logon");
        QTest::addColumn<QDateTime>("next");
        QTest::addColumn<QString>("endText");
        const auto at = [](int month, int day, int h, int m, int s) {
            return QDateTime(QDate(2026, month, day), QTime(h, m, s), Qt::UTC);
        };
        for (const QByteArray &zone : LocalZone::zones()) {
            const char *z = zone.constData();
            QTest::addRow("%s: December", z) << zone << at(12, 10, 8, 13, 27) << at(12, 11, 8, 0, 0)
                                             << QStringLiteral("Thu Dec 10 16:13:27 2026 GMT");
            QTest::addRow("%s: ends in the spring change", z) << zone << at(3, 28, 18, 13, 27) << at(3, 29, 18, 0, 0)
                                                              << QStringLiteral("Sun Mar 29 02:13:27 2026 GMT");
            QTest::addRow("%s: ends in the autumn change", z) << zone << at(10, 24, 18, 13, 27)
                                                              << at(10, 25, 18, 0, 0)
                                                              << QStringLiteral("Sun Oct 25 02:13:27 2026 GMT");
        }
    }
    void shiftFromFirstLogon()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, logon);
        QFETCH(QDateTime, next);
        QFETCH(QString, endText);
        const LocalZone local(zone);
        const QDateTime end = logon.addSecs(8 * 3600);
        const QJsonObject policy{{"shiftDuration", 480}, {"minTimeBetweenShifts", 960}, {"sleepAfterDisconnect", 30}};
        vplat::Clock::setManual(logon);
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        auto ps = manager();
        ps->restart(policy);
        QCOMPARE(ps->workhourStartTime(), logon);
        QCOMPARE(ps->workhourEndTime(), end);
        QCOMPARE(ps->nextDayWorkhourStartTime(), next);
        QCOMPARE(storeValue("workhourEndTime"), endText);
        QVERIFY(ps->openHoursTimer().isActive());
        QVERIFY(!ps->inactivityTimer().isActive());

        // Same next start after a longer shift: the end stays.
        ps->restart(QJsonObject{{"shiftDuration", 500}, {"minTimeBetweenShifts", 960}, {"sleepAfterDisconnect", 30}});
        QCOMPARE(ps->workhourEndTime(), end);

        // The next agent reads the same shift back: on hours until its end.
        vplat::Clock::setWallTime(end.addSecs(-60));
        auto restarted = manager();
        restarted->restart(policy);
        QCOMPARE(restarted->workhourEndTime(), end);
        QVERIFY(restarted->openHoursTimer().isActive());
        restarted->stop();

        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        vplat::Clock::setWallTime(next.addSecs(-60));
        ps->onSessionDisconnectDetected(2);
        QVERIFY(ps->inactivityTimer().isActive());
        QCOMPARE(ps->workhourStartTime(), logon);

        vplat::Clock::setWallTime(next.addSecs(30));
        ps->onSessionDisconnectDetected(2);
        QCOMPARE(ps->workhourStartTime(), next.addSecs(30));
        QVERIFY(ps->openHoursTimer().isActive());
        ps->stop();
    }

    // A logon while the wall clock ran three hours fast stored a start of 11:00; once the
    // clock is back at 08:05 that start is no shift: the next logon or disconnect begins
    // one, and a disconnect at lunch starts no countdown.
    void clockSetBackBeginsNewShift_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<bool>("logon");
        for (const QByteArray &zone : LocalZone::zones()) {
            QTest::addRow("%s: logon", zone.constData()) << zone << true;
            QTest::addRow("%s: disconnect", zone.constData()) << zone << false;
        }
    }
    void clockSetBackBeginsNewShift()
    {
        QFETCH(QByteArray, zone);
        QFETCH(bool, logon);
        const LocalZone local(zone);
        vplat::Clock::setManual(utc(10, 11, 0));
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 480}, {"minTimeBetweenShifts", 960}, {"sleepAfterDisconnect", 30}});
        QCOMPARE(ps->workhourStartTime(), utc(10, 11, 0));

        vplat::Clock::setWallTime(utc(10, 8, 5));
        if (logon) {
            ps->onSessionLogonDetected(2);
        } else {
            h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
            ps->onSessionDisconnectDetected(2);
        }
        QCOMPARE(ps->workhourStartTime(), utc(10, 8, 5));
        QCOMPARE(ps->workhourEndTime(), utc(10, 16, 5));
        QCOMPARE(storeValue("workhourStartTime"), QStringLiteral("Thu Dec 10 08:05:00 2026 GMT"));
        QVERIFY(ps->openHoursTimer().isActive());

        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        vplat::Clock::setWallTime(utc(10, 12, 30));
        ps->onSessionDisconnectDetected(2);
        QVERIFY(!ps->inactivityTimer().isActive());
        ps->stop();
    }

    // A damaged store is set aside at the first read and a fresh one keeps the shift.
    void damagedStoreStartsAnew()
    {
        const QString path = O1Path::instance()->getPauseResumeSettingsStorePath();
        const QByteArray garbage(16, '\x5a');
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(garbage) == garbage.size());
        }
        vplat::Clock::setManual(utc(10, 8, 13, 27));
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 480}, {"minTimeBetweenShifts", 960}, {"sleepAfterDisconnect", 30}});
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        ps->onSessionLogonDetected(2);
        QCOMPARE(storeValue("workhourEndTime"), QStringLiteral("Thu Dec 10 16:13:27 2026 GMT"));
        QFile aside(path + O1SettingsStore::damagedSuffix());
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), garbage);
        ps->stop();
    }

    void refusedLoadKeepsTheShift_data()
    {
        QTest::addColumn<bool>("shiftWhileUnread");
        QTest::newRow("read again before the policy") << false;
        QTest::newRow("a shift begun while unread") << true;
    }

    // A load the store refused (the vault shut by a failed open) takes nothing and writes
    // nothing; once the store reads again, the shift it holds goes on: a logon continues it
    // rather than beginning a new one over it. A shift this run began while the store was
    // unread wins over yesterday's there and replaces it: a start at night continues it
    // instead of beginning one.
    void refusedLoadKeepsTheShift()
    {
        QFETCH(bool, shiftWhileUnread);
        const QJsonObject policy{{"shiftDuration", 480}, {"minTimeBetweenShifts", 960}, {"sleepAfterDisconnect", 30}};
        const QDateTime stored = shiftWhileUnread ? utc(9, 8, 0) : utc(10, 8, 0);
        vplat::Clock::setManual(stored);
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        {
            auto before = manager();
            before->restart(policy);
            QCOMPARE(before->workhourStartTime(), stored);
            before->stop();
        }
        const QString startText = storeValue("workhourStartTime");
        vplat::Clock::setWallTime(utc(10, 12, 0));

        o1works::O1SecVault &vault = o1works::O1SecVault::instance();
        QCOMPARE(vault.open(QStringLiteral("wrong")), int(o1works::O1SecVault::NotOpened));
        LogCapture log;
        auto ps = manager();
        QVERIFY(log.contains(
            QStringLiteral("Power saving state could not be read, it is read again before it is used or replaced")));
        QVERIFY(!ps->workhourStartTime().isValid());
        if (shiftWhileUnread) {
            ps->restart(policy);
            QCOMPARE(ps->workhourStartTime(), utc(10, 12, 0));
        }
        QCOMPARE(vault.open(ModuleHost::vaultPin()), int(o1works::O1SecVault::Opened));
        QCOMPARE(storeValue("workhourStartTime"), startText);

        if (!shiftWhileUnread) {
            ps->restart(policy);
            QCOMPARE(ps->workhourStartTime(), utc(10, 8, 0));
            QCOMPARE(ps->workhourEndTime(), utc(10, 16, 0));
            QCOMPARE(storeValue("workhourStartTime"), startText);
            QVERIFY(ps->openHoursTimer().isActive());
            ps->stop();
            return;
        }
        // The next session event reads the store again.
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        vplat::Clock::setWallTime(utc(10, 13, 0));
        ps->onSessionDisconnectDetected(2);
        QCOMPARE(ps->workhourStartTime(), utc(10, 12, 0));
        QCOMPARE(storeValue("workhourStartTime"), QStringLiteral("Thu Dec 10 12:00:00 2026 GMT"));
        QCOMPARE(storeValue("workhourEndTime"), QStringLiteral("Thu Dec 10 20:00:00 2026 GMT"));
        QCOMPARE(storeValue("nextDayWorkhourStartTime"), QStringLiteral("Fri Dec 11 12:00:00 2026 GMT"));
        ps->stop();

        vplat::Clock::setWallTime(utc(10, 22, 0));
        auto restarted = manager();
        QCOMPARE(restarted->workhourStartTime(), utc(10, 12, 0));
        restarted->restart(policy);
        QCOMPARE(restarted->workhourStartTime(), utc(10, 12, 0));
        QVERIFY(!restarted->openHoursTimer().isActive());
        restarted->stop();
    }

    void refusedLoadCountdown_data()
    {
        QTest::addColumn<bool>("disconnectWhileUnread");
        QTest::newRow("read again before the policy") << false;
        QTest::newRow("reset by a disconnect while unread") << true;
    }

    // The countdown a restart handed over is taken when the store reads again after a
    // refused load, unless a disconnect has meanwhile started one of this run's own.
    void refusedLoadCountdown()
    {
        QFETCH(bool, disconnectWhileUnread);
        storeValues({{"passedWaitTime", QString::number(12 * kMinute)},
                     {"previousTimerTime", QString::number(30 * kMinute)},
                     {"powerSavingStateSavedTime", QString::number(vplat::Clock::currentMSecsSinceEpoch())}});
        const QJsonObject policy{{"shiftDuration", 0}, {"sleepAfterDisconnect", 20}, {"graceTime", 15}};
        const double scale = vplat::timeScale();
        const auto restoreScale = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        vplat::setTimeScale(1);
        o1works::O1SecVault &vault = o1works::O1SecVault::instance();
        QCOMPARE(vault.open(QStringLiteral("wrong")), int(o1works::O1SecVault::NotOpened));
        auto ps = manager();
        if (disconnectWhileUnread) {
            ps->restart(policy);
            QCOMPARE(ps->inactivityIntervalMs(), 35 * kMinute);
        }
        QCOMPARE(vault.open(ModuleHost::vaultPin()), int(o1works::O1SecVault::Opened));
        if (disconnectWhileUnread) {
            ps->onSessionDisconnectDetected(-1);
            // The running countdown goes on, none of the stored one.
            QVERIFY2(ps->inactivityIntervalMs() > 19 * kMinute && ps->inactivityIntervalMs() <= 20 * kMinute,
                     qPrintable(QString::number(ps->inactivityIntervalMs())));
        } else {
            ps->restart(policy);
            QCOMPARE(ps->inactivityIntervalMs(), 18 * kMinute);
        }
        QCOMPARE(storeValue("previousTimerTime"), QStringLiteral("0"));
        ps->stop();
    }

    void invalidShiftSettings()
    {
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", -1}, {"sleepAfterDisconnect", 0}});
        QVERIFY(!ps->inactivityTimer().isActive());
        QVERIFY(!ps->openHoursTimer().isActive());
        QVERIFY(!ps->workhourStartTime().isValid());
        // A hibernation resume does nothing more either.
        ps->onSystemPowerResumed(false);
        QVERIFY(!ps->inactivityTimer().isActive());
    }

    void policyValues_data()
    {
        QTest::addColumn<QJsonObject>("policy");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("idleSeconds");
        QTest::addColumn<int>("warningSeconds");
        QTest::newRow("blank message gives the default")
            << QJsonObject{{"disconnectOnInactivity", 10}, {"disconnectOnInactivityMessage", "  "},
                           {"disconnectOnInactivityTimeout", 2}}
            << QStringLiteral("Your session has been idle for 10 min. Your session will be logged out shortly. If "
                              "you wish to continue, click Ok.")
            << 600 << 120;
        QTest::newRow("own message trimmed, text reads as 0")
            << QJsonObject{{"disconnectOnInactivity", "10"}, {"disconnectOnInactivityMessage", " Idle "}}
            << QStringLiteral("Idle") << 0 << 0;
        QTest::newRow("huge minutes do not wrap")
            << QJsonObject{{"disconnectOnInactivity", 50000000}, {"disconnectOnInactivityMessage", "m"}}
            << QStringLiteral("m") << INT_MAX << 0;
    }
    void policyValues()
    {
        QFETCH(QJsonObject, policy);
        QFETCH(QString, message);
        QFETCH(int, idleSeconds);
        QFETCH(int, warningSeconds);
        auto ps = manager();
        policy.insert("sleepAfterDisconnect", -1);
        ps->restart(policy);
        QCOMPARE(ps->message(), message);
        QCOMPARE(ps->disconnectOnInactivity(), idleSeconds);
        QCOMPARE(ps->disconnectOnInactivityTimeout(), warningSeconds);
        ps->stop();
    }

    // The countdown's length from the sleep time, grace time, a retry and saved state.
    void countdown_data()
    {
        QTest::addColumn<int>("sleep");
        QTest::addColumn<int>("grace");
        QTest::addColumn<int>("savedPassed");
        QTest::addColumn<int>("savedTimer");
        QTest::addColumn<int>("savedAgo");   // minutes before the start
        QTest::addColumn<qint64>("minutes");
        QTest::newRow("service start adds grace") << 30 << 15 << 0 << 0 << 0 << qint64(45);
        QTest::newRow("zero at once") << 0 << 0 << 0 << 0 << 0 << qint64(0);
        QTest::newRow("negative: none") << -1 << 15 << 0 << 0 << 0 << qint64(-1);
        QTest::newRow("saved 12 of 30, policy 20") << 20 << 15 << 12 << 30 << 0 << qint64(18);
        QTest::newRow("saved 12 of 30, policy 40") << 40 << 15 << 12 << 30 << 0 << qint64(28);
        // Saved for a restart that did not come: this start is another, it adds the grace.
        QTest::newRow("saved 12 of 30 two hours ago") << 20 << 15 << 12 << 30 << 120 << qint64(35);
        // 64-bit minutes: a long sleep is a long countdown, not "never".
        QTest::newRow("above 35791 minutes") << 40000 << 0 << 0 << 0 << 0 << qint64(40000);
    }
    void countdown()
    {
        QFETCH(int, sleep);
        QFETCH(int, grace);
        QFETCH(int, savedPassed);
        QFETCH(int, savedTimer);
        QFETCH(int, savedAgo);
        QFETCH(qint64, minutes);
        storeValues({{"passedWaitTime", QString::number(savedPassed * kMinute)},
                     {"previousTimerTime", QString::number(savedTimer * kMinute)},
                     {"powerSavingStateSavedTime",
                      QString::number(vplat::Clock::currentMSecsSinceEpoch() - savedAgo * kMinute)}});
        auto ps = manager();
        // The pause request must not go out in this test.
        QSignalSpy sent(ps.get(), &PowerSavingManager::sendPauseRequest);
        const double scale = vplat::timeScale();
        const auto restoreScale = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        vplat::setTimeScale(1);
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", sleep}, {"graceTime", grace}});
        if (minutes < 0) {
            QVERIFY(!ps->inactivityTimer().isActive());
        } else if (minutes > 0) {
            QVERIFY(ps->inactivityTimer().isActive());
            QCOMPARE(ps->inactivityIntervalMs(), minutes * kMinute);
            QCOMPARE(ps->inactivityTimer().interval(), int(std::min<qint64>(minutes * kMinute, INT_MAX)));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(sent.count(), 1, 10000);
        }
        // The saved countdown is used once.
        QCOMPARE(storeValue("previousTimerTime"), QStringLiteral("0"));
        ps->stop();
    }

    // A second disconnect while the countdown runs continues it: the time already waited
    // counts, it does not start the whole sleep time again.
    void secondDisconnectContinues()
    {
        // 30 minutes last 15 s, 10 of them pass before the second disconnect. The real
        // time in between is measured, so a slow machine only moves the expected
        // remainder; a coarse timer's slack (5 %, 90 s of 30 min) is allowed either side.
        const double scale = vplat::timeScale();
        const auto restoreScale = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        vplat::setTimeScale(1.0 / 120);
        constexpr qint64 policyMsPerMs = 120;
        constexpr qint64 slack = 90000 + policyMsPerMs;
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        auto ps = manager();
        QElapsedTimer clock;
        clock.start();
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 30}, {"graceTime", 0}});
        const qint64 startedBy = clock.elapsed();
        QCOMPARE(ps->inactivityIntervalMs(), 30 * kMinute);
        // Time passing is what is tested here.
        QTest::qWait(5000);
        const qint64 before = clock.elapsed();
        ps->onSessionDisconnectDetected(2);
        const qint64 after = clock.elapsed();
        QVERIFY(ps->inactivityTimer().isActive());
        const qint64 left = ps->inactivityIntervalMs();
        QVERIFY2(left >= 30 * kMinute - after * policyMsPerMs - slack
                     && left <= 30 * kMinute - (before - startedBy) * policyMsPerMs + slack,
                 qPrintable(QStringLiteral("%1 ms left after %2..%3 ms").arg(left).arg(before).arg(after)));
        ps->stop();
    }

    // "override.ini" over the policy's sleep time: -1 never pauses, -2 (or no value) keeps
    // the policy, another value replaces it.
    void sleepOverride_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<qint64>("minutes");   // -1: no countdown
        QTest::newRow("-1 never pauses") << "sleepAfterDisconnect=-1" << qint64(-1);
        QTest::newRow("-2 keeps the policy") << "sleepAfterDisconnect=-2" << qint64(30);
        QTest::newRow("no value keeps the policy") << "graceTime=0" << qint64(30);
        QTest::newRow("5 replaces it") << "sleepAfterDisconnect=5" << qint64(5);
    }
    void sleepOverride()
    {
        QFETCH(QString, line);
        QFETCH(qint64, minutes);
        QVERIFY(h().applyOverride(QStringLiteral("[powersavingpolicy]\n%1\n").arg(line).toUtf8()));
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 30}, {"graceTime", 0}});
        QCOMPARE(ps->inactivityTimer().isActive(), minutes >= 0);
        if (minutes >= 0)
            QCOMPARE(ps->inactivityIntervalMs(), minutes * kMinute);
        ps->stop();
    }

    // A retry replaces the sleep time; a logon clears it and stops the countdown.
    void retryReplacesSleep()
    {
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 30}, {"graceTime", 0}});
        // The countdown ran out and the request went.
        ps->onPerformInactityTimeoutTasks();
        QVERIFY(!ps->inactivityTimer().isActive());
        ps->onReply(R"({"status": "Error", "retryPauseAfter": 5})");
        QCOMPARE(ps->retryPauseAfter(), 5);
        QCOMPARE(ps->inactivityIntervalMs(), 5 * kMinute);
        ps->onSessionLogonDetected(2);
        QVERIFY(!ps->inactivityTimer().isActive());
        QCOMPARE(ps->retryPauseAfter(), -1);
    }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("successes");
        QTest::addColumn<int>("retry");
        QTest::addColumn<bool>("countdown");
        QTest::newRow("Success") << QByteArray(R"({"status": "Success"})") << 1 << -1 << false;
        QTest::newRow("Error with 5") << QByteArray(R"({"status": "Error", "retryPauseAfter": 5})") << 0 << 5 << true;
        QTest::newRow("Error alone") << QByteArray(R"({"status": "Error", "error_code": 7})") << 0 << -1 << false;
        QTest::newRow("lower-case success") << QByteArray(R"({"status": "success"})") << 0 << -1 << false;
        QTest::newRow("not JSON") << QByteArray("<html>") << 0 << -1 << false;
        QTest::newRow("inside response") << QByteArray(R"({"response": {"status": "Success"}})") << 0 << -1 << false;
    }
    void replies()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, successes);
        QFETCH(int, retry);
        QFETCH(bool, countdown);
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 30}});
        QVERIFY(!ps->inactivityTimer().isActive());
        QSignalSpy success(ps.get(), &PowerSavingManager::pauseRequestSuccess);
        ps->onReply(body);
        QCOMPARE(success.count(), successes);
        QCOMPARE(ps->retryPauseAfter(), retry);
        QCOMPARE(ps->inactivityTimer().isActive(), countdown);
    }

    // A network error asks again after 3 to 9 minutes; 429 and 401 are only reported.
    void requestErrors()
    {
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 30}});
        QSignalSpy network(ps.get(), &O1ControlJsonCallback::controlCommNetworkError);
        QSignalSpy auth(ps.get(), &O1ControlJsonCallback::endpointAuthenticationError);

        ps->onTooManyRequests(QNetworkReply::UnknownContentError, QStringLiteral("429"), 30);
        QCOMPARE(network.count(), 1);
        QVERIFY(!ps->inactivityTimer().isActive());
        ps->onAuthenticationError(401, QStringLiteral("401"), QStringLiteral("{}"));
        QCOMPARE(auth.count(), 1);
        QVERIFY(!ps->inactivityTimer().isActive());

        ps->onNetworkError(QNetworkReply::ServiceUnavailableError, QStringLiteral("503"));
        QCOMPARE(network.count(), 2);
        QVERIFY2(ps->retryPauseAfter() >= 3 && ps->retryPauseAfter() <= 9, qPrintable(QString::number(ps->retryPauseAfter())));
        QVERIFY(ps->inactivityTimer().isActive());
        QCOMPARE(ps->inactivityIntervalMs(), ps->retryPauseAfter() * kMinute);
    }

    // The guard after a resume, and the body with times never set sent as 0.
    void sending_data()
    {
        QTest::addColumn<qint64>("sinceResumeMs");   // -1: never resumed
        QTest::addColumn<bool>("sent");
        QTest::newRow("never resumed") << qint64(-1) << true;
        QTest::newRow("0 ms") << qint64(0) << true;
        QTest::newRow("1 ms") << qint64(1) << false;
        QTest::newRow("60000 ms") << qint64(60000) << false;
        QTest::newRow("60001 ms") << qint64(60001) << true;
    }
    void sending()
    {
        QFETCH(qint64, sinceResumeMs);
        QFETCH(bool, sent);
        const double scale = vplat::timeScale();
        const auto restoreScale = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        vplat::setTimeScale(1);
        if (sinceResumeMs >= 0)
            h().module().*ResumeAccess::member() = vplat::Clock::monotonicMs() - sinceResumeMs;
        h().rows().setRows({{QStringLiteral("3"), QStringLiteral("DISCONNECTED")}});
        auto ps = manager();
        QSignalSpy bodies(ps.get(), &PowerSavingManager::sendPauseRequest);
        QSignalSpy sentSignal(ps.get(), &PowerSavingManager::pauseRequestSent);
        ps->restart(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 0}});
        ps->onPerformInactityTimeoutTasks();
        QCOMPARE(bodies.count(), sent ? 1 : 0);
        QCOMPARE(sentSignal.count(), bodies.count());
        if (!sent)
            return;
        const QJsonObject body = bodies.first().first().toJsonObject();
        QCOMPARE(body.value("agentAPIType").toString(), QStringLiteral("AgentAPIReadyToPause"));
        QCOMPARE(body.value("pauseReason").toString(), QStringLiteral("OFF_HOUR_DISCONECTED"));
        for (const char *key : {"currentWorkhourStartTime", "currentWorkhourEndTime", "nextWorkhourStartTime",
                                "nextWorkhourEndTime"})
            QCOMPARE(body.value(QLatin1String(key)).toVariant().toLongLong(), qint64(0));
        QVERIFY(body.contains("vmRegKey"));
        QVERIFY(body.contains("apiTimestamp"));
    }

    void noSendingInPauseOrWithActiveSession()
    {
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        auto ps = manager();
        QSignalSpy bodies(ps.get(), &PowerSavingManager::sendPauseRequest);
        ps->onPerformInactityTimeoutTasks();
        h().rows().setRows({});
        h().module().onSystemPowerPausing();
        ps->onPerformInactityTimeoutTasks();
        QCOMPARE(bodies.count(), 0);
    }

    // What a maintenance restart saves, by the state at the restart.
    void maintenanceRestart()
    {
        vplat::Clock::setManual(utc(10, 8, 13, 27));
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("ACTIVE")}});
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 480}, {"minTimeBetweenShifts", 960}, {"sleepAfterDisconnect", 30}});
        ps->onServiceMaintenanceRestart();
        QCOMPARE(storeValue("passedWaitTime"), QStringLiteral("-1"));
        QCOMPARE(storeValue("powerSavingStateSavedTime"), QString::number(vplat::Clock::currentMSecsSinceEpoch()));
        QCOMPARE(storeValue("previousTimerTime"), QStringLiteral("0"));

        // Off hours, no session, no countdown running.
        vplat::Clock::setWallTime(utc(10, 20, 0));
        h().rows().setRows({});
        ps->onServiceMaintenanceRestart();
        QCOMPARE(storeValue("passedWaitTime"), QStringLiteral("0"));

        // A running countdown saves its full length and what has passed (none here).
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        ps->onSessionDisconnectDetected(2);
        QVERIFY(ps->inactivityTimer().isActive());
        ps->onServiceMaintenanceRestart();
        QCOMPARE(storeValue("previousTimerTime"), QString::number(30 * kMinute));
        QVERIFY(storeValue("passedWaitTime").toLongLong() >= 0);
        ps->stop();
    }

    // Idle sessions off hours: the monitor's limit, the warning, and the list that a
    // maintenance restart leaves is read once.
    void idleSessions()
    {
        storeValues({{"idleShownConnectionsPowersaving",
                      QStringLiteral("{\n    \"idleShownConnectionsPowersaving\": [\n        3\n    ]\n}\n")},
                     {"powerSavingStateSavedTime", QString::number(vplat::Clock::currentMSecsSinceEpoch())}});
        auto ps = manager();
        QCOMPARE(ps->previousIdleShownConnections(), QList<int>{3});
        QCOMPARE(storeValue("idleShownConnectionsPowersaving"), QStringLiteral("{\n}\n"));
        ActionRecorder actions(ps.get());
        ps->restart(idlePolicy());
        QVERIFY(ps->idleMonitor());
        QCOMPARE(ps->idleMonitor()->idleTimeout(), 600);
        ps->onIdleSessionDetected(2);
        QCOMPARE(actions.texts, QStringList{QStringLiteral("2||Idle|120|7|audit")});
        // Warned before the restart: never below 30 s, the host knows no session 3 here so
        // the full warning stays.
        ps->onIdleSessionDetected(3);
        QCOMPARE(actions.texts.last(), QStringLiteral("3||Idle|120|7|audit"));
        QVERIFY(ps->previousIdleShownConnections().isEmpty());
        QVERIFY(!ps->isIdleTimedOutSession(QDateTime()));
        ps->stop();
        QVERIFY(!ps->idleMonitor());
    }

    // A session the time limits have already warned as idle gets no second warning from
    // power saving; another idle session does.
    void idleSkippedWhenTimeLimitsWarned()
    {
        h().module().onSetTimeLimitsHandler(QJsonObject{{"idleTimeout", 10}});
        h().rows().setRows({SessionRow{"2", "ACTIVE", 100, -1, 700}});
        QTRY_VERIFY_WITH_TIMEOUT(h().module().isIdleShownConnectionInTimeLimit(2), 60000);
        QVERIFY(!h().module().isIdleShownConnectionInTimeLimit(3));
        auto ps = manager();
        ActionRecorder actions(ps.get());
        ps->restart(idlePolicy());
        LogCapture log;
        ps->onIdleSessionDetected(2);
        ps->onIdleSessionDetected(3);
        QCOMPARE(actions.texts, QStringList{QStringLiteral("3||Idle|120|7|audit")});
        QVERIFY(log.contains(QStringLiteral(
            "Session had already idle in timelimit manager, no action will be taken for powerSaving:  2")));
        ps->stop();
        h().module().stopTimeLimitsManager();
    }

    // Both managers' monitors poll on their threads while this thread asks for the sessions
    // they found and saves its lists as a maintenance restart does; the stops end both.
    void monitorsPollWhileListsAreSaved()
    {
        h().rows().setRows({SessionRow{"2", "ACTIVE", 100, -1, 700}, SessionRow{"3", "DISCONNECTED", 100, 400, 400}});
        auto ps = manager();
        ps->restart(QJsonObject{{"shiftDuration", 0},
                                {"sleepAfterDisconnect", -1},
                                {"disconnectOnInactivity", 10},
                                {"disconnectOnInactivityTimeout", 2}});
        VLConnectionManager vl;
        vl.setAgentModule(&h().module());
        vl.initialize();
        vl.restart(QJsonObject{{"inactivityTime", 5}});
        QVERIFY(ps->idleMonitor() && vl.idleMonitor());
        MonitorRecorder recorded(vl.idleMonitor());
        QStringList reports;
        const int before = h().rows().listCalls();
        const auto readAndSave = [&] {
            const bool warned = ps->isIdleShownConnection(2);
            ps->onServiceMaintenanceRestart();
            vl.onServiceMaintenanceRestart();
            reports << recorded.take();
            return warned && !reports.isEmpty() && h().rows().listCalls() >= before + 10;
        };
        QTRY_VERIFY_WITH_TIMEOUT(readAndSave(), 60000);
        QCOMPARE(reports.first(), QStringLiteral("disconnected 3"));
        QCOMPARE(storeValue("idleShownConnectionsPowersaving"),
                 QStringLiteral("{\n    \"idleShownConnectionsPowersaving\": [\n        2\n    ]\n}\n"));
        ps->stop();
        vl.stop();
        QVERIFY(!ps->idleMonitor() && !vl.idleMonitor());
    }

    // The same policy sent again after a withdrawal applies again: off hours with a
    // disconnected session, its countdown runs again.
    void samePolicyAfterWithdrawal()
    {
        LimitsModule &module = h().module();
        h().rows().setRows({{QStringLiteral("2"), QStringLiteral("DISCONNECTED")}});
        const QJsonObject policy{{"shiftDuration", 0}, {"sleepAfterDisconnect", 30}, {"graceTime", 0}};
        module.onSetPowerSavingConfigHandler(policy);
        QVERIFY(module.powerSavingManager());
        QVERIFY(module.powerSavingManager()->inactivityTimer().isActive());
        module.stopPowerSavingManager();
        QVERIFY(!module.powerSavingManager()->inactivityTimer().isActive());
        module.onSetPowerSavingConfigHandler(policy);
        QVERIFY(module.powerSavingManager()->inactivityTimer().isActive());
        QCOMPARE(module.powerSavingManager()->inactivityIntervalMs(), 30 * kMinute);
    }

    // The module makes one manager for two policies and links it once; a multi-user host
    // refuses the policy; a connection policy before the endpoints is dropped.
    void moduleWiring()
    {
        LimitsModule &module = h().module();
        const QJsonObject policy{{"shiftDuration", 0}, {"sleepAfterDisconnect", -1}};
        module.onSetPowerSavingConfigHandler(policy);
        PowerSavingManager *first = module.powerSavingManager();
        QVERIFY(first);
        module.onSetPowerSavingConfigHandler(QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", -2}});
        QCOMPARE(module.powerSavingManager(), first);
        LogCapture log;
        Q_EMIT module.systemPowerResumed(true);
        QTRY_COMPARE(log.count(QStringLiteral("onSystemPowerResumed Sleep Ignore")), 1);
        // A sentinel queued after it: nothing else followed.
        bool drained = false;
        QMetaObject::invokeMethod(&module, [&drained] { drained = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(drained);
        QCOMPARE(log.count(QStringLiteral("onSystemPowerResumed Sleep Ignore")), 1);

        module.onSetVLConnectionConfigHandler(QJsonObject{{"inactivityTime", 5}});
        QVERIFY(!module.connectionManager());
        QVERIFY(log.contains(QStringLiteral("Endpoint not specified for Velmora connection, It will not be monitored")));

        module.stopPowerSavingAndConnectionManagers();
        QVERIFY(!module.powerSavingManager());
        module.m_multiUserHost = true;
        module.onSetPowerSavingConfigHandler(policy);
        QVERIFY(!module.powerSavingManager());
        QVERIFY(log.contains(QStringLiteral("PowerSavingPolicy for multi user OS not implemented")));
    }
};

VELMORA_TEST(TstPowerSavingManager, "powersavingmanager")
#include "tst_powersavingmanager.moc"
