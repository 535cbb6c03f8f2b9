#include "threadwork.h"

#include <QMetaObject>
#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <chrono>

ThreadWork::ThreadWork(QObject *parent)
    : QObject(parent)
{
}

ThreadWork::~ThreadWork()
{
    // Ended on its thread after the last caller's waiting on another: taking the lock once
    // makes that caller's last touch of it visible before its memory goes.
    const std::lock_guard<std::mutex> lock(m_lock);
}

bool ThreadWork::run(const std::function<void()> &work, int boundMs)
{
    if (QThread::currentThread() == thread()) {
        work();
        return true;
    }
    Task task;
    task.work = &work;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        task.id = ++m_lastId;
        m_queued.push_back(&task);
    }
    QMetaObject::invokeMethod(this, "runQueued", Qt::QueuedConnection, Q_ARG(quint64, task.id));
    std::unique_lock<std::mutex> lock(m_lock);
    const auto bound = std::chrono::milliseconds(boundMs);
    if (m_changed.wait_for(lock, bound, [&task] { return task.done; }))
        return true;
    const auto queued = std::find(m_queued.begin(), m_queued.end(), &task);
    if (queued != m_queued.end()) {
        m_queued.erase(queued);
        return false;
    }
    // Taken up and still running on the caller's locals: this may not return before it ends.
    if (!m_changed.wait_for(lock, bound, [&task] { return task.done; }))
        qFatal("Work handed to another thread has not ended within twice its bound of %d ms", boundMs);
    return false;
}

void ThreadWork::runQueued(quint64 id)
{
    Task *task = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        const auto queued =
            std::find_if(m_queued.begin(), m_queued.end(), [id](const Task *queued) { return queued->id == id; });
        if (queued == m_queued.end())
            return;
        task = *queued;
        m_queued.erase(queued);
    }
    (*task->work)();
    // Notified under the lock: once the caller sees its task done, it may return, and
    // nothing here touches the task again.
    const std::lock_guard<std::mutex> lock(m_lock);
    task->done = true;
    m_changed.notify_all();
}
