#pragma once

#include <QDeadlineTimer>

class QThread;

namespace vplat {

// Qt ends and joins its threads inside its library. Where that library is not built for
// ThreadSanitizer, it does not see a join whose thread had already ended, and takes every
// access after the join (a destructor, the next start) for a race with the thread's last
// work. These two show it the join; without ThreadSanitizer they only wait.

// A worker's thread (a QObject moved onto a QThread), before the thread starts: its end,
// after its last work and the deletions its finished() asked for, releases what the join
// acquires.
void traceThreadEnd(QThread *thread);

// The same for a QThread subclass: the first statement of its run(), so that every way
// out of run() releases (run() may disconnect the thread's own signals).
class ThreadEndTrace {
public:
    explicit ThreadEndTrace(QThread *thread)
        : m_thread(thread)
    {
    }
    ~ThreadEndTrace();
    ThreadEndTrace(const ThreadEndTrace &) = delete;
    ThreadEndTrace &operator=(const ThreadEndTrace &) = delete;

private:
    QThread *m_thread;
};

// QThread::wait, then, once the thread has ended, the join's acquire.
bool joinThread(QThread *thread, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

}  // namespace vplat
