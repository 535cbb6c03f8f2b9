/*
 * Drives an installed agent against a simulated machine and checks the resource usage it posts to
 * the control server. One agent, shared by the helpers and the test slot, is set up before the
 * test and torn down after it. The test sets loads through the host tool, then polls the server's
 * journal until a matching report turns up. Loads must be set before the agent is installed,
 * because the first report is expected to carry them already.
 */
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/scm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The installed agent measures the simulated machine through WMI: loads set with
// velmora-hostctl reach the control server, the first report without samples, the later
// ones with a batch of five.
class TstResourceReport : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    // Parses the journal afresh on each call, in journal order, so a polling check sees posts that
    // arrived since its last try.
    QList<QJsonObject> reports()
    {
        QList<QJsonObject> bodies;
        for (const QJsonObject &entry : m_agent.server().journalFor(QStringLiteral("AgentAPIUpdateResourceUsage")))
            bodies << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
        return bodies;
    }

    bool hostctl(const QStringList &arguments)
    {
        // The root argument points the tool at the same simulated machine that this agent
        // measures.
        return m_agent.install()
                   .run(QStringLiteral("velmora-hostctl"),
                        QStringList{QStringLiteral("--root"), m_agent.install().hostRoot()} + arguments)
                   .exitCode
               == 0;
    }

    // The last report with samples whose CPU load is the given one.
    QJsonObject reportWithCpuLoad(int load)
    {
        const QList<QJsonObject> all = reports();
        // Newest first, over one snapshot: both iterators must come from the same list.
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            if (it->contains(QStringLiteral("cpuSamples")) && it->value(QStringLiteral("cpuLoad")).toInt() == load)
                return *it;
        }
        // An empty object means no such report yet, which the caller's wait polls on.
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // A sample every 1.5 s, a batch every 7.5 s; the channel's check every 3 s.
        QVERIFY2(m_agent.setUpVM(0.05, &error, QStringLiteral("52:54:00:12:34:57"), QStringLiteral("10.0.0.6")), qPrintable(error));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void loadsSetOnTheMachineAreReported()
    {
        QVERIFY(hostctl({QStringLiteral("machine"), QStringLiteral("cpu"), QStringLiteral("0"), QStringLiteral("40")}));
        // 16 GiB in bytes, then 4 GiB in KiB left free: 12 of 16 are in use, hence the 75 expected
        // below.
        QVERIFY(hostctl({QStringLiteral("machine"), QStringLiteral("memory"), QStringLiteral("17179869184"),
                         QStringLiteral("4194304")}));
        QVERIFY(m_agent.installAndRegisterWithToken());

        QTRY_VERIFY_WITH_TIMEOUT(!reports().isEmpty(), InstalledAgent::kStartBoundMs);
        const QJsonObject first = reports().first();
        QVERIFY(!first.contains(QStringLiteral("cpuSamples")));
        QVERIFY(!first.contains(QStringLiteral("memorySamples")));
        QCOMPARE(first.value(QStringLiteral("cpuLoad")).toInt(), 40);
        QCOMPARE(first.value(QStringLiteral("memoryLoad")).toInt(), 75);

        QVERIFY(hostctl({QStringLiteral("machine"), QStringLiteral("cpu"), QStringLiteral("0"), QStringLiteral("85")}));
        // A whole batch taken after the change.
        QTRY_VERIFY_WITH_TIMEOUT(!reportWithCpuLoad(85).isEmpty(), 60000);
        const QJsonObject later = reportWithCpuLoad(85);
        const QJsonArray cpu = later.value(QStringLiteral("cpuSamples")).toArray();
        const QJsonArray memory = later.value(QStringLiteral("memorySamples")).toArray();
        QCOMPARE(cpu.size(), 5);
        QCOMPARE(memory.size(), 5);
        for (int i = 0; i < 5; ++i) {
            // Samples carry their loads as strings, unlike the report's own numeric loads.
            QCOMPARE(cpu.at(i).toObject().value(QStringLiteral("cpuLoad")).toString(), QStringLiteral("85"));
            QCOMPARE(memory.at(i).toObject().value(QStringLiteral("memoryLoad")).toString(), QStringLiteral("75"));
            QCOMPARE(cpu.at(i).toObject().value(QStringLiteral("timeStamp")),
                     memory.at(i).toObject().value(QStringLiteral("timeStamp")));
        }
        QCOMPARE(later.value(QStringLiteral("memoryLoad")).toInt(), 75);

        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        // The stop command may return before the service has stopped, so the state is polled.
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstResourceReport, "resourcereport")
#include "tst_resourcereport.moc"
