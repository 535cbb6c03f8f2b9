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

// Before the calling thread starts a child process. QProcess starts its children the way
// vfork does (the child shares the parent's memory until it runs its program), and the
// ThreadSanitizer runtime we build with runs its after-fork code in that child, on the
// calling thread's own state: from then on the runtime ignores that thread's accesses and
// releases, its end's included. What the thread did up to here is released now, for the
// join of its QThread (joinThread) to acquire.
void traceBeforeChildStart();

// QThread::wait, then, once the thread has ended, the join's acquire.
bool joinThread(QThread *thread, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

}  // namespace vplat
