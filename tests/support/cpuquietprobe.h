#pragma once

#include <QList>
#include <QString>

#include <chrono>

// How much CPU the whole process spends while nothing is asked of it: the check that no
// loop spins once its wait fails. run() lets this thread's event loop run for the window
// (sleeping between events, so the wait itself costs next to nothing) and compares the
// process's CPU time (user + system, every thread) over the window with the window's
// wall time. Whatever the test does before run() stays out of the measurement.
class CpuQuietProbe {
public:
    explicit CpuQuietProbe(std::chrono::milliseconds window);

    void run();

    std::chrono::microseconds cpuTime() const { return m_cpu; }
    std::chrono::microseconds wallTime() const { return m_wall; }
    // CPU time over wall time of the last run: 1.0 is one core busy all along.
    double share() const;
    // The CPU time, the window, the share and the threads that spent most of it: for a
    // failure message, which then names what spun.
    QString summary() const;

    // The process's CPU time so far, user and system, every thread.
    static std::chrono::microseconds processCpuTime();

private:
    struct ThreadTime {
        int tid = 0;
        QString name;
        qint64 ns = 0;
    };
    static QList<ThreadTime> threadTimes();

    std::chrono::milliseconds m_window;
    std::chrono::microseconds m_cpu{0};
    std::chrono::microseconds m_wall{0};
    QList<ThreadTime> m_busiest;   // the threads' CPU time within the window, most first
};
