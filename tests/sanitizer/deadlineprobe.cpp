// A test program that hangs in its second test function, for the test of a test's
// deadline: its first function writes numbered lines, its second one a line of its own on
// standard error, then it waits for good on its main thread and on a thread named
// "probe-worker". The second function's row "with every signal blocked" blocks every
// signal on the main thread first; "with its standard error full" then leaves standard
// error on a full pipe that nobody reads. The test runs one row, by name. Its third
// function aborts instead, with the worker waiting.
#include "testregistry.h"

#include <QObject>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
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

// The worker is named and waiting once this returns.
void startWorker()
{
    static std::atomic<bool> started{false};
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "probe-worker");
        started.store(true);
        workerWaitsForever();
    }).detach();
    while (!started.load())
        std::this_thread::yield();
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
        // No core file of its own.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        startWorker();
        writeLine(STDERR_FILENO, "the probe's crash function aborts\n");
        mainThreadAborts();
    }
};

VELMORA_TEST(TstDeadlineProbe, "deadlineprobe")
#include "deadlineprobe.moc"
