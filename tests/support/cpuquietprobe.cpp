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

}  // namespace

CpuQuietProbe::CpuQuietProbe(std::chrono::milliseconds window)
    : m_window(window)
{
}

std::chrono::microseconds CpuQuietProbe::processCpuTime()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return std::chrono::microseconds(0);
    return toMicroseconds(usage.ru_utime) + toMicroseconds(usage.ru_stime);
}

// Per thread from /proc: "tid (name) state ..." with user and system ticks as the 12th and
// 13th fields after the name, which may itself hold spaces and parentheses.
QList<CpuQuietProbe::ThreadTime> CpuQuietProbe::threadTimes()
{
    QList<ThreadTime> threads;
    const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        QFile file(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromUtf8(file.readAll());
        const qsizetype open = line.indexOf(QLatin1Char('('));
        const qsizetype close = line.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < open)
            continue;
        const QStringList fields = line.mid(close + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 13)
            continue;
        threads.append({tid.toInt(), line.mid(open + 1, close - open - 1),
                        fields.at(11).toLongLong() + fields.at(12).toLongLong()});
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
    const std::chrono::microseconds cpuBefore = processCpuTime();
    wall.start();
    const QDeadlineTimer deadline(m_window, Qt::PreciseTimer);
    // An exit asked of every event loop (an application quit) must not cut the window short.
    while (!deadline.hasExpired()) {
        end.start(int(qMax<qint64>(1, deadline.remainingTime())));
        loop.exec();
    }
    const std::chrono::microseconds cpuAfter = processCpuTime();
    m_wall = std::chrono::microseconds(wall.nsecsElapsed() / 1000);
    m_cpu = cpuAfter - cpuBefore;

    QHash<int, qint64> start;
    for (const ThreadTime &thread : before)
        start.insert(thread.tid, thread.ticks);
    m_busiest.clear();
    for (ThreadTime thread : threadTimes()) {
        thread.ticks -= start.value(thread.tid, 0);
        if (thread.ticks > 0)
            m_busiest.append(thread);
    }
    std::sort(m_busiest.begin(), m_busiest.end(),
              [](const ThreadTime &a, const ThreadTime &b) { return a.ticks > b.ticks; });
    if (m_busiest.size() > kThreadsNamed)
        m_busiest.resize(kThreadsNamed);
}

double CpuQuietProbe::share() const
{
    return m_wall.count() > 0 ? double(m_cpu.count()) / double(m_wall.count()) : 0.0;
}

QString CpuQuietProbe::summary() const
{
    QString text = QStringLiteral("%1 ms of CPU in %2 ms (%3 %)")
                       .arg(double(m_cpu.count()) / 1000.0, 0, 'f', 1)
                       .arg(double(m_wall.count()) / 1000.0, 0, 'f', 1)
                       .arg(share() * 100.0, 0, 'f', 1);
    if (m_busiest.isEmpty())
        return text;
    const double msPerTick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    QStringList threads;
    for (const ThreadTime &thread : m_busiest)
        threads << QStringLiteral("%1 %2 ms").arg(thread.name).arg(double(thread.ticks) * msPerTick, 0, 'f', 0);
    return text + QStringLiteral("; busiest threads: ") + threads.join(QStringLiteral(", "));
}
