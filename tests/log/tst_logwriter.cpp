#include "logfixture.h"
#include "queuedsignalspy.h"
#include "temporarysimhost.h"
#include "testbounds.h"
#include "testregistry.h"

#include "o1log.h"

#include "vplat/faults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxFileSize = 2097152;
constexpr std::chrono::milliseconds kThreadWorkBound(velmora::test::kThreadWorkBoundMs);
// Lines of a slow writer's batch, each a write of its own.
constexpr int kSlowLines = 6;

QStringList rotatedFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("20*.log")}, QDir::Files, QDir::Name);
}

// Every line of the given files in order, each checked against the line format.
QStringList messagesOf(const QStringList &paths)
{
    QStringList messages;
    for (const QString &path : paths) {
        for (const QString &line : readLines(path)) {
            const QRegularExpressionMatch match = linePattern().match(line);
            if (!match.hasMatch())
                return {QStringLiteral("malformed: ") + line};
            messages << match.captured(5);
        }
    }
    return messages;
}

// The live file's disk as the writer's write meets it: it holds the writer at its next
// write until released, or slows every write as a slow disk would. Standard locks, which
// ThreadSanitizer sees into, unlike Qt's wait on a condition.
class WriteGate {
public:
    void hold()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }
    void slowEveryWrite(std::chrono::milliseconds slow)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_slow = slow;
    }
    // Whether the writer is held in its write now.
    bool waitHeld(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [this] { return m_held; });
    }
    // Whether the writer is still held: the test has not released it, nor has the hold's
    // own bound passed.
    bool holding()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    static std::function<void()> hook(const std::shared_ptr<WriteGate> &gate)
    {
        return [gate] { gate->pass(); };
    }

private:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_holding) {
            m_held = true;
            m_changed.notify_all();
            // A code that makes the test's producers or end wait for the writer would hold
            // the test too: the hold ends on its own long after every bound of the test.
            m_changed.wait_for(lock, 4 * kThreadWorkBound, [this] { return !m_holding; });
            m_holding = false;
            m_held = false;
        }
        const std::chrono::milliseconds slow = m_slow;
        lock.unlock();
        if (slow.count() > 0)
            std::this_thread::sleep_for(slow);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_held = false;
    std::chrono::milliseconds m_slow{0};
};

// What the paced disk below holds, its clock included.
struct PaceState {
    qint64 ms = 0;
    qint64 msPerWrite = 0;
    int writes = 0;
    std::map<int, QThread *> pauses;
    int pausedAt = 0;
    QThread *reader = nullptr;
    bool readSeen = false;
    bool released = false;
};

// The live file's disk at a pace of the test's own: each write takes the given time on the
// writer's progress clock, which nothing else moves, so that no load or scheduling of the
// machine moves the writer's bounds. Before a given write the writer may wait until a
// thread that waits for it (a producer past the queue's bound, a close on demand) reads
// that clock, or until the test releases it: what that thread decides there, it decides at
// that point of the writer's progress. One at a time; its end releases every pause.
class PacedDisk {
public:
    explicit PacedDisk(qint64 msPerWrite)
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        s_state = PaceState{};
        s_state.msPerWrite = msPerWrite;
    }
    ~PacedDisk() { release(); }
    PacedDisk(const PacedDisk &) = delete;
    PacedDisk &operator=(const PacedDisk &) = delete;

    // The writer's progress clock.
    static qint64 now()
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        if (s_state.pausedAt > 0 && s_state.reader == QThread::currentThread()) {
            s_state.readSeen = true;
            s_changed.notify_all();
        }
        return s_state.ms;
    }
    static std::function<void()> hook()
    {
        return [] { pass(); };
    }
    // Writes counted from 1 since the disk was made.
    int writes() const
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        return s_state.writes;
    }
    // Before that write the writer waits until reader reads the clock, or without a
    // reader until release().
    void pauseAt(int write, QThread *reader)
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        s_state.pauses[write] = reader;
    }
    // Whether the writer waits before that write now.
    bool waitPaused(int write)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        return s_changed.wait_for(lock, kThreadWorkBound, [write] { return s_state.pausedAt == write; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        s_state.released = true;
        s_changed.notify_all();
    }

private:
    static void pass()
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        const int write = ++s_state.writes;
        const auto pause = s_state.pauses.find(write);
        if (pause != s_state.pauses.end()) {
            s_state.pausedAt = write;
            s_state.reader = pause->second;
            s_state.readSeen = false;
            s_changed.notify_all();
            // A code that never reads the clock, or waits for a writer that does not move,
            // would hold the test: the pause ends on its own past the bound.
            s_changed.wait_for(lock, kThreadWorkBound, [] {
                return s_state.released || (s_state.reader && s_state.readSeen);
            });
            s_state.pausedAt = 0;
            s_state.reader = nullptr;
        }
        s_state.ms += s_state.msPerWrite;
    }

    static inline std::mutex s_mutex;
    static inline std::condition_variable s_changed;
    static inline PaceState s_state;
};

// Releases the writer on every way out of a test, then waits for the thread the hold kept.
struct HoldEnd {
    std::shared_ptr<WriteGate> gate;
    std::unique_ptr<QThread> producer;
    PacedDisk *disk = nullptr;
    ~HoldEnd()
    {
        gate->release();
        if (disk)
            disk->release();
        if (producer)
            producer->wait();
    }
};

}  // namespace

// The writer of the log wrote "before" and is held inside its write of "taken".
void holdWriter(ScopedLog &log, const HoldEnd &end)
{
    log.handler()->setWriteHook(WriteGate::hook(end.gate));
    qWarning() << "before";
    QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("before\n"), 10000);
    end.gate->hold();
    qWarning() << "taken";
    QVERIFY(end.gate->waitHeld(kThreadWorkBound));
}

class TstLogWriter : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_round = 0;

    QString nextFolder() { return m_dir.path() + QStringLiteral("/round") + QString::number(++m_round); }

private Q_SLOTS:
    // The size test is "greater than": a file of exactly the limit is continued, one byte
    // more is rotated before the next batch is written.
    void rotationAtTheLimit()
    {
        const QString folder = nextFolder();
        ScopedLog log(folder, kMaxFileSize);
        // Emitted on the writer's thread.
        QueuedSignalSpy ready(log.handler(), &LogHandler::logFileReady);

        log.handler()->writeMsgVerbatim(QString(kMaxFileSize, QLatin1Char('a')));
        QTRY_COMPARE_WITH_TIMEOUT(fileSize(log.livePath()), qint64(kMaxFileSize), 10000);
        log.handler()->writeMsgVerbatim(QStringLiteral("b"));
        QTRY_COMPARE_WITH_TIMEOUT(fileSize(log.livePath()), qint64(kMaxFileSize + 1), 10000);
        QVERIFY(rotatedFiles(folder).isEmpty());
        QCOMPARE(ready.count(), 0);

        log.handler()->writeMsgVerbatim(QStringLiteral("c"));
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
        const QString rotated = ready.first().first().toString();
        QCOMPARE(QFileInfo(rotated).absolutePath(), QFileInfo(folder).absoluteFilePath());
        QCOMPARE(fileSize(rotated), qint64(kMaxFileSize + 1));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(log.livePath()), QByteArray("c"), 10000);
    }

    // Rotated names have one-second resolution: rotations within one second (by size, and
    // the close at the end of a template run) each get a file of their own, named by the
    // next free second, and every line is in one file once.
    void twoRotationsInOneSecond()
    {
        const QString folder = nextFolder();
        fixedNow() = QDateTime(QDate(2024, 1, 5), QTime(9, 3, 7));
        ScopedLog log(folder, 100);
        log.handler()->setClock(&fixedClock);
        // Emitted on the writer's thread.
        QueuedSignalSpy ready(log.handler(), &LogHandler::logFileReady);

        QStringList written;
        const auto writeLine = [&](int n) {
            const QString line = QStringLiteral("line %1 %2").arg(n, 3, 10, QLatin1Char('0')).arg(QString(40, 'x'));
            written << line;
            qWarning().noquote() << line;
            // One batch per line: a batch rotates before it writes, so the line lands in
            // the live file.
            const bool landed = QTest::qWaitFor([&] { return readFile(log.livePath()).contains(line.toUtf8()); }, 10000);
            // A rotation's signal was queued here before its batch was written.
            QCoreApplication::sendPostedEvents();
            return landed;
        };

        int n = 0;
        while (ready.isEmpty() && n < 10)
            QVERIFY(writeLine(++n));
        QCOMPARE(ready.count(), 1);
        QCOMPARE(rotatedFiles(folder), QStringList{QStringLiteral("2024-01-5_09-03-07.log")});

        while (ready.count() < 2 && n < 20)
            QVERIFY(writeLine(++n));
        QCOMPARE(ready.count(), 2);
        QCOMPARE(ready.at(1).first().toString(), folder + QStringLiteral("/2024-01-5_09-03-08.log"));

        Q_EMIT log.handler()->closeCurrentFile();
        QTRY_VERIFY_WITH_TIMEOUT(ready.count() >= 3, 10000);
        // The close logs lines of its own, which may rotate the small live file again before
        // the close's own rotation, each time into the next free second.
        const QStringList rotated = rotatedFiles(folder);
        QCOMPARE(rotated.mid(0, 3),
                 (QStringList{QStringLiteral("2024-01-5_09-03-07.log"), QStringLiteral("2024-01-5_09-03-08.log"),
                              QStringLiteral("2024-01-5_09-03-09.log")}));
        const QString third = ready.at(2).first().toString();
        QVERIFY2(third.startsWith(folder + QLatin1Char('/')) && rotated.indexOf(third.mid(folder.size() + 1)) >= 2,
                 qPrintable(third));

        QVERIFY(writeLine(++n));
        log.finish();
        QStringList paths;
        for (const QString &name : rotatedFiles(folder))
            paths << folder + QLatin1Char('/') + name;
        paths << folder + QStringLiteral("/Velmora.log");
        // The close logs its own lines between the test's.
        QCOMPARE(messagesOf(paths).filter(QRegularExpression(QStringLiteral("^line \\d{3} "))), written);
    }

    // Eight producers at once: every line arrives whole, once, in its thread's order, and
    // the destruction writes what is still queued before the file gets its final name.
    void manyThreadsLoseNothing()
    {
        constexpr int kThreads = 8;
        constexpr int kLines = 4000;
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        // The burst may fill the queue: its producers wait for a writer that a loaded machine
        // may hold off for longer than a held disk's bound.
        log.handler()->setRoomWaitMs(velmora::test::kThreadWorkBoundMs);

        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(QThread::create([t] {
                for (int i = 0; i < kLines; ++i)
                    logDebug(0).noquote() << QStringLiteral("T%1 L%2 %3").arg(t).arg(i).arg(QString(t * 7 + 1, QLatin1Char('p')));
            }));
        }
        for (auto &thread : threads)
            thread->start();
        for (auto &thread : threads)
            QVERIFY(thread->wait(60000));
        log.finish();

        QVERIFY(!QFile::exists(folder + QStringLiteral("/~Velmora.log")));
        const QStringList messages = messagesOf({folder + QStringLiteral("/Velmora.log")});
        QCOMPARE(messages.size(), kThreads * kLines);
        std::vector<int> next(kThreads, 0);
        const QRegularExpression pattern(QStringLiteral(R"(^T(\d) L(\d+) (p+)$)"));
        for (const QString &message : messages) {
            const QRegularExpressionMatch match = pattern.match(message);
            QVERIFY2(match.hasMatch(), qPrintable(message));
            const int t = match.captured(1).toInt();
            QCOMPARE(match.captured(2).toInt(), next[t]++);
            QCOMPARE(match.captured(3).size(), t * 7 + 1);
        }
    }

    // A line queued while the writer is about to wait is written without another line
    // coming after it.
    void singleLinesAreWrittenAtOnce()
    {
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        for (int i = 0; i < 300; ++i) {
            const QByteArray text = "lonely " + QByteArray::number(i) + '\n';
            qWarning().noquote() << QStringLiteral("lonely %1").arg(i);
            QVERIFY2(QTest::qWaitFor([&] { return readFile(log.livePath()).endsWith(text); }, 10000),
                     qPrintable(QStringLiteral("line %1 not written").arg(i)));
        }
    }

    // A write the file system refuses (here: the file-size limit, like a full disk) is kept
    // and written once there is room again; no line is lost or cut.
    void refusedWriteIsNotLost()
    {
        std::signal(SIGXFSZ, SIG_IGN);
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        qWarning() << "before";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("before\n"), 10000);
        const qint64 size = fileSize(log.livePath());

        struct rlimit original {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &original), 0);
        struct rlimit limited = original;
        limited.rlim_cur = rlim_t(size + 10);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        for (int i = 0; i < 5; ++i)
            qWarning() << "while full" << i;
        const bool cut = QTest::qWaitFor([&] { return fileSize(log.livePath()) == size + 10; }, 10000);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &original), 0);
        QVERIFY(cut);

        qWarning() << "after";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("after\n"), 10000);
        log.finish();
        QCOMPARE(messagesOf({folder + QStringLiteral("/Velmora.log")}),
                 (QStringList{QStringLiteral("before"), QStringLiteral("while full 0"), QStringLiteral("while full 1"),
                              QStringLiteral("while full 2"), QStringLiteral("while full 3"),
                              QStringLiteral("while full 4"), QStringLiteral("after")}));
    }

    void linesWaitWhileTheLiveFileDoesNotOpen_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("opens");
        QTest::newRow("a few lines") << 5 << false;
        // About 1 KiB each: more than the bound holds.
        const int pastTheBound = int(LogHandler::kMaxUnwrittenBytes / 1024 + 500);
        QTest::newRow("past the bound") << pastTheBound << false;
        // The bound is for what the file did not take: one batch larger than it, on a
        // file that opens, is written whole.
        QTest::newRow("past the bound, the file opens") << pastTheBound << true;
    }

    // Lines whose batch finds a live file that does not open (a data folder full, a file
    // that cannot be made) wait with the next ones and arrive whole and in order once it
    // opens. Past the bound, the oldest go, and one line in their place says how many.
    void linesWaitWhileTheLiveFileDoesNotOpen()
    {
        QFETCH(int, lines);
        QFETCH(bool, opens);
        std::unique_ptr<TemporaryHostDir> hostDir;
        vplat::sim::SimHost host = vplat::sim::SimHost::open(QString());
        QVERIFY(installTemporarySimHost(hostDir, host));
        if (!opens)
            QVERIFY(host.faults().inject(QStringLiteral("log"), QStringLiteral("openLiveFile"), {},
                                         vplat::ErrorDiskFull));
        const QString folder = nextFolder();
        // Queued before the writer starts: its first batch holds them all.
        const QString padding(1000, QLatin1Char('p'));
        QStringList queued;
        for (int i = 0; i < lines; ++i) {
            queued << QStringLiteral("line %1 %2").arg(i, 5, 10, QLatin1Char('0')).arg(padding);
            O1Log::instance()->getLogHandler()->queueMessage(__FILE__, __LINE__, nullptr, queued.constLast());
        }
        ScopedLog log(folder, 0);
        if (!opens) {
            QTRY_COMPARE_WITH_TIMEOUT(host.faults().pending(), 0, 10000);
            QVERIFY(!QFile::exists(log.livePath()));
        }
        qWarning() << "after";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("after\n"), 10000);
        log.finish();

        const QByteArray file = readFile(folder + QStringLiteral("/Velmora.log"));
        QStringList messages = messagesOf({folder + QStringLiteral("/Velmora.log")});
        QCOMPARE(messages.takeLast(), QStringLiteral("after"));
        int dropped = 0;
        const QRegularExpression notice(
            QStringLiteral("^(\\d+) log lines were dropped: the log could not be written$"));
        const QRegularExpressionMatch match = notice.match(messages.value(0));
        if (match.hasMatch()) {
            dropped = match.captured(1).toInt();
            messages.removeFirst();
            QVERIFY(dropped > 0);
            // No more went than the bound asks: the lines kept and one more are past it.
            const qsizetype kept = file.size() - file.indexOf(queued.at(dropped).toUtf8());
            QVERIFY2(kept <= LogHandler::kMaxUnwrittenBytes + 1100 && kept > LogHandler::kMaxUnwrittenBytes - 2200,
                     qPrintable(QString::number(kept)));
        }
        QCOMPARE(dropped > 0, !opens && lines > 5);
        QCOMPARE(messages, queued.mid(dropped));
    }

    // Producers past the queue's bound wait for the writer, and lose nothing. The thread
    // that holds the file lock (a close on demand, which logs while it renames) and the
    // writer itself (a receiver of its signal, connected directly) log without waiting:
    // either waiting would wait for itself.
    void producersWaitPastTheQueueBound()
    {
        constexpr int kThreads = 8;
        constexpr int kLines = 2000;
        constexpr int kCloses = 10;
        const QString folder = nextFolder();
        fixedNow() = QDateTime(QDate(2024, 1, 5), QTime(9, 3, 7));
        ScopedLog log(folder, 64 * 1024);
        log.handler()->setClock(&fixedClock);
        // Every line queued past the first waits until the writer takes the queue, which a
        // loaded machine may hold off for longer than a held disk's bound.
        log.handler()->setMaxQueuedBytes(1);
        log.handler()->setRoomWaitMs(velmora::test::kThreadWorkBoundMs);
        QObject::connect(
            log.handler(), &LogHandler::logFileReady, log.handler(),
            [](const QString &path) { qWarning().noquote() << "ready" << QFileInfo(path).fileName(); },
            Qt::DirectConnection);

        LogHandler *handler = log.handler();
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(QThread::create([t, handler] {
                for (int i = 0; i < kLines; ++i) {
                    logDebug(0).noquote() << QStringLiteral("T%1 L%2").arg(t).arg(i);
                    // The close runs on the test's thread, while the producers go on.
                    if (t == 0 && i % (kLines / kCloses) == kLines / kCloses / 2)
                        Q_EMIT handler->closeCurrentFile();
                }
            }));
        }
        for (auto &thread : threads)
            thread->start();
        const auto finished = [](const std::unique_ptr<QThread> &thread) { return thread->isFinished(); };
        QVERIFY(QTest::qWaitFor([&] { return std::all_of(threads.begin(), threads.end(), finished); }, 60000));
        QCoreApplication::sendPostedEvents(handler);
        log.finish();

        QStringList paths;
        for (const QString &name : rotatedFiles(folder))
            paths << folder + QLatin1Char('/') + name;
        paths << folder + QStringLiteral("/Velmora.log");
        const QStringList messages = messagesOf(paths);
        QVERIFY(messages.filter(QStringLiteral("log lines were dropped")).isEmpty());
        std::vector<int> next(kThreads, 0);
        const QRegularExpression pattern(QStringLiteral(R"(^T(\d) L(\d+)$)"));
        for (const QString &message : messages) {
            const QRegularExpressionMatch match = pattern.match(message);
            if (!match.hasMatch())
                continue;
            const int t = match.captured(1).toInt();
            QCOMPARE(match.captured(2).toInt(), next[t]++);
        }
        for (int t = 0; t < kThreads; ++t)
            QCOMPARE(next[t], kLines);
    }

    void producersPastTheBoundOfAWriterThatDoesNotMove_data()
    {
        QTest::addColumn<bool>("held");
        // How many lines fill the queue, each a write of its own, and how many the producer logs.
        QTest::addColumn<int>("linesQueued");
        QTest::addColumn<int>("lines");
        QTest::newRow("held") << true << 5 << 12;
        // A batch of 5 lines takes 3 s of the writer's clock, its writes 600 ms each, while
        // the producer waits past the queue's bound for the next take.
        QTest::newRow("slowed") << false << 5 << 15;
    }

    // A producer past the queue's bound waits only for a writer that moves. One held in its
    // write costs it the wait's bound once: its lines are dropped, and one line where the
    // first of them would have been says how many, before the lines logged once the writer
    // moves again. A writer slowed down loses nothing, even where one batch of its writes
    // takes longer than that bound: the producer looks at the writer's clock before the
    // batch's last write, past the bound since the take, and waits on.
    void producersPastTheBoundOfAWriterThatDoesNotMove()
    {
        QFETCH(bool, held);
        QFETCH(int, linesQueued);
        QFETCH(int, lines);
        const QString padding(150 * 1000, QLatin1Char('p'));
        const QString folder = nextFolder();
        PacedDisk disk(600);
        if (!held)
            O1Log::instance()->getLogHandler()->setProgressClock(&PacedDisk::now);
        ScopedLog log(folder, 0);
        // Text is counted in UTF-16; the bound falls halfway into the line past the queue's.
        log.handler()->setMaxQueuedBytes(qsizetype(2 * linesQueued - 1) * padding.size());
        HoldEnd end{std::make_shared<WriteGate>(), nullptr, &disk};
        log.handler()->setWriteHook(held ? WriteGate::hook(end.gate) : PacedDisk::hook());
        qWarning() << "before";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("before\n"), 10000);

        end.producer.reset(QThread::create([&padding, lines] {
            for (int i = 0; i < lines; ++i)
                qWarning().noquote() << QStringLiteral("line %1 ").arg(i) + padding;
        }));
        QStringList expected{QStringLiteral("before"), QStringLiteral("taken")};
        if (held) {
            end.gate->hold();
            qWarning() << "taken";
            QVERIFY(end.gate->waitHeld(kThreadWorkBound));
        } else {
            // The write of "taken" waits for the producer past the bound, with the first
            // batch queued; the last write of that batch, for the producer past the bound
            // again.
            const int taken = disk.writes() + 1;
            disk.pauseAt(taken, end.producer.get());
            disk.pauseAt(taken + linesQueued, end.producer.get());
            qWarning() << "taken";
            QVERIFY(disk.waitPaused(taken));
        }
        end.producer->start();
        QVERIFY(end.producer->wait(QDeadlineTimer(velmora::test::kThreadWorkBoundMs)));
        QVERIFY2(!held || end.gate->holding(), "the producer waited for the held writer");
        for (int i = 0; i < (held ? linesQueued : lines); ++i)
            expected << QStringLiteral("line %1").arg(i);
        const QString notice =
            QStringLiteral("%1 log lines were dropped: the log writer did not take them").arg(lines - linesQueued);
        if (held)
            expected << notice;

        end.gate->release();
        // A line logged before the writer moves again would be dropped with the others.
        const QByteArray lastLine = (held ? notice : QStringLiteral("line %1 ").arg(lines - 1) + padding).toUtf8();
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith(lastLine + '\n'), velmora::test::kThreadWorkBoundMs);
        qWarning() << "after";
        expected << QStringLiteral("after");
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("after\n"), velmora::test::kThreadWorkBoundMs);
        log.finish();
        QStringList messages = messagesOf({log.finalPath()});
        for (QString &message : messages) {
            if (message.endsWith(padding))
                message.chop(padding.size() + 1);
        }
        QCOMPARE(messages, expected);
    }

    // The logger's end does not wait for a writer held in its write longer than its bound.
    // The writer, once its write returns, writes the line queued after its last take and
    // closes the live file, which keeps its name for the next start to set aside.
    void endOverAHeldWriter()
    {
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        LogHandler *handler = log.handler();
        HoldEnd end{std::make_shared<WriteGate>(), nullptr};
        holdWriter(log, end);
        if (QTest::currentTestFailed())
            return;
        qWarning() << "queued";

        log.finish();
        QVERIFY2(end.gate->holding(), "the end waited for the held writer");
        end.gate->release();
        // The handler stays for the rest of the process: its writer may still use it.
        QTRY_VERIFY_WITH_TIMEOUT(handler->isFinished(), velmora::test::kThreadWorkBoundMs);
        QCOMPARE(messagesOf({log.livePath()}),
                 (QStringList{QStringLiteral("before"), QStringLiteral("taken"), QStringLiteral("queued")}));
        QVERIFY(!QFile::exists(log.finalPath()));
    }

    // Closing the file on demand (before an upload, at an unregistration) runs on the
    // caller's thread: a writer held in its write holds it no longer than a producer's
    // bound, and the live file, left as it is, keeps every line.
    void closeOnDemandOverAHeldWriter()
    {
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        LogHandler *handler = log.handler();
        HoldEnd end{std::make_shared<WriteGate>(), nullptr};
        holdWriter(log, end);
        if (QTest::currentTestFailed())
            return;

        Q_EMIT handler->closeCurrentFile();
        QVERIFY2(end.gate->holding(), "the close waited for the held writer");
        QVERIFY(rotatedFiles(folder).isEmpty());
        end.gate->release();
        qWarning() << "after";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("after\n"), velmora::test::kThreadWorkBoundMs);
        log.finish();
        const QStringList messages = messagesOf({log.finalPath()});
        QVERIFY2(messages.indexOf(QStringLiteral("before")) < messages.indexOf(QStringLiteral("taken"))
                     && messages.indexOf(QStringLiteral("taken")) >= 0
                     && messages.indexOf(QStringLiteral("taken")) < messages.indexOf(QStringLiteral("after")),
                 qPrintable(messages.join(QLatin1Char('|'))));
    }

    void closeOnDemandOverASlowWriter_data()
    {
        // How long each write takes on the writer's clock; whether the close sets the file aside.
        QTest::addColumn<qint64>("msPerWrite");
        QTest::addColumn<bool>("closes");
        // 3.6 s in all: past the bound for a writer that does not move, within the bound of
        // a close.
        QTest::newRow("within the bound of a close") << qint64(600) << true;
        // 7.2 s in all.
        QTest::newRow("past the bound of a close") << qint64(1200) << false;
    }

    // A close on demand waits for a writer that moves, as a producer does, for as long as
    // the bound of a close: a slow disk's batch of many writes, longer in all than the bound
    // for a writer that does not move, is followed by the close, which sets the file aside
    // whole. A batch longer than the bound of a close holds the close no longer: it leaves
    // the file live, says so, and every line stays in it.
    void closeOnDemandOverASlowWriter()
    {
        QFETCH(qint64, msPerWrite);
        QFETCH(bool, closes);
        const QString padding(150 * 1000, QLatin1Char('p'));
        const QString folder = nextFolder();
        PacedDisk disk(msPerWrite);
        LogHandler *handler = O1Log::instance()->getLogHandler();
        handler->setProgressClock(&PacedDisk::now);
        handler->setWriteHook(PacedDisk::hook());
        // Queued before the writer starts: its first batch holds them all, each line a
        // write of its own.
        QStringList expected;
        for (int i = 0; i < kSlowLines; ++i) {
            expected << QStringLiteral("line %1 ").arg(i) + padding;
            handler->queueMessage(__FILE__, __LINE__, nullptr, expected.constLast());
        }
        // The batch goes on once the close has looked at the clock. Past the bound for a
        // writer that does not move since the close began, the close looks at it again
        // before the writer goes on; a batch past the bound of a close waits for the close
        // to end.
        disk.pauseAt(1, QThread::currentThread());
        disk.pauseAt(closes ? int(LogHandler::kRoomWaitMs / msPerWrite) + 2 : kSlowLines,
                     closes ? QThread::currentThread() : nullptr);
        ScopedLog log(folder, 0);
        QVERIFY(disk.waitPaused(1));

        Q_EMIT handler->closeCurrentFile();
        disk.release();
        const QStringList rotated = rotatedFiles(folder);
        const QRegularExpression ours(QStringLiteral("^line \\d+ "));
        if (closes) {
            QCOMPARE(rotated.size(), 1);
            QCOMPARE(messagesOf({folder + QLatin1Char('/') + rotated.first()}).filter(ours), expected);
        } else {
            QCOMPARE(rotated, QStringList());
        }
        log.finish();
        const QStringList messages = messagesOf({log.finalPath()});
        const QStringList notClosed = messages.filter(QStringLiteral("was not closed"));
        if (closes) {
            QCOMPARE(notClosed, QStringList());
        } else {
            QCOMPARE(messages.filter(ours), expected);
            QCOMPARE(notClosed, QStringList{QStringLiteral("The live log file was not closed: its writer moved, but "
                                                           "held it for 5000 ms, the bound of a close")});
        }
    }

    // Every line logged is in the file or counted, whichever bound dropped it: a line that
    // counts lines the writer did not take, dropped itself while the file took nothing,
    // leaves its count to the notice of the lines dropped.
    void droppedLinesKeepTheCountOfThoseNotTaken()
    {
        constexpr int kNotTaken = 10;
        std::signal(SIGXFSZ, SIG_IGN);
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        LogHandler *handler = log.handler();
        HoldEnd end{std::make_shared<WriteGate>(), nullptr};
        holdWriter(log, end);
        if (QTest::currentTestFailed())
            return;
        // Past the first line, each waits for the held writer and is dropped.
        handler->setMaxQueuedBytes(1);
        end.producer.reset(QThread::create([] {
            for (int i = 0; i <= kNotTaken; ++i)
                qWarning().noquote() << QStringLiteral("held %1").arg(i);
        }));
        end.producer->start();
        QVERIFY(end.producer->wait(QDeadlineTimer(velmora::test::kThreadWorkBoundMs)));

        // The file takes nothing more, as on a full disk.
        struct rlimit original {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &original), 0);
        struct rlimit limited = original;
        limited.rlim_cur = rlim_t(fileSize(log.livePath()));
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        auto restore = qScopeGuard([&original] { setrlimit(RLIMIT_FSIZE, &original); });
        // More than the bound of the lines the file did not take. From here on the writer
        // moves: however loaded the machine, none of the lines below is one it did not take.
        handler->setRoomWaitMs(velmora::test::kThreadWorkBoundMs);
        handler->setMaxQueuedBytes(LogHandler::kMaxQueuedBytes);
        end.gate->release();
        const QString padding(1000, QLatin1Char('p'));
        const int fillers = int(LogHandler::kMaxUnwrittenBytes / padding.size()) + 500;
        for (int i = 0; i < fillers; ++i)
            qWarning().noquote() << QStringLiteral("filler %1 ").arg(i) + padding;
        // With the queue's bound of one line, a line logged returns once the writer took
        // the one before it: two show that the writer's batches with every line before
        // them are done.
        handler->setMaxQueuedBytes(1);
        qWarning() << "sentinel 1";
        qWarning() << "sentinel 2";
        handler->setMaxQueuedBytes(LogHandler::kMaxQueuedBytes);
        restore.dismiss();
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &original), 0);
        qWarning() << "after";
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log.livePath()).endsWith("after\n"), velmora::test::kThreadWorkBoundMs);
        log.finish();

        const QStringList messages = messagesOf({log.finalPath()});
        const int logged = 2 + (kNotTaken + 1) + fillers + 3;
        const QRegularExpression ours(QStringLiteral("^(before|taken|held \\d+|filler \\d+ p+|sentinel \\d|after)$"));
        const QRegularExpression notWritten(QStringLiteral("^(\\d+) log lines were dropped: the log could not be written$"));
        const QRegularExpression notTaken(
            QStringLiteral("^(\\d+) log lines were dropped: the log writer did not take them$"));
        int kept = 0;
        int dropped = 0;
        int droppedNotTaken = 0;
        for (const QString &message : messages) {
            if (ours.match(message).hasMatch())
                ++kept;
            else if (const QRegularExpressionMatch match = notWritten.match(message); match.hasMatch())
                dropped += match.captured(1).toInt();
            else if (const QRegularExpressionMatch match = notTaken.match(message); match.hasMatch())
                droppedNotTaken += match.captured(1).toInt();
        }
        QVERIFY2(dropped > 0 && !messages.contains(QStringLiteral("held 0")), qPrintable(messages.mid(0, 5).join(QLatin1Char('|'))));
        QCOMPARE(droppedNotTaken, kNotTaken);
        // Lines of the logger's own may be among those dropped.
        QVERIFY2(kept + dropped + droppedNotTaken >= logged,
                 qPrintable(QStringLiteral("%1 kept, %2 and %3 counted, %4 logged")
                                .arg(kept)
                                .arg(dropped)
                                .arg(droppedNotTaken)
                                .arg(logged)));
    }

    // A live file past its limit that cannot be set aside (every move refused, as on a file
    // system that can neither rename without replacing nor give a file a second name) grows
    // on, with one warning, and the rotation is tried ever less often as it grows, never
    // at every batch; once a move works again, the file is set aside whole.
    void rotationThatFailsBacksOff()
    {
        constexpr int kFileSize = 1000;
        constexpr int kLines = 100;
        constexpr int kMoves = 1000;
        std::unique_ptr<TemporaryHostDir> hostDir;
        vplat::sim::SimHost host = vplat::sim::SimHost::open(QString());
        QVERIFY(installTemporarySimHost(hostDir, host));
        const QString folder = nextFolder();
        ScopedLog log(folder, kFileSize);
        QVERIFY(host.faults().inject(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"), {},
                                     vplat::ErrorAccessDenied, kMoves));
        const auto endFaults = qScopeGuard([&host] { host.faults().clear(); });
        QStringList written;
        // One batch per line.
        const auto writeLine = [&](int n) {
            written << QStringLiteral("line %1 %2").arg(n, 3, 10, QLatin1Char('0')).arg(QString(100, QLatin1Char('x')));
            qWarning().noquote() << written.constLast();
            return QTest::qWaitFor([&] { return readFile(log.livePath()).contains(written.constLast().toUtf8()); },
                                   velmora::test::kThreadWorkBoundMs);
        };
        int n = 0;
        while (n < kLines)
            QVERIFY(writeLine(n++));
        QVERIFY(fileSize(log.livePath()) > 10 * kFileSize);
        QVERIFY(rotatedFiles(folder).isEmpty());
        // A try when the file first passed its limit, and at each of the growing steps
        // after: a sixteenth of the limit doubled up to the limit, then the limit.
        const int tries = kMoves - host.faults().pending();
        QVERIFY2(tries >= 10 && tries <= 25, qPrintable(QString::number(tries)));
        QCOMPARE(readFile(log.livePath()).count("could not be set aside at its size limit of 1000 bytes (error 5: "),
                 qsizetype(1));

        QVERIFY(host.faults().clear());
        while (rotatedFiles(folder).isEmpty() && n < kLines + 10)
            QVERIFY(writeLine(n++));
        QVERIFY(!rotatedFiles(folder).isEmpty());
        log.finish();
        QStringList paths;
        for (const QString &name : rotatedFiles(folder))
            paths << folder + QLatin1Char('/') + name;
        paths << log.finalPath();
        QCOMPARE(messagesOf(paths).filter(QRegularExpression(QStringLiteral("^line \\d{3} "))), written);
    }

    // A line of no bytes (an empty verbatim message) is nothing to write: the writer goes
    // on to the lines after it, whether it comes last in its batch or before a line too
    // large to be written with it in one piece.
    void emptyLineIsNoWrite()
    {
        const QString folder = nextFolder();
        ScopedLog log(folder, 0);
        const QString large = QString(300 * 1024, QLatin1Char('a')) + QLatin1Char('\n');
        log.handler()->writeMsgVerbatim(QString());
        log.handler()->writeMsgVerbatim(large);
        log.handler()->writeMsgVerbatim(QStringLiteral("after\n"));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(log.livePath()), large.toUtf8() + "after\n", 10000);
    }
};

VELMORA_TEST(TstLogWriter, "logwriter")
#include "tst_logwriter.moc"
