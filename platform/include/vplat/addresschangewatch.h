#pragma once

#include "vplat/wait.h"

#include <memory>

namespace vplat {

namespace detail {
struct AddressWatchState;
}

// NotifyAddrChange with an overlapped event, and CancelIPChangeNotify. A watch armed with an
// event sets it at the next change of the machine's IPv4 address table, once; the watch is
// then spent until armed again. In simulated mode a change is an IPv4 address of
// network.json that came, went or changed its prefix (any process's write reaches it through
// the host watcher); in Linux mode it is the kernel's address notification (netlink,
// RTMGRP_IPV4_IFADDR), or, where netlink is refused, a comparison of the interfaces'
// addresses every 2 s.
class AddressChangeWatch {
public:
    AddressChangeWatch();
    ~AddressChangeWatch();
    AddressChangeWatch(AddressChangeWatch &&other) noexcept;
    AddressChangeWatch &operator=(AddressChangeWatch &&other) noexcept;
    AddressChangeWatch(const AddressChangeWatch &) = delete;
    AddressChangeWatch &operator=(const AddressChangeWatch &) = delete;

    // false + lastError 6 for an invalid or closed event. Arming again replaces the
    // pending arm of this watch.
    [[nodiscard]] bool arm(Event event);
    // Ends a pending arm without setting its event; destroying the watch does too.
    void cancel();

    // The watches of this process that are armed and not yet spent (for tests).
    static int armedCount();

private:
    std::shared_ptr<detail::AddressWatchState> m_state;
};

}  // namespace vplat
