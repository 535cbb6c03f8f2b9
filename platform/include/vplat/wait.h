#pragma once

#include "vplat/codes.h"

#include <QList>
#include <memory>

namespace vplat {

namespace detail {
struct WaitState;
}

constexpr quint32 WaitObject0 = 0;
constexpr quint32 WaitTimeout = 258;
constexpr quint32 WaitFailed = 0xFFFFFFFFu;
constexpr int Infinite = -1;
constexpr int MaximumWaitObjects = 64;

// A copyable reference to a waitable object: events, and the objects of later
// facilities (process ends, notifications) that signal one. Every copy shares the state,
// so closing any copy makes later waits on all of them fail.
class WaitHandle {
public:
    WaitHandle() = default;

    bool isValid() const;
    void close();

protected:
    explicit WaitHandle(std::shared_ptr<detail::WaitState> state);
    // Signals the object: for facilities whose handle is set when something happens.
    [[nodiscard]] bool signal();
    [[nodiscard]] bool unsignal();

private:
    friend quint32 waitForAny(const QList<WaitHandle> &handles, int timeoutMs);
    std::shared_ptr<detail::WaitState> m_state;
};

// An unnamed event. A manual-reset event stays set until reset; an auto-reset event
// releases one waiter and then clears itself.
class Event : public WaitHandle {
public:
    Event() = default;
    static Event create(bool manualReset, bool initiallySet);   // invalid + lastError on failure
    [[nodiscard]] bool set();                                   // false + lastError 6 on an invalid or closed event
    [[nodiscard]] bool reset();

private:
    using WaitHandle::WaitHandle;
};

// Wait until one of the handles is signalled: WaitObject0 + the lowest signalled index,
// WaitTimeout, or WaitFailed (lastError 6) at once when a handle in the list is invalid or
// closed (also when closed during the wait). An empty list or more than
// MaximumWaitObjects handles fails with lastError 87. timeoutMs: Infinite waits forever.
quint32 waitForAny(const QList<WaitHandle> &handles, int timeoutMs);
quint32 waitForOne(const WaitHandle &handle, int timeoutMs);

}  // namespace vplat
