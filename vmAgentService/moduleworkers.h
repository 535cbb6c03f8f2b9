#pragma once

#include "vplat/wait.h"

#include <QList>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>

// The worker threads of the virtual-desktop module (session actions, remote-assistance
// invitations, machine actions) in one registry. A worker holds a ticket: it waits on the
// ticket's stop event together with its own objects and reaches the module only through
// the ticket's call, which the stop refuses once it has begun. The stop returns when no
// such call runs any more, so after it the module may tear down what workers use; the
// join then waits, within a bound, for the threads to end. Each run of monitoring has a
// stop of its own: a restart begins a new run whose tickets the earlier stop leaves alone.
class ModuleCallPort;

class ModuleWorkers {
public:
    // How long un-initialisation waits for the workers, before the time scale.
    static constexpr int JoinBoundMs = 10000;

    struct State;

    class Ticket {
    public:
        Ticket() = default;

        bool isStopRequested() const;
        // Set when the stop begins; never reset.
        vplat::Event stopEvent() const;
        // Runs call unless the stop has begun; false when it did not run it. A call must
        // not wait for the module's thread, and must not make another call of a ticket.
        bool call(const std::function<void()> &call) const;
        // Runs call on the module's thread, unless the stop begins first, and waits for its
        // end or for the stop; true when call ran and answered true. Handed over through
        // the ticket's own queue, not a functor in Qt's event queue: ThreadSanitizer sees
        // the queue's lock, and not the locks inside Qt that would pass a functor built on
        // this thread to the module's. Not on the module's thread.
        bool runOnModuleThread(std::function<bool()> call) const;

    private:
        friend class ModuleWorkers;
        std::shared_ptr<State> m_state;
    };

    ModuleWorkers();
    // Stops and joins, within the bound.
    ~ModuleWorkers();
    ModuleWorkers(const ModuleWorkers &) = delete;
    ModuleWorkers &operator=(const ModuleWorkers &) = delete;

    Ticket ticket() const;
    // Takes a worker thread that the caller is about to start; the thread deletes itself
    // once finished. Refused (false) once the stop has begun: the caller then releases the
    // thread and its worker without starting them. On the module's thread.
    bool add(QThread *thread);
    bool isStopRequested() const;
    // Sets the stop flag and event, then returns once no ticket call runs.
    void requestStop();
    // Once the stop has begun: later tickets and threads belong to a new run, while every
    // earlier ticket stays stopped. Does nothing before a stop. On the module's thread.
    void restart();
    // Waits for the workers' threads, at most boundMs (scaled) in all; true when every one
    // ended. On the module's thread.
    bool join(int boundMs = JoinBoundMs);
    // Threads taken and not yet ended, as the join would find them.
    int running() const;

private:
    // Made on the module's thread with the registry, and gone only after the stop: every
    // run's tickets post through it.
    std::unique_ptr<ModuleCallPort> m_port;
    std::shared_ptr<State> m_state;
    QList<QPointer<QThread>> m_threads;
};
