#include "logfixture.h"
#include "temporarysimhost.h"
#include "testregistry.h"

#include "o1log.h"
#include "vplat/errors.h"
#include "vplat/faults.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A file whose modification time is set as given.
void writeAged(const QString &path, const QByteArray &content, const QDateTime &modified)
{
    QVERIFY(writeFile(path, content));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Every file of the folder, a link to nothing included.
QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

}  // namespace

class TstLogFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_round = 0;

    QString nextFolder() { return m_dir.path() + QStringLiteral("/round") + QString::number(++m_round); }

private Q_SLOTS:
    void init() { fixedNow() = QDateTime(QDate(2024, 1, 5), QTime(9, 3, 7, 250)); }

    // What the next start makes of the files a run left behind.
    void startUpTakesOverEarlierFiles_data()
    {
        QTest::addColumn<bool>("liveLeft");
        QTest::addColumn<bool>("finalLeft");
        QTest::addColumn<QString>("dumpFile");
        QTest::addColumn<bool>("append");
        QTest::addColumn<QString>("oldContentIn");   // file that holds the earlier run's text
        QTest::addColumn<QStringList>("names");

        const QString ms = QString::number(QDateTime(QDate(2024, 1, 5), QTime(9, 3, 7, 250)).toMSecsSinceEpoch());
        QTest::newRow("unclosed log, no dump") << true << false << QString() << false << ms + ".unclosed.log"
                                               << QStringList{ms + ".unclosed.log", "Velmora.log"};
        QTest::newRow("unclosed log beside a dump") << true << false << "agent.dmp" << false << ms + ".crash.log"
                                                    << QStringList{ms + ".crash.log", "Velmora.log"};
        QTest::newRow("hidden file is no dump") << true << false << ".partial" << false << ms + ".unclosed.log"
                                                << QStringList{ms + ".unclosed.log", "Velmora.log"};
        // The final file was closed cleanly: continued as any final file is, never a crash log.
        QTest::newRow("unclosed log and final log") << true << true << QString() << true << ms + ".unclosed.log"
                                                    << QStringList{ms + ".unclosed.log", "Velmora.log"};
        QTest::newRow("final log, append off: start time, day unpadded")
            << false << true << QString() << false << "2024-01-5_09-03-07.log"
            << QStringList{"2024-01-5_09-03-07.log", "Velmora.log"};
        QTest::newRow("final log, append on: continued") << false << true << QString() << true << "Velmora.log"
                                                         << QStringList{"Velmora.log"};
    }

    void startUpTakesOverEarlierFiles()
    {
        QFETCH(bool, liveLeft);
        QFETCH(bool, finalLeft);
        QFETCH(QString, dumpFile);
        QFETCH(bool, append);
        QFETCH(QString, oldContentIn);
        QFETCH(QStringList, names);

        const QString folder = nextFolder();
        const QString dumps = folder + QStringLiteral("/dumps");
        QDir().mkpath(dumps);
        if (liveLeft)
            QVERIFY(writeFile(folder + QStringLiteral("/~Velmora.log"), "left by the live file\n"));
        if (finalLeft)
            QVERIFY(writeFile(folder + QStringLiteral("/Velmora.log"), "left as final file\n"));
        if (!dumpFile.isEmpty())
            QVERIFY(writeFile(dumps + QLatin1Char('/') + dumpFile, "dump"));

        O1Log::instance()->getLogHandler()->setClock(&fixedClock);
        {
            ScopedLog log(folder, 2097152, append, dumps);
            qWarning() << "this run";
        }
        QCOMPARE(namesIn(folder), names);
        const QByteArray old = readFile(folder + QLatin1Char('/') + oldContentIn);
        QVERIFY2(old.startsWith(liveLeft ? "left by the live file\n" : "left as final file\n"), old.constData());
        QVERIFY(readFile(folder + QStringLiteral("/Velmora.log")).endsWith("this run\n"));
    }

    // A final file at the stop (one the start could not take over, or one put there while
    // the agent ran) was closed cleanly: it is set aside under a rotated name, never as a
    // crash log that a later crash report would send.
    void finalFileInTheWayAtShutDown_data()
    {
        QTest::addColumn<bool>("link");   // the final name is a link to nothing, else a file
        QTest::newRow("a file") << false;
        QTest::newRow("a link to nothing") << true;
    }

    void finalFileInTheWayAtShutDown()
    {
        QFETCH(bool, link);
        const QString folder = nextFolder();
        const QString nowhere = folder + QStringLiteral("/nowhere");
        const QString rotated = folder + QStringLiteral("/2024-01-5_09-03-07.log");
        O1Log::instance()->getLogHandler()->setClock(&fixedClock);
        ScopedLog log(folder);
        qWarning() << "live";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log.livePath()), 10000);
        QVERIFY(link ? QFile::link(nowhere, log.finalPath()) : writeFile(log.finalPath(), "intruder\n"));
        log.finish();

        QCOMPARE(namesIn(folder), (QStringList{"2024-01-5_09-03-07.log", "Velmora.log"}));
        QCOMPARE(QFileInfo(rotated).isSymLink(), link);
        QCOMPARE(readFile(rotated), link ? QByteArray() : QByteArray("intruder\n"));
        QVERIFY(!QFileInfo::exists(nowhere));
        QVERIFY(!QFileInfo(log.finalPath()).isSymLink());
        QVERIFY(readFile(log.finalPath()).endsWith("live\n"));
    }

    // The log of a run that crashed, which the start cannot set aside (its name is taken
    // for the moment), keeps the crash's name: this run continues it, and the stop, or the
    // next start, sets it aside as the crash's log, never under the final name.
    void crashedRunsLogThatCannotBeSetAside()
    {
        const QString folder = nextFolder();
        const QString dumps = folder + QStringLiteral("/dumps");
        QVERIFY(writeFile(dumps + QStringLiteral("/agent.dmp"), "dump"));
        QVERIFY(writeFile(folder + QStringLiteral("/~Velmora.log"), "left by the crashed run\n"));
        const QString crashName = QString::number(fixedNow().toMSecsSinceEpoch()) + QStringLiteral(".crash.log");
        // A folder holds the name the log would be set aside under.
        QVERIFY(QDir().mkpath(folder + QLatin1Char('/') + crashName));
        O1Log::instance()->getLogHandler()->setClock(&fixedClock);
        {
            ScopedLog log(folder, 2097152, false, dumps);
            qWarning() << "this run";
        }
        QCOMPARE(namesIn(folder), QStringList{QStringLiteral("~Velmora.log")});
        QVERIFY(QDir(folder + QLatin1Char('/') + crashName).removeRecursively());
        O1Log::instance()->getLogHandler()->setClock(&fixedClock);
        {
            ScopedLog log(folder, 2097152, false, dumps);
            qWarning() << "next run";
        }
        QCOMPARE(namesIn(folder), (QStringList{crashName, QStringLiteral("Velmora.log")}));
        const QByteArray crashLog = readFile(folder + QLatin1Char('/') + crashName);
        QVERIFY2(crashLog.startsWith("left by the crashed run\n") && crashLog.endsWith("this run\n"),
                 crashLog.constData());
        QVERIFY(readFile(folder + QStringLiteral("/Velmora.log")).endsWith("next run\n"));
    }

    void closeOnDemand()
    {
        const QString folder = nextFolder();
        O1Log::instance()->getLogHandler()->setClock(&fixedClock);
        ScopedLog log(folder);
        QSignalSpy ready(log.handler(), &LogHandler::logFileReady);
        qWarning() << "first file";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("first file\n"), 10000);

        Q_EMIT log.handler()->closeCurrentFile();
        QCOMPARE(ready.count(), 1);
        const QString rotated = folder + QStringLiteral("/2024-01-5_09-03-07.log");
        QCOMPARE(ready.first().first().toString(), rotated);
        QVERIFY(readFile(rotated).contains("first file\n"));
        qWarning() << "second file";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("second file\n"), 10000);
        QVERIFY(readFile(log.livePath()).contains("New log file started"));
        QVERIFY(!readFile(log.livePath()).contains("first file"));
    }

    void closeOnDemandPassesATakenName_data()
    {
        QTest::addColumn<QString>("entry");   // what has the first rotated name
        QTest::newRow("a file") << "file";
        // A look through the link finds nothing there.
        QTest::newRow("a link to nothing") << "link";
        QTest::newRow("a folder") << "folder";
    }

    // A rotated name that is taken is passed by, whatever a look at it would have said:
    // what has it stays as it was, nothing is written through a link, and the live log
    // takes the next second's name.
    void closeOnDemandPassesATakenName()
    {
        QFETCH(QString, entry);
        const QString folder = nextFolder();
        const QString first = folder + QStringLiteral("/2024-01-5_09-03-07.log");
        const QString next = folder + QStringLiteral("/2024-01-5_09-03-08.log");
        const QString nowhere = folder + QStringLiteral("/nowhere");
        O1Log::instance()->getLogHandler()->setClock(&fixedClock);
        ScopedLog log(folder);
        QSignalSpy ready(log.handler(), &LogHandler::logFileReady);
        qWarning() << "first file";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("first file\n"), 10000);
        if (entry == QLatin1String("file"))
            QVERIFY(writeFile(first, "an earlier rotation\n"));
        else if (entry == QLatin1String("link"))
            QVERIFY(QFile::link(nowhere, first));
        else
            QVERIFY(QDir().mkpath(first));

        Q_EMIT log.handler()->closeCurrentFile();
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.first().first().toString(), next);
        QVERIFY(readFile(next).contains("first file\n"));
        QCOMPARE(QFileInfo(first).isSymLink(), entry == QLatin1String("link"));
        QCOMPARE(QFileInfo(first).isDir(), entry == QLatin1String("folder"));
        QCOMPARE(readFile(first), entry == QLatin1String("file") ? QByteArray("an earlier rotation\n") : QByteArray());
        QVERIFY(!QFileInfo::exists(nowhere));
        qWarning() << "second file";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).contains("second file\n"), 10000);
    }

    // The age rule counts calendar days from a file's creation to now: more than the limit
    // deletes, the limit itself keeps (and ends the walk).
    void cleanupByAge_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("left");
        QTest::newRow("7 days, limit 6: deleted") << 7 << 6 << 0;
        QTest::newRow("6 days, limit 6: kept") << 6 << 6 << 2;
        QTest::newRow("1 day, limit 0: deleted") << 1 << 0 << 0;
        QTest::newRow("same day, limit 0: kept") << 0 << 0 << 2;
        QTest::newRow("age rule off") << 400 << -1 << 2;
    }

    void cleanupByAge()
    {
        QFETCH(int, days);
        QFETCH(int, limit);
        QFETCH(int, left);

        const QString folder = nextFolder();
        const QDateTime now = QDateTime::currentDateTime();
        writeAged(folder + QStringLiteral("/a.log"), "a", now.addSecs(-120));
        writeAged(folder + QStringLiteral("/b.log"), "b", now.addSecs(-60));

        LogHandler handler;
        handler.init(folder, QStringLiteral("Velmora.log"), folder + QStringLiteral("/dumps"), 0, false);
        fixedNow() = now.addDays(days);
        handler.setClock(&fixedClock);
        handler.setDeleteLogsAfterDays(limit);
        QVERIFY(handler.cleanupOldLogFiles(0));
        QCOMPARE(namesIn(folder).size(), left);
    }

    void cleanupByCount_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("left");
        QTest::newRow("31 files, limit 30") << 31 << 30 << 30;
        QTest::newRow("30 files, limit 30") << 30 << 30 << 30;
        QTest::newRow("35 files, limit 30") << 35 << 30 << 30;
        QTest::newRow("no limit") << 31 << 0 << 31;
    }

    void cleanupByCount()
    {
        QFETCH(int, files);
        QFETCH(int, limit);
        QFETCH(int, left);

        const QString folder = nextFolder();
        const QDateTime now = QDateTime::currentDateTime();
        QStringList expected;
        // Names run against the age order, so the sort by time is what picks the victims.
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("f%1.log").arg(99 - i);
            writeAged(folder + QLatin1Char('/') + name, "x", now.addSecs(-3600 * (files - i)));
            if (i >= files - left)
                expected << name;
        }
        expected.sort();

        LogHandler handler;
        handler.init(folder, QStringLiteral("Velmora.log"), folder + QStringLiteral("/dumps"), 0, false);
        QVERIFY(handler.cleanupOldLogFiles(limit));
        QCOMPARE(namesIn(folder), expected);
    }

    // A listing that does not read whole proves nothing of which files are the oldest: the
    // round deletes nothing, and the next one decides.
    void cleanupWhoseListingFailsDeletesNothing()
    {
        std::unique_ptr<TemporaryHostDir> hostDir;
        vplat::sim::SimHost host = vplat::sim::SimHost::open(QString());
        QVERIFY(installTemporarySimHost(hostDir, host));
        const QString folder = nextFolder();
        const QDateTime now = QDateTime::currentDateTime();
        QStringList all;
        for (int i = 0; i < 5; ++i) {
            all << QStringLiteral("f%1.log").arg(i);
            writeAged(folder + QLatin1Char('/') + all.constLast(), "x", now.addDays(-10 + i));
        }

        LogHandler handler;
        handler.init(folder, QStringLiteral("Velmora.log"), folder + QStringLiteral("/dumps"), 0, false);
        QVERIFY(host.faults().inject(QStringLiteral("files"), QStringLiteral("listFolder"), {{"folder", folder}},
                                     vplat::ErrorIoDevice));
        QVERIFY(!handler.cleanupOldLogFiles(2));
        QCOMPARE(namesIn(folder), all);

        QVERIFY(handler.cleanupOldLogFiles(2));
        QCOMPARE(namesIn(folder), all.mid(3));
    }

    void crashLogForCrashReport()
    {
        const QString folder = nextFolder();
        const QDateTime now = QDateTime::currentDateTime();
        writeAged(folder + QStringLiteral("/300.crash.log"), "newer", now.addSecs(-60));
        writeAged(folder + QStringLiteral("/200.crash.log"), "older", now.addSecs(-120));
        writeAged(folder + QStringLiteral("/100.unclosed.log"), "unclosed", now.addSecs(-300));
        writeAged(folder + QStringLiteral("/100.CRASH.LOG"), "wrong case", now.addSecs(-400));
        writeAged(folder + QStringLiteral("/Velmora.log"), "final", now.addSecs(-500));

        LogHandler handler;
        handler.init(folder, QStringLiteral("Velmora.log"), folder + QStringLiteral("/dumps"), 0, true);
        QCOMPARE(handler.getCrashLogFileName(), folder + QStringLiteral("/200.crash.log"));

        QFile::remove(folder + QStringLiteral("/200.crash.log"));
        QFile::remove(folder + QStringLiteral("/300.crash.log"));
        QVERIFY(handler.getCrashLogFileName().isEmpty());
    }
};

VELMORA_TEST(TstLogFiles, "logfiles")
#include "tst_logfiles.moc"
