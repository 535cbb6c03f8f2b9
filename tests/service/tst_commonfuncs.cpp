/*
 * Checks the shared helpers against values worked out independently here or written as literals.
 * The random number tests pass in a fixed clock, so each draw can be predicted from the time of
 * day. The URL tests change process-wide settings (control URLs, host config, secrets folder) and
 * read the getters again after each change. Slots run in the order they are declared, and what
 * controlUrls() sets stays set for those after it.
 */
#include "common/commonfuncs.h"
#include "o1localsecrets.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>

// The shared helpers: bounded random numbers seeded from the time of day, the version
// texts and the control-server and crash-report URLs.
class TstCommonFuncs : public QObject {
    Q_OBJECT

    // What the generator must draw for a seed: Qt's engine is the standard Mersenne
    // Twister seeded through a seed sequence of the one value.
    static quint32 firstDraw(quint32 seed)
    {
        // A seed sequence spreads the one value over the engine's whole state, so seeding the
        // engine with the plain number would draw something else. It has to be a named object
        // because the engine takes it by non-const reference.
        std::seed_seq sequence{seed};
        std::mt19937 engine(sequence);
        return quint32(engine());
    }

    // The time is captured by value, so the clock gives the same answer however often the helper
    // asks.
    static std::function<QTime()> clockAt(const QTime &time)
    {
        return [time] { return time; };
    }

private Q_SLOTS:
    void randomNumber_data()
    {
        QTest::addColumn<uint>("low");
        QTest::addColumn<uint>("high");
        QTest::addColumn<uint>("fallback");
        QTest::addColumn<QTime>("now");
        // 09:15:30.250 is 33330250 ms into the day, and that number is the seed.
        QTest::newRow("retry window, morning") << 60000u << 180000u << 60000u << QTime(9, 15, 30, 250);
        QTest::newRow("retry window, midnight") << 60000u << 180000u << 60000u << QTime(0, 0, 0, 0);
        QTest::newRow("retry window, last ms") << 60000u << 180000u << 60000u << QTime(23, 59, 59, 999);
        QTest::newRow("full range") << 0u << 0xFFFFFFFFu << 7u << QTime(12, 0, 0, 1);
        // An invalid time has to draw as seed 0, the same seed as midnight.
        QTest::newRow("invalid clock seeds 0") << 10u << 20u << 1u << QTime();
    }

    void randomNumber()
    {
        QFETCH(uint, low);
        QFETCH(uint, high);
        QFETCH(uint, fallback);
        QFETCH(QTime, now);
        const quint32 seed = now.isValid() ? quint32(now.msecsSinceStartOfDay()) : 0u;
        // Scales the 32-bit draw onto the span by a 64-bit multiply and shift. For 60000 to 180000
        // the span is 120000: a draw of 0x80000000 gives 120000, and the largest draw, 0xFFFFFFFF,
        // gives 179999, so high itself is never reached.
        const quint32 expected = low + quint32((quint64(firstDraw(seed)) * quint64(high - low)) >> 32);
        const unsigned int value = getRandomNumberBetween(low, high, fallback, clockAt(now));
        QCOMPARE(value, expected);
        QVERIFY(value >= low && value < high);
        // Seeded from the time of day alone: the same millisecond draws the same number.
        QCOMPARE(getRandomNumberBetween(low, high, fallback, clockAt(now)), value);
    }

    void randomNumberEdges()
    {
        const auto now = clockAt(QTime(10, 0, 0, 5));
        // Equal bounds give that bound, not the fallback; reversed bounds give the fallback.
        QCOMPARE(getRandomNumberBetween(500, 500, 9, now), 500u);
        QCOMPARE(getRandomNumberBetween(200, 100, 42, now), 42u);
        QCOMPARE(getRandomNumberBetween(1, 0, 3, now), 3u);
        bool differs = false;
        // Two neighbouring milliseconds may happen to draw the same number, so one differing pair
        // among 50 is enough.
        for (int ms = 0; ms < 50 && !differs; ++ms)
            differs = getRandomNumberBetween(60000, 180000, 0, clockAt(QTime(10, 0, 0, ms)))
                      != getRandomNumberBetween(60000, 180000, 0, clockAt(QTime(10, 0, 0, ms + 1)));
        QVERIFY(differs);
        // Without a clock argument the seed is not known here, so only the range can be checked.
        const unsigned int live = getRandomNumberBetween(60000, 180000, 60000);
        QVERIFY(live >= 60000 && live < 180000);
    }

    void versionTexts()
    {
        // The build number appears in both texts, so a new build changes both literals.
        QCOMPARE(getAgentVersion(), QStringLiteral("3.8.1(2298)"));
        QCOMPARE(getAgentBuildNumber(), QStringLiteral("2298"));
    }

    void controlUrls()
    {
        // Needs a process in which no control URL has been set yet. The URL stays empty until both
        // the base and the API path are given.
        QVERIFY(getControlUrl().isEmpty());
        QVERIFY(getLogUploadUrl().startsWith(QLatin1String("https://")));
        QVERIFY(getLogUploadUrl().endsWith(QLatin1String("/uploadlogs")));
        const QString builtInUpload = getLogUploadUrl();
        setControlBaseUrl(QStringLiteral("https://127.0.0.1:8443/"));
        QVERIFY(getControlUrl().isEmpty());
        setControlApiUrl(QStringLiteral("api/farmagent/v1/"));
        QCOMPARE(getControlUrl(), QStringLiteral("https://127.0.0.1:8443/api/farmagent/v1/"));
        // The log upload keeps the built-in host when the base is overridden.
        QCOMPARE(getLogUploadUrl(), builtInUpload);
    }

    // The built-in hosts are the installation's: every upload URL follows them, the
    // override file's control URL moves none of them.
    void builtInHostsFromInstallation()
    {
        // The host config is shared by the whole process, so it is saved here and put back at the
        // end for later slots.
        const vplat::HostConfig before = vplat::Host::instance().config();
        vplat::HostConfig config = before;
        // Each host gets its own port, so a URL built from the wrong one fails: 7001 log upload,
        // 7002 crash report, 7003 minidump. Port 8443 of the control base must show up in none of
        // them.
        config.controlHost = QStringLiteral("127.0.0.1:7001");
        config.crashReportHost = QStringLiteral("127.0.0.1:7002");
        config.minidumpHost = QStringLiteral("127.0.0.1:7003");
        vplat::Host::install(config);
        setControlBaseUrl(QStringLiteral("https://127.0.0.1:8443/"));
        QCOMPARE(getLogUploadUrl(), QStringLiteral("https://127.0.0.1:7001/uploadlogs"));
        QVERIFY(getCrashReportUploadUrl().startsWith(QLatin1String("https://127.0.0.1:7002/api/2/apps/")));
        QVERIFY(getCrashUploadServiceUrl().startsWith(QLatin1String("https://127.0.0.1:7003/api/1742/minidump/?sentry_key=")));
        vplat::Host::install(before);
    }

    void crashReportValuesFromSettings()
    {
        QTemporaryDir dir;
        // The new folder holds no settings file yet, so the first checks see the built-in values.
        o1works::O1LocalSecrets::setDefaultFolder(dir.path());
        QVERIFY(getCrashReportUploadUrl().endsWith(
            QLatin1String("/api/2/apps/6c04e8b2d7a15f39c8e260b4a7d31e95/crashes/upload")));
        QVERIFY(getCrashUploadServiceUrl().endsWith(
            QLatin1String("/minidump/?sentry_key=a92d7c40e6b18f53d27a0c95e4b36f18")));
        QVERIFY(getCrashReportUploadUrl().startsWith(QLatin1String("https://")));
        QVERIFY(!getCrashReportAppId().isEmpty());

        QFile ini(dir.filePath(o1works::O1LocalSecrets::fileName()));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        ini.write("[crashreport]\nappToken=00112233445566778899aabbccddeeff\nuploadKey=ffeeddccbbaa99887766554433221100\n");
        // Closing flushes the text to disk before the getters look for it.
        ini.close();
        QVERIFY(getCrashReportUploadUrl().endsWith(
            QLatin1String("/api/2/apps/00112233445566778899aabbccddeeff/crashes/upload")));
        QVERIFY(getCrashUploadServiceUrl().endsWith(
            QLatin1String("/minidump/?sentry_key=ffeeddccbbaa99887766554433221100")));

        // A key there and of no use gives no URL: nothing goes out under the built-in key.
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The comma spoils uploadKey while appToken stays good. Each value is judged alone: the
        // minidump URL becomes empty and the crash report URL keeps its token.
        ini.write("[crashreport]\nappToken=00112233445566778899aabbccddeeff\nuploadKey=ffeeddcc,bbaa9988\n");
        ini.close();
        QCOMPARE(getCrashUploadServiceUrl(), QString());
        QVERIFY(getCrashReportUploadUrl().endsWith(
            QLatin1String("/api/2/apps/00112233445566778899aabbccddeeff/crashes/upload")));
        // Stops using the temporary folder, which is deleted when dir goes out of scope.
        o1works::O1LocalSecrets::setDefaultFolder(QString());
    }
};

VELMORA_TEST(TstCommonFuncs, "commonfuncs")
#include "tst_commonfuncs.moc"
