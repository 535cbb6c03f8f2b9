#pragma once

#include <functional>

// The real machine's IPv4 address changes, for the address-change watches.
namespace vplat::netlinux {

// Starts, once per process, a thread that calls onChange after each change of the
// machine's IPv4 addresses: from netlink (RTMGRP_IPV4_IFADDR), or, when netlink is
// refused, from a comparison of the interfaces' addresses every 2 s (time-scaled). The
// thread ends at process exit.
void startAddressChangeSource(std::function<void()> onChange);

}  // namespace vplat::netlinux
