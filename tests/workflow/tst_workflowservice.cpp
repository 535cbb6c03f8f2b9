#include "installedagent.h"
#include "simnetwork.h"
#include "testregistry.h"

#include "vplat/scm.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

// The installed agent as a service registers as a VM with a token against the control
// server, and a restart of the service reuses the stored key.
class TstWorkflowService : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    int registrations()
    {
        return int(m_agent.server().journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A network card of its own: a machine without one counts as the template itself.
        const QJsonObject card = simulatedNetworkCard(QStringLiteral("52:54:00:12:34:56"));
        QString error;
        QVERIFY2(m_agent.setUp(0.01, QJsonObject{{QStringLiteral("interfaces"), QJsonArray{card}}}, &error),
                 qPrintable(error));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void registersOnceAcrossARestart()
    {
        QVERIFY(m_agent.installAndRegisterWithToken());
        QTRY_COMPARE_WITH_TIMEOUT(registrations(), 1, InstalledAgent::kStartBoundMs);
        QVERIFY(m_agent.waitForLog(QStringLiteral("VM registered successfully")));
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);

        QCOMPARE(m_agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(m_agent.waitForLog(QStringLiteral("VM is already registered, update info and start monitoring"),
                                   InstalledAgent::kStartBoundMs));
        QCOMPARE(registrations(), 1);
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(m_agent.waitForLogWritersToEnd());
        QVERIFY(!m_agent.log().contains(QLatin1String("demo-token")));
    }
};

VELMORA_TEST(TstWorkflowService, "workflowservice")
#include "tst_workflowservice.moc"
