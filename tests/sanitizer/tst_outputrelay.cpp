#include "outputrelay.h"
#include "testbounds.h"
#include "testpaths.h"
#include "testregistry.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// What the probe wrote, as its reader got it, and how it ended.
struct ProbeRun {
    QByteArray out;
    QByteArray err;
    QByteArray note;
    int status = -1;
    bool noteBeforeReading = false;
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

// Runs the probe on pipes of this process's. With readLate, its output is read only once
// the probe said it wrote everything: a writer on CTest's pipe itself would wait for a
// reader for good. Everything read to its end, within the bound.
ProbeRun runProbe(qint64 bytes, const char *end, qint64 bound, bool readLate)
{
    ProbeRun run;
    int out[2], err[2], note[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(note, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, note[1], 3);
    const QByteArray program = velmora::test::buildProgram(QStringLiteral("velmora-outputrelayprobe")).toLocal8Bit();
    const QByteArray size = QByteArray::number(bytes);
    const QByteArray kept = QByteArray::number(bound);
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(size.constData()),
                    const_cast<char *>(end), bound > 0 ? const_cast<char *>(kept.constData()) : nullptr, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1], note[1]})
        ::close(fd);
    struct Stream {
        int fd;
        QByteArray *into;
    } streams[3] = {{out[0], &run.out}, {err[0], &run.err}, {note[0], &run.note}};
    QElapsedTimer clock;
    clock.start();
    char buffer[65536];
    while (spawned == 0 && clock.elapsed() < velmora::test::kChildRunBoundMs) {
        pollfd fds[3];
        int used = 0;
        for (const Stream &stream : streams) {
            if (stream.fd >= 0 && (!readLate || stream.into == &run.note || !run.note.isEmpty()))
                fds[used++] = {stream.fd, POLLIN, 0};
        }
        if (used == 0)
            break;
        if (::poll(fds, nfds_t(used), 100) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < used; ++k) {
            if (fds[k].revents == 0)
                continue;
            for (Stream &stream : streams) {
                if (stream.fd != fds[k].fd)
                    continue;
                const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
                if (got > 0) {
                    if (stream.into == &run.note && run.note.isEmpty())
                        run.noteBeforeReading = run.out.isEmpty() && run.err.isEmpty();
                    stream.into->append(buffer, got);
                } else if (got == 0 || errno != EINTR) {
                    ::close(stream.fd);
                    stream.fd = -1;
                }
            }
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
// the test never waits for its reader, and nothing it wrote is lost, whether it ends or
// crashes.
class TstOutputRelay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void passesEverythingOn_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<qint64>("bound");   // 0: the relay's own
        QTest::addColumn<bool>("readLate");
        // Far beyond a pipe's room, far within the relay's bound: written with no reader.
        QTest::newRow("unread while written, then an exit") << qint64(1 << 20) << QByteArray("end") << qint64(0)
                                                            << true;
        QTest::newRow("unread while written, then an abort") << qint64(1 << 20) << QByteArray("abort") << qint64(0)
                                                             << true;
        // Beyond the bound the writer waits for the reader: read as it comes, all of it.
        QTest::newRow("beyond the relay's bound") << qint64(1 << 20) << QByteArray("end") << qint64(256 << 10)
                                                  << false;
    }

    void passesEverythingOn()
    {
        QFETCH(qint64, bytes);
        QFETCH(QByteArray, end);
        QFETCH(qint64, bound);
        QFETCH(bool, readLate);
        const ProbeRun run = runProbe(bytes, end.constData(), bound, readLate);
        QCOMPARE(run.note, QByteArray("written"));
        QCOMPARE(run.noteBeforeReading, readLate);
        // The relay ended with the probe's last writer.
        QVERIFY(run.ended);
        QVERIFY(run.out == pattern("out 0123456789\n", bytes));
        QVERIFY(run.err == pattern("err abcdefghij\n", bytes));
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
