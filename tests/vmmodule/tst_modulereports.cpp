#include "modulefixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "powersavingmanager/powersavingmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include "vplat/timescale.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The module with its session-report timer and status open to the tests, its maintenance
// held off as the fixture's is.
class ReportModule : public TestModule {
public:
    using VMAgentModule::m_lastSessionUpdateSent;
    using VMAgentModule::m_powerSavingManager;
    using VMAgentModule::m_vlConnectionManager;
    using TestModule::TestModule;
};

}  // namespace

// The module's side of the session and application-list reports: the session-report
// timer, the send status and the close after the application list went out, and the
// wiring of these to the workflow.
class TstModuleReports : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
    }

    void cleanup() { m_host.reset(); }

    // A sent report restarts the periodic timer; the TLS shutdown error shortens the next
    // wait to a minute, whose expiry asks for a timer report through the module's own
    // queue; the next sent report restores the usual interval.
    void sessionReportTimer()
    {
        ReportModule module;
        QSignalSpy reports(&module, &VMAgentModule::updateVMSessionsToControl);
        LogCapture log;

        module.onSessionUpdateSent();
        QVERIFY2(log.contains(QStringLiteral("Session update sent as next timer reset to [")),
                 qPrintable(log.allText()));
        QVERIFY(module.m_sessionUpdateTimer.isActive());
        QCOMPARE(module.m_sessionUpdateTimer.interval(), vplat::scaledMs(1800000));

        module.onRetrySessionUpdateForSSLShutdownError();
        QVERIFY(log.contains(
            QStringLiteral("Encountered SSL_shutdown:shutdown error, update session will be retried after:  60000")));
        QCOMPARE(module.m_sessionUpdateTimer.interval(), vplat::scaledMs(60000));
        QVERIFY(reports.wait(5000));
        QCOMPARE(reports.first().first().value<SessionUpdateReason>(), SessionUpdateTimer);

        module.onSessionUpdateSent();
        QCOMPARE(module.m_sessionUpdateTimer.interval(), vplat::scaledMs(1800000));
    }

    void sentStatus()
    {
        ReportModule module;
        LogCapture log;
        module.onSetRdpSessionsSentStatus(true);
        QVERIFY(module.m_lastSessionUpdateSent);
        module.onSetRdpSessionsSentStatus(false);
        QVERIFY(!module.m_lastSessionUpdateSent);
        QCOMPARE(log.count(QStringLiteral("Last Session Update Send Status: ")), 2);
    }

    // The application-list reporter's destruction ends the one-shot command: the module
    // asks for the service to close, without an installer result.
    void closesAfterApplicationList()
    {
        ReportModule module;
        QSignalSpy close(&module, &AgentModule::readyToCloseService);
        LogCapture log;
        auto *reporter = new QObject;
        connect(reporter, &QObject::destroyed, &module, &VMAgentModule::onAppsListUpdateSent, Qt::QueuedConnection);
        delete reporter;
        QVERIFY(close.wait(5000));
        QCOMPARE(close.size(), 1);
        QCOMPARE(close.first().first().toBool(), false);
        QVERIFY(log.contains(QStringLiteral("Updated applications list sent to Control, service will be stopped now")));
    }

    // The workflow's session-report outcomes reach the module queued, once even after a
    // second start of monitoring; the status signals reach it only once monitoring runs.
    // So do the managers' pause requests and connection events.
    void workflowWiring()
    {
        ReportModule module;
        auto *connections = new VLConnectionManager(&module);
        auto *powerSaving = new PowerSavingManager(&module);
        module.m_vlConnectionManager = connections;
        module.m_powerSavingManager = powerSaving;
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module.initialize(params));
        auto *workflow = qobject_cast<VMWorkFlowControl *>(module.m_workFlowControl);
        QVERIFY(workflow);

        Q_EMIT workflow->sessionUpdateSent();
        QVERIFY(!module.m_sessionUpdateTimer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(module.m_sessionUpdateTimer.isActive(), 5000);
        module.m_sessionUpdateTimer.stop();

        Q_EMIT workflow->retrySessionUpdateForSSLShutdownError();
        QCoreApplication::processEvents();
        QVERIFY(!module.m_sessionUpdateTimer.isActive());

        LogCapture firstScan;
        module.onVMStartMonitoring();
        QVERIFY(module.isMonitoringStarted());
        module.onVMStartMonitoring();
        workflow = qobject_cast<VMWorkFlowControl *>(module.m_workFlowControl);
        QVERIFY(workflow);
        // The session tracker's first scan sends the first report, once.
        QTRY_VERIFY_WITH_TIMEOUT(firstScan.contains(QStringLiteral("Session update sent as next timer reset to")), 10000);
        QCOMPARE(firstScan.count(QStringLiteral("This session update is because of reason:  0")), 1);
        // Its answer's status too, which would otherwise land among the lines below.
        QTRY_VERIFY_WITH_TIMEOUT(firstScan.contains(QStringLiteral("Last Session Update Send Status: ")), 10000);
        module.m_sessionUpdateTimer.stop();

        LogCapture log;
        module.m_lastSessionUpdateSent = true;
        Q_EMIT workflow->setRdpSessionsSentStatus(false);
        QTRY_VERIFY_WITH_TIMEOUT(!module.m_lastSessionUpdateSent, 5000);
        Q_EMIT workflow->retrySessionUpdateForSSLShutdownError();
        QTRY_VERIFY_WITH_TIMEOUT(module.m_sessionUpdateTimer.isActive(), 5000);
        QCOMPARE(module.m_sessionUpdateTimer.interval(), vplat::scaledMs(60000));
        QCoreApplication::processEvents();
        QCOMPARE(log.count(QStringLiteral("Last Session Update Send Status: ")), 1);
        QCOMPARE(log.count(QStringLiteral("Encountered SSL_shutdown:shutdown error")), 1);

        // Without a "connectionData" endpoint the report fails and its events come back.
        const QJsonArray events{QJsonObject{{QStringLiteral("sessionId"), 2}}};
        Q_EMIT connections->postVLConnectionData(events);
        QTRY_COMPARE_WITH_TIMEOUT(connections->pendingConnections(), events, 10000);
        Q_EMIT powerSaving->sendPauseRequest(createAgentAPIJson(QStringLiteral("AgentAPIReadyToPause")));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("VMWorkFlowControl::onSendPauseRequest")), 1, 5000);
        QCoreApplication::processEvents();
        // The events wait still, once: their retry after the pause may have failed meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(connections->pendingConnections(), events, 10000);
        QCOMPARE(log.count(QStringLiteral("VMWorkFlowControl::onSendPauseRequest")), 1);

        module.unInitialize();
        QVERIFY(!module.m_sessionUpdateTimer.isActive());
    }
};

VELMORA_TEST(TstModuleReports, "modulereports")
#include "tst_modulereports.moc"
