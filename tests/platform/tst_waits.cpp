/*
 * Exercises waits on one or several events: which index is returned, how the reset modes differ,
 * and when a wait times out or fails. Most checks use a zero time-out and so only poll; two tests
 * start a thread that sets or closes an event around a bounded wait.
 */
#include "testbounds.h"
#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/wait.h"

#include <QElapsedTimer>
#include <QTest>
#include <thread>

using velmora::test::kThreadWorkBoundMs;

using namespace vplat;

class TstWaits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lowestSignalledIndexWins()
    {
        Event own = Event::create(true, false);
        Event goingDown = Event::create(true, true);
        Event stop = Event::create(true, true);
        // Both index 1 and index 2 are set, and the lower one is reported as an offset from
        // WaitObject0.
        QCOMPARE(waitForAny({own, goingDown, stop}, 0), WaitObject0 + 1);
        QVERIFY(own.set());
        QCOMPARE(waitForAny({own, goingDown, stop}, 0), WaitObject0);
        // Manual reset: still set for every later waiter.
        QCOMPARE(waitForOne(own, 0), WaitObject0);
        QVERIFY(own.reset());
        QCOMPARE(waitForAny({own, stop}, 0), WaitObject0 + 1);
    }

    void autoResetReleasesOneWaiter()
    {
        Event event = Event::create(false, true);
        QCOMPARE(waitForOne(event, 0), WaitObject0);
        // The first wait used up the signal, so the second finds the event unset.
        QCOMPARE(waitForOne(event, 0), WaitTimeout);
    }

    void timeoutAndWakeFromAnotherThread()
    {
        Event event = Event::create(true, false);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(waitForOne(event, 50), WaitTimeout);
        // Leaves 5 ms of slack below the requested 50 for timer granularity.
        QVERIFY(timer.elapsed() >= 45);

        Event other = Event::create(true, false);
        // A failed set shows as the wait's time-out below.
        std::thread setter([event]() mutable { static_cast<void>(event.set()); });
        QCOMPARE(waitForAny({other, event}, kThreadWorkBoundMs), WaitObject0 + 1);
        setter.join();
    }

    void closedOrInvalidHandleFailsAtOnce_data()
    {
        QTest::addColumn<bool>("closeCopy");
        QTest::newRow("closed copy") << true;
        QTest::newRow("never created") << false;
    }

    void closedOrInvalidHandleFailsAtOnce()
    {
        QFETCH(bool, closeCopy);
        Event ready = Event::create(true, true);
        Event broken;
        if (closeCopy) {
            broken = Event::create(true, true);
            Event copy = broken;
            // Closing a copy closes the event for all its holders, which is why broken is no
            // longer valid below.
            copy.close();
        }
        // Cleared so that an error left from earlier cannot satisfy the check after the wait.
        setLastError(0);
        // Even with a signalled handle in the list, the wait fails rather than take that
        // handle or wait on.
        QCOMPARE(waitForAny({ready, broken}, Infinite), WaitFailed);
        QCOMPARE(lastError(), ErrorInvalidHandle);
        QVERIFY(!broken.isValid());
        QVERIFY(!broken.set());
    }

    void closeDuringWaitEndsIt()
    {
        Event event = Event::create(true, false);
        std::thread closer([event]() mutable { event.close(); });
        // The order of the threads does not matter: if the close comes before the wait begins, a
        // closed handle fails at once with the same result.
        QCOMPARE(waitForOne(event, kThreadWorkBoundMs), WaitFailed);
        closer.join();
    }

    void badLists()
    {
        setLastError(0);
        QCOMPARE(waitForAny({}, 0), WaitFailed);
        QCOMPARE(lastError(), ErrorInvalidParameter);
        QList<WaitHandle> tooMany;
        // The <= makes one handle more than the maximum. All are signalled, so the failure can
        // only come from the length of the list.
        for (int i = 0; i <= MaximumWaitObjects; ++i)
            tooMany << Event::create(true, true);
        QCOMPARE(waitForAny(tooMany, 0), WaitFailed);
    }
};

VELMORA_TEST(TstWaits, "waits")
#include "tst_waits.moc"
