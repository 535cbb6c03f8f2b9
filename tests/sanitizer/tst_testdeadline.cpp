#include "sanitizerlogs.h"
#include "testdeadline.h"
#include "testpaths.h"
#include "testregistry.h"

#include <QByteArray>
#include <QtGlobal>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The debugger the probe finds first on its PATH.
enum class Debugger {
    Installed,
    // The PATH holds no gdb.
    Missing,
    // gdb sent to a process id that no process can have: its attach fails as one that
    // ptrace refuses does.
    Refused,
    // A stand-in that stops the test, as an attached debugger does, and never ends.
    Stopping,
    // gdb that attaches and then never ends.
    Sleeping,
    // gdb that leaves a file in the probe's folder, "debugger-started", as it starts.
    Marking,
    // A stand-in that leaves the same file and fails at once: the race of the test's end
    // with its crash, without a debugger's time for each probe.
    MarkingOnly,
};

bool needsGdb(Debugger debugger)
{
    return debugger != Debugger::Missing && debugger != Debugger::Stopping && debugger != Debugger::MarkingOnly;
}

// The stand-ins' way to the process id they are given after -p (the keeper's) or --pid
// (QtTest's).
const char kTakePid[] = "for arg; do\n"
                        "    [ \"$next\" = pid ] && pid=$arg\n"
                        "    next=\n"
                        "    case $arg in -p|--pid) next=pid ;; esac\n"
                        "done\n";

QByteArray quoted(const QString &path)
{
    return "'" + path.toLocal8Bit().replace('\'', "'\\''") + "'";
}

QByteArray standInScript(Debugger debugger, const QString &gdb)
{
    switch (debugger) {
    case Debugger::Refused:
        return "#!/bin/sh\n"
               "for arg; do\n"
               "    shift\n"
               "    [ \"$next\" = pid ] && arg=$(cat /proc/sys/kernel/pid_max)\n"
               "    next=\n"
               "    [ \"$arg\" = -p ] && next=pid\n"
               "    set -- \"$@\" \"$arg\"\n"
               "done\n"
               "exec "
               + quoted(gdb) + " \"$@\"\n";
    case Debugger::Stopping:
        return QByteArray("#!/bin/sh\n") + kTakePid
               + "kill -STOP \"$pid\"\n"
                 "echo 'the stand-in stopped the test' >&2\n"
                 "exec sleep 3600\n";
    case Debugger::Sleeping:
        // Only what the attach needs, so that it attaches fast on a loaded machine.
        return QByteArray("#!/bin/sh\n") + kTakePid + "exec " + quoted(gdb)
               + " -nx -batch -readnever -iex 'set auto-load off' -iex 'set auto-solib-add off' -p \"$pid\""
                 " -ex 'echo the debugger attached\\n' -ex 'shell sleep 3600'\n";
    case Debugger::Marking:
        return "#!/bin/sh\n"
               "touch \"$DEADLINEPROBE_FOLDER/debugger-started\"\n"
               "exec "
               + quoted(gdb) + " \"$@\"\n";
    case Debugger::MarkingOnly:
        return "#!/bin/sh\n"
               "touch \"$DEADLINEPROBE_FOLDER/debugger-started\"\n"
               "exit 1\n";
    case Debugger::Installed:
    case Debugger::Missing:
        break;
    }
    return QByteArray();
}

// How one probe is run and what it is to show.
struct Case {
    QByteArray name;
    // The probe's function after its first one: one that hangs, with its row, or one that
    // crashes.
    QByteArray function;
    Debugger debugger;
    int deadlineMs;
    int limitMs;
    QByteArray place;
    // What the debugger's end says before the threads are listed; empty when it printed
    // the stacks.
    QByteArray report;
    // Killed by the keeper at the last bound, not ended by itself: its own end waits.
    bool killed = false;
    // A probe that crashes: the signal it ends by, what comes before the crash's stacks,
    // and the frames they show; a sanitizer's report that ends it in that signal's place.
    int signal = 0;
    QList<QByteArray> beforeStacks = {};
    QList<QByteArray> frames = {};
    QByteArray sanitizerReport = {};
    // A probe that passes: a crash it caused elsewhere stays there.
    bool passes = false;

    bool crashes() const { return signal != 0; }
    bool hangs() const { return !crashes() && !passes; }
};

// Where gdb runs, the deadline comes early and CTest's limit late, so that gdb has the
// time it takes on a loaded machine: 25 s from the deadline or the crash, where gdb on the
// probe took up to 11 s on eight cores loaded to 30, and up to 10 s failed a row beside
// other work. The others end within a limit of seconds where a label's is minutes: the
// deadline splits the time between them as for a label (the debugger's bound, the test's
// own end and the last bound each take their share of what the deadline leaves before the
// limit), 30 s here, so that each share outlasts a loaded machine's late wake-ups: the
// relay's share passes on the probe's 190 KB a PIPE_BUF at a time, a wake-up of the relay
// and of this test for each, and at 1.75 s (a limit of 21 s) it once ran out on two cores
// beside a busy process on each and the other probes. A probe that crashes does so at once and ends
// before its deadline, 45 s (60 s where gdb prints at the crash, its bound 40 s): 20 s past its
// debugger's bound for a sanitizer probe's start, its report and its exit beside the others on
// two loaded cores. The longest wait, a hung
// probe's limit of 90 s and the bounds past it (kPastItsEndMs), ends before this test's
// own deadline, 192 s in the default build (its limit, tests/sanitizer/CMakeLists.txt).
//
// The end of a process whose worker crashed races the crash once the test goes on after
// the crash's stacks, and a probe shows a lost race only now and then: the default build
// runs several at once. Under the sanitizers the process's end is slow (AddressSanitizer's leak check,
// ThreadSanitizer's wait for the other threads) and the crash always comes first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kExitRaceProbes = 1;
#else
constexpr int kExitRaceProbes = 6;
#endif
// Under the sanitizers a probe started beside the others on two loaded cores took more
// than 14 s to reach its first test function: there every probe's deadline and limit come
// this much later, the time between them the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowStartMs = 30000;
#else
constexpr int kSlowStartMs = 0;
#endif

const std::vector<Case> &cases()
{
    static const QByteArray hangsOnMainThread = "hangs:on its main thread";
    static const QByteArray hangsThere = "TstDeadlineProbe::hangs(on its main thread)";
    static const QByteArray crashed = "The test crashed: the stack of every thread follows.";
    static const std::vector<Case> all = [] {
        std::vector<Case> rows = {
            // Its debugger's bound, half the time between the deadline and the limit, is 40 s:
            // gdb took more than 25 s to print the stacks on two cores beside a sanitizer build.
            {"gdb prints every thread's stack", hangsOnMainThread, Debugger::Installed, 10000, 90000, hangsThere, {}},
            {"no gdb on the PATH, a main thread that blocks every signal", "hangs:with every signal blocked",
             Debugger::Missing, 10000, 40000,
             "TstDeadlineProbe::(its main thread did not say which test function it is in)",
             "No debugger prints the stacks: gdb is not on the PATH (dev/install-deps.sh installs it)."},
            {"gdb whose attach fails", hangsOnMainThread, Debugger::Refused, 10000, 60000, hangsThere,
             "The debugger could not print the stacks (it exited with 1)"},
            {"a debugger that stops the test and never ends", hangsOnMainThread, Debugger::Stopping, 10000, 40000,
             hangsThere, "the stand-in stopped the test\nThe debugger did not finish within 15000 ms of the deadline"},
            {"gdb that attaches and never ends", hangsOnMainThread, Debugger::Sleeping, 10000, 50000, hangsThere,
             "the debugger attached\nThe debugger did not finish within 20000 ms of the deadline"},
            // Its report waits for good in a write: where it hung is never said.
            {"a test whose own end waits on its full standard error", "hangs:with its standard error full",
             Debugger::Missing, 10000, 40000, QByteArray(),
             "The test did not end within 22500 ms of its deadline: it is killed, before CTest's limit.", true},
            // A debugger that prints at a crash has the hung row's bound, 40 s from the crash: at
            // 25 s it ran out in the default build on six cores beside a second whole run.
            {"gdb prints every thread's stack at an abort", "crashes", Debugger::Installed, 60000, 140000, {}, {},
             false, SIGABRT, {"the probe's crash function aborts\n", "Received signal 6", crashed},
             {"\"probe-worker\"", "workerWaitsForever", "mainThreadAborts", "TstDeadlineProbe::crashes"}},
            {"gdb that attaches at a crash and never ends", "crashes", Debugger::Sleeping, 45000, 95000, {},
             "the debugger attached\nThe debugger did not finish within 25000 ms of the crash", false, SIGABRT,
             {"the probe's crash function aborts\n", "Received signal 6", crashed}},
            {"no gdb on the PATH, a write through a null pointer", "writesThroughNull", Debugger::Missing, 45000,
             95000, {}, "No debugger prints the stacks: gdb is not on the PATH (dev/install-deps.sh installs it).",
             false, SIGSEGV, {"the probe writes through a null pointer\n", "Received signal 11", crashed}, {},
             "SEGV on unknown address"},
            // Only a thread with a stack of its own for signals runs a handler once its stack
            // is full: under AddressSanitizer each has one, and its report comes.
            {"no gdb on the PATH, a worker that overflows its stack", "overflowsItsStack", Debugger::Missing, 45000,
             95000, {}, {}, false, SIGSEGV, {"the probe's worker overflows its stack\n"}, {}, "stack-overflow"},
        };
        // Its keeper is never asked: the probe itself sees that its child was not stopped.
        rows.push_back({"a crash in a child forked without exec", "crashesInAForkedChild", Debugger::Missing, 45000,
                        95000, {}, {}, false, 0, {}, {}, {}, true});
        // The main thread goes on to end the process as soon as the debugger has started,
        // or, where the crash stopped it, once the debugger has ended. The first probe's
        // stacks show the main thread held at the crash; the others race without a
        // debugger's time.
        static const QByteArray crashesAsMainReturns = "crashesAsMainReturns";
        static const QList<QByteArray> beforeTheRace = {"the probe's worker crashes once main has returned\n",
                                                        crashed};
        rows.push_back({"a worker that crashes as the main thread returns", crashesAsMainReturns, Debugger::Marking,
                        60000, 140000, {}, {}, false, SIGSEGV, beforeTheRace,
                        {"\"probe-worker\"", "writeThroughNull", "mainThreadEndsAfterTheCrash"},
                        "SEGV on unknown address"});
        for (int i = 2; i <= kExitRaceProbes; ++i) {
            rows.push_back({"a worker that crashes as the main thread returns, probe " + QByteArray::number(i),
                            crashesAsMainReturns, Debugger::MarkingOnly, 45000, 95000, {},
                            "The debugger could not print the stacks (it exited with 1)", false, SIGSEGV,
                            beforeTheRace, {}, "SEGV on unknown address"});
        }
        for (Case &row : rows) {
            row.deadlineMs += kSlowStartMs;
            row.limitMs += kSlowStartMs;
        }
        return rows;
    }();
    return all;
}

// What a test program that hangs wrote before it ended by its deadline, read once it had
// ended, as CTest reads what is left; the times from just before it started.
struct HungRun {
    bool started = false;
    QByteArray output;
    int status = -1;
    bool exited = false;
    qint64 exitedMs = -1;
    // The end of its output: its last writer has ended.
    qint64 endedMs = -1;
};

// A probe still running when its row has failed (a crash or a pass not ended by its
// deadline, a hang not by its limit) is killed this long after, and what it wrote is read
// for as long again: a debugger in a group of its own may hold its output open. Generous,
// so that a row that fails shows when its output ended rather than a cut-off read.
constexpr qint64 kPastItsEndMs = 30000;
// What this test may spend before its probes start: its own start, under the sanitizers,
// on a loaded machine.
constexpr qint64 kBeforeTheProbesMs = 10000;

qint64 killedAfterMs(const Case &probe)
{
    return (probe.hangs() ? probe.limitMs : probe.deadlineMs) + kPastItsEndMs;
}

struct Probe {
    pid_t pid = -1;
    // Waited for: by itself or once killed past its bound.
    bool reaped = false;
    int output = -1;
    qint64 startMs = 0;
    qint64 boundMs = 0;
    HungRun run;
};

// The probe's environment: this test's, but for its own deadline, its PATH and its folder.
// This test's keeper switched QtTest's debugger off here, and a probe that inherited that
// would show nothing of its own. A sanitizer's report of a probe that crashes on purpose
// comes with its output, where the rows look for it, rather than to the phase's folder,
// and ends it with 1 as AddressSanitizer's does: the tsan preset's ThreadSanitizer counts
// reports rather than failing on them, and ends a process on a fault with 0.
std::vector<QByteArray> probeEnvironment(const Case &probe, const QByteArray &path, const QByteArray &folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QTEST_DISABLE_STACK_DUMP"));
    velmora::test::keepSanitizerReportsOnStderr(environment);
    const QString tsanOptions = QStringLiteral("TSAN_OPTIONS");
    environment.insert(tsanOptions, environment.value(tsanOptions) + QStringLiteral(":exitcode=1"));
    environment.insert(QString::fromLatin1(velmora::test::kDeadlineVariable), QString::number(probe.deadlineMs));
    environment.insert(QString::fromLatin1(velmora::test::kLimitVariable), QString::number(probe.limitMs));
    environment.insert(QStringLiteral("PATH"), QString::fromLocal8Bit(path));
    environment.insert(QStringLiteral("DEADLINEPROBE_FOLDER"), QString::fromLocal8Bit(folder));
    std::vector<QByteArray> entries;
    for (const QString &entry : environment.toStringList())
        entries.push_back(entry.toLocal8Bit());
    return entries;
}

void startProbe(const Case &probe, const QByteArray &path, const QByteArray &folder, const QElapsedTimer &clock,
                Probe *into)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return;
    std::vector<QByteArray> environment = probeEnvironment(probe, path, folder);
    std::vector<char *> envp;
    for (QByteArray &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    // A group of its own, so that a probe past the bound goes with all it started, as
    // CTest ends a test.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const QByteArray program = velmora::test::buildProgram(QStringLiteral("velmora-deadlineprobe")).toLocal8Bit();
    QByteArray function = probe.function;
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>("deadlineprobe"),
                    const_cast<char *>("writes"), function.data(), nullptr};
    into->startMs = clock.elapsed();
    const int spawned = ::posix_spawn(&into->pid, program.constData(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return;
    }
    ::fcntl(output[0], F_SETFL, O_NONBLOCK);
    into->output = output[0];
    into->boundMs = killedAfterMs(probe);
    into->run.started = true;
}

// Reads what waits on the probe's output; true once it has ended.
bool readToEnd(Probe *probe, qint64 nowMs)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(probe->output, buffer, sizeof buffer);
        if (got > 0) {
            probe->run.output.append(buffer, got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            if (got < 0 && errno == EAGAIN)
                return false;
            if (got == 0)
                probe->run.endedMs = nowMs - probe->startMs;
            return true;
        }
    }
}

// Watches the started probes at once, as their waits are long, until each has ended and its
// output with it, or its bound has passed. Nothing of a probe's output is read before it has
// ended: it holds no more than its relay keeps. Then it is read as it comes, as CTest reads
// it: the relay passes on what it kept a PIPE_BUF at a time, and a read only every
// pause would put a loaded machine's wake-ups, one for each, on the output's end.
void watchProbes(std::vector<Probe> &probes, const QElapsedTimer &clock)
{
    for (;;) {
        std::vector<pollfd> draining;
        bool running = false;
        for (Probe &probe : probes) {
            if (probe.output < 0)
                continue;
            running = true;
            const qint64 now = clock.elapsed();
            if (!probe.reaped) {
                const pid_t ended = ::waitpid(probe.pid, &probe.run.status, WNOHANG);
                if (ended == probe.pid) {
                    probe.reaped = true;
                    probe.run.exited = true;
                    probe.run.exitedMs = now - probe.startMs;
                } else if (now - probe.startMs > probe.boundMs || (ended < 0 && errno != EINTR)) {
                    ::kill(-probe.pid, SIGKILL);
                    while (::waitpid(probe.pid, &probe.run.status, 0) < 0 && errno == EINTR) {
                    }
                    probe.reaped = true;
                    probe.boundMs += kPastItsEndMs;
                }
            }
            if (probe.reaped && (readToEnd(&probe, now) || now - probe.startMs > probe.boundMs)) {
                ::close(probe.output);
                probe.output = -1;
            } else if (probe.reaped) {
                draining.push_back({probe.output, POLLIN, 0});
            }
        }
        if (!running)
            return;
        // Woken by output to read, or after a pause to look for the probes' ends and bounds.
        ::poll(draining.data(), nfds_t(draining.size()), 10);
    }
}

// Finds each text after the one before it; where the next one is.
qsizetype expectInOrder(const QByteArray &output, qsizetype at, const QList<QByteArray> &texts, QByteArray *missing)
{
    for (const QByteArray &text : texts) {
        const qsizetype found = output.indexOf(text, at);
        if (found < 0) {
            *missing = text + " is missing or out of order in:\n" + output.mid(at, 6000);
            return -1;
        }
        at = found + text.size();
    }
    return at;
}

}  // namespace

// A test program that hangs ends itself at its deadline, before the limit CTest kills it
// at, whatever its debugger does: what it wrote, where it hung and every thread's stack
// (or, without them, each thread's name and wait) reach the reader it left all that
// unread for. One that crashes, on any thread, shows every thread's stack within the same
// bounds and ends by its crash.
class TstTestDeadline : public QObject {
    Q_OBJECT

    QString m_gdb;
    std::vector<std::unique_ptr<QTemporaryDir>> m_folders;
    std::vector<HungRun> m_runs;

private Q_SLOTS:
    // Every probe runs at once: each waits for its deadline and its debugger.
    void initTestCase()
    {
        // A probe that fails fails its row, never this whole test by its deadline.
        qint64 longestMs = 0;
        for (const Case &probe : cases())
            longestMs = std::max(longestMs, killedAfterMs(probe) + kPastItsEndMs);
        const qint64 ownDeadlineMs = qEnvironmentVariableIntValue(velmora::test::kDeadlineVariable);
        QVERIFY2(ownDeadlineMs <= 0 || kBeforeTheProbesMs + longestMs < ownDeadlineMs,
                 QByteArray::number(longestMs).append(" ms for the probes do not fit this test's deadline").constData());
        m_gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        // Each probe's PATH: a folder of its own, with its stand-in for gdb.
        std::vector<QByteArray> paths(cases().size());
        std::vector<QByteArray> folders(cases().size());
        for (std::size_t i = 0; i < cases().size(); ++i) {
            const Case &probe = cases()[i];
            if (needsGdb(probe.debugger) && m_gdb.isEmpty())
                continue;
            m_folders.push_back(std::make_unique<QTemporaryDir>());
            const QTemporaryDir &folder = *m_folders.back();
            QVERIFY(folder.isValid());
            folders[i] = folder.path().toLocal8Bit();
            paths[i] = folders[i];
            if (probe.debugger != Debugger::Missing)
                paths[i] += ':' + qgetenv("PATH");
            if (const QByteArray script = standInScript(probe.debugger, m_gdb); !script.isEmpty()) {
                QFile file(folder.filePath(QStringLiteral("gdb")));
                QVERIFY(file.open(QIODevice::WriteOnly));
                QCOMPARE(file.write(script), script.size());
                file.close();
                QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            }
        }
        std::vector<Probe> probes(cases().size());
        QElapsedTimer clock;
        clock.start();
        for (std::size_t i = 0; i < cases().size(); ++i) {
            if (!paths[i].isEmpty())
                startProbe(cases()[i], paths[i], folders[i], clock, &probes[i]);
        }
        watchProbes(probes, clock);
        for (const Probe &probe : probes)
            m_runs.push_back(probe.run);
    }

    void hungTestEndsByItsDeadline_data()
    {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < cases().size(); ++i) {
            if (cases()[i].hangs())
                QTest::newRow(cases()[i].name.constData()) << int(i);
        }
    }

    void hungTestEndsByItsDeadline()
    {
        QFETCH(int, index);
        const Case &probe = cases()[std::size_t(index)];
        if (needsGdb(probe.debugger) && m_gdb.isEmpty())
            QFAIL("gdb is not on the PATH: a hung test's stacks need it (dev/install-deps.sh installs it)");
        const HungRun &run = m_runs[std::size_t(index)];
        const QByteArray &output = run.output;
        QVERIFY(run.started);
        QVERIFY2(run.exited, output.right(3000).constData());
        if (probe.killed) {
            QVERIFY2(WIFSIGNALED(run.status), output.right(3000).constData());
            QCOMPARE(WTERMSIG(run.status), SIGKILL);
        } else {
            QVERIFY2(WIFEXITED(run.status), output.right(3000).constData());
            QCOMPARE(WEXITSTATUS(run.status), velmora::test::kDeadlineExitCode);
        }
        QVERIFY2(run.exitedMs >= probe.deadlineMs, QByteArray::number(run.exitedMs).constData());
        // Ended, with all its output passed on, before CTest would have killed it.
        QVERIFY2(run.endedMs >= 0 && run.endedMs < probe.limitMs,
                 (QByteArray::number(run.endedMs) + " ms: its output ended after its limit (it ended at "
                  + QByteArray::number(run.exitedMs) + " ms)")
                     .constData());

        // Every line, in order, then where it hung, then the stacks or the threads.
        QList<QByteArray> earlier = firstFunctionLines();
        earlier << "the probe's second function hangs\n";
        if (!probe.place.isEmpty())
            earlier << "FAIL!  : " + probe.place + " The test ran out of its time";
        QByteArray missing;
        qsizetype at = expectInOrder(output, 0, earlier, &missing);
        QVERIFY2(at >= 0, missing.constData());
        if (probe.killed) {
            QVERIFY2(expectInOrder(output, at, {probe.report}, &missing) >= 0, missing.constData());
            return;
        }
        const QByteArray threadsHeader = "The threads, each with what it waits for in the kernel:\n";
        if (probe.report.isEmpty()) {
            const QByteArray stacks = output.mid(at);
            for (const char *frame :
                 {"\"probe-worker\"", "workerWaitsForever", "mainThreadWaitsForever", "TstDeadlineProbe::hangs"})
                QVERIFY2(stacks.contains(frame),
                         (QByteArray(frame) + " is missing from:\n" + stacks.left(6000)).constData());
            QVERIFY2(!stacks.contains(threadsHeader), stacks.left(6000).constData());
            return;
        }
        at = expectInOrder(output, at, probe.report.split('\n') << threadsHeader, &missing);
        QVERIFY2(at >= 0, missing.constData());
        const QByteArray threads = output.mid(at);
        for (const char *thread :
             {"\"velmora-deadlin\" waits in", "\"probe-worker\" waits in", "\"test deadline\" waits in"})
            QVERIFY2(threads.contains(thread), (QByteArray(thread) + " is missing from:\n" + threads).constData());
    }

    void crashedTestShowsItsStacks_data()
    {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < cases().size(); ++i) {
            if (cases()[i].crashes())
                QTest::newRow(cases()[i].name.constData()) << int(i);
        }
    }

    // A test program that crashes, on any thread, ends by its crash (its signal, or its
    // sanitizer's report and exit code), never with 0, after the keeper's debugger printed
    // every thread's stack within its bound, or said why it did not; QtTest names the
    // signal in a test function, and its own debugger, which nothing bounds, stays out of
    // it.
    void crashedTestShowsItsStacks()
    {
        QFETCH(int, index);
        const Case &probe = cases()[std::size_t(index)];
        if (needsGdb(probe.debugger) && m_gdb.isEmpty())
            QFAIL("gdb is not on the PATH: a crashed test's stacks need it (dev/install-deps.sh installs it)");
        const HungRun &run = m_runs[std::size_t(index)];
        const QByteArray &output = run.output;
        QVERIFY(run.started);
        const QByteArray ended = "status " + QByteArray::number(run.status) + " after:\n" + output.right(3000);
        QVERIFY2(run.exited, ended.constData());
        const bool reported = !probe.sanitizerReport.isEmpty()
                              && (kAddressSanitizer || output.contains("Sanitizer: " + probe.sanitizerReport));
        if (reported) {
            QVERIFY2(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1, ended.constData());
            QVERIFY2(output.contains("Sanitizer: " + probe.sanitizerReport), ended.constData());
        } else {
            QVERIFY2(WIFSIGNALED(run.status), ended.constData());
            QCOMPARE(WTERMSIG(run.status), probe.signal);
        }
        QVERIFY2(run.endedMs >= 0 && run.endedMs < probe.deadlineMs, QByteArray::number(run.endedMs).constData());
        QVERIFY2(!output.contains("=== Stack trace ==="), output.right(6000).constData());

        QList<QByteArray> earlier = firstFunctionLines() + probe.beforeStacks;
        QByteArray missing;
        const qsizetype at = expectInOrder(output, 0, earlier, &missing);
        QVERIFY2(at >= 0, missing.constData());
        if (!probe.report.isEmpty()) {
            QVERIFY2(expectInOrder(output, at, probe.report.split('\n'), &missing) >= 0, missing.constData());
            return;
        }
        const QByteArray stacks = output.mid(at);
        for (const QByteArray &frame : probe.frames)
            QVERIFY2(stacks.contains(frame), (frame + " is missing from:\n" + stacks.left(6000)).constData());
    }

    void forkedChildCrashesAlone_data()
    {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < cases().size(); ++i) {
            if (cases()[i].passes)
                QTest::newRow(cases()[i].name.constData()) << int(i);
        }
    }

    // A child forked without exec inherits the handler of a crash and the keeper's socket,
    // not the keeper: its crash ends it at once, by its own signal, and the test that forked
    // it goes on, its keeper never asked for stacks.
    void forkedChildCrashesAlone()
    {
        QFETCH(int, index);
        const HungRun &run = m_runs[std::size_t(index)];
        const QByteArray &output = run.output;
        QVERIFY(run.started);
        const QByteArray ended = "status " + QByteArray::number(run.status) + " after:\n" + output.right(3000);
        QVERIFY2(run.exited && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, ended.constData());
        QVERIFY2(output.contains("PASS   : TstDeadlineProbe::crashesInAForkedChild()"), ended.constData());
        QVERIFY2(!output.contains("The test crashed"), ended.constData());
    }

private:
    // What the probe's first function writes, and QtTest's word that it passed.
    static QList<QByteArray> firstFunctionLines()
    {
        QList<QByteArray> lines;
        for (int i = 0; i < 5000; ++i)
            lines.append("line " + QByteArray::number(i) + " of the probe's first function\n");
        lines << "PASS   : TstDeadlineProbe::writes()";
        return lines;
    }
};

VELMORA_TEST(TstTestDeadline, "testdeadline")
#include "tst_testdeadline.moc"
