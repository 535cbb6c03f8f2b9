#pragma once

#include "vplat/timescale.h"

#include <QtGlobal>

namespace velmora::test {

// For a module whose requests go out once: a least bound that outlasts a loaded machine's
// first TLS connections (about 30 s under ThreadSanitizer beside a whole busy run, where the
// tests' usual floor cut every request short), and the wait for what they bring.
constexpr qint64 kFirstConnectionsBoundMs = 60000;
constexpr int kFirstConnectionsWaitMs = int(kFirstConnectionsBoundMs) + 30000;

// Holds the least bound on network work at another value while it lives and puts back the
// one it found: for a test whose server holds a reply longer than a scaled time-out, or
// whose module's first TLS connections must not be cut short on a loaded machine.
class LeastNetworkBound {
public:
    explicit LeastNetworkBound(qint64 ms) : m_previous(vplat::leastNetworkBoundMs())
    {
        vplat::setLeastNetworkBoundMs(ms);
    }
    ~LeastNetworkBound() { vplat::setLeastNetworkBoundMs(m_previous); }
    LeastNetworkBound(const LeastNetworkBound &) = delete;
    LeastNetworkBound &operator=(const LeastNetworkBound &) = delete;

private:
    const qint64 m_previous;
};

}  // namespace velmora::test
