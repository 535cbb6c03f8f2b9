#include "logcapture.h"
#include "monitoringmodule.h"
#include "testbounds.h"
#include "testregistry.h"

#include "registrymonitor/registrymonitor.h"

#include "vplat/registry.h"
#include "vplat/wait.h"

#include <QMutex>
#include <QScopeGuard>
#include <QTest>

#include <memory>

using velmora::test::kThreadWorkBoundMs;

namespace {

const QString kWatchAutoUpdate = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update");
const QString kWatchServicing = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing");
const QString kWatchingLine = QStringLiteral("RegistryMonitor watching keys: ");

QString hklm(const QString &subKey)
{
    return QStringLiteral("HKEY_LOCAL_MACHINE\\") + subKey;
}

class RegistryMonitorModule : public MonitoringModule {
public:
    using AgentModule::m_agentGoingDownEvent;
    RegistryMonitorModule() { m_agentGoingDownEvent = vplat::Event::create(true, false); }
};

}  // namespace

// The registry monitor on its own thread over the simulated registry: which changes wake
// it, the keys it cannot open, and its end with the agent.
class TstRegistryMonitor : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<RegistryMonitorModule> m_module;
    RegistryMonitor *m_monitor = nullptr;
    std::unique_ptr<LogCapture> m_log;
    int m_changes = 0;

    // Starts the monitor on the two keys; the signal is counted on this thread.
    void startMonitor()
    {
        m_monitor = new RegistryMonitor(m_module.get(), {kWatchAutoUpdate, kWatchServicing});
        connect(m_monitor, &RegistryMonitor::registryChangeDetected, this, [this] { ++m_changes; },
                Qt::QueuedConnection);
        m_monitor->start();
    }

    int armedPasses() const { return m_log->count(kWatchingLine); }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_module = std::make_unique<RegistryMonitorModule>();
        m_log = std::make_unique<LogCapture>();
        m_changes = 0;
    }

    void cleanup()
    {
        if (m_monitor) {
            QVERIFY(m_module->m_agentGoingDownEvent.set());
            QVERIFY(m_monitor->stop());
            delete m_monitor;
            m_monitor = nullptr;
        }
        m_module.reset();
        m_log.reset();
        m_host.reset();
    }

    // A marker two levels down wakes it once; a value written does not. The marker made
    // after the value is the sentinel: once it has woken the monitor, every notification the
    // value could have fired has fired, and the only ones that did are the marker's.
    void subkeyChanges()
    {
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate)));
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchServicing)));
        startMonitor();
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 1, kThreadWorkBoundMs);
        QVERIFY(m_log->contains(kWatchingLine + QStringLiteral("2")));

        QMutex firedLock;
        QStringList fired;   // the changed keys that fired a notification
        vplat::Registry::setNotificationHook([&firedLock, &fired](const QString &, const QString &changed) {
            const QMutexLocker locker(&firedLock);
            fired << changed;
        });
        const auto unhook = qScopeGuard([] { vplat::Registry::setNotificationHook({}); });
        QVERIFY(m_host->host().registry().setValue(hklm(kWatchAutoUpdate), QStringLiteral("LastRun"),
                                                   vplat::RegValue{vplat::RegSz, QStringLiteral("now")}));
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchServicing + QStringLiteral("\\Packages\\Marker"))));
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 2, kThreadWorkBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_changes, 1, kThreadWorkBoundMs);
        {
            const QMutexLocker locker(&firedLock);
            QVERIFY(!fired.isEmpty());
            for (const QString &changed : std::as_const(fired))
                QVERIFY2(changed.startsWith(hklm(kWatchServicing).toLower()), qPrintable(fired.join(QLatin1Char('\n'))));
        }

        QVERIFY(m_host->host().registry().deleteTree(hklm(kWatchServicing + QStringLiteral("\\Packages"))));
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 3, kThreadWorkBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_changes, 2, kThreadWorkBoundMs);
    }

    void neitherKey()
    {
        startMonitor();
        QTRY_VERIFY_WITH_TIMEOUT(m_monitor->isFinished(), kThreadWorkBoundMs);
        QVERIFY2(m_log->hasLine(QtDebugMsg, QStringLiteral("cannot access any registry.....exiting")),
                 qPrintable(m_log->allText()));
        // A key made later does not bring it back.
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate + QStringLiteral("\\RebootRequired"))));
        QVERIFY(m_monitor->isFinished());
        QCOMPARE(armedPasses(), 0);
    }

    // The missing key is tried again after each change.
    void oneKeyPresent()
    {
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate)));
        startMonitor();
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 1, kThreadWorkBoundMs);
        QVERIFY(m_log->contains(kWatchingLine + QStringLiteral("1")));
        QVERIFY(m_log->contains(QStringLiteral("Error in RegOpenKeyEx: ")));

        QVERIFY(m_host->host().registry().createKey(hklm(kWatchServicing)));
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate + QStringLiteral("\\RebootRequired"))));
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 2, kThreadWorkBoundMs);
        QVERIFY(m_log->contains(kWatchingLine + QStringLiteral("2")));
        QTRY_COMPARE_WITH_TIMEOUT(m_changes, 1, kThreadWorkBoundMs);

        QVERIFY(m_host->host().registry().createKey(hklm(kWatchServicing + QStringLiteral("\\RebootPending"))));
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 3, kThreadWorkBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_changes, 2, kThreadWorkBoundMs);
    }

    void goingDown()
    {
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate)));
        startMonitor();
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 1, kThreadWorkBoundMs);
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        QVERIFY(m_monitor->stop());
        QVERIFY(m_monitor->isFinished());
        QVERIFY2(m_log->contains(QStringLiteral("Got close event or wait failed, going to stop RegistryMonitor: ")),
                 qPrintable(m_log->allText()));
        QCOMPARE(m_changes, 0);
    }

    // The monitor ends by itself, the agent still up: a second start while it runs adds
    // no thread, and stop() returns; it may then start again.
    void stopsByItself()
    {
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate)));
        startMonitor();
        m_monitor->start();
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 1, kThreadWorkBoundMs);
        QVERIFY(m_monitor->stop());
        QVERIFY(m_monitor->isFinished());
        QCOMPARE(m_log->count(QStringLiteral("RegistryMonitor::run")), 1);

        m_monitor->start();
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 2, kThreadWorkBoundMs);
        QVERIFY(m_monitor->stop());
        QVERIFY(m_monitor->isFinished());
        QCOMPARE(m_changes, 0);
    }

    // Deleting a monitor whose thread waits ends the thread instead of the process.
    void deletedWhileRunning()
    {
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate)));
        startMonitor();
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 1, kThreadWorkBoundMs);
        delete m_monitor;
        m_monitor = nullptr;
        QVERIFY(m_log->hasLine(QtDebugMsg, QStringLiteral("RegistryMonitor stopped")));
    }

    // The module's own monitor: a marker reaches its reboot check, and the stop of
    // monitoring ends the thread and deletes it.
    void moduleMonitor()
    {
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate)));
        m_module->startRegistryMonitoring();
        QVERIFY(m_module->registryMonitor());
        QTRY_COMPARE_WITH_TIMEOUT(armedPasses(), 1, kThreadWorkBoundMs);
        QVERIFY(m_host->host().registry().createKey(hklm(kWatchAutoUpdate + QStringLiteral("\\RebootRequired"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_module->rebootStatusChangeCount(), 1, kThreadWorkBoundMs);
        QCOMPARE(m_module->lastRebootStatus(), QStringLiteral("REBOOT_PENDING"));

        m_module->onVMStopMonitoring();
        QVERIFY(!m_module->registryMonitor());
        QVERIFY2(m_log->hasLine(QtDebugMsg, QStringLiteral("RegistryMonitor stopped")), qPrintable(m_log->allText()));
    }
};

VELMORA_TEST(TstRegistryMonitor, "registrymonitor")
#include "tst_registrymonitor.moc"
