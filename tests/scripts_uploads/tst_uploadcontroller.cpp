#include "logcapture.h"
#include "temporarysimhost.h"
#include "testbounds.h"
#include "testregistry.h"
#include "threadwork.h"
#include "trustedcontrolserver.h"
#include "uploadfixture.h"

#include "o1fileuploadcontroller.h"
#include "uploadfile/o1fileuploader.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace uploadtest;

namespace {

// Merged files of these tests are named by this moment.
const QDateTime kMergeTime(QDate(2026, 1, 5), QTime(10, 0, 0, 7));
const QString kMergedName = kMergeTime.toString(QStringLiteral("yyyy-MM-d_hh-mm-ss-z")) + QStringLiteral(".log");
constexpr qint64 MiB = 1024 * 1024;
// What the controller's passes, its worker thread and its uploads may take to come about:
// beside a busy process per core and 32 sanitized tests a pass took more than 30 s.
constexpr int kWaitMs = 120000;

}  // namespace

// Plays the agent module for the controller: the periodic timer reaches its
// onTimeoutUpload(), which asks for a pass.
class ModuleStub : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void onTimeoutUpload() { Q_EMIT uploadAllLogFiles(); }

Q_SIGNALS:
    void uploadAllLogFiles();
};

// The upload controller on its own thread over a temporary Log folder, sending through
// the real log-upload request to the local control server as the built-in control host.
class TstUploadController : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<QTemporaryDir> m_logDir;
    ModuleStub m_module;
    O1FileUploader m_uploader{nullptr};
    QThread *m_thread = nullptr;
    QPointer<O1FileUploadController> m_controller;
    ThreadWork *m_controllerWork = nullptr;

    QString logFolder() const { return m_logDir->path(); }
    QString logPath(const QString &name) const { return m_logDir->filePath(name); }

    void start(int intervalMs = 21600000, const std::function<QDateTime()> &clock = {})
    {
        m_thread = new QThread;
        vplat::traceThreadEnd(m_thread);
        m_controller = new O1FileUploadController;
        m_controller->initialize(&m_module, &m_uploader, logFolder(), QStringLiteral("Velmora.log"), true);
        m_controller->setPeriodicUpload(true, intervalMs);
        m_controller->setClock(clock ? clock : [] { return kMergeTime; });
        // Made before the controller's thread runs, it moves there with the controller.
        m_controllerWork = new ThreadWork(m_controller);
        m_controller->moveToThread(m_thread);
        connect(m_thread, &QThread::started, m_controller, &O1FileUploadController::onStartTakingAction);
        connect(m_controller, &O1FileUploadController::taskFinished, m_thread, &QThread::quit, Qt::DirectConnection);
        connect(m_thread, &QThread::finished, m_controller, &QObject::deleteLater);
        connect(&m_module, &ModuleStub::uploadAllLogFiles, m_controller, &O1FileUploadController::onUploadAllLogFiles,
                Qt::QueuedConnection);
        m_thread->start();
        flush();
    }

    // Returns once the controller's thread has worked off what was queued for it. That
    // thread counts the rounds where this one reads them: a blocking call returns through
    // a semaphore inside Qt, which ThreadSanitizer does not see.
    void flush()
    {
        static std::atomic<int> rounds{0};
        for (int i = 0; i < 3; ++i) {
            const int next = rounds.load(std::memory_order_acquire) + 1;
            QMetaObject::invokeMethod(
                m_controller, [] { rounds.fetch_add(1, std::memory_order_release); }, Qt::QueuedConnection);
            QVERIFY(QTest::qWaitFor([next] { return rounds.load(std::memory_order_acquire) >= next; }, kWaitMs));
        }
    }

    // As flush(), without serving this thread meanwhile: the control server reads and
    // answers on it, so no request of the controller's is answered while this waits.
    void flushWithoutServing()
    {
        for (int i = 0; i < 3; ++i)
            QVERIFY(m_controllerWork->run([] {}, velmora::test::kThreadWorkBoundMs));
    }

    void runPass() { QMetaObject::invokeMethod(m_controller, &O1FileUploadController::onUploadAllLogFiles); }

    // Starts the controller and runs a pass whose one upload, of x.log, fails: the file
    // stays, pending.
    void firstPassFails()
    {
        start();
        runPass();
        QTRY_COMPARE_WITH_TIMEOUT(m_controller->pendingFileCount(), qsizetype(1), kWaitMs);
        flush();
        QCOMPARE(uploads().size(), 1);
        QVERIFY(QFile::exists(logPath("x.log")));
    }

    QList<QJsonObject> uploads() const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &entry : m_server->journal()) {
            if (entry.value(QStringLiteral("path")).toString() == QLatin1String("/uploadlogs"))
                found.append(entry);
        }
        return found;
    }

    // The file an upload carried: its name and its bytes, read back through zlib.
    static QPair<QString, QByteArray> carried(const QJsonObject &entry)
    {
        const QJsonObject part = partNamed(entry, QStringLiteral("logFile"));
        bool ok = false;
        const QByteArray bytes = gunzip(bytesOf(part), &ok);
        QString name = part.value(QStringLiteral("filename")).toString();
        name.chop(5);  // ".gzip"
        return {ok ? name : QString(), bytes};
    }

    QStringList namesLeft() const
    {
        QStringList names = QDir(logFolder()).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    }

    // "name:size" entries become files of that size in the Log folder.
    QMap<QString, QByteArray> makeFiles(const QStringList &files)
    {
        QMap<QString, QByteArray> contents;
        for (const QString &spec : files) {
            const QString name = spec.section(QLatin1Char(':'), 0, 0);
            const qint64 size = spec.section(QLatin1Char(':'), 1).toLongLong();
            if (!makeFile(logPath(name), name, size))
                return {};
            contents.insert(name, contentFor(name, size));
        }
        return contents;
    }

    // An expected upload, "a.log" alone or "merged:a.log+b.log", against what came: the
    // merged sources in any order, since the folder's listing order is the platform's.
    static bool matches(const QString &expected, const QPair<QString, QByteArray> &got,
                        const QMap<QString, QByteArray> &contents)
    {
        if (!expected.startsWith(QLatin1String("merged:")))
            return got.first == expected && got.second == contents.value(expected);
        if (got.first != kMergedName)
            return false;
        QStringList sources = expected.mid(7).split(QLatin1Char('+'));
        std::sort(sources.begin(), sources.end());
        do {
            QByteArray joined;
            for (const QString &source : sources)
                joined += contents.value(source);
            if (joined == got.second)
                return true;
        } while (std::next_permutation(sources.begin(), sources.end()));
        return false;
    }

    void checkUploads(const QStringList &expected, const QMap<QString, QByteArray> &contents)
    {
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), expected.size(), kWaitMs);
        QList<QPair<QString, QByteArray>> got;
        for (const QJsonObject &entry : uploads())
            got.append(carried(entry));
        for (const QString &want : expected) {
            const auto it =
                std::find_if(got.begin(), got.end(), [&](const auto &g) { return matches(want, g, contents); });
            QVERIFY2(it != got.end(), qPrintable(want));
            got.erase(it);
        }
    }

    // Once the folder is empty: one upload came, carrying every source's bytes once and
    // nothing else.
    void checkOneUploadOfAll(const QMap<QString, QByteArray> &contents)
    {
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, kWaitMs);
        flush();
        QCOMPARE(uploads().size(), 1);
        QByteArray all;
        for (const QJsonObject &entry : uploads())
            all += carried(entry).second;
        qint64 total = 0;
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            total += it.value().size();
            QVERIFY2(all.count(markerFor(it.key(), it.value().size())) == 1, qPrintable(it.key()));
        }
        QCOMPARE(qint64(all.size()), total);
    }

    // The controller starts under the file permissions a service meets, which the test's
    // own exemption would hide; false where the test cannot give it up.
    bool startWithPermissionsEnforced()
    {
        FilePermissionsEnforced enforced;
        if (!enforced.isActive())
            return false;
        start();
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        vplat::HostConfig config = vplat::Host::instance().config();
        config.controlHost = QStringLiteral("127.0.0.1:%1").arg(m_server->port());
        // The six-hour pass stays out of every test but the one about it: a pass of its own
        // in the middle of one takes up what the test's pass left waiting.
        config.timeScale = 1.0;
        vplat::Host::install(config);
    }

    void init()
    {
        m_logDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_logDir->isValid());
        m_server->clearJournal();
        m_server->clearReplies();
    }

    void cleanup()
    {
        vplat::setTimeScale(1.0);
        if (m_controller) {
            QMetaObject::invokeMethod(m_controller, &O1FileUploadController::onStopTakingAction);
            QVERIFY(vplat::joinThread(m_thread, QDeadlineTimer(kWaitMs)));
        }
        QVERIFY(!m_controller);
        m_controllerWork = nullptr;
        delete m_thread;
        m_thread = nullptr;
        disconnect(&m_module, nullptr, nullptr, nullptr);
        // A timer's request to the module still queued here would start a pass of the next
        // test's controller.
        QCoreApplication::removePostedEvents(&m_module);
    }

    void pass_data()
    {
        QTest::addColumn<QStringList>("files");     // "name:size"
        QTest::addColumn<QStringList>("expected");  // "name" sent alone, "merged:a+b" merged
        QTest::addColumn<QStringList>("left");

        QTest::newRow("16777215 bytes join a batch")
            << QStringList{"a.log:16777215"} << QStringList{"merged:a.log"} << QStringList{};
        QTest::newRow("16777216 bytes go alone")
            << QStringList{"a.log:16777216"} << QStringList{"a.log"} << QStringList{};
        QTest::newRow("two of 8 MiB merge after the second")
            << QStringList{"a.log:8388608", "b.log:8388608"} << QStringList{"merged:a.log+b.log"} << QStringList{};
        QTest::newRow("a zero-byte file goes with its batch")
            << QStringList{"z.log:0", "s.log:300"} << QStringList{"merged:s.log+z.log"} << QStringList{};
        QTest::newRow("a batch of nothing sends nothing") << QStringList{"z.log:0"} << QStringList{} << QStringList{};
        QTest::newRow("a single small file is merged") << QStringList{"2026-01-4_09-00-00.log:500"}
                                                       << QStringList{"merged:2026-01-4_09-00-00.log"} << QStringList{};
        QTest::newRow("only the live log and the traces")
            << QStringList{"~Velmora.log:100", "diagnostic.traces:100"} << QStringList{}
            << QStringList{"diagnostic.traces", "~Velmora.log"};
        QTest::newRow("the live log beside a batch")
            << QStringList{"~Velmora.log:100", "a.log:50", "1700.crash.log:70", "b.txt:10"}
            << QStringList{"merged:1700.crash.log+a.log"} << QStringList{"b.txt", "~Velmora.log"};
        QTest::newRow("large and small apart") << QStringList{"big.log:16777216", "a.log:10", "b.log:20"}
                                               << QStringList{"big.log", "merged:a.log+b.log"} << QStringList{};
    }

    void pass()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, left);

        const QMap<QString, QByteArray> contents = makeFiles(files);
        QVERIFY(!contents.isEmpty());
        start();
        runPass();
        checkUploads(expected, contents);
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), left, kWaitMs);
        flush();
        QCOMPARE(uploads().size(), expected.size());
        QCOMPARE(m_controller->pendingFileCount(), qsizetype(0));
    }

    // A pass while a request is in flight: everything it finds waits, in order, and each
    // file travels once. The first request stays unanswered until the counts are read, as
    // the server answers only on this thread and it is not served until then.
    void passDuringUpload()
    {
        QMap<QString, QByteArray> contents = makeFiles({"x.log:16777216", "y.log:16777216"});
        start();
        runPass();
        flushWithoutServing();
        QCOMPARE(m_controller->pendingFileCount(), qsizetype(1));
        contents.insert(makeFiles({"z.log:16777216"}));
        runPass();
        flushWithoutServing();
        QCOMPARE(m_controller->pendingFileCount(), qsizetype(2));
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, kWaitMs);
        const QList<QJsonObject> sent = uploads();
        QCOMPARE(sent.size(), 3);
        QCOMPARE(carried(sent.at(2)).first, QStringLiteral("z.log"));
        QStringList names{carried(sent.at(0)).first, carried(sent.at(1)).first};
        names.sort();
        QCOMPARE(names, (QStringList{"x.log", "y.log"}));
    }

    // A failed upload leaves its file and joins the end of the queue; the next success
    // brings it along.
    void failedUploadGoesLast()
    {
        m_server->setReply(QStringLiteral("/uploadlogs"), QJsonArray{QJsonObject{{"httpStatus", 503}}, QJsonObject{}});
        const QMap<QString, QByteArray> contents = makeFiles({"x.log:16777216", "z.log:16777216"});
        QVERIFY(QFile::rename(logPath("z.log"), m_dir->filePath("z.log")));
        firstPassFails();

        QVERIFY(QFile::rename(m_dir->filePath("z.log"), logPath("z.log")));
        Q_EMIT m_controller->uploadFile(logPath("z.log"));
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, kWaitMs);
        const QList<QJsonObject> sent = uploads();
        QCOMPARE(sent.size(), 3);
        QCOMPARE(carried(sent.at(0)).first, QStringLiteral("x.log"));
        QCOMPARE(carried(sent.at(1)).first, QStringLiteral("z.log"));
        QCOMPARE(carried(sent.at(2)), qMakePair(QStringLiteral("x.log"), contents.value("x.log")));
    }

    // A failed upload is no longer on its way: with no other file to bring it along, the
    // next pass sends it again, and its success deletes it.
    void failedUploadRetriedByNextPass()
    {
        m_server->setReply(QStringLiteral("/uploadlogs"), QJsonArray{QJsonObject{{"httpStatus", 503}}, QJsonObject{}});
        const QMap<QString, QByteArray> contents = makeFiles({"x.log:16777216"});
        firstPassFails();

        runPass();
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, kWaitMs);
        flush();
        const QList<QJsonObject> sent = uploads();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(carried(sent.at(1)), qMakePair(QStringLiteral("x.log"), contents.value("x.log")));
        QCOMPARE(m_controller->pendingFileCount(), qsizetype(0));
    }

    // A second pass before the first one's merged file went out finds that file under the
    // name it would merge into (the clock stands still here, as it may within a
    // millisecond): the file keeps its bytes and travels once.
    void secondPassBeforeUpload()
    {
        const QMap<QString, QByteArray> contents = makeFiles({"a.log:40", "b.log:50"});
        start();
        runPass();
        runPass();
        checkUploads({"merged:a.log+b.log"}, contents);
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, kWaitMs);
        flush();
        QCOMPARE(uploads().size(), 1);
    }

    void vanishedPendingFile()
    {
        m_server->setReply(QStringLiteral("/uploadlogs"), QJsonArray{QJsonObject{{"delayMs", 2000}}, QJsonObject{}});
        makeFiles({"x.log:16777216", "y.log:16777216"});
        LogCapture log;
        start();
        runPass();
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 1, kWaitMs);
        const QString travelling = carried(uploads().first()).first;
        const QString waiting =
            travelling == QLatin1String("x.log") ? QStringLiteral("y.log") : QStringLiteral("x.log");
        QVERIFY(QFile::remove(logPath(waiting)));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("does not exist. Removed from list")), kWaitMs);
        flush();
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(namesLeft(), QStringList{});
        QCOMPARE(m_controller->pendingFileCount(), qsizetype(0));
    }

    // Sources that cannot be read or a target that cannot be written lose no byte: what
    // did not move whole into the merged file is kept and sent on its own.
    void mergeFaults_data()
    {
        QTest::addColumn<bool>("unreadableSource");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("unreadable source") << true << QStringList{"merged:a.log+c.log"} << QStringList{"b.log"};
        QTest::newRow("unwritable target")
            << false << QStringList{"a.log", "b.log", "c.log"} << QStringList{"a.log", "b.log", "c.log"};
    }

    void mergeFaults()
    {
        QFETCH(bool, unreadableSource);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, left);

        const QMap<QString, QByteArray> contents = makeFiles({"a.log:40", "b.log:50", "c.log:60"});
        const QFile::Permissions folderMode = QFile::permissions(logFolder());
        if (unreadableSource)
            QVERIFY(QFile::setPermissions(logPath("b.log"), QFile::Permissions()));
        else
            QVERIFY(QFile::setPermissions(logFolder(), QFile::ReadOwner | QFile::ExeOwner));
        LogCapture log;
        if (!startWithPermissionsEnforced())
            QSKIP("cannot give up the exemption from file permissions");
        runPass();
        checkUploads(expected, contents);
        // The server has every request; the controller deletes (or fails to delete) each
        // file once its answer is in, and only then may the folder's modes come back.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Finished uploading file")), int(expected.size()), kWaitMs);
        flush();
        QFile::setPermissions(logFolder(), folderMode);
        QFile::setPermissions(logPath("b.log"), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(namesLeft(), left);
        for (const QString &name : left)
            QCOMPARE(readAll(logPath(name)), contents.value(name));
        QCOMPARE(uploads().size(), expected.size());
    }

    // A source whose file cannot be deleted once its bytes went into the merged file takes
    // them back out, and only them: the merged file keeps the sources before it, whose files
    // are gone. The folder is another account's, open to all but for its sticky bit: the
    // controller may delete its own files there, not the one given to that account.
    void mergeTakesBackOnlyTheSourceThatStays()
    {
        const QMap<QString, QByteArray> contents = makeFiles({"a.log:40", "b.log:50", "c.log:60"});
        // The second the folder lists stays, so that a source is merged before it.
        QStringList listed;
        QDirIterator it(logFolder(), QDir::Files | QDir::NoSymLinks | QDir::Readable);
        while (it.hasNext())
            listed.append(QFileInfo(it.next()).fileName());
        QCOMPARE(listed.size(), 3);
        const QString stays = listed.takeAt(1);
        const QByteArray folder = QFile::encodeName(logFolder());
        const QByteArray staying = QFile::encodeName(logPath(stays));
        struct stat original {};
        QCOMPARE(::stat(folder.constData(), &original), 0);
        const auto restore = qScopeGuard([&] {
            const bool back = ::chown(staying.constData(), original.st_uid, original.st_gid) == 0
                              && ::chown(folder.constData(), original.st_uid, original.st_gid) == 0
                              && ::chmod(folder.constData(), original.st_mode & 07777) == 0;
            if (!back)
                qWarning("the log folder's owner and mode could not be restored");
        });
        constexpr uid_t Nobody = 65534;
        if (::chown(staying.constData(), Nobody, Nobody) != 0 || ::chown(folder.constData(), Nobody, Nobody) != 0)
            QSKIP("cannot give the folder and a file to another account");
        QCOMPARE(::chmod(folder.constData(), 01777), 0);
        LogCapture log;
        if (!startWithPermissionsEnforced())
            QSKIP("cannot give up the exemption from file permissions");
        runPass();
        checkUploads({QStringLiteral("merged:") + listed.join(QLatin1Char('+')), stays}, contents);
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Finished uploading file")), 2, kWaitMs);
        flush();
        QCOMPARE(namesLeft(), QStringList{stays});
        QCOMPARE(readAll(logPath(stays)), contents.value(stays));
    }

    // A merged file is full by the bytes that moved into it, never by the pass's looks at
    // the sizes, which count 0 where they fail: past its limit the batch's other files go
    // on their own. A merge of them all would pass the upload's bound, and the uploader
    // deletes such a file unsent, with every log merged into it.
    void mergeCountsTheBytesItMoves()
    {
        const qint64 size = 14 * MiB;
        const QMap<QString, QByteArray> contents =
            makeFiles({QStringLiteral("a.log:%1").arg(size), QStringLiteral("b.log:%1").arg(size),
                       QStringLiteral("c.log:%1").arg(size), QStringLiteral("d.log:%1").arg(size),
                       QStringLiteral("e.log:%1").arg(size)});
        QVERIFY(!contents.isEmpty());
        start();
        runPass();
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, 60000);
        flush();
        QByteArray all;
        for (const QJsonObject &entry : uploads()) {
            const QByteArray bytes = carried(entry).second;
            QVERIFY2(bytes.size() < 32 * MiB, qPrintable(QString::number(bytes.size())));
            all += bytes;
        }
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            QVERIFY2(all.count(markerFor(it.key(), size)) == 1, qPrintable(it.key()));
        QCOMPARE(qint64(all.size()), 5 * size);
    }

    // A merge never writes into a file that is there already: with the clock on the name
    // of an existing small log, the merge takes the next free name.
    void mergeNameTaken()
    {
        const QMap<QString, QByteArray> contents = makeFiles({kMergedName + ":40", "a.log:50", "b.log:60"});
        start();
        runPass();
        checkOneUploadOfAll(contents);
    }

    // A pass while a merged file travels leaves it alone, though the clock has moved on and
    // names a new merge: its bytes go once.
    void passDuringMergedUpload()
    {
        m_server->setReply(QStringLiteral("/uploadlogs"), QJsonArray{QJsonObject{{"delayMs", 2000}}, QJsonObject{}});
        const QMap<QString, QByteArray> contents = makeFiles({"a.log:40", "b.log:50"});
        // Each merge is named a second after the one before.
        const auto calls = std::make_shared<std::atomic<int>>(0);
        start(21600000, [calls] { return kMergeTime.addSecs(++*calls); });
        runPass();
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 1, kWaitMs);
        runPass();
        flush();
        checkOneUploadOfAll(contents);
    }

    // A server that takes an upload and never answers holds the queue only for the
    // request's bound: then the next file goes, and the cut one after it.
    void silentServer()
    {
        m_server->setReply(QStringLiteral("/uploadlogs"), QJsonArray{QJsonObject{{"delayMs", 600000}}, QJsonObject{}});
        const QMap<QString, QByteArray> contents = makeFiles({"x.log:16777216", "y.log:16777216"});
        vplat::setTimeScale(0.001);
        start(std::numeric_limits<int>::max());
        runPass();
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 1, kWaitMs);
        const QString cut = carried(uploads().first()).first;
        QTRY_COMPARE_WITH_TIMEOUT(namesLeft(), QStringList{}, 60000);
        const QList<QJsonObject> sent = uploads();
        QCOMPARE(sent.size(), 3);
        QVERIFY(carried(sent.at(1)).first != cut);
        QCOMPARE(carried(sent.at(2)), qMakePair(cut, contents.value(cut)));
    }

    void resetRule_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("restarted");
        QTest::newRow("more than 1800000 ms left") << 21600000 << false;
        // A coarse timer may come due up to 5 % late: an interval of exactly 1800000 ms can
        // show a little more than that left.
        QTest::newRow("1800000 ms or less left") << 1700000 << true;
        QTest::newRow("no periodic upload") << 0 << false;
    }

    void resetRule()
    {
        QFETCH(int, interval);
        QFETCH(bool, restarted);
        start(interval);
        LogCapture log;
        QVERIFY(QMetaObject::invokeMethod(m_controller, "onResetFileUploadTimer", Qt::QueuedConnection,
                                          Q_ARG(int, 1800000)));
        flush();
        QCOMPARE(log.contains(QStringLiteral("Remaining timer for log upload: ")), interval > 0);
        QCOMPARE(log.contains(QStringLiteral("Logs will be uploaded after [")), restarted);
    }

    // The timer reaches the module, whose answer starts a pass.
    void timerAsksModuleForPass()
    {
        vplat::setTimeScale(0.001);
        QSignalSpy asked(&m_module, &ModuleStub::uploadAllLogFiles);
        makeFiles({"a.log:16777216"});
        start(60000);
        QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(uploads().size(), 1, kWaitMs);
    }

    void copyWithExistingTarget()
    {
        QTemporaryDir dest;
        QVERIFY(dest.isValid());
        makeFiles({"a.log:30", "b.log:40", "~Velmora.log:50"});
        QFile old(dest.filePath("a.log"));
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        old.close();
        LogCapture log;
        start();
        // Held here until the flush has shown that the controller's thread is done with it.
        const QString target = dest.path() + QLatin1Char('/');
        QVERIFY(QMetaObject::invokeMethod(m_controller, "onCopyAllLogFiles", Qt::QueuedConnection,
                                          Q_ARG(QString, target)));
        flush();
        QCOMPARE(readAll(dest.filePath("a.log")), QByteArray("old"));
        QCOMPARE(readAll(dest.filePath("b.log")), contentFor("b.log", 40));
        QVERIFY(!QFile::exists(dest.filePath("~Velmora.log")));
        QCOMPARE(log.count(QStringLiteral("Failed to copy file")), 1);
        QCOMPARE(namesLeft(), (QStringList{"a.log", "b.log", "~Velmora.log"}));
        flush();
        QVERIFY(uploads().isEmpty());
    }
};

VELMORA_TEST(TstUploadController, "uploadcontroller")
#include "tst_uploadcontroller.moc"
