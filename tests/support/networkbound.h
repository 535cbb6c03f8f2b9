#pragma once

#include "vplat/timescale.h"

#include <QByteArray>
#include <QTest>
#include <QtGlobal>

namespace velmora::test {

// A test process's first TLS connections are its slow ones: about 30 s under
// ThreadSanitizer beside a whole busy run, where the tests' usual floor cut every request
// short. Once a request of the process has reached its server, that cost is gone. Until
// then a module whose requests go out once keeps this least bound on network work, and a
// test waits this long for the module's first request to reach its server.
constexpr qint64 kFirstConnectionsBoundMs = 60000;
constexpr int kFirstConnectionsWaitMs = int(kFirstConnectionsBoundMs) + 30000;
// The wait for a request once the process's first connections are made, and for what a
// request brings.
constexpr int kRequestWaitMs = 10000;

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

// Whether this process's first connections are made, for the tests that run in it one
// after another (main thread only).
class FirstConnections {
public:
    // While it lives, and only while the first connections are still to be made, the
    // least bound on network work is kFirstConnectionsBoundMs; not at all unless wanted.
    class Bound {
    public:
        explicit Bound(bool wanted = true)
            : m_previous(vplat::leastNetworkBoundMs()), m_set(wanted && status() == Status::Awaited)
        {
            if (m_set)
                vplat::setLeastNetworkBoundMs(kFirstConnectionsBoundMs);
        }
        ~Bound()
        {
            if (m_set)
                vplat::setLeastNetworkBoundMs(m_previous);
        }
        Bound(const Bound &) = delete;
        Bound &operator=(const Bound &) = delete;

    private:
        const qint64 m_previous;
        const bool m_set;
    };

    // Waits until `reached` holds, that is until a module's first request has reached its
    // server: kFirstConnectionsWaitMs while the first connections are still to be made,
    // kRequestWaitMs after. Empty when it came, else why not. A long wait that saw no
    // request means none will come: every later wait of the process gives up at once and
    // names the row of that one, so that a change that stops a module's requests fails a
    // file within one long wait, not one for each row.
    template <typename Reached>
    static QByteArray waitForFirstRequest(Reached reached)
    {
        if (status() == Status::NeverMade)
            return "No request reached its server in " + neverMadeIn() + " within "
                   + QByteArray::number(kFirstConnectionsWaitMs) + " ms: none is waited for again.";
        const bool awaited = status() == Status::Awaited;
        const int waitMs = awaited ? kFirstConnectionsWaitMs : kRequestWaitMs;
        if (QTest::qWaitFor(reached, waitMs)) {
            status() = Status::Made;
            return {};
        }
        if (awaited) {
            status() = Status::NeverMade;
            neverMadeIn() = QByteArray(QTest::currentTestFunction()) + '(' + QTest::currentDataTag() + ')';
        }
        return "No request reached its server within " + QByteArray::number(waitMs) + " ms.";
    }

private:
    enum class Status { Awaited, Made, NeverMade };
    static Status &status()
    {
        static Status current = Status::Awaited;
        return current;
    }
    static QByteArray &neverMadeIn()
    {
        static QByteArray place;
        return place;
    }
};

}  // namespace velmora::test
