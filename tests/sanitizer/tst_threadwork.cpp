#include "testbounds.h"
#include "testregistry.h"
#include "threadwork.h"

#include <QObject>
#include <QTest>
#include <QThread>
#include <QTimer>

using velmora::test::kThreadWorkBoundMs;

// Work handed to another thread of the test and its result taken back through ThreadWork.
// Under ThreadSanitizer none of it may read as a race, also while that thread's event loop
// is busy and takes the call up without waking: the case where a functor posted with
// invokeMethod reads as one.
class TstThreadWork : public QObject {
    Q_OBJECT

    QThread *m_thread = nullptr;
    QObject *m_target = nullptr;
    ThreadWork *m_work = nullptr;
    // Counted on the thread, as each posting reaches it.
    int m_postingsThere = 0;

Q_SIGNALS:
    void posted();

private Q_SLOTS:
    // An object of the thread, with its work and a timer that keeps its event loop busy,
    // all made before the thread runs; they end on that thread when it finishes.
    void init()
    {
        m_thread = new QThread;
        m_target = new QObject;
        m_work = new ThreadWork(m_target);
        auto *busy = new QTimer(m_target);
        busy->setInterval(0);
        m_target->moveToThread(m_thread);
        connect(m_thread, &QThread::started, busy, qOverload<>(&QTimer::start));
        m_postingsThere = 0;
        connect(this, &TstThreadWork::posted, m_target, [this] { ++m_postingsThere; }, Qt::QueuedConnection);
        connect(m_thread, &QThread::finished, m_target, &QObject::deleteLater);
    }
    void cleanup()
    {
        const bool ran = m_thread->isRunning();
        m_thread->quit();
        QVERIFY(m_thread->wait(kThreadWorkBoundMs));
        // A thread that never ran did not end its object.
        if (!ran)
            delete m_target;
        delete m_thread;
        m_thread = nullptr;
        m_target = nullptr;
        m_work = nullptr;
    }

    // Each work runs on the thread after what was posted to it before, and its result is
    // the caller's once the call returns.
    void handsOverAndTakesBack()
    {
        m_thread->start();
        for (int i = 0; i < 1000; ++i) {
            Q_EMIT posted();
            const int input = i;
            int output = -1;
            int postingsBefore = -1;
            QThread *ranOn = nullptr;
            QVERIFY(m_work->run(
                [&] {
                    output = 2 * input;
                    postingsBefore = m_postingsThere;
                    ranOn = QThread::currentThread();
                },
                kThreadWorkBoundMs));
            QCOMPARE(output, 2 * i);
            QCOMPARE(postingsBefore, i + 1);
            QCOMPARE(ranOn, m_thread);
        }
    }

    // Work the thread does not take up in time is dropped: it does not run later on the
    // caller's locals, while the next work does.
    void workNotTakenUpIsDropped()
    {
        bool ran = false;
        QVERIFY(!m_work->run([&ran] { ran = true; }, 100));
        m_thread->start();
        bool sentinel = false;
        QVERIFY(m_work->run([&sentinel] { sentinel = true; }, kThreadWorkBoundMs));
        QVERIFY(sentinel);
        QVERIFY(!ran);
    }

    // On its own thread the work runs at once.
    void onItsOwnThread()
    {
        QObject here;
        auto *work = new ThreadWork(&here);
        bool ran = false;
        QVERIFY(work->run([&ran] { ran = true; }, 0));
        QVERIFY(ran);
    }
};

VELMORA_TEST(TstThreadWork, "threadwork")
#include "tst_threadwork.moc"
