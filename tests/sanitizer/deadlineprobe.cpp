// A test program that hangs in its second test function, for the test of a test's
// deadline: its first function writes numbered lines, its second one a line of its own on
// standard error, then it waits for good on its main thread and on a thread named
// "probe-worker". The second function's row "with every signal blocked" blocks every
// signal on the main thread first; "with its standard error full" then leaves standard
// error on a full pipe that nobody reads. The test runs one row, by name. Its other
// functions crash instead: one aborts with the worker waiting, one has the worker overflow
// its stack, one writes through a null pointer, and one leaves a worker that writes
// through a null pointer once the main thread has returned from main, while the process's
// end goes on. One more forks a child that writes through a null pointer, and passes when
// that crash ends the child, not stopped, without the test's keeper.
#include "testregistry.h"

#include <QByteArray>
#include <QObject>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void writeLine(int fd, const std::string &line)
{
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written <= 0)
            return;
        done += std::size_t(written);
    }
}

// Standard error becomes a pipe that is full and stays so: a write there waits for good.
void leaveStandardErrorFull()
{
    int full[2];
    if (::pipe2(full, O_NONBLOCK) != 0)
        return;
    const std::string block(4096, '.');
    while (::write(full[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(full[1], F_SETFL, 0);
    ::dup2(full[1], STDERR_FILENO);
}

__attribute__((noinline)) void workerWaitsForever()
{
    for (;;)
        ::pause();
}

__attribute__((noinline)) void mainThreadWaitsForever()
{
    for (;;)
        ::sleep(3600);
}

__attribute__((noinline)) void mainThreadAborts()
{
    std::abort();
}

// A fault, not UndefinedBehaviorSanitizer's report of a null pointer.
__attribute__((noinline, no_sanitize_undefined)) void writeThroughNull()
{
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((noinline)) void mainThreadWritesThroughNull()
{
    writeThroughNull();
}

// Deeper than any thread's stack, 256 bytes a call.
__attribute__((noinline)) int recurseForGood(int depth)
{
    volatile char frame[256];
    frame[0] = char(depth);
    return depth < 0 ? 0 : recurseForGood(depth + 1) + frame[0];
}

void workerOverflowsItsStack()
{
    recurseForGood(0);
}

// The worker is named and waiting once this returns.
void startWorker(void (*work)() = workerWaitsForever)
{
    static std::atomic<bool> started{false};
    started.store(false);
    std::thread([work] {
        ::pthread_setname_np(::pthread_self(), "probe-worker");
        started.store(true);
        work();
    }).detach();
    while (!started.load())
        std::this_thread::yield();
}

void noCoreFile()
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
}

// The pipe that lets the worker crash once the process's end has begun.
int g_crashNow[2] = {-1, -1};

// At the lowest priority the crash's way back to its fault comes late beside other work,
// as any thread's may on a loaded machine, where the main thread's end comes at once. Not
// under the sanitizers: there the process's end is slow, and the crash's report is long
// work that would crawl at that priority.
__attribute__((noinline)) void workerWritesThroughNullAtTheEnd()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 19);
#endif
    char byte = 0;
    while (::read(g_crashNow[0], &byte, 1) < 0 && errno == EINTR) {
    }
    writeThroughNull();
}

// Runs on the main thread after main has returned, among the process's exit handlers: the
// worker crashes, and the process's end goes on as soon as the crash's debugger has
// started (the test's stand-in for gdb leaves a file as it starts), as a main thread's end
// goes on past a thread that crashed. A test that stops whole at its crash sees the file
// only once it goes on after the debugger has ended: its end then races the crash's. The
// deadline ends a wait that nothing ends.
__attribute__((noinline)) void mainThreadEndsAfterTheCrash()
{
    while (::write(g_crashNow[1], "x", 1) < 0 && errno == EINTR) {
    }
    const char *folder = std::getenv("DEADLINEPROBE_FOLDER");
    const std::string started = std::string(folder ? folder : ".") + "/debugger-started";
    while (::access(started.c_str(), F_OK) != 0) {
        const timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

class TstDeadlineProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writes()
    {
        // Far more than a pipe holds: nobody reads until the probe has ended.
        for (int i = 0; i < 5000; ++i)
            writeLine(STDOUT_FILENO, "line " + std::to_string(i) + " of the probe's first function\n");
    }

    void hangs_data()
    {
        QTest::addColumn<bool>("blockSignals");
        QTest::addColumn<bool>("fillStandardError");
        QTest::newRow("on its main thread") << false << false;
        QTest::newRow("with every signal blocked") << true << false;
        QTest::newRow("with its standard error full") << false << true;
    }

    void hangs()
    {
        QFETCH(bool, blockSignals);
        QFETCH(bool, fillStandardError);
        if (blockSignals) {
            sigset_t all;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        startWorker();
        writeLine(STDERR_FILENO, "the probe's second function hangs\n");
        if (fillStandardError)
            leaveStandardErrorFull();
        mainThreadWaitsForever();
    }

    void crashes()
    {
        noCoreFile();
        startWorker();
        writeLine(STDERR_FILENO, "the probe's crash function aborts\n");
        mainThreadAborts();
    }

    void overflowsItsStack()
    {
        noCoreFile();
        writeLine(STDERR_FILENO, "the probe's worker overflows its stack\n");
        startWorker(workerOverflowsItsStack);
        mainThreadWaitsForever();
    }

    void writesThroughNull()
    {
        noCoreFile();
        writeLine(STDERR_FILENO, "the probe writes through a null pointer\n");
        mainThreadWritesThroughNull();
    }

    void crashesInAForkedChild()
    {
        noCoreFile();
        const pid_t child = ::fork();
        if (child == 0) {
            writeThroughNull();
            ::_exit(0);
        }
        QVERIFY(child > 0);
        int status = 0;
        pid_t waited = -1;
        while ((waited = ::waitpid(child, &status, WUNTRACED)) < 0 && errno == EINTR) {
        }
        QCOMPARE(waited, child);
        if (WIFSTOPPED(status)) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            QFAIL("the forked child stopped at its crash");
        }
        // Its signal, or a sanitizer's report and exit code in its place.
        QVERIFY2(WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WIFEXITED(status) && WEXITSTATUS(status) != 0,
                 QByteArray::number(status).constData());
    }

    void crashesAsMainReturns()
    {
        noCoreFile();
        QVERIFY(::pipe2(g_crashNow, O_CLOEXEC) == 0);
        startWorker(workerWritesThroughNullAtTheEnd);
        QCOMPARE(std::atexit(mainThreadEndsAfterTheCrash), 0);
        writeLine(STDERR_FILENO, "the probe's worker crashes once main has returned\n");
    }
};

VELMORA_TEST(TstDeadlineProbe, "deadlineprobe")
#include "deadlineprobe.moc"
