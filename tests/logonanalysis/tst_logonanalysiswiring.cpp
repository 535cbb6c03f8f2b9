/*
 * Checks how the agent module creates, starts, links, stops and replaces its logon analysis
 * monitor, without depending on what an analysis finds. The first test runs a full start and stop
 * of monitoring, feeds the tracker's signal and a ready-made batch through the module, and reads
 * the order of the shutdown from the captured log. The second sets the going-down event first and
 * shows that the monitor's thread then ends without a single event log query. The manual clock is
 * set before the module exists and is released after it is gone.
 */
#include "logcapture.h"
#include "modulefixture.h"
#include "testbounds.h"
#include "testregistry.h"

#include "logonanalysis/o1logonanalysismonitor.h"
#include "rdsessions/rdsessionsmanager.h"

#include "vplat/clock.h"
#include "vplat/eventlog.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using velmora::test::kThreadWorkBoundMs;

namespace {

// Gives the tests the session tracker, to emit its signal, and the going-down event, to set it
// without a full stop.
class WiringModule : public TestModule {
public:
    using AgentModule::m_agentGoingDownEvent;
    using VMAgentModule::m_rdSessionsManager;
    using TestModule::TestModule;
};

}  // namespace

// The module's side of the logon-time analysis: the monitor made at initialisation, run
// and linked with monitoring, stopped after the going-down event, and its batches kept and
// reported.
class TstLogonAnalysisWiring : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<WiringModule> m_module;

private Q_SLOTS:
    void init()
    {
        // The monitor's own passes find the logon below never ready: the batch a test
        // hands over is the only one.
        vplat::Clock::setManual(QDateTime::currentDateTimeUtc());
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_module = std::make_unique<WiringModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
    }

    void cleanup()
    {
        if (m_module)
            m_module->unInitialize();
        // The module, and the monitor with it, goes before the system clock returns; a running
        // pass could otherwise see time move and find the logon ready.
        m_module.reset();
        m_host.reset();
        vplat::Clock::useSystem();
    }

    void runsWithMonitoring()
    {
        O1LogonAnalysisMonitor *monitor = m_module->logonAnalysisMonitor();
        QVERIFY(monitor);
        QCOMPARE(monitor->parent(), m_module.get());
        QCOMPARE(monitor->objectName(), QStringLiteral("O1LogonAnalysisMonitorThread"));
        // Initialisation only creates the monitor; its thread waits for the start of monitoring.
        QVERIFY(!monitor->isRunning());

        LogCapture log;
        m_module->onVMStartMonitoring();
        // The second start is deliberate: it must not link the signals again. A doubled connection
        // would show below as two received lines for one logon or two reports for one batch.
        m_module->onVMStartMonitoring();
        QVERIFY(log.contains(QStringLiteral("About to start Logon Analysis thread")));
        QTRY_VERIFY_WITH_TIMEOUT(monitor->isRunning(), kThreadWorkBoundMs);

        // The tracker's logon reaches the monitor once, without its principal name.
        Q_EMIT m_module->m_rdSessionsManager->sessionLogonDetected(4, QStringLiteral("CORP"), QStringLiteral("alice"),
                                                                   QStringLiteral("alice@corp.example"));
        const QString received = QStringLiteral("Received New Session launch  SessionID:  4");
        QTRY_COMPARE_WITH_TIMEOUT(log.count(received), 1, kThreadWorkBoundMs);

        // A batch is kept and reported once.
        QSignalSpy reports(m_module.get(), &VMAgentModule::sendLogonTimeAnalysis);
        O1SessionLogonInfo logon;
        logon.sessionID = 4;
        logon.userName = QStringLiteral("alice");
        // Emitted by hand in the monitor's place, with 1000 as the key, so the test knows exactly
        // what the module has to keep.
        Q_EMIT monitor->logonTimeAnalysisAvailable({{1000, logon}});
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, kThreadWorkBoundMs);
        // Delivers what is still queued, so that a second report on its way would be counted by
        // the next check.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(reports.size(), 1);
        QCOMPARE(log.count(received), 1);
        QCOMPARE(m_module->tsSessionLogonData().keys(), QList<qlonglong>{1000});
        QCOMPARE(m_module->tsSessionLogonData().first().userName, QStringLiteral("alice"));
        QVERIFY(log.contains(QStringLiteral("Sending Logon Time analysis RD sessions ")));

        log.clear();
        m_module->onVMStopMonitoring();
        // The stop removes the monitor, so the local pointer must not be used from here on.
        QVERIFY(!m_module->logonAnalysisMonitor());
        const QString text = log.allText();
        const qsizetype gpuStop = text.indexOf(QStringLiteral("Waiting for GPUPerfMonitor thread to stop"));
        const qsizetype logonStop = text.indexOf(QStringLiteral("Waiting for Logon Analysis Monitor thread to stop"));
        // indexOf() gives -1 for a missing line. The test asks for the GPU line to be present and
        // for the logon line to come after it, which fixes the order in which the two threads are
        // stopped.
        QVERIFY2(gpuStop >= 0 && logonStop > gpuStop, qPrintable(text));
        // Ended by the going-down event, set before.
        QVERIFY(text.indexOf(QStringLiteral("Got close event or wait failed, going to stop logon analysis monitor"))
                > text.indexOf(QStringLiteral("Stop monitoring of resources")));
        // Made again by a later start, and ended again by its stop.
        m_module->onVMStartMonitoring();
        QVERIFY(m_module->logonAnalysisMonitor());
        m_module->onVMStopMonitoring();
        QVERIFY(!m_module->logonAnalysisMonitor());
    }

    void goingDownBeforeStart()
    {
        O1LogonAnalysisMonitor *monitor = m_module->logonAnalysisMonitor();
        // The event is set while the thread is not yet running, so run() must notice it before its
        // first pass.
        QVERIFY(m_module->m_agentGoingDownEvent.set());
        // The counters are shared by the process, so they are cleared to count only the queries of
        // this thread.
        vplat::EventLog::resetCallCounts();
        LogCapture log;
        monitor->start();
        // wait() returns true only when the thread has finished within the bound, so the log and
        // the counter are final when they are read.
        QVERIFY(monitor->wait(kThreadWorkBoundMs));
        QVERIFY(log.contains(QStringLiteral("Got close event or wait failed, going to stop logon analysis monitor")));
        QVERIFY(!log.contains(QStringLiteral("O1LogonAnalysisMonitor collectLogonEvent")));
        QCOMPARE(vplat::EventLog::callCount(QStringLiteral("query")), quint64(0));
        // After its thread has ended, the monitor refuses logons as if it had never been
        // initialised, so none pile up that no pass would take.
        monitor->onSessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("alice"));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Received new session event before initialize")));
    }
};

VELMORA_TEST(TstLogonAnalysisWiring, "logonanalysiswiring")
#include "tst_logonanalysiswiring.moc"
