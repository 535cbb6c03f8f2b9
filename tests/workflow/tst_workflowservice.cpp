#include "devcontrolserver.h"
#include "testinstall.h"
#include "testregistry.h"

#include "vplat/certs.h"
#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>

// The installed agent as a service registers as a VM with a token against the control
// server, and a restart of the service reuses the stored key.
class TstWorkflowService : public QObject {
    Q_OBJECT

    TestInstall m_install;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    const QString m_service = QStringLiteral("Velmora Agent");

    QString log() const
    {
        QString text;
        const QString dir = m_install.hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/Log");
        for (const QString &name : QDir(dir).entryList(QDir::Files, QDir::Name)) {
            QFile file(dir + QLatin1Char('/') + name);
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    TestInstall::Result agent(const QStringList &arguments)
    {
        return m_install.run(QStringLiteral("velmora-agent"), arguments, 120000);
    }

    quint32 state()
    {
        vplat::ServiceStatus status;
        return vplat::Host::instance().services().status(m_service, &status) ? status.currentState : 0;
    }

    int registrations() const
    {
        return int(m_server->journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_install.isValid());
        QString error;
        QVERIFY2(m_install.install(&error), qPrintable(error));
        // No cloud: the metadata collectors meet a closed local port.
        const QString closed = QStringLiteral("127.0.0.1:9");
        QVERIFY(m_install.writePlatformIni(QStringLiteral("simulated"), 0.01,
                                           {{QStringLiteral("metadata/aws"), closed},
                                            {QStringLiteral("metadata/azure"), closed},
                                            {QStringLiteral("metadata/gcp"), closed}}));
        m_host = vplat::sim::SimHost::create(m_install.hostRoot());
        QVERIFY(m_host.isValid());
        m_host.installInThisProcess();
        // A network card of its own: a machine without one counts as the template itself.
        const QJsonObject card{{QStringLiteral("index"), 2},
                               {QStringLiteral("name"), QStringLiteral("eth0")},
                               {QStringLiteral("hardwareAddress"), QStringLiteral("52:54:00:12:34:56")},
                               {QStringLiteral("up"), true},
                               {QStringLiteral("running"), true}};
        QVERIFY(m_host.apply({{QStringLiteral("network"), QJsonObject{{QStringLiteral("interfaces"), QJsonArray{card}}}}}));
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

    void registersOnceAcrossARestart()
    {
        QCOMPARE(agent({QStringLiteral("--install")}).exitCode, 0);
        QCOMPARE(agent({QStringLiteral("--start"), QStringLiteral("--vmregister"), QStringLiteral("--authToken"),
                        QStringLiteral("demo-token")})
                     .exitCode,
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(registrations(), 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QLatin1String("VM registered successfully")), 60000);
        QCOMPARE(agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(state(), vplat::ServiceStopped, 60000);

        QCOMPARE(agent({QStringLiteral("--start")}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            log().contains(QLatin1String("VM is already registered, update info and start monitoring")), 60000);
        QCOMPARE(registrations(), 1);
        QCOMPARE(agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(state(), vplat::ServiceStopped, 60000);
        QVERIFY(!log().contains(QLatin1String("demo-token")));
    }
};

VELMORA_TEST(TstWorkflowService, "workflowservice")
#include "tst_workflowservice.moc"
