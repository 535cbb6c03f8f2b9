/*
 * Checks the process-wide time scale and the replaceable clock. The scaling tests set a factor and
 * compare the converted intervals, and manualClock() steps a manual clock by hand before going
 * back to the system one. Both settings are global, so cleanup() restores them after each test and
 * data row.
 */
#include "testregistry.h"

#include "vplat/clock.h"
#include "vplat/timescale.h"

#include <QTest>
#include <QTimeZone>
#include <limits>

class TstTimeScale : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without this, a factor such as 1000 or a stopped manual clock would carry over into whatever
    // runs next in the process.
    void cleanup()
    {
        vplat::setTimeScale(1.0);
        vplat::Clock::useSystem();
    }

    void scaling_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("production") << 1.0 << qint64(60000) << qint64(60000);
        QTest::newRow("60 s in a test") << 0.01 << qint64(60000) << qint64(600);
        QTest::newRow("30 min in a test") << 0.001 << qint64(1800000) << qint64(1800);
        // 200 * 0.0001 is 0.02 ms; a positive interval is raised to 1 rather than becoming zero,
        // while the next row keeps a true zero.
        QTest::newRow("floor is 1 ms") << 0.0001 << qint64(200) << qint64(1);
        QTest::newRow("zero stays zero") << 0.01 << qint64(0) << qint64(0);
        QTest::newRow("slower") << 2.0 << qint64(1000) << qint64(2000);
        // 3 * 0.5 is 1.5, which rounds up to 2.
        QTest::newRow("rounded") << 0.5 << qint64(3) << qint64(2);
    }

    void scaling()
    {
        QFETCH(double, scale);
        QFETCH(qint64, interval);
        QFETCH(qint64, expected);
        vplat::setTimeScale(scale);
        QCOMPARE(vplat::scaledMs(interval), expected);
        // The int overload is tried only with intervals that survive the cast.
        if (interval <= std::numeric_limits<int>::max())
            QCOMPARE(qint64(vplat::scaledMs(int(interval))), expected);
        QCOMPARE(vplat::scaled(std::chrono::milliseconds(interval)).count(), expected);
    }

    void invalidScaleIgnored()
    {
        vplat::setTimeScale(0.25);
        vplat::setTimeScale(0.0);
        vplat::setTimeScale(-1.0);
        // Zero and negative factors leave the last valid one in force.
        QCOMPARE(vplat::timeScale(), 0.25);
    }

    void intClampsInsteadOfOverflowing()
    {
        vplat::setTimeScale(1000.0);
        // A thousand times the largest int does not fit, so the result stays at that limit.
        QCOMPARE(vplat::scaledMs(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
    }

    // The manual clock moves only when told; a wall-time change leaves the monotonic
    // reading alone, and the system clock comes back after it.
    void manualClock()
    {
        const QDateTime start(QDate(2026, 12, 10), QTime(16, 13, 27), QTimeZone::utc());
        vplat::Clock::setManual(start);
        QVERIFY(vplat::Clock::isManual());
        QCOMPARE(vplat::Clock::nowUtc(), start);
        QCOMPARE(vplat::Clock::monotonicMs(), qint64(0));
        vplat::Clock::advance(1500);
        vplat::Clock::advance(-10);
        // The step of -10 is ignored: the reading is 1500 ms after the start, not 1490.
        QCOMPARE(vplat::Clock::nowUtc(), start.addMSecs(1500));
        QCOMPARE(vplat::Clock::monotonicMs(), qint64(1500));
        vplat::Clock::setWallTime(start.addDays(-1));
        QCOMPARE(vplat::Clock::currentMSecsSinceEpoch(), start.addDays(-1).toMSecsSinceEpoch());
        QCOMPARE(vplat::Clock::monotonicMs(), qint64(1500));
        QCOMPARE(vplat::Clock::nowLocal(), start.addDays(-1).toLocalTime());

        vplat::Clock::useSystem();
        // The one-minute margin allows for time passing between the two readings.
        QVERIFY(qAbs(vplat::Clock::currentMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) < 60000);
        const qint64 a = vplat::Clock::monotonicMs();
        QVERIFY(vplat::Clock::monotonicMs() >= a);
    }
};

VELMORA_TEST(TstTimeScale, "timescale")
#include "tst_timescale.moc"
