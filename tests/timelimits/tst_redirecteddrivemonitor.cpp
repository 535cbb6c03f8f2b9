#include "cpuquietprobe.h"
#include "limitsfixture.h"
#include "logcapture.h"
#include "testregistry.h"

#include "filemonitor/redirecteddrivemonitor.h"

#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/registry.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

const QString kSid = QStringLiteral("S-1-5-21-1004");
constexpr int kSession = 4;

QString namespaceKey()
{
    return kSid + QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\")
           + QString::number(kSession) + QStringLiteral("\\MyComputer\\Namespace");
}

bool createKey(const QString &subKey)
{
    vplat::Registry registry = vplat::Host::instance().registry();
    vplat::RegKey key;
    if (registry.createKey(vplat::RegRoot::Users, subKey, vplat::KeyAllAccess, &key) != vplat::ErrorSuccess)
        return false;
    registry.closeKey(key);
    return true;
}

// The monitor's signals and its failed opens, in the order they happened (the opens as the
// number of failures seen when each signal came).
class DriveRecorder : public QObject {
    Q_OBJECT

public:
    DriveRecorder(RedirectedDriveMonitor *monitor, LogCapture *log)
    {
        connect(monitor, &RedirectedDriveMonitor::hideRedirectedDriveForSession, this,
                [this, log](int sessionID, const QString &sid) {
                    const QMutexLocker locker(&m_lock);
                    m_failuresAtSignal << log->count(QStringLiteral("retry will be attempted after(seconds):"));
                    m_ok = m_ok && sessionID == kSession && sid == kSid;
                },
                Qt::DirectConnection);
    }
    QList<int> failuresAtSignal() const
    {
        const QMutexLocker locker(&m_lock);
        return m_failuresAtSignal;
    }
    int count() const { return int(failuresAtSignal().size()); }
    bool argumentsRight() const
    {
        const QMutexLocker locker(&m_lock);
        return m_ok;
    }

private:
    mutable QMutex m_lock;
    QList<int> m_failuresAtSignal;
    bool m_ok = true;
};

}  // namespace

// The redirected-drive monitor on the simulated registry, its waits at the tests' scale.
class TstRedirectedDriveMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<LimitsHarness> m_harness;
    LimitsHarness &h() { return *m_harness; }

    void stopMonitor(RedirectedDriveMonitor &monitor)
    {
        QVERIFY(h().module().m_fileMonitorDownEvent.set());
        monitor.stop();
    }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<LimitsHarness>();
        QVERIFY(h().isValid());
        h().module().m_fileMonitorDownEvent = vplat::Event::create(true, false);
    }
    void cleanup() { m_harness.reset(); }

    // A reconnect opens at once; a new logon first waits its 35 s. Each change under the
    // key signals again, the watch armed anew.
    void opensAndFollowsChanges_data()
    {
        QTest::addColumn<bool>("isNewSession");
        QTest::newRow("reconnect") << false;
        QTest::newRow("new session") << true;
    }
    void opensAndFollowsChanges()
    {
        QFETCH(bool, isNewSession);
        QVERIFY(createKey(namespaceKey()));
        LogCapture log;
        RedirectedDriveMonitor monitor(&h().module(), kSession, kSid, isNewSession);
        DriveRecorder recorded(&monitor, &log);
        monitor.start();
        const auto ended = qScopeGuard([&] { stopMonitor(monitor); });
        QTRY_COMPARE_WITH_TIMEOUT(recorded.count(), 1, 60000);
        QCOMPARE(log.contains(QStringLiteral("Timeout for wait occured for new sesssion drive monitor start")),
                 isNewSession);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for a change in the specified key...")), 60000);
        QVERIFY(createKey(namespaceKey() + QStringLiteral("\\{drive-c}")));
        QTRY_COMPARE_WITH_TIMEOUT(recorded.count(), 2, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Waiting for a change in the specified key...")), 2, 60000);
        QVERIFY(createKey(namespaceKey() + QStringLiteral("\\{drive-d}")));
        QTRY_COMPARE_WITH_TIMEOUT(recorded.count(), 3, 60000);
        QCOMPARE(log.count(QStringLiteral("Error in RegOpenKeyEx")), 0);
        QVERIFY(recorded.argumentsRight());
    }

    // Three failed opens, then the key is there: the fourth open signals at once. A key
    // that never comes: a signal after every sixth failure.
    void retriesTheOpen_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QList<int>>("failuresAtSignal");
        QTest::newRow("key made after three tries") << 3 << QList<int>{3};
        QTest::newRow("key never made") << -1 << QList<int>{6, 12};
    }
    void retriesTheOpen()
    {
        QFETCH(int, failures);
        QFETCH(QList<int>, failuresAtSignal);
        if (failures > 0) {
            QVERIFY(createKey(namespaceKey()));
            QVERIFY(vplat::Host::instance().faults().inject(QStringLiteral("registry"), QStringLiteral("openKey"),
                                                            {{QStringLiteral("path"), "HKEY_USERS\\" + namespaceKey()}},
                                                            vplat::ErrorFileNotFound, failures));
        }
        LogCapture log;
        RedirectedDriveMonitor monitor(&h().module(), kSession, kSid, false);
        DriveRecorder recorded(&monitor, &log);
        monitor.start();
        const auto ended = qScopeGuard([&] { stopMonitor(monitor); });
        // A key never made keeps the monitor signalling: the first signals are the row's.
        QTRY_VERIFY_WITH_TIMEOUT(recorded.count() >= failuresAtSignal.size(), 60000);
        QCOMPARE(recorded.failuresAtSignal().mid(0, failuresAtSignal.size()), failuresAtSignal);
    }

    // The first signal comes no sooner than its waits allow: a new logon's 35 s before the
    // first open, and 10 s between failed opens (the sixth failure, five waits in, signals).
    void waitsItsIntervals_data()
    {
        QTest::addColumn<bool>("isNewSession");
        QTest::addColumn<bool>("keyThere");
        QTest::addColumn<int>("leastMs");   // at full scale
        QTest::newRow("new session, 35 s before the open") << true << true << RedirectedDriveMonitor::NewSessionWaitMs;
        QTest::newRow("reconnect, 10 s between opens")
            << false << false << 5 * RedirectedDriveMonitor::OpenRetryMs;
    }
    void waitsItsIntervals()
    {
        QFETCH(bool, isNewSession);
        QFETCH(bool, keyThere);
        QFETCH(int, leastMs);
        // Long enough to measure, short enough that an unscaled wait runs past the bound.
        const double scale = vplat::timeScale();
        vplat::setTimeScale(0.01);
        const auto restored = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        if (keyThere)
            QVERIFY(createKey(namespaceKey()));
        LogCapture log;
        RedirectedDriveMonitor monitor(&h().module(), kSession, kSid, isNewSession);
        QElapsedTimer clock;
        std::atomic<qint64> firstSignalMs{-1};
        connect(&monitor, &RedirectedDriveMonitor::hideRedirectedDriveForSession, &monitor,
                [&clock, &firstSignalMs] {
                    qint64 unset = -1;
                    firstSignalMs.compare_exchange_strong(unset, clock.elapsed());
                },
                Qt::DirectConnection);
        clock.start();
        monitor.start();
        const auto ended = qScopeGuard([&] { stopMonitor(monitor); });
        QTRY_VERIFY_WITH_TIMEOUT(firstSignalMs.load() >= 0, 30000);
        QVERIFY2(firstSignalMs.load() >= vplat::scaledMs(leastMs),
                 qPrintable(QStringLiteral("first signal after %1 ms").arg(firstSignalMs.load())));
    }

    // A stop during the first wait ends the thread before it touches the registry.
    void stopDuringTheFirstWait()
    {
        // The 35 s at full length: the stop certainly comes within them.
        const double scale = vplat::timeScale();
        vplat::setTimeScale(1);
        const auto restored = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        LogCapture log;
        RedirectedDriveMonitor monitor(&h().module(), kSession, kSid, true);
        DriveRecorder recorded(&monitor, &log);
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("RedirectedDriveMonitor::run")), 60000);
        QVERIFY(h().module().m_fileMonitorDownEvent.set());
        QVERIFY(monitor.stop());
        QVERIFY(monitor.isFinished());
        QVERIFY(log.contains(QStringLiteral("Got close event, going to stop RedirectedDriveMonitor:")));
        QVERIFY(!log.contains(QStringLiteral("Registry path: ")));
        QCOMPARE(recorded.count(), 0);
    }

    // The host root deleted under a watching monitor: it waits on or ends with its
    // warning, and does not spin.
    void hostRootDeleted()
    {
        QVERIFY(createKey(namespaceKey()));
        LogCapture log;
        RedirectedDriveMonitor monitor(&h().module(), kSession, kSid, false);
        DriveRecorder recorded(&monitor, &log);
        monitor.start();
        const auto ended = qScopeGuard([&] { stopMonitor(monitor); });
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Waiting for a change in the specified key...")), 60000);
        QVERIFY(QDir(h().host().host().root()).removeRecursively());
        CpuQuietProbe probe(std::chrono::milliseconds(2000));
        probe.run();
        QVERIFY2(probe.share() <= 0.10, qPrintable(probe.summary()));
    }
};

VELMORA_TEST(TstRedirectedDriveMonitor, "redirecteddrivemonitor")
#include "tst_redirecteddrivemonitor.moc"
