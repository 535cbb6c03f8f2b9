/*
 * Measures the CPU time of the process against wall time while the calling thread sits in an event
 * loop. run() reads the threads' times from /proc, then the getrusage() totals, waits out the
 * window and reads both again in the reverse order, which keeps the scans of /proc out of the
 * process figure. share() and summary() work from what the last run() stored and give zeros before
 * one.
 */
#include "cpuquietprobe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kThreadsNamed = 4;

std::chrono::microseconds toMicroseconds(const timeval &time)
{
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
}

// RUSAGE_SELF sums the threads of the process, RUSAGE_THREAD takes the calling one alone. A failed
// call counts as zero.
std::chrono::microseconds usageTime(int who)
{
    rusage usage{};
    if (::getrusage(who, &usage) != 0)
        return std::chrono::microseconds(0);
    return toMicroseconds(usage.ru_utime) + toMicroseconds(usage.ru_stime);
}

}  // namespace

CpuQuietProbe::CpuQuietProbe(std::chrono::milliseconds window)
    : m_window(window)
{
}

std::chrono::microseconds CpuQuietProbe::processCpuTime()
{
    return usageTime(RUSAGE_SELF);
}

// Per thread from /proc: its name, and its time on a CPU in nanoseconds (the first field
// of schedstat, exact where the tick counts of stat are not).
QList<CpuQuietProbe::ThreadTime> CpuQuietProbe::threadTimes()
{
    QList<ThreadTime> threads;
    const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        const QString folder = QStringLiteral("/proc/self/task/") + tid;
        QFile schedstat(folder + QStringLiteral("/schedstat"));
        QFile comm(folder + QStringLiteral("/comm"));
        // A thread can end between the listing and the opening of its files; it is then left out.
        if (!schedstat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        // split() gives one element even for an empty read, so first() has something to take, and
        // it converts to 0.
        const QList<QByteArray> fields = schedstat.readAll().split(' ');
        threads.append({tid.toInt(), QString::fromUtf8(comm.readAll().trimmed()), fields.first().toLongLong()});
    }
    return threads;
}

void CpuQuietProbe::run()
{
    const QList<ThreadTime> before = threadTimes();
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    end.setTimerType(Qt::PreciseTimer);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);

    QElapsedTimer wall;
    const std::chrono::microseconds ownBefore = usageTime(RUSAGE_THREAD);
    const std::chrono::microseconds cpuBefore = processCpuTime();
    wall.start();
    const QDeadlineTimer deadline(m_window, Qt::PreciseTimer);
    // An exit asked of every event loop (an application quit) must not cut the window short.
    while (!deadline.hasExpired()) {
        // Each round waits only for what is left: a quit 30 ms into a 100 ms window restarts the
        // timer with about 70 ms. The minimum of 1 ms avoids a zero timer, which would fire at
        // once.
        end.start(int(qMax<qint64>(1, deadline.remainingTime())));
        loop.exec();
    }
    const std::chrono::microseconds cpuAfter = processCpuTime();
    const std::chrono::microseconds ownAfter = usageTime(RUSAGE_THREAD);
    m_wall = std::chrono::microseconds(wall.nsecsElapsed() / 1000);
    m_cpu = cpuAfter - cpuBefore;

    QHash<int, qint64> start;
    for (const ThreadTime &thread : before)
        start.insert(thread.tid, thread.ns);
    m_busiest.clear();
    // This thread's own figure leaves out its reading of /proc around the window.
    const int self = int(::gettid());
    for (ThreadTime thread : threadTimes()) {
        // getrusage() gives microseconds, hence the factor 1000. A thread born within the window
        // has no starting value and counts from 0; one that went from 5,000,000 to 7,500,000 ns is
        // given 2.5 ms.
        thread.ns = thread.tid == self ? qint64((ownAfter - ownBefore).count()) * 1000
                                       : thread.ns - start.value(thread.tid, 0);
        if (thread.ns > 0)
            m_busiest.append(thread);
    }
    std::sort(m_busiest.begin(), m_busiest.end(),
              [](const ThreadTime &a, const ThreadTime &b) { return a.ns > b.ns; });
    // Cut only after sorting, so that the largest figures stay. A thread that ended within the
    // window is not among them, though m_cpu includes its time.
    if (m_busiest.size() > kThreadsNamed)
        m_busiest.resize(kThreadsNamed);
}

double CpuQuietProbe::share() const
{
    // Can exceed 1.0: two threads busy throughout on two cores give about 2.0.
    return m_wall.count() > 0 ? double(m_cpu.count()) / double(m_wall.count()) : 0.0;
}

QString CpuQuietProbe::summary() const
{
    // The last % has no digit after it, so arg() leaves it alone. 12,500 µs within 500,000 µs
    // reads "12.5 ms of CPU in 500.0 ms (2.5 %)".
    QString text = QStringLiteral("%1 ms of CPU in %2 ms (%3 %)")
                       .arg(double(m_cpu.count()) / 1000.0, 0, 'f', 1)
                       .arg(double(m_wall.count()) / 1000.0, 0, 'f', 1)
                       .arg(share() * 100.0, 0, 'f', 1);
    if (m_busiest.isEmpty())
        return text;
    QStringList threads;
    for (const ThreadTime &thread : m_busiest)
        threads << QStringLiteral("%1 %2 ms").arg(thread.name).arg(double(thread.ns) / 1e6, 0, 'f', 1);
    return text + QStringLiteral("; busiest threads: ") + threads.join(QStringLiteral(", "));
}
