#pragma once

#include "vplat/networkfacts.h"

// The real machine's network facts.
namespace vplat::netlinux {

QList<NetInterface> interfaces();
std::optional<NetInterface> interfaceByIndex(int index);
Win32Error bestInterface(quint32 ipv4NetworkOrder, int *index);
bool hasDefaultRoute();

}  // namespace vplat::netlinux
