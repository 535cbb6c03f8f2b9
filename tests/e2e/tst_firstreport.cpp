#include "devcontrolserver.h"
#include "testinstall.h"
#include "testregistry.h"

#include "vplat/certs.h"
#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <memory>

// The installed agent registers as a VM, reports its information to the API URL, takes
// the service endpoints from the answer and posts its first resource-usage report to the
// endpoint for it.
class TstFirstReport : public QObject {
    Q_OBJECT

    TestInstall m_install;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    const QString m_service = QStringLiteral("Velmora Agent");

    TestInstall::Result agent(const QStringList &arguments)
    {
        return m_install.run(QStringLiteral("velmora-agent"), arguments, 120000);
    }

    quint32 state()
    {
        vplat::ServiceStatus status;
        return vplat::Host::instance().services().status(m_service, &status) ? status.currentState : 0;
    }

    QList<QJsonObject> postsTo(const QString &path) const
    {
        QList<QJsonObject> posts;
        for (const QJsonObject &entry : m_server->journal()) {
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
        QVERIFY(m_install.isValid());
        QString error;
        QVERIFY2(m_install.install(&error), qPrintable(error));
        const QString closed = QStringLiteral("127.0.0.1:9");
        QVERIFY(m_install.writePlatformIni(QStringLiteral("simulated"), 0.001,
                                           {{QStringLiteral("metadata/aws"), closed},
                                            {QStringLiteral("metadata/azure"), closed},
                                            {QStringLiteral("metadata/gcp"), closed}}));
        m_host = vplat::sim::SimHost::create(m_install.hostRoot());
        QVERIFY(m_host.isValid());
        m_host.installInThisProcess();
        // A card with an address and the default route over it; the built-in control host
        // resolves to the loopback address, so the route toward it picks that card.
        const QJsonObject card{
            {QStringLiteral("index"), 2},
            {QStringLiteral("name"), QStringLiteral("eth0")},
            {QStringLiteral("hardwareAddress"), QStringLiteral("52:54:00:12:34:56")},
            {QStringLiteral("up"), true},
            {QStringLiteral("running"), true},
            {QStringLiteral("addresses"), QJsonArray{QJsonObject{{QStringLiteral("ip"), QStringLiteral("10.0.0.5")},
                                                                 {QStringLiteral("prefixLength"), 24}}}}};
        const QJsonObject route{{QStringLiteral("destination"), QStringLiteral("0.0.0.0")},
                                {QStringLiteral("prefixLength"), 0},
                                {QStringLiteral("ifIndex"), 2}};
        QVERIFY(m_host.apply({{QStringLiteral("network"),
                               QJsonObject{{QStringLiteral("interfaces"), QJsonArray{card}},
                                           {QStringLiteral("routes"), QJsonArray{route}}}}}));
        const TestInstall::Result dns =
            m_install.run(QStringLiteral("velmora-hostctl"),
                          {QStringLiteral("--root"), m_install.hostRoot(), QStringLiteral("network"),
                           QStringLiteral("dns"), QStringLiteral("control.velmora.example"),
                           QStringLiteral("127.0.0.1")});
        QVERIFY2(dns.exitCode == 0, qPrintable(dns.describe()));

        m_server = std::make_unique<devcontrol::DevControlServer>();
        QVERIFY(m_server->start());
        QVERIFY(!vplat::Host::instance()
                     .certificates()
                     .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"),
                          m_server->caCertificate().toDer())
                     .isEmpty());
        QFile overrideFile(m_install.installDir() + QStringLiteral("/override.ini"));
        QVERIFY(overrideFile.open(QIODevice::WriteOnly));
        overrideFile.write("[control]\nurl=" + m_server->baseUrl().toString().toUtf8() + "\n");
    }

    void cleanupTestCase()
    {
        agent({QStringLiteral("--stop")});
        agent({QStringLiteral("--uninstall")});
        m_server.reset();
    }

    void registeredVMReportsToItsEndpoints()
    {
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start"), QStringLiteral("--vmregister"), QStringLiteral("--authToken"),
                        QStringLiteral("demo-token")})
                     .exitCode,
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 1, 60000);

        // The information goes to the API URL, with the reason of a first address.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->journalFor(QStringLiteral("AgentAPIUpdateInformation")).isEmpty(), 60000);
        const QJsonObject information = m_server->journalFor(QStringLiteral("AgentAPIUpdateInformation")).first();
        QVERIFY2(information.value(QStringLiteral("path")).toString().startsWith(QLatin1String("/api/")),
                 qPrintable(information.value(QStringLiteral("path")).toString()));
        QCOMPARE(body(information).value(QStringLiteral("updateVmInfoReason")).toString(), QStringLiteral("VM_REBOOT"));

        // Resource usage reaches the endpoint the answer handed out, not the API URL.
        const QString rusage = QStringLiteral("/endpoints/v1/rusageData");
        QTRY_VERIFY_WITH_TIMEOUT(!postsTo(rusage).isEmpty(), 60000);
        QCOMPARE(body(postsTo(rusage).first()).value(QStringLiteral("agentAPIType")).toString(),
                 QStringLiteral("AgentAPIUpdateResourceUsage"));
        QVERIFY(m_server->journalFor(QStringLiteral("AgentAPIUpdateResourceUsage")).size() == postsTo(rusage).size());

        QCOMPARE(agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(state(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstFirstReport, "firstreport")
#include "tst_firstreport.moc"
