/*
 * Provides events that threads can set, reset, close and wait for, alone or as a group. Copies of
 * a handle share one WaitState, and a single mutex guards the flags that change. Setting or
 * closing changes the state under the mutex and then wakes all waiters, which look at their own
 * handles again. A wait clears the signal of an auto-reset object that satisfies it.
 */
#include "vplat/wait.h"

#include "vplat/errors.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vplat {

namespace detail {
struct WaitState {
    bool manualReset = true;
    bool signalled = false;
    bool closed = false;
};
}  // namespace detail

namespace {

// One lock and one condition for every waitable object of the process: a waiter on
// several objects needs to be woken by any of them, and waits are short and rare enough
// that a shared condition costs nothing measurable.
std::mutex &waitMutex()
{
    static std::mutex m;
    return m;
}

std::condition_variable &waitCondition()
{
    static std::condition_variable c;
    return c;
}

bool changeState(const std::shared_ptr<detail::WaitState> &state, bool signalled)
{
    if (!state) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(waitMutex());
        if (state->closed) {
            setLastError(ErrorInvalidHandle);
            return false;
        }
        state->signalled = signalled;
    }
    // Waiters on unrelated objects share the condition, so notify_one could wake a thread that has
    // no use for this change. Clearing a signal can end no wait and wakes nobody.
    if (signalled)
        waitCondition().notify_all();
    return true;
}

}  // namespace

WaitHandle::WaitHandle(std::shared_ptr<detail::WaitState> state)
    : m_state(std::move(state))
{
}

bool WaitHandle::isValid() const
{
    if (!m_state)
        return false;
    std::lock_guard<std::mutex> lock(waitMutex());
    return !m_state->closed;
}

void WaitHandle::close()
{
    if (!m_state)
        return;
    {
        std::lock_guard<std::mutex> lock(waitMutex());
        m_state->closed = true;
    }
    // Wakes blocked waiters so that they see the closed flag and fail with ErrorInvalidHandle
    // instead of sleeping on.
    waitCondition().notify_all();
}

bool WaitHandle::signal()
{
    return changeState(m_state, true);
}

bool WaitHandle::unsignal()
{
    return changeState(m_state, false);
}

Event Event::create(bool manualReset, bool initiallySet)
{
    auto state = std::make_shared<detail::WaitState>();
    state->manualReset = manualReset;
    state->signalled = initiallySet;
    return Event(std::move(state));
}

bool Event::set()
{
    return signal();
}

bool Event::reset()
{
    return unsignal();
}

quint32 waitForAny(const QList<WaitHandle> &handles, int timeoutMs)
{
    if (handles.isEmpty() || handles.size() > MaximumWaitObjects) {
        setLastError(ErrorInvalidParameter);
        return WaitFailed;
    }
    // A fixed end time keeps wake-ups for other objects from extending the wait. A negative
    // time-out waits without limit and does not use it; 0 looks once and returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    bool timedOut = timeoutMs == 0;
    std::unique_lock<std::mutex> lock(waitMutex());
    for (;;) {
        // Repeated after each wake-up, since a handle may be closed while the wait has released
        // the lock. One closed handle fails the wait even if another is set.
        for (const WaitHandle &handle : handles) {
            if (!handle.m_state || handle.m_state->closed) {
                lock.unlock();
                setLastError(ErrorInvalidHandle);
                return WaitFailed;
            }
        }
        // The lowest index wins: with objects 0 and 2 set, the result is WaitObject0 and object 2
        // stays set. The reset happens under the lock, so one set of an auto-reset object releases
        // one waiter.
        for (int i = 0; i < handles.size(); ++i) {
            detail::WaitState &state = *handles.at(i).m_state;
            if (state.signalled) {
                if (!state.manualReset)
                    state.signalled = false;
                return WaitObject0 + quint32(i);
            }
        }
        // A set that raced with the time-out was seen by the look above and still counts.
        if (timedOut)
            return WaitTimeout;
        if (timeoutMs < 0)
            waitCondition().wait(lock);
        else
            timedOut = waitCondition().wait_until(lock, deadline) == std::cv_status::timeout;
    }
}

quint32 waitForOne(const WaitHandle &handle, int timeoutMs)
{
    return waitForAny(QList<WaitHandle>{handle}, timeoutMs);
}

}  // namespace vplat
