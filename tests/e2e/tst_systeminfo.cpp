/*
 * A single test slot takes an installed agent through three phases: a start on seeded machine
 * facts, a marker key created, and the same key deleted. The host is seeded before the agent is
 * installed, so the first report can already be checked against those values. The checks reread
 * the control server's whole journal and filter it, so counts only grow and are compared with a
 * baseline. Between phases the agent's log must show its registry watch armed before the next
 * change is made.
 */
#include "agentlog.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/osfacts.h"
#include "vplat/registry.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTest>

// The installed agent's system information against the local control server: the first
// report carries the simulated machine's facts, and a reboot marker set or deleted through
// velmora-hostctl brings exactly one more.
class TstSystemInfoE2e : public QObject {
    Q_OBJECT

    // Everything here waits on an event; the scale only keeps the agent's own rounds (its
    // channel check, its collections) from crowding a loaded machine.
    static constexpr double TimeScale = 0.02;

    InstalledAgent m_agent;

    // The journal's order is kept, which is what lets the test take first() as the earliest report
    // and last() as the newest.
    static QList<QJsonObject> systemInfoPayloads(InstalledAgent &agent)
    {
        QList<QJsonObject> found;
        for (const QJsonObject &entry : agent.server().journalFor(QStringLiteral("AgentAPIDataCollection"))) {
            // The body is a string inside the journal entry and needs its own parse. One that is
            // not a JSON object gives an empty object, which has no dataType and is skipped.
            const QJsonObject body =
                QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
            if (body.value(QStringLiteral("dataType")).toString() == QLatin1String("systemInfo"))
                found << body.value(QStringLiteral("dataPayload")).toObject();
        }
        return found;
    }

    // The root passed here is the host root of the agent's own installation, so the tool changes
    // the registry that this agent watches.
    static TestInstall::Result hostctlRegistry(InstalledAgent &agent, const QStringList &arguments)
    {
        return agent.install().run(QStringLiteral("velmora-hostctl"),
                                   QStringList{QStringLiteral("--root"), agent.install().hostRoot(),
                                               QStringLiteral("registry")}
                                       + arguments);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_agent.setUpVM(TimeScale, &error, QStringLiteral("52:54:00:12:34:57"), QStringLiteral("10.0.0.6")),
                 qPrintable(error));
    }

    // Runs even when a check has left the slot early, and before cleanupTestCase tears the agent
    // down.
    void cleanup() { printAgentLogIfFailed(m_agent); }

    void cleanupTestCase() { m_agent.tearDown(); }

    void rebootMarker()
    {
        vplat::sim::SimHost host = vplat::sim::SimHost::open(m_agent.install().hostRoot());
        QVERIFY(host.machine().setOs(QStringLiteral("Microsoft Windows 10 Enterprise"),
                                     vplat::OsFacts::Version{10, 0, 19045}, true));
        // setOs takes three version parts; this value supplies the fourth. With 4291 the reported
        // version must end in ".4291", and the dot keeps a number such as 14291 from passing.
        QVERIFY(host.registry().setValue(QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                                         QStringLiteral("UBR"), vplat::RegValue{vplat::RegDword, quint32(4291)}));
        const QString autoUpdate =
            QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update");
        // The parent keys exist but RebootRequired does not, so the first report must say that no
        // reboot is pending.
        QVERIFY(host.registry().createKey(autoUpdate));
        QVERIFY(host.registry().createKey(
            QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing")));
        QVERIFY(m_agent.installAndRegisterWithToken());

        // first() must not be called on an empty list, so the wait comes before it.
        QTRY_VERIFY_WITH_TIMEOUT(!systemInfoPayloads(m_agent).isEmpty(), InstalledAgent::kStartBoundMs);
        const QJsonObject first = systemInfoPayloads(m_agent).first();
        QCOMPARE(first.value(QStringLiteral("payLoadVersion")).toString(), QStringLiteral("1.5"));
        const QJsonObject osConfig = first.value(QStringLiteral("osConfig")).toObject();
        QCOMPARE(osConfig.value(QStringLiteral("osDescription")).toString(),
                 QStringLiteral("Microsoft Windows 10 Enterprise"));
        QVERIFY2(osConfig.value(QStringLiteral("osVersion")).toString().endsWith(QLatin1String(".4291")),
                 qPrintable(osConfig.value(QStringLiteral("osVersion")).toString()));
        QCOMPARE(osConfig.value(QStringLiteral("rebootStatus")).toString(), QStringLiteral("REBOOT_NOT_PENDING"));

        // The reports of a change of the reboot status; the periodic ones come between them
        // as the agent's hours pass, more of them on a loaded machine.
        const auto statusChanges = [this] {
            QList<QJsonObject> changes;
            for (const QJsonObject &payload : systemInfoPayloads(m_agent)) {
                if (payload.value(QStringLiteral("updateVmInfoReason")).toString()
                    == QLatin1String("REBOOT_STATUS_CHANGE"))
                    changes << payload;
            }
            return changes;
        };
        // The watch is armed on both keys before the marker comes.
        QVERIFY(m_agent.waitForLog(QStringLiteral("RegistryMonitor watching keys: 2")));
        // The baseline need not be zero. From 0, the marker must bring the count to 1 and its
        // deletion to 2.
        const qsizetype before = statusChanges().size();
        // Checking the exit code first makes a failed command show here and not as a 60 s timeout
        // below.
        QCOMPARE(hostctlRegistry(m_agent, {QStringLiteral("set"), autoUpdate + QStringLiteral("\\RebootRequired"),
                                         QStringLiteral("--key")})
                     .exitCode,
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(statusChanges().size(), before + 1, 60000);
        QJsonObject report = statusChanges().last();
        QCOMPARE(report.value(QStringLiteral("osConfig")).toObject().value(QStringLiteral("rebootStatus")).toString(),
                 QStringLiteral("REBOOT_PENDING"));

        // The last argument asks for the second such line: the first is still in the log and would
        // end the wait at once, before the watch is armed again for the deletion.
        QVERIFY(m_agent.waitForLog(QStringLiteral("RegistryMonitor watching keys: 2"), 60000, 2));
        QCOMPARE(hostctlRegistry(m_agent, {QStringLiteral("delete"), autoUpdate + QStringLiteral("\\RebootRequired")})
                     .exitCode,
                 0);
        // Exactly one more: the deletion's report, not a second one of the marker.
        QTRY_COMPARE_WITH_TIMEOUT(statusChanges().size(), before + 2, 60000);
        // If the marker were reported twice, the count could reach before + 2 early, but the
        // newest status would then still be REBOOT_PENDING and fail here.
        report = statusChanges().last();
        QCOMPARE(report.value(QStringLiteral("osConfig")).toObject().value(QStringLiteral("rebootStatus")).toString(),
                 QStringLiteral("REBOOT_NOT_PENDING"));
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstSystemInfoE2e, "systeminfo")
#include "tst_systeminfo.moc"
