#include "outputrelay.h"
#include "relaylines.h"
#include "testbounds.h"
#include "testpaths.h"
#include "testregistry.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QTest>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// How a test reads what its probe writes.
enum class Reading {
    // Once the probe says it wrote everything: a writer on CTest's pipe itself would wait
    // for a reader for good.
    Late,
    // Once the probe waits in a write with the relay waiting too: the relay holds all it
    // may, and takes no more.
    OnceWriterWaits,
};

}  // namespace

Q_DECLARE_METATYPE(Reading)

namespace {

// What the probe wrote, as its reader got it, and how it ended.
struct ProbeRun {
    QByteArray out;
    QByteArray err;
    QByteArray note;
    int status = -1;
    // "written" came before anything was read.
    bool noteBeforeReading = false;
    // What the probe had written once it waited (each "." on its note a write of PIPE_BUF).
    qint64 writtenWhenWaiting = -1;
    bool ended = false;
};

QByteArray pattern(const char *line, qint64 bytes)
{
    QByteArray whole;
    whole.reserve(bytes);
    while (whole.size() < bytes)
        whole += line;
    whole.truncate(bytes);
    return whole;
}

// The probe's lines in turns: all of them, or those of one stream.
QByteArray relayLines(qint64 bytes, int onlyStream)
{
    QByteArray whole;
    for (int index = 0, written = 0; written < bytes; ++index) {
        const std::string line = velmora::test::relayLine(index);
        written += int(line.size());
        if (onlyStream < 0 || index % 2 == onlyStream)
            whole.append(line.data(), qsizetype(line.size()));
    }
    return whole;
}

// Where two texts part, for a failure's message.
QByteArray difference(const QByteArray &got, const QByteArray &expected)
{
    qsizetype at = 0;
    while (at < got.size() && at < expected.size() && got.at(at) == expected.at(at))
        ++at;
    return "got " + QByteArray::number(got.size()) + " bytes, expected " + QByteArray::number(expected.size())
           + "; they part at byte " + QByteArray::number(at) + ": got \"" + got.mid(at, 40).replace('\n', "\\n")
           + "\", expected \"" + expected.mid(at, 40).replace('\n', "\\n") + "\"";
}

// The state letter /proc gives a process ('S': asleep in a wait of the kernel), 0 once gone.
char stateOf(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    const qsizetype after = stat.lastIndexOf(')');
    return after >= 0 && after + 2 < stat.size() ? stat.at(after + 2) : 0;
}

// The one child process of `parent` (the probe's relay), 0 while none is found.
pid_t childOf(pid_t parent)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (const dirent *entry = ::readdir(proc)) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(entry->d_name)));
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || !file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = file.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toInt() == parent)
            found = pid_t(QByteArray(entry->d_name).toInt());
    }
    ::closedir(proc);
    return found;
}

// Reads what waits on `fd` without waiting; false once it has ended.
bool readAvailable(int fd, QByteArray *into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            into->append(buffer, got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return got < 0 && errno == EAGAIN;
    }
}

// Runs the relay's probe on pipes of this process's (one for both streams with onePipe, as
// CTest gives them) and reads everything to its end, within the bound.
ProbeRun runProbe(const char *mode, qint64 bytes, const char *end, qint64 bound, bool onePipe, Reading reading)
{
    ProbeRun run;
    int out[2], err[2], note[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(note, O_CLOEXEC) != 0)
        return run;
    // This side reads what is there and goes on; the probe's side waits as on CTest's pipe.
    for (int fd : {out[0], err[0], note[0]})
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, onePipe ? out[1] : err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, note[1], 3);
    const QByteArray program = velmora::test::buildProgram(QStringLiteral("velmora-outputrelayprobe")).toLocal8Bit();
    const QByteArray size = QByteArray::number(bytes);
    const QByteArray kept = QByteArray::number(bound);
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(mode),
                    const_cast<char *>(size.constData()), const_cast<char *>(end),
                    bound > 0 ? const_cast<char *>(kept.constData()) : nullptr, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1], note[1]})
        ::close(fd);
    struct Stream {
        int fd;
        QByteArray *into;
    } streams[3] = {{note[0], &run.note}, {out[0], &run.out}, {err[0], &run.err}};
    pid_t relay = 0;
    bool readingOutput = false;
    QElapsedTimer clock;
    clock.start();
    while (spawned == 0 && clock.elapsed() < velmora::test::kChildRunBoundMs) {
        pollfd fds[3];
        int used = 0;
        for (const Stream &stream : streams) {
            if (stream.fd >= 0 && (readingOutput || stream.into == &run.note))
                fds[used++] = {stream.fd, POLLIN, 0};
        }
        if (used == 0)
            break;
        if (::poll(fds, nfds_t(used), 100) < 0 && errno != EINTR)
            break;
        for (Stream &stream : streams) {
            if (stream.fd < 0 || (!readingOutput && stream.into != &run.note))
                continue;
            const bool hadWritten = run.note.endsWith("written");
            if (!readAvailable(stream.fd, stream.into)) {
                ::close(stream.fd);
                stream.fd = -1;
            }
            if (stream.into == &run.note && !hadWritten && run.note.endsWith("written")) {
                run.noteBeforeReading = !readingOutput;
                readingOutput = true;
            }
        }
        if (readingOutput || reading != Reading::OnceWriterWaits)
            continue;
        // Both asleep while what the probe wrote stays the same: the probe waits in a
        // write the relay does not take, as a relay that reads wakes whenever the probe
        // waits for room, and a write of PIPE_BUF is taken whole or not at all.
        if (relay == 0)
            relay = childOf(pid);
        const qsizetype before = run.note.size();
        if (relay != 0 && stateOf(pid) == 'S' && stateOf(relay) == 'S' && stateOf(pid) == 'S'
            && readAvailable(note[0], &run.note) && run.note.size() == before) {
            run.writtenWhenWaiting = run.note.count('.') * qint64(PIPE_BUF);
            readingOutput = true;
        }
    }
    run.ended = true;
    for (const Stream &stream : streams) {
        if (stream.fd >= 0) {
            ::close(stream.fd);
            run.ended = false;
        }
    }
    if (spawned == 0) {
        if (!run.ended)
            ::kill(pid, SIGKILL);
        while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    }
    return run;
}

}  // namespace

// A test's output goes to CTest through a relay that keeps what CTest has not read yet:
// the test never waits for its reader, and nothing it wrote is lost or reordered, whether
// it ends, crashes or hangs until its deadline.
class TstOutputRelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void passesEverythingOn_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<qint64>("bound");   // 0: the relay's own
        QTest::addColumn<bool>("onePipe");
        QTest::addColumn<Reading>("reading");
        // Far beyond a pipe's room, far within the relay's bound: written with no reader.
        QTest::newRow("two pipes, unread while written, then an exit")
            << QByteArray("apart") << qint64(1 << 20) << QByteArray("end") << qint64(0) << false << Reading::Late;
        QTest::newRow("two pipes, unread while written, then an abort")
            << QByteArray("apart") << qint64(1 << 20) << QByteArray("abort") << qint64(0) << false << Reading::Late;
        // As CTest runs a test: what reaches the one pipe comes out in the order written.
        QTest::newRow("one pipe, one stream after the other")
            << QByteArray("apart") << qint64(1 << 20) << QByteArray("end") << qint64(0) << true << Reading::Late;
        QTest::newRow("one pipe, short and long lines in turns, then an abort")
            << QByteArray("lines") << qint64(4 << 20) << QByteArray("abort") << qint64(0) << true << Reading::Late;
        // Once the relay holds its bound the writer waits for the reader.
        QTest::newRow("beyond the relay's bound")
            << QByteArray("blocks") << qint64(4 << 20) << QByteArray("end") << qint64(256 << 10) << true
            << Reading::OnceWriterWaits;
    }

    void passesEverythingOn()
    {
        QFETCH(QByteArray, mode);
        QFETCH(qint64, bytes);
        QFETCH(QByteArray, end);
        QFETCH(qint64, bound);
        QFETCH(bool, onePipe);
        QFETCH(Reading, reading);
        const ProbeRun run = runProbe(mode.constData(), bytes, end.constData(), bound, onePipe, reading);
        QVERIFY2(run.note.endsWith("written"), run.note.right(40).constData());
        QCOMPARE(run.noteBeforeReading, reading == Reading::Late);
        if (reading == Reading::OnceWriterWaits) {
            QCOMPARE(run.note.count('.'), bytes / PIPE_BUF);
            // It waited with the relay's bound taken, and past it no more than the pipes
            // on either side of the relay and one read of the relay's hold.
            QVERIFY2(run.writtenWhenWaiting >= bound, QByteArray::number(run.writtenWhenWaiting).constData());
            QVERIFY2(run.writtenWhenWaiting <= bound + (256 << 10), QByteArray::number(run.writtenWhenWaiting).constData());
        }
        // The relay ended with the probe's last writer.
        QVERIFY(run.ended);
        QByteArray expectedOut;
        QByteArray expectedErr;
        if (mode == "lines") {
            expectedOut = relayLines(bytes, onePipe ? -1 : 0);
            expectedErr = onePipe ? QByteArray() : relayLines(bytes, 1);
        } else {
            expectedOut = pattern("out 0123456789\n", bytes);
            if (mode == "apart")
                expectedErr = pattern("err abcdefghij\n", bytes);
            if (onePipe) {
                expectedOut += expectedErr;
                expectedErr.clear();
            }
        }
        QVERIFY2(run.out == expectedOut, difference(run.out, expectedOut).constData());
        QVERIFY2(run.err == expectedErr, difference(run.err, expectedErr).constData());
        if (end == "abort") {
            QVERIFY(WIFSIGNALED(run.status));
            QCOMPARE(WTERMSIG(run.status), SIGABRT);
        } else {
            QVERIFY(WIFEXITED(run.status));
            QCOMPARE(WEXITSTATUS(run.status), 7);
        }
    }
};

VELMORA_TEST(TstOutputRelay, "outputrelay")
#include "tst_outputrelay.moc"
