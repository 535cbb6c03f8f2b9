#include "testdeadline.h"

#include "testprocesses.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace velmora::test {

namespace {

std::atomic<const char *> g_testClass{nullptr};

// The keeper's socket, or -1 without a keeper; and whether the deadline or a crash has
// already asked it for the stacks: only the first does, and it alone reads the answer.
int g_keeper = -1;
std::atomic<bool> g_stacksAsked{false};
// The process the keeper watches, the one that started the deadline: a child forked
// without exec inherits the handler of a crash and the keeper's socket, not the keeper.
pid_t g_watchedProcess = -1;
// Set by a crash before anything else: from then on no thread ends the process by exit().
std::atomic<bool> g_crashing{false};

// When the deadline's steps end, on the monotonic clock.
struct Times {
    long deadlineMs = 0;
    long limitMs = 0;
    timespec deadline{};
    // The debugger is ended here, whatever it is doing.
    timespec debuggerEnd{};
    // The test is killed here if it has not ended by itself.
    timespec lastEnd{};
    // How long the deadline waits for the main thread to say where it is.
    long placeWaitMs = 0;
};

timespec later(timespec at, long ms)
{
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        ++at.tv_sec;
        at.tv_nsec -= 1000000000;
    } else if (at.tv_nsec < 0) {
        --at.tv_sec;
        at.tv_nsec += 1000000000;
    }
    return at;
}

// Milliseconds from now until `at` on the monotonic clock; 0 or less once it has come.
long millisecondsUntil(const timespec &at)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (at.tv_sec - now.tv_sec) * 1000 + (at.tv_nsec - now.tv_nsec) / 1000000;
}

std::string firstLineOf(const std::string &path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got > 0)
        text.assign(buffer, std::size_t(got));
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// How long ago the kernel started this process, 0 when /proc does not say: CTest's clock
// starts with the process, before the program's libraries are loaded and main runs, which
// takes a while on a loaded machine under the sanitizers.
long startedMillisecondsAgo()
{
    const std::string stat = firstLineOf("/proc/self/stat");
    const std::size_t command = stat.rfind(')');
    if (command == std::string::npos)
        return 0;
    // The fields after the command's name start with the third, the state; the start
    // time, in clock ticks after the boot, is the 22nd.
    std::size_t at = command + 1;
    for (int field = 3; field < 22 && at != std::string::npos; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos)
        return 0;
    const long long ticks = std::strtoll(stat.c_str() + at + 1, nullptr, 10);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    if (ticks <= 0 || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    const long long ago = (now.tv_sec * 1000LL + now.tv_nsec / 1000000) - ticks * 1000 / ticksPerSecond;
    return ago > 0 && ago < 3600 * 1000 ? long(ago) : 0;
}

Times timesFor(long deadlineMs, long limitMs)
{
    Times times;
    times.deadlineMs = deadlineMs;
    times.limitMs = limitMs;
    const long room = limitMs - deadlineMs;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    times.deadline = later(now, deadlineMs - startedMillisecondsAgo());
    times.debuggerEnd = later(times.deadline, room / 2);
    times.lastEnd = later(times.deadline, room * 3 / 4);
    times.placeWaitMs = std::max(room / 10, 1L);
    return times;
}

long millisecondsFrom(const char *variable)
{
    const char *value = std::getenv(variable);
    return value ? std::strtol(value, nullptr, 10) : 0;
}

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

// Straight to standard error, past the streams' buffers and locks, which a hung thread may
// hold.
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

// Where the main thread is, in storage of the deadline's own. QtTest keeps the running
// function's name and the row's data on the main thread and frees them as it moves on, so
// no other thread may read them: the deadline asks the main thread with a signal, and the
// main thread copies them here itself, where they are whole whatever it was doing. QtTest
// offers no hook at the start of each row for every test class (init() is found on the
// test class itself, and most of ours have their own), and an answer at the deadline
// names the row as well.
constexpr std::size_t kNameBytes = 512;
struct Place {
    bool inFunction = false;
    char function[kNameBytes] = {};
    char tag[kNameBytes] = {};
};
Place g_place;

enum PlaceState : int { Asked = 1, Writing, Written, GivenUp };
std::atomic<int> g_placeState{0};
pthread_t g_mainThread;

// A real-time signal that no code of ours uses.
int placeSignal()
{
    return SIGRTMAX - 1;
}

void copyName(char (&into)[kNameBytes], const char *name)
{
    std::size_t at = 0;
    for (; name && name[at] && at + 1 < kNameBytes; ++at)
        into[at] = name[at];
    into[at] = '\0';
}

// Runs on the main thread: plain loads and stores only.
void tellPlace(int)
{
    const int savedErrno = errno;
    int asked = Asked;
    if (g_placeState.compare_exchange_strong(asked, Writing, std::memory_order_acq_rel)) {
        const char *function = QTest::currentTestFunction();
        g_place.inFunction = function != nullptr;
        copyName(g_place.function, function);
        copyName(g_place.tag, QTest::currentDataTag());
        g_placeState.store(Written, std::memory_order_release);
    }
    errno = savedErrno;
}

// The test function the main thread is in, as Class::function(row). A main thread that
// does not take the signal within the wait (it blocks it, or sits in the kernel where no
// signal reaches it) is named as such, and the deadline goes on.
std::string currentPlace(long waitMs)
{
    const char *testClass = g_testClass.load(std::memory_order_acquire);
    if (!testClass)
        return "before its first test class";
    const std::string place = std::string(testClass) + "::";
    g_placeState.store(Asked, std::memory_order_release);
    bool answered = false;
    if (::pthread_kill(g_mainThread, placeSignal()) == 0) {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (g_placeState.load(std::memory_order_acquire) == Written) {
                answered = true;
                break;
            }
            const long waited = millisecondsSince(start);
            if (waited > waitMs) {
                int state = Asked;
                if (g_placeState.compare_exchange_strong(state, GivenUp, std::memory_order_acq_rel))
                    break;
                if (state == Written) {
                    answered = true;
                    break;
                }
                // Once the main thread has begun to copy, it finishes in a moment; one
                // stopped in the middle of its copy is not read from.
                if (waited > 2 * waitMs)
                    break;
            }
            const timespec pause{0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (!answered)
        return place + "(its main thread did not say which test function it is in)";
    if (!g_place.inFunction)
        return place + "(between its test functions)";
    return place + g_place.function + "(" + g_place.tag + ")";
}

// Without a debugger: each thread's name and what it waits for in the kernel.
void printThreads()
{
    writeText("The threads, each with what it waits for in the kernel:\n");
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

// What the deadline's thread, or a thread that crashed, and the keeper say to each other,
// a byte each way.
constexpr char kPrintStacks = 'd';
constexpr char kPrintCrashStacks = 'c';
constexpr char kStacksPrinted = 'p';
constexpr char kPrintThreads = 't';

// One byte over the socket between the test and the keeper; false when it did not go. A
// peer that has gone fails the send rather than raising SIGPIPE, which would end the
// sender by a signal of its own.
bool sendWord(int socket, char word)
{
    ssize_t sent = 0;
    while ((sent = ::send(socket, &word, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == 1;
}

enum class Waited { Word, Closed, TimeUp };

// Waits for a byte on `socket` until `until`. Closed: the test has ended (its end of the
// socket closed with it).
Waited waitForWord(int socket, const timespec &until, char *word)
{
    for (;;) {
        const long left = millisecondsUntil(until);
        if (left <= 0)
            return Waited::TimeUp;
        pollfd watched = {socket, POLLIN, 0};
        const int ready = ::poll(&watched, 1, int(std::min(left, long(INT_MAX))));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            // The bound holds all the same.
            while (millisecondsUntil(until) > 0) {
                const timespec pause{0, 10 * 1000 * 1000};
                ::nanosleep(&pause, nullptr);
            }
            return Waited::TimeUp;
        }
        if (ready == 0)
            continue;
        const ssize_t got = ::read(socket, word, 1);
        if (got == 1)
            return Waited::Word;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return Waited::Closed;
    }
}

std::string describeStatus(int status, bool waited)
{
    if (!waited)
        return "it could not be waited for";
    if (WIFEXITED(status))
        return "it exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs in the keeper: gdb attached to the test prints every thread's stack, ended at
// `end`, `boundMs` after the moment `since` names. True when it printed them.
bool printStacks(const std::string &debugger, pid_t test, const timespec &end, long boundMs, const char *since)
{
    if (debugger.empty()) {
        writeText("No debugger prints the stacks: gdb is not on the PATH (dev/install-deps.sh installs it).\n");
        return false;
    }
    const std::string pid = std::to_string(test);
    // Nothing but the stacks runs in it: no scripts of its own or of the programs it
    // reads. gdb -batch exits 0 after an attach that failed ("ptrace: Operation not
    // permitted", "No such process") and exits with the last command's failure: a detach
    // without a process fails, so a refused attach shows in its exit status.
    const char *argv[] = {debugger.c_str(), "-nx", "-batch", "-iex", "set auto-load off",
                          "-iex", "set debuginfod enabled off", "-p", pid.c_str(),
                          "-ex", "thread apply all bt", "-ex", "detach", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A group of its own, so that a debugger ended at its bound goes with what it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        writeText("The debugger " + debugger + " did not start: " + std::strerror(spawned) + ".\n");
        return false;
    }
    int status = 0;
    bool waited = false;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            waited = true;
            break;
        }
        if (ended < 0 && errno != EINTR)
            break;
        if (millisecondsUntil(end) <= 0) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            writeText("The debugger did not finish within " + std::to_string(boundMs) + " ms of " + since
                      + ": it was ended.\n");
            return false;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (waited && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    writeText("The debugger could not print the stacks (" + describeStatus(status, waited)
              + "): it could not attach to the test, or failed.\n");
    return false;
}

// Whether a thread of the test is in a stop of its own (not a debugger's): once one is, the
// stop signal has been sent, and a SIGCONT sent from then on ends that stop.
bool testIsStopped(pid_t test)
{
    const std::string tasks = "/proc/" + std::to_string(test) + "/task";
    DIR *folder = ::opendir(tasks.c_str());
    if (!folder)
        return false;
    bool stopped = false;
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string stat = firstLineOf(tasks + "/" + entry->d_name + "/stat");
        const std::size_t command = stat.rfind(')');
        if (command != std::string::npos && command + 2 < stat.size() && stat[command + 2] == 'T') {
            stopped = true;
            break;
        }
    }
    ::closedir(folder);
    return stopped;
}

// The test's crash stops it whole: the thread that crashed asks for the stacks and then
// stops every thread of the test, so that none goes on past the crash (a main thread that
// returns would end the test with 0 while the stacks are printed) and the stacks show
// where each thread was. The stacks come once the stop has been seen, and the keeper lets
// the test go on, to the crash's own end, on every way out, never before the stop: it
// would stay stopped until the last bound killed it. A stop not seen by `end` is taken as
// one that will not come.
bool printCrashStacks(const std::string &debugger, pid_t test, const timespec &end, long boundMs)
{
    writeText("The test crashed: the stack of every thread follows.\n");
    bool stopped = testIsStopped(test);
    while (!stopped && millisecondsUntil(end) > 0) {
        const timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        stopped = testIsStopped(test);
    }
    const bool printed = stopped && printStacks(debugger, test, end, boundMs, "the crash");
    if (!stopped)
        writeText("The test was not seen stopped after its crash: no debugger attached.\n");
    return printed;
}

// The keeper: a process of its own that the debugger does not stop. It prints the stacks
// when the deadline's thread or a crash asks, and kills the test once the last bound has
// come. A crash's debugger has the same bound as the deadline's, from the crash, and never
// past the deadline's. The answer is there before the test goes on: the test may be stopped
// (by its crash, or by a debugger ended while attached), and the thread that asked must
// find the answer waiting as soon as it runs, not wait for the keeper to be scheduled
// while the other threads run on.
[[noreturn]] void keep(int socket, pid_t test, const Times &times, const std::string &debugger)
{
    char word = 0;
    Waited waited = waitForWord(socket, times.lastEnd, &word);
    if (waited == Waited::Word) {
        const long boundMs = (times.limitMs - times.deadlineMs) / 2;
        bool printed = false;
        if (word == kPrintStacks) {
            printed = printStacks(debugger, test, times.debuggerEnd, boundMs, "the deadline");
        } else if (word == kPrintCrashStacks) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            timespec end = later(now, boundMs);
            if (millisecondsUntil(times.debuggerEnd) < boundMs)
                end = times.debuggerEnd;
            printed = printCrashStacks(debugger, test, end, boundMs);
        }
        // An answer that did not go leaves the asking thread to the last bound.
        sendWord(socket, printed ? kStacksPrinted : kPrintThreads);
        ::kill(test, SIGCONT);
        waited = waitForWord(socket, times.lastEnd, &word);
        while (waited == Waited::Word)
            waited = waitForWord(socket, times.lastEnd, &word);
    }
    if (waited == Waited::TimeUp) {
        writeText("The test did not end within " + std::to_string((times.limitMs - times.deadlineMs) * 3 / 4)
                  + " ms of its deadline: it is killed, before CTest's limit.\n");
        ::kill(test, SIGKILL);
    }
    ::_exit(0);
}

// Forks the keeper; the socket to it, or -1 without one.
int startKeeper(const Times &times)
{
    const std::string debugger = findProgram("gdb");
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        std::perror("test deadline: socketpair");
        return -1;
    }
    const pid_t test = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        ::close(sockets[0]);
        // It ends with the test, whichever way the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != test)
            ::_exit(0);
        ::prctl(PR_SET_NAME, "test keeper", 0, 0, 0);
        keep(sockets[1], test, times, debugger);
    }
    ::close(sockets[1]);
    if (keeper < 0) {
        std::perror("test deadline: fork");
        ::close(sockets[0]);
        return -1;
    }
    // Where Yama lets only a declared debugger attach: the keeper's, which it starts.
    ::prctl(PR_SET_PTRACER, keeper, 0, 0, 0);
    return sockets[0];
}

void watch(Times times, int keeper)
{
    ::pthread_setname_np(::pthread_self(), "test deadline");
    int slept = 0;
    while ((slept = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &times.deadline, nullptr)) == EINTR) {
    }
    if (slept != 0) {
        writeText(std::string("The test's deadline cannot be kept: ") + std::strerror(slept) + "\n");
        return;
    }
    // A crash that came first ends the test once its stacks are printed, and the keeper's
    // last bound holds for it.
    if (g_stacksAsked.exchange(true))
        return;
    flushIfFree(stdout);
    flushIfFree(stderr);
    writeText("FAIL!  : " + currentPlace(times.placeWaitMs)
              + " The test ran out of its time: " + std::to_string(times.deadlineMs) + " ms since it started ("
              + kDeadlineVariable + "). It ends here, before CTest's limit of " + std::to_string(times.limitMs)
              + " ms (" + kLimitVariable + "); the stack of every thread follows.\n");
    char answer = kPrintThreads;
    if (keeper >= 0) {
        const bool sent = sendWord(keeper, kPrintStacks);
        ssize_t got = 0;
        while (sent && (got = ::read(keeper, &answer, 1)) < 0 && errno == EINTR) {
        }
        if (!sent || got != 1)
            answer = kPrintThreads;
    } else {
        writeText("No keeper process could start the debugger.\n");
    }
    if (answer != kStacksPrinted)
        printThreads();
    // Not through _exit: ThreadSanitizer's sleeps a second while other threads run, and the
    // sanitizers' exit steps would take the room the end is kept in.
    ::syscall(SYS_exit_group, kDeadlineExitCode);
}

// The signals of a crash. QtTest's own handler comes first in a test function: it names
// the signal and the function and hands the signal on to the handler it found, this one.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previousActions[std::size(kCrashSignals)];

// Runs on the thread that crashed, and only what a signal handler may. It asks the keeper
// for the stacks and stops the whole test at once (the keeper lets it go on once the stacks
// are printed); then the signal goes on to the handling that was there before (the
// default, or a sanitizer's report), so that the test ends by its crash. Nothing comes
// between the ask and the stop: another thread that went on meanwhile could end the test
// first, with 0 where its main thread returns. The stop is sent to this thread, which
// stops every other one as it takes it, before its own next step; sent to the process, it
// waits for the main thread to take it, and this thread goes on meanwhile. Once the test
// goes on, every thread runs again, and a main thread that returns could still reach the
// process's end before this one reaches its fault again: the crash is marked first, and
// the process's end waits for good while it is (holdTheEndAfterACrash). A child forked
// without exec has no keeper of its own: its crash goes straight on.
void onCrash(int signal, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    if (::getpid() == g_watchedProcess) {
        g_crashing.store(true);
        if (g_keeper >= 0 && !g_stacksAsked.exchange(true) && sendWord(g_keeper, kPrintCrashStacks)) {
            ::raise(SIGSTOP);
            char answer = 0;
            while (::read(g_keeper, &answer, 1) < 0 && errno == EINTR) {
            }
        }
    }
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        if (kCrashSignals[i] == signal)
            ::sigaction(signal, &g_previousActions[i], nullptr);
    }
    // A signal that was sent comes again once this handler returns; a fault comes again
    // from the instruction that caused it.
    if (info->si_code <= 0)
        ::raise(signal);
    errno = savedErrno;
}

// Among the exit handlers of the thread that ends the process, after those registered
// once the deadline started: while a crash is on its way, that thread waits for good, so
// that the crash ends the process by its signal (or its sanitizer's report) and never
// main's status. The keeper's last bound kills a process whose crash never comes back.
void holdTheEndAfterACrash()
{
    if (::getpid() != g_watchedProcess || !g_crashing.load())
        return;
    for (;;)
        ::pause();
}

void printStacksOnCrash()
{
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    // On the thread's alternate stack where it has one (AddressSanitizer gives each thread
    // one, QtTest the main thread in a test function): a stack overflow leaves no room on
    // the thread's own stack, and the handler that would report it would never run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
        ::sigaction(kCrashSignals[i], &action, &g_previousActions[i]);
    // QtTest would run a debugger of its own on a crash, with no bound.
    ::setenv("QTEST_DISABLE_STACK_DUMP", "1", 1);
}

}  // namespace

void setRunningTestClass(const char *className)
{
    g_testClass.store(className, std::memory_order_release);
}

void startDeadline()
{
    const long deadlineMs = millisecondsFrom(kDeadlineVariable);
    if (deadlineMs <= 0)
        return;
    long limitMs = millisecondsFrom(kLimitVariable);
    if (limitMs <= deadlineMs)
        limitMs = deadlineMs * 10 / 9;
    const Times times = timesFor(deadlineMs, limitMs);
    g_watchedProcess = ::getpid();
    const int keeper = startKeeper(times);
    g_keeper = keeper;
    if (keeper >= 0) {
        printStacksOnCrash();
        if (std::atexit(holdTheEndAfterACrash) != 0)
            writeText("test deadline: the hold on the process's end could not be registered: a crash as the "
                      "test ends may end it with the status of main.\n");
    }
    g_mainThread = ::pthread_self();
    struct sigaction action {};
    action.sa_handler = tellPlace;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(placeSignal(), &action, nullptr);
    std::thread(watch, times, keeper).detach();
}

}  // namespace velmora::test
