/*
 * Runs FileMonitor threads over a temporary folder with real files, and drives the DirectoryWatch
 * beneath them directly. A write on disk travels from the watch to the monitor's thread, out
 * through velmoraAuditFileDetected into AuditRecorder's locked list, which the test thread polls.
 * Tests that depend on a running watch first wait for the monitor's "Waiting for Audit file" log
 * line, and only then touch the disk or set an event. The module's two events, shared between test
 * and monitor, are what end a monitor's wait from outside.
 */
#include "limitsfixture.h"
#include "logcapture.h"
#include "testregistry.h"

#include "filemonitor/filemonitor.h"

#include "vplat/directorywatch.h"
#include "vplat/faults.h"
#include "vplat/host.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes = QByteArrayLiteral("event\n"))
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // Append creates a missing file and keeps the contents of an existing one. The bytes may sit
    // in QFile's buffer until the destructor closes the file on return, so the change is complete
    // on disk only once this function is done.
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

bool createEmptyFile(const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // Opening for writing creates the file, and closing it with no bytes written leaves a creation
    // without a modification. An existing file would be truncated instead, so the path has to be a
    // new one.
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// The paths of every batch, in order, recorded on the monitor's thread.
class AuditRecorder : public QObject {
    Q_OBJECT

public:
    explicit AuditRecorder(FileMonitor *monitor)
    {
        // The direct connection runs the lambda on the emitting thread, so recording needs no
        // event loop on the test's thread. The recorder must therefore outlive the monitor's last
        // emission.
        connect(monitor, &FileMonitor::velmoraAuditFileDetected, this,
                [this](const AuditList &files, int sessionID) {
                    const QMutexLocker locker(&m_lock);
                    // An entry is the session ID, a space and the path: session 7 gives "7 "
                    // followed by the file's full path.
                    for (const QString &file : files)
                        m_paths << QString::number(sessionID) + QLatin1Char(' ') + file;
                },
                Qt::DirectConnection);
    }
    QStringList paths() const
    {
        // The copy is made under the lock, so the caller can go through it while the monitor's
        // thread keeps appending.
        const QMutexLocker locker(&m_lock);
        return m_paths;
    }

private:
    mutable QMutex m_lock;
    QStringList m_paths;
};

}  // namespace

// The audit-file watcher over real files and the folder watch under it.
class TstFileMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    std::unique_ptr<QTemporaryDir> m_folder;
    LimitsHarness &h() { return *m_harness; }
    QString path(const QString &relative) const { return m_folder->path() + QLatin1Char('/') + relative; }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
        // The module's stop event has to exist before a FileMonitor runs, as the tests set it to
        // end the monitor's wait.
        h().module().m_fileMonitorDownEvent = vplat::Event::create(true, false);
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }
    void cleanup()
    {
        m_folder.reset();
        m_harness.reset();
    }

    // Only modified files under "Velmora\fileaudit" (case-sensitive) whose path holds the
    // filter count. Each case ends with a write the monitor reports, so whatever the
    // case's own change gave has come through by then.
    void auditChanges_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("created");    // created and closed unwritten
        QTest::addColumn<QString>("written");
        QTest::addColumn<bool>("reported");
        // 150 + 1 + 150 characters, and "wrk.log" is added below: 308 in all under fileaudit. The
        // parts between slashes are 150 and 157 long, so the length lies in the whole path and not
        // in one name.
        const QString longName = QString(150, QLatin1Char('d')) + QLatin1Char('/') + QString(150, QLatin1Char('f'));
        QTest::newRow("audit file written") << "wrk" << "" << "Velmora/fileaudit/wrk_1.log" << true;
        // Folder and name both match here, so only the missing write can keep this file out.
        QTest::newRow("created alone") << "wrk" << "Velmora/fileaudit/wrk_2.log" << "" << false;
        QTest::newRow("other folder") << "wrk" << "" << "Velmora/other/wrk.txt" << false;
        QTest::newRow("other case") << "wrk" << "" << "velmora/FileAudit/wrk.log" << false;
        QTest::newRow("filter not in path") << "wrk" << "" << "Velmora/fileaudit/upload.log" << false;
        QTest::newRow("empty filter") << "" << "" << "Velmora/fileaudit/upload.log" << true;
        QTest::newRow("a 300-character name") << "wrk" << "" << "Velmora/fileaudit/" + longName + "wrk.log" << true;
    }
    void auditChanges()
    {
        QFETCH(QString, filter);
        QFETCH(QString, created);
        QFETCH(QString, written);
        QFETCH(bool, reported);
        // The name holds "wrk", so the sentinel passes the filter of each row. Its folder is made
        // before the monitor starts, so that its report does not depend on a new folder being
        // noticed in time.
        const QString sentinel = path(QStringLiteral("Velmora/fileaudit/wrk_sentinel.log"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("Velmora/fileaudit"))));
        FileMonitor monitor(&h().module(), m_folder->path(), filter, 7);
        AuditRecorder recorded(&monitor);
        LogCapture log;
        monitor.start();
        // Runs on an early return from a failed check too. Being declared last, it stops the
        // thread before the log, the recorder and the monitor are destroyed.
        const auto ended = qScopeGuard([&] {
            QVERIFY(h().module().m_fileMonitorDownEvent.set());
            monitor.stop();
        });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for Audit file to be detected")), 60000);
        if (!created.isEmpty())
            QVERIFY(createEmptyFile(path(created)));
        if (!written.isEmpty())
            QVERIFY(writeFile(path(written)));
        QVERIFY(writeFile(sentinel));
        QTRY_VERIFY_WITH_TIMEOUT(recorded.paths().contains("7 " + sentinel), 60000);
        QStringList seen = recorded.paths();
        seen.removeAll("7 " + sentinel);
        // One write can be reported more than once; the case judges which paths came, not how
        // often.
        seen.removeDuplicates();
        QCOMPARE(seen, reported ? QStringList{"7 " + path(written)} : QStringList());
    }

    // The stop event ends the wait with result 2, the going-down event with 1; a missing
    // folder ends the thread at once.
    void endings_data()
    {
        QTest::addColumn<bool>("goingDown");
        QTest::addColumn<QString>("result");
        QTest::newRow("stop event") << false << "2";
        QTest::newRow("going down") << true << "1";
    }
    void endings()
    {
        QFETCH(bool, goingDown);
        QFETCH(QString, result);
        LogCapture log;
        FileMonitor monitor(&h().module(), m_folder->path(), QStringLiteral("wrk"), 2);
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for Audit file to be detected")), 60000);
        // Only one of the two events is set, so the number in the log line tells which one ended
        // the wait.
        QVERIFY((goingDown ? h().module().m_agentGoingDownEvent : h().module().m_fileMonitorDownEvent).set());
        QVERIFY(monitor.stop());
        QVERIFY(monitor.isFinished());
        QVERIFY2(log.hasLine(QtWarningMsg, "Got close event or wait failed, going to stop FileMonitor:  " + result),
                 qPrintable(log.allText()));

        // The first monitor's "Waiting" line would otherwise make the last check fail.
        log.clear();
        FileMonitor missing(&h().module(), path(QStringLiteral("absent")), QStringLiteral("wrk"), 2);
        missing.start();
        // Stopping comes before the log is read, so a "Waiting" line not found there is one the
        // thread did not write. The "FileMonitor::run" line shows that it did start.
        QVERIFY(missing.stop());
        QVERIFY(log.contains(QStringLiteral("FileMonitor::run")));
        QVERIFY(!log.contains(QStringLiteral("Waiting for Audit file to be detected")));
    }

    // Changes between requests are queued; new folders are watched; a batch larger than
    // the request's buffer is one empty record.
    void directoryWatch()
    {
        vplat::DirectoryWatch watch = vplat::DirectoryWatch::open(m_folder->path());
        QVERIFY(watch.isValid());
        const vplat::Event done = vplat::Event::create(true, false);
        // The folders are made after the watch is opened but before its first request, so their
        // records can only come from the queue.
        QVERIFY(QDir().mkpath(path(QStringLiteral("a/b"))));
        QVERIFY(watch.request(true, 0x5B, done));
        QCOMPARE(vplat::waitForOne(done, 60000), vplat::WaitObject0);
        // value(0) gives a default record for an empty list, so a missing batch fails the
        // comparison instead of reading out of range.
        QCOMPARE(watch.takeRecords().value(0).relativeName, QStringLiteral("a"));
        QVERIFY(writeFile(path(QStringLiteral("a/b/one.log"))));
        QVERIFY(watch.request(true, 0x5B, done));
        QCOMPARE(vplat::waitForOne(done, 60000), vplat::WaitObject0);
        // The new folder b may be announced in this batch or the one before, depending on
        // whether it came before or after the watch on a: only the file's records count.
        const QString one = QStringLiteral("a\\b\\one.log");
        // Kept outside the lambda, which runs anew at each try, so that records found in one try
        // still count in the next.
        QList<quint32> actions;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const vplat::DirChangeRecord &record : watch.takeRecords()) {
                    // Record names are relative to the watched folder and use backslashes,
                    // although the file was written with forward slashes.
                    if (record.relativeName == one)
                        actions << record.action;
                }
                // At least two, since a single write may bring further modified records after the
                // first.
                return actions.size() >= 2;
            }(),
            60000);
        QCOMPARE(actions.at(0), quint32(vplat::FileActionAdded));
        QCOMPARE(actions.at(1), quint32(vplat::FileActionModified));

        for (int i = 0; i < 3; ++i)
            QVERIFY(writeFile(path(QStringLiteral("a/many%1.log").arg(i))));
        // The three files' changes are already waiting, and together they do not fit in 16, so one
        // record stands for them all.
        QVERIFY(watch.request(true, 0x5B, done, 16));
        QCOMPARE(vplat::waitForOne(done, 60000), vplat::WaitObject0);
        QCOMPARE(watch.takeRecords().size(), 1);
    }

    // A refused request and a folder that went each end the watcher's loop: it neither
    // spins nor waits on.
    void refusedRequests()
    {
        LogCapture log;
        const QString folder = path(QStringLiteral("gone"));
        QVERIFY(QDir().mkpath(folder));
        FileMonitor monitor(&h().module(), folder, QString(), 3);
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for Audit file to be detected")), 60000);
        QVERIFY(QDir(folder).removeRecursively());
        // Neither event is set and stop() is not called, so the thread can finish only by leaving
        // its loop by itself.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.isFinished(), 60000);

        vplat::DirectoryWatch watch = vplat::DirectoryWatch::open(m_folder->path());
        // The fault refuses one request with error 5 and is then spent: the same request made
        // again below succeeds.
        QVERIFY(vplat::Host::instance().faults().inject(QStringLiteral("directoryWatch"), QStringLiteral("request"),
                                                        {}, 5));
        const vplat::Event done = vplat::Event::create(true, false);
        QVERIFY(!watch.request(true, 0x5B, done));
        QCOMPARE(vplat::lastError(), vplat::Win32Error(5));
        QVERIFY(watch.request(true, 0x5B, done));
    }
};

VELMORA_TEST(TstFileMonitor, "filemonitor")
#include "tst_filemonitor.moc"
