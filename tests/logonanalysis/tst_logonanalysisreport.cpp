/*
 * Follows two logons through the whole module, from the session tracker's signal to the JSON that
 * a local control server has recorded. One user has a full set of simulated logon events and the
 * other has none, so a measured report and an error report come out of the same run. The test only
 * emits the signals and then polls the server's journal while the event loop runs; analysis and
 * posting are left to the module. Host, server and base URL must stand before the module is
 * initialised, and they are taken down after it.
 */
#include "modulefixture.h"
#include "networkbound.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "common/commonfuncs.h"
#include "devcontrolserver.h"
#include "rdsessions/rdsessionsmanager.h"

#include "vplat/sim/simhost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

// Opens the session tracker member, so that the test can put in its own tracker and emit that
// object's signal.
class ReportingModule : public TestModule {
public:
    using TestModule::TestModule;
    using VMAgentModule::m_rdSessionsManager;
};

}  // namespace

// In one process, from the session tracker's logon notification to the control server's
// journal: the module's monitor reads the simulated event log at the fixture's time scale
// (ready after 150 ms) and the workflow posts what it measured. The report is posted once:
// its request keeps a bound on network work that outlasts the process's first TLS
// connections.
class TstLogonAnalysisReport : public QObject {
    Q_OBJECT

    const velmora::test::LeastNetworkBound m_networkBound{velmora::test::kFirstConnectionsBoundMs};

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<ReportingModule> m_module;

    // Searches the posts made so far for a user's record. The journal keeps each body as text, so
    // it is parsed again here. An empty object means that no post has named the user yet, which
    // lets the caller poll with it, and the two users may arrive in one post or in two.
    QJsonObject reported(const QString &user) const
    {
        for (const QJsonObject &entry : m_server->journalFor(QStringLiteral("AgentAPIUpdateLogonTimeAnalysis"))) {
            const QJsonObject body =
                QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
            for (const QJsonValue &logon : body.value(QStringLiteral("logonDetailsPerSession")).toArray()) {
                if (logon.toObject().value(QStringLiteral("userName")).toString() == user)
                    return logon.toObject();
            }
        }
        return {};
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        setControlBaseUrl(m_server->baseUrl().toString());
        m_module = std::make_unique<ReportingModule>();
        // Set before initialize(), so the module has this tracker from the start. The module is
        // its parent and deletes it.
        m_module->m_rdSessionsManager = new RDSessionsManager(m_module.get());
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
    }

    void cleanup()
    {
        // The module is null if init() stopped before creating it. It is shut down and dropped
        // while the server and the host it works with still exist.
        if (m_module)
            m_module->unInitialize();
        m_module.reset();
        m_server.reset();
        m_host.reset();
    }

    void measuredAndUnmeasured()
    {
        vplat::sim::SimHost &host = m_host->host();
        vplat::sim::SimHost::EventLog::Logon logon;
        logon.domain = QStringLiteral("CORP");
        logon.user = QStringLiteral("alice");
        logon.sid = host.users().add(logon.domain, logon.user);
        QVERIFY(!logon.sid.isEmpty());
        // This test runs on real time. With the logon a minute back, its last event, 10.4 s after
        // the logon, is already past when the analysis looks.
        logon.utcMs = QDateTime::currentMSecsSinceEpoch() - 60000;
        logon.phasesMs = {2000, 3000, 1000, 4000};
        QVERIFY(host.eventLog().add(host.eventLog().logonRecords(logon)));

        // Monitoring has to start before the signals are emitted, because a signal reaches only
        // the connections that exist at that moment.
        m_module->onVMStartMonitoring();
        Q_EMIT m_module->m_rdSessionsManager->sessionLogonDetected(2, QStringLiteral("CORP"), QStringLiteral("Alice"),
                                                                   QStringLiteral("alice@corp.example"));
        // Bob has no events in the log, so his record must carry the error text and no phases.
        Q_EMIT m_module->m_rdSessionsManager->sessionLogonDetected(3, QStringLiteral("CORP"), QStringLiteral("bob"),
                                                                   QString());
        QTRY_VERIFY_WITH_TIMEOUT(!reported(QStringLiteral("alice")).isEmpty() && !reported(QStringLiteral("bob")).isEmpty(),
                                 velmora::test::kFirstConnectionsWaitMs);

        const QJsonObject measured = reported(QStringLiteral("alice"));
        QCOMPARE(measured.value(QStringLiteral("sessionID")).toInt(), 2);
        QCOMPARE(measured.value(QStringLiteral("domainName")).toString(), QStringLiteral("corp"));
        // Milliseconds since 1970 do not fit in 32 bits, hence toInteger() and not toInt().
        QCOMPARE(measured.value(QStringLiteral("loginTime")).toInteger(), logon.utcMs);
        const QJsonArray phases = measured.value(QStringLiteral("logonPhases")).toArray();
        QCOMPARE(phases.size(), 4);
        QCOMPARE(phases.at(3).toObject().value(QStringLiteral("phaseName")).toString(), QStringLiteral("Pre Shell"));
        // The phases add up to 2000 + 3000 + 1000 + 4000 = 10000 ms. The other 400 ms are the
        // gaps, which this logon leaves at their defaults. The total time therefore runs from the
        // logon event to the end of the last phase, gaps included.
        QCOMPARE(phases.at(3).toObject().value(QStringLiteral("endTime")).toInteger(), logon.utcMs + 10400);
        QCOMPARE(measured.value(QStringLiteral("totalTime")).toInteger(), 10400);
        QVERIFY(!measured.contains(QStringLiteral("logonAnalysisError")));

        const QJsonObject unmeasured = reported(QStringLiteral("bob"));
        QCOMPARE(unmeasured.value(QStringLiteral("logonAnalysisError")).toString(),
                 QStringLiteral("Failed to get logon events, Audit logon events and Audit process tracking Policies "
                                "need to be enabled"));
        QCOMPARE(unmeasured.value(QStringLiteral("logonPhases")).toArray().size(), 0);
        m_module->onVMStopMonitoring();
    }
};

VELMORA_TEST(TstLogonAnalysisReport, "logonanalysisreport")
#include "tst_logonanalysisreport.moc"
