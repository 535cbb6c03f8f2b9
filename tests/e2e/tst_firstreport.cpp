#include "installedagent.h"
#include "scmjournal.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/scm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The installed agent registers as a VM, reports its information to the API URL, takes
// the service endpoints from the answer, posts its first resource-usage report to the
// endpoint for it and relays the start-up script's status.
class TstFirstReport : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    QList<QJsonObject> postsTo(const QString &path)
    {
        QList<QJsonObject> posts;
        for (const QJsonObject &entry : m_agent.server().journal()) {
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("POST")
                && entry.value(QStringLiteral("path")).toString() == path)
                posts.append(entry);
        }
        return posts;
    }

    static QJsonObject body(const QJsonObject &entry)
    {
        return QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A card with an address and the default route over it; the built-in control host
        // resolves to the loopback address, so the route toward it picks that card.
        QString error;
        // The start-up script's 10 minutes are 30 s here, far above its run on a loaded
        // machine, and the nightly maintenance restart an hour away.
        QVERIFY2(m_agent.setUpVM(0.05, &error), qPrintable(error));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void registeredVMReportsToItsEndpoints()
    {
        devcontrol::DevControlServer &server = m_agent.server();
        QVERIFY(m_agent.installAndRegisterWithToken());
        QTRY_COMPARE_WITH_TIMEOUT(server.journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 1,
                                  InstalledAgent::kStartBoundMs);

        // The information goes to the API URL, with the reason of a first address.
        QTRY_VERIFY_WITH_TIMEOUT(!server.journalFor(QStringLiteral("AgentAPIUpdateInformation")).isEmpty(), 60000);
        const QJsonObject information = server.journalFor(QStringLiteral("AgentAPIUpdateInformation")).first();
        QVERIFY2(information.value(QStringLiteral("path")).toString().startsWith(QLatin1String("/api/")),
                 qPrintable(information.value(QStringLiteral("path")).toString()));
        QCOMPARE(body(information).value(QStringLiteral("updateVmInfoReason")).toString(), QStringLiteral("VM_REBOOT"));
        // The configuration is complete after the sysprep check: the name was registered in DNS.
        QVERIFY(startedCommandLines(vplat::Host::instance().journal().entries(QStringLiteral("processes")))
                    .contains(QStringLiteral("ipconfig.exe /registerdns")));

        // Resource usage reaches the endpoint the answer handed out, not the API URL.
        const QString rusage = QStringLiteral("/endpoints/v1/rusageData");
        QTRY_VERIFY_WITH_TIMEOUT(!postsTo(rusage).isEmpty(), 60000);
        QCOMPARE(body(postsTo(rusage).first()).value(QStringLiteral("agentAPIType")).toString(),
                 QStringLiteral("AgentAPIUpdateResourceUsage"));
        QVERIFY(server.journalFor(QStringLiteral("AgentAPIUpdateResourceUsage")).size() == postsTo(rusage).size());

        // After the first endpoint answer the signed start-up script runs; its status line
        // reaches the server as a configuration status.
        const QString configStatus = QStringLiteral("AgentAPIConfigStatus");
        QTRY_VERIFY_WITH_TIMEOUT(!server.journalFor(configStatus).isEmpty(), 60000);
        const QJsonObject status = body(server.journalFor(configStatus).first());
        QCOMPARE(status.value(QStringLiteral("configType")).toString(), QStringLiteral("StartUpScript"));
        QCOMPARE(status.value(QStringLiteral("operationStatus")).toString(), QStringLiteral("Success"));
        QCOMPARE(status.value(QStringLiteral("operationDetail")).toString(), QStringLiteral("STARTUP_SCRIPT_COMPLETED"));

        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstFirstReport, "firstreport")
#include "tst_firstreport.moc"
