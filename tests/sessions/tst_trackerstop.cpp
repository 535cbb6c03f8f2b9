#include "logcapture.h"
#include "testregistry.h"
#include "trackerfixture.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Holds the tracker's thread inside its next scan, from the scan's first log line until
// released. Static: a handler call still running on another thread never outlives it.
struct ScanGate {
    std::atomic<QThread *> tracker{nullptr};
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    QSemaphore release;
    std::atomic<QtMessageHandler> previous{nullptr};
};

ScanGate g_gate;

void gatedHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Null only between the handler's installation and the note of the one it replaced.
    if (const QtMessageHandler previous = g_gate.previous.load())
        previous(type, context, text);
    if (QThread::currentThread() == g_gate.tracker.load() && text == QLatin1String("Updating sessions information ")
        && g_gate.armed.exchange(false)) {
        g_gate.entered = true;
        g_gate.release.tryAcquire(1, 30000);
    }
}

}  // namespace

// The tracker's stop from another thread while its thread is inside a scan: the stop
// wakes the waits, waits for the thread, and closes the server only after it, so the scan
// in progress finishes on an open server.
class TstTrackerStop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stopWaitsForTheScanBeforeClosing()
    {
        TrackerHarness h;
        QVERIFY(h.isValid());
        QVERIFY(h.startAndWaitForFirstScan());

        LogCapture log;
        ScanGate &gate = g_gate;
        gate.tracker = &h.tracker();
        gate.entered = false;
        gate.release.tryAcquire(gate.release.available());
        gate.previous = qInstallMessageHandler(gatedHandler);
        const auto restore = qScopeGuard([&gate] {
            gate.armed = false;
            gate.release.release();
            qInstallMessageHandler(gate.previous.load());
            gate.tracker = nullptr;
        });
        gate.armed = true;
        QCOMPARE(h.sessions().logon(QStringLiteral("CORP"), QStringLiteral("alice")), 2);
        QTRY_VERIFY_WITH_TIMEOUT(gate.entered.load(), 30000);

        std::atomic<bool> stopped{false};
        std::thread stopper([&h, &stopped] {
            h.tracker().stop();
            stopped = true;
        });
        // Time for a stop that closes first to have closed the server under the scan.
        QTest::qWait(300);
        const bool stoppedWhileHeld = stopped.load();
        gate.release.release();
        stopper.join();

        QVERIFY(!stoppedWhileHeld);
        QVERIFY(h.tracker().isFinished());
        QVERIFY2(!log.contains(QStringLiteral("call to WTSEnumerateSessionsEx() failed")), qPrintable(log.allText()));
        QVERIFY(log.contains(QStringLiteral("RDSessionsManager::unInitialize")));
    }
};

VELMORA_TEST(TstTrackerStop, "trackerstop")
#include "tst_trackerstop.moc"
