/*
 * Checks how the VM module connects to its session and GPU monitors, by emitting the monitors'
 * signals from the test and counting what the module sends on. init() builds an initialized module
 * at the real time scale, so the monitors' own batches don't disturb the counts. Each test then
 * starts monitoring, places spies on the module and its work-flow control, emits a batch and
 * drains the event queue before it compares. Draining matters in both directions: a doubled link
 * shows up as a second report, and a cut link as none.
 */
#include "logcapture.h"
#include "monitoringmodule.h"
#include "testbounds.h"
#include "testregistry.h"

#include "rdsessions/rdsessionsmanager.h"
#include "resourceusage/gpuperfmonitor.h"
#include "resourceusage/tsperfmonitor.h"
#include "workflow/o1workflowcontrol.h"

#include "vplat/timescale.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using velmora::test::kThreadWorkBoundMs;

namespace {

// Makes these inherited members public, so that the tests can emit from the monitors and see when
// the module clears its pointers.
class WiringModule : public MonitoringModule {
public:
    using AgentModule::m_workFlowControl;
    using VMAgentModule::m_gpuPerfMonitor;
    using VMAgentModule::m_rdSessionsManager;
    using VMAgentModule::m_tsPerfMonitor;
};

// One batch with a single session, keyed first by time and then by session name. The handle count
// of 9 is the mark by which the tests recognise the data once the module has stored it.
TimestampedSessionPerfData wiringSessionBatch(qint64 at)
{
    SessionPerfData data;
    data.name = QStringLiteral("RDP-Tcp 0");
    data.handleCount = 9;
    return {{at, {{data.name, data}}}};
}

}  // namespace

// The VM module's side of the session and GPU monitors: their start and stop with
// monitoring, each link made once, the resume overrides and the hand-off of batches.
class TstPerfMonitorWiring : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<WiringModule> m_module;

    // Lets every queued call posted so far reach the module.
    static void drainQueued()
    {
        // The second call picks up what the handlers run by the first one may have posted in turn.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Queued calls and QSignalSpy both look up argument types in Qt's metatype system, so
        // these are registered before any test starts.
        qRegisterMetaType<TimestampedSessionPerfData>("TimestampedSessionPerfData");
        qRegisterMetaType<TimestampedSessionRemoteFxData>("TimestampedSessionRemoteFxData");
        qRegisterMetaType<TimestampedGPUPerfData>("TimestampedGPUPerfData");
    }

    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // At the real scale the monitors' own batches are minutes apart: every batch the
        // test counts is one it sent, however long a step takes on a loaded machine.
        vplat::setTimeScale(1.0);
        m_module = std::make_unique<WiringModule>();
        m_module->m_rdSessionsManager = new RDSessionsManager(m_module.get());
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
    }

    void cleanup()
    {
        // The module is missing if init() failed before creating it. Otherwise it is uninitialized
        // while the simulated host still exists, and the host is released last.
        if (m_module)
            m_module->unInitialize();
        m_module.reset();
        m_host.reset();
    }

    void startTwiceThenStop()
    {
        LogCapture log;
        m_module->onVMStartMonitoring();
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->isMonitoringStarted());
        TSPerfMonitor *sessions = m_module->m_tsPerfMonitor;
        GPUPerfMonitor *gpu = m_module->m_gpuPerfMonitor;
        QVERIFY(sessions && gpu);
        QCOMPARE(m_module->tsPerfMonitor(), sessions);
        QCOMPARE(sessions->parent(), m_module.get());
        QCOMPARE(gpu->objectName(), QStringLiteral("O1GPUPerfMonitorThread"));
        // A monitor thread may already have ended by itself when this looks, so finished counts as
        // started too.
        QTRY_VERIFY_WITH_TIMEOUT(sessions->isRunning() || sessions->isFinished(), kThreadWorkBoundMs);
        QVERIFY(gpu->isRunning() || gpu->isFinished());
        QCOMPARE(log.count(QStringLiteral("Performance will be monitored")), 2 + 2);   // base and VM, twice

        // Each link once, although monitoring started twice.
        QSignalSpy sessionReports(m_module.get(), &VMAgentModule::sendSessionPerfCounters);
        // The spies are created before the emits below, since a spy records only what is sent
        // after it was attached.
        QSignalSpy gpuReports(m_module.get(), &VMAgentModule::sendGPUPerfCounters);
        QSignalSpy infoReports(m_module->m_workFlowControl, &O1WorkFlowControl::sendSystemInfoDataToDCS);
        Q_EMIT sessions->tsPerfCountersAvailable(wiringSessionBatch(1000), {});
        Q_EMIT gpu->gpuResourceUsageAvailable({{1, {GPUPerfSampleData{2000, GPUPerfData{}}}}});
        // This signal leaves the module by another way than the batches: it comes out as
        // sendSystemInfoDataToDCS on the work-flow control.
        Q_EMIT gpu->reportGPUtoControl(QStringLiteral("GPU_DETECTED"));
        QTRY_COMPARE_WITH_TIMEOUT(sessionReports.size(), 1, kThreadWorkBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(gpuReports.size(), 1, kThreadWorkBoundMs);
        // The waits above return as soon as one report is in. A second link would deliver its copy
        // later, so the queue is emptied and the counts are compared again.
        drainQueued();
        QCOMPARE(sessionReports.size(), 1);
        QCOMPARE(gpuReports.size(), 1);
        QCOMPARE(infoReports.size(), 1);
        // The module also keeps the batch it passed on: time 1000 is the only key, and the handle
        // count of 9 arrives unchanged.
        QCOMPARE(m_module->tsSessionPerfData().keys(), QList<qint64>{1000});
        QCOMPARE(m_module->tsSessionPerfData().first().value(QStringLiteral("RDP-Tcp 0")).handleCount, 9u);
        // The GPU data is looked up by the key 1 used in the emit, and its first sample carries
        // the timestamp 2000.
        QCOMPARE(m_module->timeStampedGPUPerfData().value(1).first().timestamp, 2000);

        // A session change reaches the session monitor.
        Q_EMIT m_module->m_rdSessionsManager->updatedVMSessions();
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Sessions Updated, refresh collector ")), 1,
                                  kThreadWorkBoundMs);
        // Same pattern as above: wait for the first line, then drain to show that no second one
        // follows.
        drainQueued();
        QCOMPARE(log.count(QStringLiteral("Sessions Updated, refresh collector ")), 1);

        // Cleared so that the text searched below holds only what was logged from the stop
        // onwards.
        log.clear();
        m_module->onVMStopMonitoring();
        // Stopping clears both pointers in the module, so the local copies are not used from here
        // on.
        QVERIFY(!m_module->m_tsPerfMonitor);
        QVERIFY(!m_module->m_gpuPerfMonitor);
        const QString text = log.allText();
        const qsizetype sessionStop = text.indexOf(QStringLiteral("Waiting for TSPerfMonitor thread to stop"));
        const qsizetype gpuStop = text.indexOf(QStringLiteral("Waiting for GPUPerfMonitor thread to stop"));
        // indexOf() gives -1 for a missing line. The first condition catches a missing session
        // line, and the second fails both for a missing GPU line and for the wrong order.
        QVERIFY2(sessionStop >= 0 && gpuStop > sessionStop, qPrintable(text));
    }

    // Disconnecting cuts the links while both monitors stay in place, so the same two objects can
    // emit before and after the resume.
    void pauseOverrides()
    {
        m_module->onVMStartMonitoring();
        TSPerfMonitor *sessions = m_module->m_tsPerfMonitor;
        GPUPerfMonitor *gpu = m_module->m_gpuPerfMonitor;
        QSignalSpy sessionReports(m_module.get(), &VMAgentModule::sendSessionPerfCounters);
        QSignalSpy infoReports(m_module->m_workFlowControl, &O1WorkFlowControl::sendSystemInfoDataToDCS);
        LogCapture log;

        m_module->disconnectResourceMonitoring();
        QVERIFY(log.contains(QStringLiteral("VMAgentModule::disconnectResourceMonitoring")));
        Q_EMIT sessions->tsPerfCountersAvailable(wiringSessionBatch(1000), {});
        Q_EMIT gpu->reportGPUtoControl(QStringLiteral("GPU_DETECTED"));
        // Without the drain a count of zero would prove nothing, as a report could still be
        // waiting in the queue.
        drainQueued();
        QCOMPARE(sessionReports.size(), 0);
        QCOMPARE(infoReports.size(), 0);

        // Connected twice, delivered once.
        m_module->connectResourceMonitoring();
        // A second connect must not add a second link, or the single emits below would be counted
        // twice.
        m_module->connectResourceMonitoring();
        Q_EMIT sessions->tsPerfCountersAvailable(wiringSessionBatch(3000), {});
        Q_EMIT gpu->reportGPUtoControl(QStringLiteral("GPU_DETECTED"));
        QTRY_COMPARE_WITH_TIMEOUT(sessionReports.size(), 1, kThreadWorkBoundMs);
        drainQueued();
        QCOMPARE(sessionReports.size(), 1);
        // This count has no wait of its own and relies on the drain above.
        QCOMPARE(infoReports.size(), 1);
        // Only the batch sent after the resume is stored; the one for time 1000, emitted while
        // disconnected, was neither kept nor delivered late.
        QCOMPARE(m_module->tsSessionPerfData().keys(), QList<qint64>{3000});
        QCOMPARE(m_module->tsSessionPerfData().first().value(QStringLiteral("RDP-Tcp 0")).handleCount, 9u);
        m_module->onVMStopMonitoring();
    }
};

// As the test class with Q_OBJECT lives in this source file, moc's output has to follow it here.
VELMORA_TEST(TstPerfMonitorWiring, "perfmonitorwiring")
#include "tst_perfmonitorwiring.moc"
