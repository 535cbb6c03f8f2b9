#pragma once

#include <QtGlobal>

namespace vplat {

// setsockopt(TCP_NODELAY) on every TCP connection of this process whose peer listens on
// port: a request written in pieces then goes out whole at once, instead of its last
// piece waiting for the acknowledgement of the first, which a peer that delays its
// acknowledgements sends only after 40 ms (200 ms on Windows). For connections an HTTP
// stack makes and keeps to itself, which offers no option of its own: call it once such
// a connection stands and before its first request. Other connections to that port gain
// the option too; request and answer traffic only gains from it. Returns how many
// connections have it set now: 0 behind a proxy (the connection leads to the proxy's
// port) or without /proc. It logs nothing; the caller says what the 0 means to it.
int sendWithoutDelayToPort(quint16 port);

}  // namespace vplat
