#pragma once

#include "vplat/timescale.h"

#include <QByteArray>
#include <QTest>
#include <QtGlobal>

namespace velmora::test {

// A test process's first TLS connections are its slow ones: about 30 s under
// ThreadSanitizer beside a whole busy run, where the tests' usual floor cut every request
// short. A later one may be slow too: a registration row after its process's first found
// no request at its server within 10 s beside a busy sanitizer run. A module whose
// requests go out once keeps this least bound on network work, and a test waits this long
// for the module's request to reach its server and for what the request brings; a wait
// returns as soon as what it waits for has come, so a passing run pays nothing for it.
constexpr qint64 kFirstConnectionsBoundMs = 60000;
constexpr int kFirstConnectionsWaitMs = int(kFirstConnectionsBoundMs) + 30000;

// Holds the least bound on network work at another value while it lives and puts back the
// one it found: for a test whose server holds a reply longer than a scaled time-out, or
// whose module's TLS connections must not be cut short on a loaded machine.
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

// The waits of the tests that run in one process one after another for a module's
// requests at their server (main thread only).
class ModuleRequests {
public:
    // Waits until `reached` holds, that is until a module's first request has reached its
    // server, kFirstConnectionsWaitMs at most. Empty when it came, else why not. A wait that
    // saw no request means none will come: every later wait of the process gives up at
    // once and names the row of that one, so that a change that stops a module's requests
    // fails a file within one long wait, not one for each row.
    template <typename Reached>
    static QByteArray waitForFirstRequest(Reached reached)
    {
        if (!neverMadeIn().isEmpty())
            return "No request reached its server in " + neverMadeIn() + " within "
                   + QByteArray::number(kFirstConnectionsWaitMs) + " ms: none is waited for again.";
        if (QTest::qWaitFor(reached, kFirstConnectionsWaitMs))
            return {};
        neverMadeIn() = QByteArray(QTest::currentTestFunction()) + '(' + QTest::currentDataTag() + ')';
        return "No request reached its server within " + QByteArray::number(kFirstConnectionsWaitMs) + " ms.";
    }

private:
    // The row whose wait saw no request, empty while none has.
    static QByteArray &neverMadeIn()
    {
        static QByteArray place;
        return place;
    }
};

}  // namespace velmora::test
