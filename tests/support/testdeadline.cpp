#include "testdeadline.h"

#include "testprocesses.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace velmora::test {

namespace {

std::atomic<const char *> g_testClass{nullptr};

// The debugger and the environment it starts with, taken while the process has one
// thread: the test's threads may change the environment later.
struct Debugger {
    std::string program;
    std::vector<std::string> environment;
};

std::string findProgram(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

// How long the debugger may take: under half of the tenth of the label's limit that CTest
// leaves a test past its deadline (cmake/Velmora.cmake), so that the relay still passes
// everything on before CTest would kill it; and for a short deadline (the deadline's own
// test) what a debugger takes for a test program's stacks on a loaded machine.
long debuggerBoundMs(long deadlineMs)
{
    return std::max(deadlineMs / 20, 5000L);
}

void writeText(const std::string &text)
{
    const char *data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

// A hung thread may hold a stream's lock in a write of its own: then it keeps what it
// holds, and the watch goes on.
void flushIfFree(FILE *stream)
{
    if (::ftrylockfile(stream) != 0)
        return;
    ::fflush_unlocked(stream);
    ::funlockfile(stream);
}

// The test function the main thread is in. QtTest keeps its names on the main thread
// without a lock; that thread is hung, or about to be ended, so they are read as they
// stand.
std::string currentPlace()
{
    const char *testClass = g_testClass.load(std::memory_order_acquire);
    const char *function = QTest::currentTestFunction();
    const char *tag = QTest::currentDataTag();
    if (!testClass)
        return "before its first test class";
    std::string place = testClass;
    place += "::";
    if (!function)
        return place + "(between its test functions)";
    place += function;
    place += "(";
    place += tag ? tag : "";
    place += ")";
    return place;
}

// The stack of every thread, printed by a debugger that attaches to this process; false
// when none could start.
bool printStacksWithDebugger(const Debugger &debugger, long boundMs)
{
    if (debugger.program.empty())
        return false;
    // Where Yama allows only an ancestor to attach, this process lets its debugger.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    const char *argv[] = {debugger.program.c_str(), "-nx", "-batch", "-p", pid.c_str(),
                          "-iex", "set debuginfod enabled off",
                          "-ex", "thread apply all bt", nullptr};
    std::vector<char *> environment;
    for (const std::string &entry : debugger.environment)
        environment.push_back(const_cast<char *>(entry.c_str()));
    environment.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char **>(argv), environment.data()) != 0)
        return false;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR))
            break;
        if (millisecondsSince(start) > boundMs) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            writeText("The debugger did not finish within " + std::to_string(boundMs) + " ms.\n");
            return true;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string firstLineOf(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got > 0)
        text.assign(buffer, std::size_t(got));
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Without a debugger: each thread's name and what it waits for in the kernel.
void printThreads()
{
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        writeText("Thread " + std::string(entry->d_name) + " \"" + firstLineOf(task + "/comm") + "\" waits in "
                  + firstLineOf(task + "/wchan") + "\n");
    }
    ::closedir(tasks);
}

void watch(timespec start, long deadlineMs, const Debugger &debugger)
{
    ::pthread_setname_np(::pthread_self(), "test deadline");
    timespec deadline = start;
    deadline.tv_sec += deadlineMs / 1000;
    deadline.tv_nsec += (deadlineMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    int slept = 0;
    while ((slept = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
    }
    if (slept != 0) {
        writeText(std::string("The test's deadline cannot be kept: ") + std::strerror(slept) + "\n");
        return;
    }
    flushIfFree(stdout);
    flushIfFree(stderr);
    writeText("FAIL!  : " + currentPlace() + " The test ran out of its time: " + std::to_string(deadlineMs)
              + " ms since it started (" + kDeadlineVariable + "). It ends here, before CTest's limit;"
              + " the stack of every thread follows.\n");
    if (!printStacksWithDebugger(debugger, debuggerBoundMs(deadlineMs))) {
        writeText("No debugger (gdb) could print the stacks; the threads:\n");
        printThreads();
    }
    ::_exit(kDeadlineExitCode);
}

}  // namespace

void setRunningTestClass(const char *className)
{
    g_testClass.store(className, std::memory_order_release);
}

void startDeadline()
{
    const char *value = std::getenv(kDeadlineVariable);
    const long deadlineMs = value ? std::strtol(value, nullptr, 10) : 0;
    if (deadlineMs <= 0)
        return;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    Debugger debugger;
    debugger.program = findProgram("gdb");
    for (char **entry = environ; *entry; ++entry)
        debugger.environment.emplace_back(*entry);
    std::thread(watch, start, deadlineMs, std::move(debugger)).detach();
}

}  // namespace velmora::test
