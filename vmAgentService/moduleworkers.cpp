#include "moduleworkers.h"

#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDeadlineTimer>
#include <QtDebug>

#include <atomic>
#include <mutex>
#include <shared_mutex>

struct ModuleWorkers::State {
    std::atomic<bool> stopRequested{false};
    vplat::Event stopEvent = vplat::Event::create(true, false);
    // Ticket calls hold it shared; the stop takes it exclusively once. The standard lock,
    // not Qt's: ThreadSanitizer sees it, so what the module tears down after the stop is
    // ordered after every call that ran.
    std::shared_mutex callLock;
    bool stopped = false;
};

bool ModuleWorkers::Ticket::isStopRequested() const
{
    return !m_state || m_state->stopRequested;
}

vplat::Event ModuleWorkers::Ticket::stopEvent() const
{
    return m_state ? m_state->stopEvent : vplat::Event();
}

bool ModuleWorkers::Ticket::call(const std::function<void()> &call) const
{
    if (!m_state || m_state->stopRequested)
        return false;
    const std::shared_lock<std::shared_mutex> locker(m_state->callLock);
    if (m_state->stopped)
        return false;
    call();
    return true;
}

ModuleWorkers::ModuleWorkers()
    : m_state(std::make_shared<State>())
{
}

ModuleWorkers::~ModuleWorkers()
{
    requestStop();
    join();
}

ModuleWorkers::Ticket ModuleWorkers::ticket() const
{
    Ticket ticket;
    ticket.m_state = m_state;
    return ticket;
}

bool ModuleWorkers::add(QThread *thread)
{
    if (!thread || m_state->stopRequested)
        return false;
    m_threads.removeAll(QPointer<QThread>());
    vplat::traceThreadEnd(thread);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    m_threads.append(thread);
    return true;
}

bool ModuleWorkers::isStopRequested() const
{
    return m_state->stopRequested;
}

void ModuleWorkers::requestStop()
{
    m_state->stopRequested = true;
    // An event that is closed or was never made fails the workers' waits at once, which ends
    // them as the set does.
    static_cast<void>(m_state->stopEvent.set());
    const std::unique_lock<std::shared_mutex> locker(m_state->callLock);
    m_state->stopped = true;
}

void ModuleWorkers::restart()
{
    if (!m_state->stopRequested)
        return;
    // The threads of earlier runs stay listed: the final join waits for them too.
    m_state = std::make_shared<State>();
}

bool ModuleWorkers::join(int boundMs)
{
    const QDeadlineTimer deadline(vplat::scaledMs(boundMs));
    bool ended = true;
    for (const QPointer<QThread> &thread : std::as_const(m_threads)) {
        if (thread && !vplat::joinThread(thread, deadline))
            ended = false;
    }
    if (!ended)
        qWarning() << "Module workers still running after" << vplat::scaledMs(boundMs)
                   << "ms, they will not call the module any more";
    return ended;
}

int ModuleWorkers::running() const
{
    int count = 0;
    for (const QPointer<QThread> &thread : m_threads) {
        // Ended as the join sees it: past the deletions its finished() asked for, which
        // isFinished() already counts as ended.
        if (thread && !thread->wait(QDeadlineTimer(0)))
            ++count;
    }
    return count;
}
