#include "moduleworkers.h"

#include "vplat/threadjoin.h"
#include "vplat/timescale.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QtDebug>

#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>

// The calls the workers hand to the module's thread: a queue under the standard lock, and
// a wake-up invoked by name, so that everything a worker built crosses under a lock that
// ThreadSanitizer sees. Each entry is a worker that waits for its answer, so the queue
// holds at most one call per waiting worker.
class ModuleCallPort : public QObject {
    Q_OBJECT

public:
    void post(std::function<void()> call)
    {
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            m_calls.push_back(std::move(call));
        }
        QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection);
    }

private Q_SLOTS:
    void runPosted()
    {
        std::deque<std::function<void()>> calls;
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            calls.swap(m_calls);
        }
        for (const std::function<void()> &call : calls)
            call();
    }

private:
    std::mutex m_lock;
    std::deque<std::function<void()>> m_calls;
};

struct ModuleWorkers::State {
    std::atomic<bool> stopRequested{false};
    vplat::Event stopEvent = vplat::Event::create(true, false);
    // Ticket calls hold it shared; the stop takes it exclusively once. The standard lock,
    // not Qt's: ThreadSanitizer sees it, so what the module tears down after the stop is
    // ordered after every call that ran.
    std::shared_mutex callLock;
    bool stopped = false;
    ModuleCallPort *port = nullptr;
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

bool ModuleWorkers::Ticket::runOnModuleThread(std::function<bool()> call) const
{
    vplat::Event done = vplat::Event::create(true, false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const Ticket ticket = *this;
    // Posted under the ticket, so the port is still there; waited for outside it, as the
    // stop waits for ticket calls and runs on the module's thread. A stop that comes before
    // the call is served skips it and still sets done.
    const bool posted = this->call([&] {
        m_state->port->post([call = std::move(call), done, ran, ticket]() mutable {
            if (!ticket.isStopRequested())
                ran->store(call());
            // Only an event that was never made refuses it, and that fails the wait at once,
            // as a stop does.
            static_cast<void>(done.set());
        });
    });
    if (!posted)
        return false;
    return vplat::waitForAny({done, stopEvent()}, vplat::Infinite) == vplat::WaitObject0 && ran->load();
}

ModuleWorkers::ModuleWorkers()
    : m_port(std::make_unique<ModuleCallPort>())
    , m_state(std::make_shared<State>())
{
    m_state->port = m_port.get();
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
    m_state->port = m_port.get();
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

#include "moduleworkers.moc"
