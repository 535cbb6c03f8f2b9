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
// requests at their server and for what they bring (main thread only). A wait that saw
// nothing within kFirstConnectionsWaitMs means the module is broken there: every later wait
// of its kind in the process that does not find what it waits for at once gives up at once
// and names the row of that one, so that a change that stops a module's requests, or its
// work after its first one, fails a file within one long wait, not one for each row (which
// ends at the file's deadline, with the failing rows' reports cut off).
class ModuleRequests {
public:
    // Waits until `reached` holds, that is until a module's first request has reached its
    // server. Empty when it came, else why not.
    template <typename Reached>
    static QByteArray waitForFirstRequest(Reached reached)
    {
        return waitFor(reached, "No request reached its server", firstRequestMissedIn());
    }

    // Waits until `reached` holds: what follows a module's first request (its reply, its
    // next requests). Empty when it came, else why not, naming `what`.
    template <typename Reached>
    static QByteArray waitForWhatFollows(Reached reached, const char *what)
    {
        return waitFor(reached, QByteArray("Not come: ") + what, sequelMissedIn());
    }

private:
    // missedIn: the row whose wait of this kind saw nothing, empty while none has.
    template <typename Reached>
    static QByteArray waitFor(Reached reached, const QByteArray &missing, QByteArray &missedIn)
    {
        // Once: events already due are taken, nothing is waited for.
        if (QTest::qWaitFor(reached, 0))
            return {};
        if (!missedIn.isEmpty())
            return missing + " at once: a wait in " + missedIn + " saw nothing within "
                   + QByteArray::number(kFirstConnectionsWaitMs) + " ms, none is waited for again.";
        if (QTest::qWaitFor(reached, kFirstConnectionsWaitMs))
            return {};
        missedIn = QByteArray(QTest::currentTestFunction()) + '(' + QTest::currentDataTag() + ')';
        return missing + " within " + QByteArray::number(kFirstConnectionsWaitMs) + " ms.";
    }

    // One place of each kind for the process, whatever the waits' lambdas.
    static QByteArray &firstRequestMissedIn()
    {
        static QByteArray place;
        return place;
    }
    static QByteArray &sequelMissedIn()
    {
        static QByteArray place;
        return place;
    }
};

}  // namespace velmora::test
