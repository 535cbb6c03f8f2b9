#pragma once

#include "vplat/timescale.h"

#include <QtGlobal>

namespace velmora::test {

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
