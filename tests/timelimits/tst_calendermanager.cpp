#include "limitsfixture.h"
#include "localzone.h"
#include "logcapture.h"
#include "testregistry.h"

#include "util/sessionpolicy.h"

#include "vplat/clock.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QTest>
#include <QTime>

#include <ctime>
#include <memory>

namespace {

constexpr qint64 kHourMs = 3600000;
constexpr qint64 kDayMs = 24 * kHourMs;

QJsonObject hours(const QString &start, const QString &end, const QString &days = QString(), int offset = 0)
{
    QJsonObject policy{{"startTime", start}, {"endTime", end}, {"idleTimeout", 600}};
    if (!days.isNull())
        policy.insert(QStringLiteral("activeDays"), days);
    if (offset != 0)
        policy.insert(QStringLiteral("utcOffset"), offset);
    return policy;
}

}  // namespace

// The work-hours calendar on a clock held at Wednesday 2026-12-09 12:00 UTC (the
// machine's zone UTC): its policy, its time arithmetic, its rule and its daily cycle.
class TstCalenderManager : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }
    O1CalenderManager &calendar() { return *h().module().calenderManager(); }

    // The policy's settings, without its timers and monitor.
    void applied(const QJsonObject &policy)
    {
        calendar().start(policy);
        calendar().stop();
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
        h().module().createCalenderManager();
    }
    void cleanup()
    {
        m_harness.reset();
        useUtcLocalTime();
    }

    void keysAndDefaults_data()
    {
        QTest::addColumn<QJsonObject>("policy");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("idleTimeout");
        const QString idle10 = QStringLiteral(
            "Your session has been idle for 10 min. Your session will be logged off shortly. If you wish to "
            "continue, click Ok.");
        QTest::newRow("defaults") << QJsonObject{{"idleTimeout", 600}} << "Velmoraagent" << idle10 << 4 << 600;
        QTest::newRow("disconnect") << QJsonObject{{"idleTimeout", 659}, {"action", "disconnect"}} << "Velmoraagent"
                                    << idle10 << 2 << 659;
        QTest::newRow("Disconnect is not disconnect")
            << QJsonObject{{"idleTimeout", 600}, {"action", "Disconnect"}} << "Velmoraagent" << idle10 << 4 << 600;
        QTest::newRow("own texts, trimmed message, empty title kept")
            << QJsonObject{{"title", ""}, {"message", "  Bye  "}, {"idleTimeout", 60}} << "" << "Bye" << 4 << 60;
        QTest::newRow("null title, text idle time-out")
            << QJsonObject{{"title", QJsonValue::Null}, {"idleTimeout", "600"}} << "Velmoraagent"
            << "Your session has been idle for 0 min. Your session will be logged off shortly. If you wish to "
               "continue, click Ok."
            << 4 << 0;
    }
    void keysAndDefaults()
    {
        QFETCH(QJsonObject, policy);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(int, action);
        QFETCH(int, idleTimeout);
        applied(policy);
        QCOMPARE(calendar().title(), title);
        QCOMPARE(calendar().message(), message);
        QCOMPARE(calendar().action(), action);
        QCOMPARE(calendar().idleTimeout(), idleTimeout);
    }

    // Today's time when still ahead, even on a day off; else the next work day, at most 8
    // days ahead.
    void findTimeTill_data()
    {
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("days");
        QTest::addColumn<int>("offset");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("later today") << "17:00" << "" << 0 << 5 * kHourMs;
        QTest::newRow("later today, a day off") << "17:00" << "2" << 0 << 5 * kHourMs;
        QTest::newRow("tomorrow") << "09:00" << "" << 0 << 21 * kHourMs;
        QTest::newRow("next Monday") << "09:00" << "2" << 0 << 4 * kDayMs + 21 * kHourMs;
        QTest::newRow("Monday to Friday from Wednesday") << "09:00" << "23456" << 0 << 21 * kHourMs;
        QTest::newRow("no work day: 8 days ahead") << "09:00" << "0" << 0 << 7 * kDayMs + 21 * kHourMs;
        QTest::newRow("UTC+1: 09:00 is 08:00 UTC") << "09:00" << "" << 3600 << 20 * kHourMs;
        QTest::newRow("UTC+1: now is not ahead") << "13:00" << "" << 3600 << kDayMs;
    }
    void findTimeTill()
    {
        QFETCH(QString, time);
        QFETCH(QString, days);
        QFETCH(int, offset);
        QFETCH(qint64, ms);
        applied(hours(QStringLiteral("09:00"), QStringLiteral("17:00"), days));
        QCOMPARE(calendar().findTimeTill(QTime::fromString(time, QStringLiteral("hh:mm")), offset), ms);
    }

    // However far the policy's zone lies ahead of or behind the machine's, the result is a
    // moment ahead at the policy's clock time, at most 8 days away. The machine on UTC and
    // on Berlin time, late in the evening and at Berlin's two changes of the clock.
    void findTimeTillAnyZone_data()
    {
        QTest::addColumn<QByteArray>("machineZone");
        QTest::addColumn<QDateTime>("now");
        const QList<QPair<const char *, QDateTime>> instants{
            {"22:45", QDateTime(QDate(2026, 12, 9), QTime(22, 45), Qt::UTC)},
            {"23:30", QDateTime(QDate(2026, 12, 9), QTime(23, 30), Qt::UTC)},
            {"spring change", QDateTime(QDate(2026, 3, 29), QTime(0, 30), Qt::UTC)},
            {"autumn change", QDateTime(QDate(2026, 10, 25), QTime(0, 30), Qt::UTC)},
            {"00:10", QDateTime(QDate(2026, 12, 9), QTime(0, 10), Qt::UTC)}};
        for (const QByteArray &zone : {QByteArray("UTC"), QByteArray("Europe/Berlin")}) {
            for (const auto &[name, now] : instants)
                QTest::addRow("%s, %s", zone.constData(), name) << zone << now;
        }
    }
    void findTimeTillAnyZone()
    {
        QFETCH(QByteArray, machineZone);
        QFETCH(QDateTime, now);
        qputenv("TZ", machineZone);
        tzset();
        vplat::Clock::setManual(now);
        QCOMPARE(vplat::Clock::nowLocal().offsetFromUtc() != 0, machineZone != "UTC");
        // Thousands of debug lines of the arithmetic say nothing here.
        const LogCapture quiet;
        const QList<int> offsets{-43200, -36000, -18000, -3600, 0, 3600, 19800, 36000, 46800, 50400};
        for (const QString &days : {QString(), QStringLiteral("1"), QStringLiteral("7")}) {
            applied(hours(QStringLiteral("09:00"), QStringLiteral("17:00"), days));
            for (const QTime &time : {QTime(0, 0), QTime(8, 59), QTime(23, 59)}) {
                for (const int offset : offsets) {
                    const qint64 ms = calendar().findTimeTill(time, offset);
                    const QDateTime at = now.addMSecs(ms);
                    const QString row = QStringLiteral("days '%1' time %2 offset %3: %4 ms, at %5")
                                            .arg(days, time.toString(QStringLiteral("hh:mm")))
                                            .arg(offset)
                                            .arg(ms)
                                            .arg(at.toString(Qt::ISODate));
                    QVERIFY2(ms > 0 && ms <= 8 * kDayMs, qPrintable(row));
                    QVERIFY2(at.toOffsetFromUtc(offset).time() == time, qPrintable(row));
                }
            }
        }
    }

    // Work hours 09:00-17:00 and idle time-out 600 s are those of the policy's zone: its
    // date, its weekday, its start and end, whatever the machine's zone and date. Each
    // row: off hours or not, and the seconds counted for a session idle since 20 minutes
    // before; on the machine's UTC and Berlin time, on the days of Berlin's two changes of
    // the clock and the days before them, and in December.
    void policyZoneHours_data()
    {
        QTest::addColumn<QByteArray>("machineZone");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("off");
        QTest::addColumn<qint64>("counted");
        struct Row {
            int offset;
            QTime at;
            bool off;
            qint64 counted;
        };
        // +1 h at 23:30: the early morning of its next day, before that day's end.
        const QList<Row> rows{{36000, QTime(23, 30), false, -27000}, {36000, QTime(3, 0), false, -14400},
                              {36000, QTime(12, 30), true, 1200},    {-28800, QTime(3, 0), true, 1200},
                              {-28800, QTime(20, 0), false, -18000}, {3600, QTime(23, 30), true, -59400},
                              {0, QTime(12, 0), false, -18000}};
        const QList<QDate> days{QDate(2026, 3, 28), QDate(2026, 3, 29), QDate(2026, 10, 24), QDate(2026, 10, 25),
                                QDate(2026, 12, 9)};
        for (const QByteArray &zone : LocalZone::zones()) {
            for (const QDate &day : days) {
                for (const Row &row : rows) {
                    const QDateTime now(day, row.at, Qt::UTC);
                    QTest::addRow("%s, %s, %+d s", zone.constData(), qPrintable(now.toString(Qt::ISODate)),
                                  row.offset)
                        << zone << now << row.offset << row.off << row.counted;
                }
            }
        }
    }
    void policyZoneHours()
    {
        QFETCH(QByteArray, machineZone);
        QFETCH(QDateTime, now);
        QFETCH(int, offset);
        QFETCH(bool, off);
        QFETCH(qint64, counted);
        const LocalZone zone(machineZone);
        vplat::Clock::setManual(now);
        const LogCapture quiet;
        const QTime start(9, 0);
        const QTime end(17, 0);
        const QDateTime since = now.addSecs(-1200).toLocalTime();
        const QString sinceMs = QString::number(since.toMSecsSinceEpoch());

        applied(hours(QStringLiteral("09:00"), QStringLiteral("17:00"), QString(), offset));
        QCOMPARE(calendar().isOffHour(start, end, offset), off);
        QCOMPARE(calendar().countedIdleSeconds(since), counted);
        QCOMPARE(calendar().isTimedOutSinceString(sinceMs), counted > 600);

        // Every weekday but the policy's today is a work day: a day off, whose whole idle
        // time counts, whichever weekday the machine's date is.
        const int policyWeekday = now.addSecs(offset).date().dayOfWeek();
        QString otherDays;
        for (int day = 1; day <= 7; ++day) {
            if (day != policyWeekday)
                otherDays += QChar(QLatin1Char(char('0' + day % 7 + 1)));
        }
        applied(hours(QStringLiteral("09:00"), QStringLiteral("17:00"), otherDays, offset));
        QVERIFY(calendar().isOffHour(start, end, offset));
        QCOMPARE(calendar().countedIdleSeconds(since), qint64(1200));
        QVERIFY(calendar().isTimedOutSinceString(sinceMs));
    }

    // Work hours 09:00-17:00 at UTC+10 on a machine on UTC: off hours at 22:00 UTC, the
    // next start an hour away; when it comes, work hours begin and last until 07:00 UTC,
    // and no monitor runs meanwhile.
    void openingInPolicyZone()
    {
        vplat::Clock::setManual(QDateTime(QDate(2026, 12, 9), QTime(22, 0), Qt::UTC));
        calendar().restart(hours(QStringLiteral("09:00"), QStringLiteral("17:00"), QString(), 36000));
        QTRY_VERIFY_WITH_TIMEOUT(calendar().idleMonitor() != nullptr, 60000);
        QCOMPARE(calendar().openHoursTimer().interval(), int(kHourMs));

        vplat::Clock::advance(kHourMs);
        calendar().onStartOpeningHoursTasks();
        QVERIFY(!calendar().idleMonitor());
        QVERIFY(calendar().offHoursTimer().isActive());
        QCOMPARE(calendar().offHoursTimer().interval(), int(8 * kHourMs));
    }

    void isOffHour_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("days");
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("off");
        QTest::newRow("within") << "09:00" << "17:00" << "" << 0 << false;
        QTest::newRow("before start") << "13:00" << "17:00" << "" << 0 << true;
        QTest::newRow("after end") << "06:00" << "11:00" << "" << 0 << true;
        QTest::newRow("22:00 to 06:00 is always off") << "22:00" << "06:00" << "" << 0 << true;
        QTest::newRow("a day off") << "09:00" << "17:00" << "2" << 0 << true;
        QTest::newRow("Wednesday is 4") << "09:00" << "17:00" << "4" << 0 << false;
        QTest::newRow("UTC+1 start 13:00 is now") << "13:00" << "17:00" << "" << 3600 << false;
        QTest::newRow("UTC+1 end 12:30 has passed") << "09:00" << "12:30" << "" << 3600 << true;
    }
    void isOffHour()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, days);
        QFETCH(int, offset);
        QFETCH(bool, off);
        applied(hours(start, end, days, offset));
        const QString format = QStringLiteral("hh:mm");
        QCOMPARE(calendar().isOffHour(QTime::fromString(start, format), QTime::fromString(end, format), offset), off);
    }

    // Idle time before today's end does not count on a work day; on a day off all of it does.
    void rule_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("days");
        QTest::addColumn<int>("idleTimeout");
        QTest::addColumn<qint64>("sinceAgo");
        QTest::addColumn<bool>("timedOut");
        QTest::newRow("before today's end") << "17:00" << "" << 600 << qint64(7200) << false;
        QTest::newRow("since before the end, counted from it") << "11:00" << "" << 600 << qint64(10800) << true;
        QTest::newRow("since after the end, 300 s") << "11:00" << "" << 600 << qint64(300) << false;
        QTest::newRow("since after the end, 660 s") << "11:00" << "" << 600 << qint64(660) << true;
        QTest::newRow("day off, 660 s") << "17:00" << "2" << 600 << qint64(660) << true;
        QTest::newRow("day off, 540 s") << "17:00" << "2" << 600 << qint64(540) << false;
        QTest::newRow("time-out 0, one second") << "17:00" << "2" << 0 << qint64(1) << true;
    }
    void rule()
    {
        QFETCH(QString, end);
        QFETCH(QString, days);
        QFETCH(int, idleTimeout);
        QFETCH(qint64, sinceAgo);
        QFETCH(bool, timedOut);
        QJsonObject policy = hours(QStringLiteral("06:00"), end, days);
        policy.insert(QStringLiteral("idleTimeout"), idleTimeout);
        applied(policy);
        const qint64 since = vplat::Clock::currentMSecsSinceEpoch() - sinceAgo * 1000;
        QCOMPARE(calendar().isTimedOutSinceString(QString::number(since)), timedOut);
    }

    // Idle: warned for 300 s, then the policy's action; disconnected: logged off at once.
    void actions()
    {
        applied(QJsonObject{{"startTime", "09:00"}, {"endTime", "17:00"}, {"title", "T"}, {"message", "M"},
                            {"action", "disconnect"}});
        disconnect(&calendar(), nullptr, &h().module(), nullptr);
        ActionRecorder recorded(&calendar());
        calendar().onIdleSessionDetected(2);
        calendar().onDisconnectedSessionDetected(3);
        QCOMPARE(recorded.texts, (QStringList{"2|T|M|300|2|-", "3|||0|3|-"}));
    }

    // Work hours: the end and the next start armed, no monitor. Off hours: the off-hours
    // tasks at once, a monitor, the next start armed; an unchanged policy changes
    // nothing, a changed one starts over.
    void cycleAndRestart()
    {
        const QJsonObject work = hours(QStringLiteral("09:00"), QStringLiteral("17:00"));
        calendar().restart(work);
        QCOMPARE(calendar().storedHash(), policyHash(work));
        QVERIFY(calendar().offHoursTimer().isActive());
        QCOMPARE(calendar().offHoursTimer().interval(), int(5 * kHourMs));
        QCOMPARE(calendar().openHoursTimer().interval(), int(21 * kHourMs));
        QVERIFY(!calendar().idleMonitor());

        const QJsonObject off = hours(QStringLiteral("09:00"), QStringLiteral("11:00"));
        calendar().restart(off);
        QTRY_VERIFY_WITH_TIMEOUT(calendar().idleMonitor() != nullptr, 60000);
        QVERIFY(!calendar().offHoursTimer().isActive());
        QCOMPARE(calendar().openHoursTimer().interval(), int(21 * kHourMs));
        O1IdleSessionMonitor *monitor = calendar().idleMonitor();
        QVERIFY(monitor->isRunning());

        calendar().restart(off);
        QCOMPARE(calendar().idleMonitor(), monitor);

        calendar().onStartOpeningHoursTasks();
        QVERIFY(!calendar().idleMonitor());
        QVERIFY(calendar().offHoursTimer().isActive());
        QCOMPARE(calendar().offHoursTimer().interval(), 0);
    }

    // A policy without a valid start or end arms nothing and ends what ran; its
    // fingerprint is kept, so the same policy again changes nothing.
    void invalidTimes_data()
    {
        QTest::addColumn<QJsonObject>("policy");
        QTest::newRow("no start") << QJsonObject{{"endTime", "11:00"}};
        QTest::newRow("end not hh:mm") << QJsonObject{{"startTime", "09:00"}, {"endTime", "5pm"}};
    }
    void invalidTimes()
    {
        QFETCH(QJsonObject, policy);
        calendar().restart(hours(QStringLiteral("09:00"), QStringLiteral("11:00")));
        QTRY_VERIFY_WITH_TIMEOUT(calendar().idleMonitor() != nullptr, 60000);
        calendar().restart(policy);
        QCOMPARE(calendar().storedHash(), policyHash(policy));
        QVERIFY(!calendar().idleMonitor());
        QVERIFY(!calendar().offHoursTimer().isActive());
        QVERIFY(!calendar().openHoursTimer().isActive());
        QVERIFY(!calendar().isTimedOutSinceString(QStringLiteral("0")));
    }
};

VELMORA_TEST(TstCalenderManager, "calendermanager")
#include "tst_calendermanager.moc"
