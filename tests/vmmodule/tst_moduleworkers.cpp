#include "logcapture.h"
#include "testregistry.h"

#include "moduleworkers.h"

#include "vplat/timescale.h"

#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <future>

// The registry of the module's workers: its stop waits for calls into the module that run,
// refuses later ones, and the join waits for the threads within its bound.
class TstModuleWorkers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { vplat::setTimeScale(0.01); }

    // A call that runs when the stop comes finishes before the stop returns; after it no
    // call runs, and the stop event is set for the workers' waits.
    void stopWaitsForCallsInFlight()
    {
        ModuleWorkers workers;
        const ModuleWorkers::Ticket ticket = workers.ticket();
        QSemaphore entered;
        QSemaphore release;
        std::atomic<bool> callEnded{false};
        auto call = std::async(std::launch::async, [&] {
            return ticket.call([&] {
                entered.release();
                release.acquire();
                callEnded = true;
            });
        });
        QVERIFY(entered.tryAcquire(1, 30000));
        auto stop = std::async(std::launch::async, [&] {
            workers.requestStop();
            return bool(callEnded);
        });
        QCOMPARE(vplat::waitForOne(ticket.stopEvent(), 30000), vplat::WaitObject0);
        QVERIFY(ticket.isStopRequested());
        QVERIFY(stop.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
        release.release();
        QVERIFY(call.get());
        QVERIFY(stop.get());

        bool ran = false;
        QVERIFY(!ticket.call([&] { ran = true; }));
        QVERIFY(!ran);
        auto *late = new QThread;
        QVERIFY(!workers.add(late));
        delete late;
    }

    // A restart after the stop begins a new run: its tickets call and its threads are
    // taken, while a ticket of the stopped run stays stopped. Before a stop it changes
    // nothing.
    void restartBeginsANewRun()
    {
        ModuleWorkers workers;
        const ModuleWorkers::Ticket running = workers.ticket();
        workers.restart();
        QVERIFY(running.call([] {}));
        workers.requestStop();
        workers.restart();
        QVERIFY(!workers.isStopRequested());
        QVERIFY(!running.call([] {}));
        QCOMPARE(vplat::waitForOne(running.stopEvent(), 0), vplat::WaitObject0);
        const ModuleWorkers::Ticket next = workers.ticket();
        QVERIFY(!next.isStopRequested());
        QCOMPARE(vplat::waitForOne(next.stopEvent(), 0), vplat::WaitTimeout);
        QVERIFY(next.call([] {}));
        QPointer<QThread> thread = QThread::create([] {});
        QVERIFY(workers.add(thread));
        thread->start();
        workers.requestStop();
        QVERIFY(workers.join(30000));
        QVERIFY(!next.call([] {}));
    }

    // The join gives up after its bound on a thread that does not end, which then ends on
    // its own and deletes itself; the threads that ended are not waited for.
    void joinIsBounded()
    {
        ModuleWorkers workers;
        QSemaphore release;
        QPointer<QThread> quick = QThread::create([] {});
        QPointer<QThread> stuck = QThread::create([&release] { release.acquire(); });
        QVERIFY(workers.add(quick));
        QVERIFY(workers.add(stuck));
        quick->start();
        stuck->start();
        QVERIFY(quick->wait(30000));
        workers.requestStop();
        LogCapture log;
        QVERIFY(!workers.join(100));
        QVERIFY(log.contains(QStringLiteral("Module workers still running after")));
        QCOMPARE(workers.running(), 1);
        release.release();
        QVERIFY(workers.join(30000));
        QTRY_VERIFY_WITH_TIMEOUT(quick.isNull() && stuck.isNull(), 30000);
    }
};

VELMORA_TEST(TstModuleWorkers, "moduleworkers")
#include "tst_moduleworkers.moc"
