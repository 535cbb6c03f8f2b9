#pragma once

#include <QObject>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// Work for the thread an object lives on, run there by that thread's event loop while the
// caller waits. ThreadSanitizer does not see into Qt, so Qt's event queue must not be what
// hands the work over: a functor posted with invokeMethod is written on the caller's thread
// and read on the other, and whether the sanitizer then sees a race depends on timing. Here
// the work and its end pass through a standard mutex, which it sees; Qt's queue carries only
// a call by name that tells the thread to look.
//
// Made as a child of an object of that thread while the thread does not run yet (or on that
// thread), it moves with its parent and ends with it, so that its own making and its end
// are seen as well: a thread's start and its join are hand-overs the sanitizer sees.
class ThreadWork : public QObject {
    Q_OBJECT

public:
    explicit ThreadWork(QObject *parent);
    ~ThreadWork() override;
    ThreadWork(const ThreadWork &) = delete;
    ThreadWork &operator=(const ThreadWork &) = delete;

    // Runs work on this object's thread (at once when called there), after what was queued
    // for that thread before, and returns whether it ran within boundMs; false with the work
    // not run when the thread did not take it up in time. Work taken up runs to its end
    // before this returns: it may use the caller's locals.
    [[nodiscard]] bool run(const std::function<void()> &work, int boundMs);

private:
    struct Task {
        quint64 id = 0;
        const std::function<void()> *work = nullptr;
        bool done = false;
    };

    // Runs the task the call was posted for, if its caller still waits for it: each runs in
    // its call's place in the thread's queue.
    Q_INVOKABLE void runQueued(quint64 id);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Task *> m_queued;
    quint64 m_lastId = 0;
};
