/*
 * Finds processes by scanning /proc for one exact environment entry and ends them with SIGKILL.
 * The scan and the kill loop serve both the fixtures, through functions that join name and value
 * into an entry, and a forked watchdog that waits for the test process to end. startOrphanWatchdog
 * puts a token into the environment, which programs started later inherit and the watchdog then
 * searches for. Kills that should not have been needed are written as small text files into one
 * leftovers folder, when the phase variable names a build folder.
 */
#include "testprocesses.h"

#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora::test {

// Seconds and nanoseconds are subtracted apart, so the second difference may be negative: from 1 s
// 900000000 ns to 3 s 100000000 ns it gives 2000 - 800 = 1200 ms.
long millisecondsSince(const timespec &start)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

namespace {

// The name startOrphanWatchdog was given, for the lines this process records itself.
std::string g_testName;

// Plain C and POSIX only: the watchdog runs these in a forked copy of the test process.
std::string readWhole(const std::string &path)
{
    std::string data;
    // A process can end between being listed and being read, so a file that does not open counts
    // as empty and its process matches nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buffer[4096];
    for (;;) {
        // Files in /proc state no useful size, so reading goes on to end of file. An interrupted
        // read is tried again; another error keeps what was read so far.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return data;
}

// Entries in environ are separated by NUL and compared whole: "A=1" does not match "A=12". The
// kernel shows the environment a process was started with, so a later setenv inside that process
// does not show up here.
bool environmentHolds(pid_t pid, const std::string &entry)
{
    const std::string environment = readWhole("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < environment.size()) {
        size_t end = environment.find('\0', start);
        if (end == std::string::npos)
            end = environment.size();
        if (environment.compare(start, end - start, entry) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string commandLineOf(pid_t pid)
{
    // Arguments are separated by NUL here; "prog\0-x\0" becomes "prog -x". The result is for
    // display, since a space within an argument can no longer be told from a separator.
    std::string line = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &c : line) {
        if (c == '\0')
            c = ' ';
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// The command line is kept from the moment of the scan, because it cannot be read once the process
// is gone.
struct Found {
    pid_t pid;
    std::string commandLine;
};

std::vector<Found> findMarked(const std::string &entry)
{
    std::vector<Found> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    // Without this exception killMarked could end the very process that runs it, when that one was
    // itself started with the entry.
    const pid_t self = ::getpid();
    while (const dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        // Keeps the numeric folders alone: "1234" parses up to its end, "self" gives 0, and "12ab"
        // stops at the "a".
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        if (environmentHolds(static_cast<pid_t>(pid), entry))
            found.push_back({static_cast<pid_t>(pid), commandLineOf(static_cast<pid_t>(pid))});
    }
    ::closedir(proc);
    return found;
}

// Kills until a pass finds none; a process may start another while it is being killed.
std::vector<Found> killMarked(const std::string &entry, long boundMs)
{
    std::vector<Found> killed;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const std::vector<Found> found = findMarked(entry);
        // Stays false when no signal could be delivered, so the loop also ends when the processes
        // found have gone meanwhile.
        bool anyAlive = false;
        for (const Found &f : found) {
            // A zombie keeps its environment readable only until reaped; one that is
            // already gone needs no signal.
            if (::kill(f.pid, SIGKILL) == 0) {
                anyAlive = true;
                // A process still dying can turn up in the next pass as well; it is signalled
                // again but listed once.
                bool known = false;
                for (const Found &k : killed)
                    known = known || k.pid == f.pid;
                if (!known)
                    killed.push_back(f);
            }
        }
        if (!anyAlive)
            break;
        // Checked after a pass, so even a bound of 0 kills once. Leaving here means that something
        // may still be running.
        if (millisecondsSince(start) > boundMs)
            break;
        const timespec pause{0, 50 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return killed;
}

QList<TestProcess> toList(const std::vector<Found> &found)
{
    QList<TestProcess> list;
    for (const Found &f : found)
        list.append({f.pid, QString::fromLocal8Bit(f.commandLine.c_str())});
    return list;
}

[[noreturn]] void runWatchdog(int readEnd, const std::string &entry, const std::string &testName, pid_t test)
{
    ::setsid();
    // Keeping the inherited streams would hold the test's output pipe open, and whoever reads it
    // would not see its end until the watchdog is gone.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // If a standard descriptor was closed, open may have returned that very number, which then
        // has to stay open.
        if (null > STDERR_FILENO)
            ::close(null);
    }
    // The test process holds the only write end: end of file means it has ended.
    char byte;
    for (;;) {
        // The watchdog blocks here for as long as the test runs; a signal only makes it read
        // again.
        const ssize_t n = ::read(readEnd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    // What ends by itself a moment after its test (a child of a script the test killed)
    // was not left behind.
    for (int i = 0; i < 30 && !findMarked(entry).empty(); ++i) {
        // Thirty pauses at most, about three seconds besides the time the scans take.
        const timespec pause{0, 100 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // Killing does not depend on the phase variable; only the record of it does.
    const std::vector<Found> killed = killMarked(entry, 30000);
    const char *phase = std::getenv(kPhaseVariable);
    if (!killed.empty() && phase && *phase) {
        const std::string folder = leftoversFolder(QString::fromLocal8Bit(phase)).toStdString();
        ::mkdir(folder.c_str(), 0755);
        // The pids of the test and of this watchdog give the name, such as 4242-4250.txt, so
        // watchdogs of tests running side by side write to different files.
        const std::string path = folder + "/" + std::to_string(test) + "-" + std::to_string(::getpid()) + ".txt";
        if (FILE *out = std::fopen(path.c_str(), "w")) {
            for (const Found &f : killed)
                std::fprintf(out, "%s: pid %d: %s\n", testName.c_str(), static_cast<int>(f.pid), f.commandLine.c_str());
            std::fclose(out);
        }
    }
    ::_exit(0);
}

}  // namespace

QList<TestProcess> processesWithEnvironment(const QByteArray &name, const QByteArray &value)
{
    return toList(findMarked((name + '=' + value).toStdString()));
}

QList<TestProcess> killProcessesWithEnvironment(const QByteArray &name, const QByteArray &value, int boundMs)
{
    return toList(killMarked((name + '=' + value).toStdString(), boundMs));
}

QList<TestProcess> endProcessesWithEnvironment(const QByteArray &name, const QByteArray &value, int waitMs)
{
    const std::string entry = (name + '=' + value).toStdString();
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Looking comes before the time check, so a waitMs of 0 still finds out whether nothing
        // runs.
        if (findMarked(entry).empty())
            return {};
        if (millisecondsSince(start) > waitMs)
            break;
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // The bound for killing comes on top of waitMs. A process that ends just before its signal is
    // not listed, so the result can be empty here too.
    return toList(killMarked(entry, 10000));
}

QList<TestProcess> endHostPrograms(const QString &root, int waitMs)
{
    // An empty root would search for "VELMORA_HOST_ROOT=" and kill programs that merely started
    // with that variable empty.
    if (root.isEmpty())
        return {};
    const QList<TestProcess> killed = endProcessesWithEnvironment("VELMORA_HOST_ROOT", root.toUtf8(), waitMs);
    for (const TestProcess &process : killed) {
        const QString line = QStringLiteral("a program of the host %1 still ran at its end: pid %2: %3")
                                 .arg(root)
                                 .arg(process.pid)
                                 .arg(process.commandLine);
        qWarning().noquote() << line;
        recordKilledForPhase(line);
    }
    return killed;
}

QString leftoversFolder(const QString &phaseFolder)
{
    return phaseFolder + QStringLiteral("/Testing/leftovers");
}

void recordKilledForPhase(const QString &line)
{
    const char *phase = std::getenv(kPhaseVariable);
    if (!phase || !*phase)
        return;
    // Numbers the records of this process, as in 4242-fixture-1.txt and 4242-fixture-2.txt; with
    // one name the second would overwrite the first.
    static int recorded = 0;
    const std::string folder = leftoversFolder(QString::fromLocal8Bit(phase)).toStdString();
    ::mkdir(folder.c_str(), 0755);
    const std::string path =
        folder + "/" + std::to_string(::getpid()) + "-fixture-" + std::to_string(++recorded) + ".txt";
    if (FILE *out = std::fopen(path.c_str(), "w")) {
        std::fprintf(out, "%s: %s\n", g_testName.c_str(), line.toLocal8Bit().constData());
        std::fclose(out);
    }
}

void startOrphanWatchdog(const char *testName)
{
    g_testName = testName ? testName : "";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A pid can be used again, so the time is added to keep processes of an earlier test from
    // matching. The token replaces one inherited from a parent test.
    const std::string token = std::to_string(::getpid()) + "." + std::to_string(now.tv_sec) + "."
                              + std::to_string(now.tv_nsec);
    ::setenv(kOwnerVariable, token.c_str(), 1);
    int fds[2];
    // When the pipe or the fork fails, the test still runs, just without a watchdog.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("test watchdog: pipe");
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("test watchdog: fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // The test's pid is read before the second fork, since afterwards getppid would name the
    // intermediate process.
    if (pid == 0) {
        // CTest ends a test that ran out of time together with the test's children: the
        // watchdog leaves the family (its parent exits at once, init adopts it) and its
        // session, so that it outlives the test it watches.
        const pid_t test = ::getppid();
        ::close(fds[1]);
        // The write end has to be closed by now: a copy held by the watchdog itself would keep its
        // read from reaching end of file.
        if (::fork() != 0)
            ::_exit(0);
        runWatchdog(fds[0], std::string(kOwnerVariable) + "=" + token, testName ? testName : "", test);
    }
    // The write end stays open, unseen by the programs this process starts (close on
    // exec), until this process ends.
    ::close(fds[0]);
    int status = 0;
    // Collects the intermediate child, which exits right after its own fork, so this wait is short
    // and no zombie remains among the test's children.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velmora::test
