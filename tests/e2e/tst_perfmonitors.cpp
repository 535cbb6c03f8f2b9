#include "installedagent.h"
#include "simnetwork.h"
#include "testregistry.h"

#include "vplat/scm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The installed agent samples the simulated host's session and RemoteFX counters, set
// through velmora-hostctl, and the control server receives them in batches of five.
class TstPerfMonitors : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    QList<QJsonObject> reports(const QString &type)
    {
        QList<QJsonObject> bodies;
        for (const QJsonObject &entry : m_agent.server().journalFor(type))
            bodies << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
        return bodies;
    }

    bool hostctl(const QStringList &arguments)
    {
        return m_agent.install()
                   .run(QStringLiteral("velmora-hostctl"),
                        QStringList{QStringLiteral("--root"), m_agent.install().hostRoot()} + arguments)
                   .exitCode
               == 0;
    }

    static QString sessionRows()
    {
        QJsonArray rows;
        for (const int id : {3, 4}) {
            rows.append(QJsonObject{{QStringLiteral("Name"), QStringLiteral("%1 Disc").arg(id)},
                                    {QStringLiteral("HandleCount"), 100 * id},
                                    {QStringLiteral("PageFaultsPersec"), 1},
                                    {QStringLiteral("PageFileBytes"), QStringLiteral("6442450944")},
                                    {QStringLiteral("PercentProcessorTime"), 7},
                                    {QStringLiteral("PercentUserTime"), 5},
                                    {QStringLiteral("ThreadCount"), 40},
                                    {QStringLiteral("PrivateBytes"), 4096}});
        }
        return QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // A sample every 300 ms, a batch every 1.5 s.
        QVERIFY2(m_agent.setUp(0.01,
                               simulatedVMNetwork(QStringLiteral("52:54:00:12:34:58"), QStringLiteral("10.0.0.7")),
                               &error),
                 qPrintable(error));
        const TestInstall::Result dns = m_agent.resolveToLoopback(QStringLiteral("control.velmora.example"));
        QVERIFY2(dns.exitCode == 0, qPrintable(dns.describe()));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void sessionCountersReachTheServer()
    {
        QVERIFY(hostctl({QStringLiteral("wmi"), QStringLiteral("set"), QStringLiteral("root\\cimv2"),
                         QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession"), sessionRows()}));
        QVERIFY(m_agent.installAndRegisterWithToken());

        const QString type = QStringLiteral("AgentAPIPerfInfo");
        QTRY_VERIFY_WITH_TIMEOUT(!reports(type).isEmpty(), 60000);
        const QJsonObject report = reports(type).first();
        const QJsonArray counters = report.value(QStringLiteral("allCounters")).toArray();
        QCOMPARE(counters.size(), 2);
        const QJsonObject system = counters.at(0).toObject();
        QCOMPARE(system.value(QStringLiteral("counterType")).toString(), QStringLiteral("SessionSystemData"));
        const QJsonArray samples = system.value(QStringLiteral("counterDataSet")).toArray();
        QCOMPARE(samples.size(), 5);
        const QJsonArray remoteFx =
            counters.at(1).toObject().value(QStringLiteral("counterDataSet")).toArray();
        QCOMPARE(remoteFx.size(), 5);
        for (int i = 0; i < 5; ++i) {
            const QJsonObject sample = samples.at(i).toObject();
            QCOMPARE(sample.value(QStringLiteral("timeStamp")), remoteFx.at(i).toObject().value(QStringLiteral("timeStamp")));
            const QJsonArray sessions = sample.value(QStringLiteral("sessionCounters")).toArray();
            QCOMPARE(sessions.size(), 2);
            const QJsonObject third = sessions.at(0).toObject();
            QCOMPARE(third.value(QStringLiteral("sessionID")).toString(), QStringLiteral("3"));
            QCOMPARE(third.value(QStringLiteral("handleCount")).toString(), QStringLiteral("300"));
            QCOMPARE(third.value(QStringLiteral("pageFileBytes")).toString(), QStringLiteral("6442450944"));
            QCOMPARE(sessions.at(1).toObject().value(QStringLiteral("sessionID")).toString(), QStringLiteral("4"));
        }

        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstPerfMonitors, "perfmonitors")
#include "tst_perfmonitors.moc"
