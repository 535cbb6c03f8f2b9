/*
 * Runs two end-to-end tests, each on an installed agent of its own, and judges them by what the
 * control server received. The static helpers do the shared work: some pick report bodies out of
 * the server's journal, and one runs velmora-hostctl on the agent's simulated host. The logon test
 * registers the agent first and then makes the logons. The shutdown test prepares registry and
 * event log before registering, then changes both while the agent runs. Reports arrive at their
 * own pace, so the helpers read the journal afresh on each call and can be polled.
 */
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/sim/simhost.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The installed agent reads the simulated event log: a logon the session tracker reports is
// measured phase by phase and posted to the control server, and the System log's unclean
// shutdowns decide "osShutdownGraceful" of the system information.
class TstLogonAnalysisE2e : public QObject {
    Q_OBJECT

    static QList<QJsonObject> bodies(InstalledAgent &agent, const QString &type)
    {
        // The journal holds a request body as a string, so it is parsed again here. A body that is
        // not a JSON object becomes an empty object, which keeps one element per journal entry.
        QList<QJsonObject> found;
        for (const QJsonObject &entry : agent.server().journalFor(type))
            found << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
        return found;
    }

    // The logon of that user in any logon-analysis report so far; empty when none has it.
    static QJsonObject analysedLogon(InstalledAgent &agent, const QString &user)
    {
        // Only the user name is matched, and the first match in journal order wins, so a user who
        // logs on twice in one test would get the earlier report back.
        for (const QJsonObject &body : bodies(agent, QStringLiteral("AgentAPIUpdateLogonTimeAnalysis"))) {
            for (const QJsonValue &logon : body.value(QStringLiteral("logonDetailsPerSession")).toArray()) {
                if (logon.toObject().value(QStringLiteral("userName")).toString() == user)
                    return logon.toObject();
            }
        }
        return {};
    }

    static QList<QJsonObject> systemInfoPayloads(InstalledAgent &agent)
    {
        // Journal order is kept: the shutdown test relies on the first, the last and the number of
        // these payloads.
        QList<QJsonObject> found;
        for (const QJsonObject &body : bodies(agent, QStringLiteral("AgentAPIDataCollection"))) {
            if (body.value(QStringLiteral("dataType")).toString() == QLatin1String("systemInfo"))
                found << body.value(QStringLiteral("dataPayload")).toObject();
        }
        return found;
    }

    static TestInstall::Result hostctl(InstalledAgent &agent, const QStringList &arguments)
    {
        // The root comes before the command's own words and ties the tool to this agent's host.
        // Callers have to check the exit code themselves.
        return agent.install().run(QStringLiteral("velmora-hostctl"),
                                   QStringList{QStringLiteral("--root"), agent.install().hostRoot()} + arguments);
    }

private Q_SLOTS:
    // Ready 7.5 s after the logon, a pass every 4.5 s.
    void measuredLogon()
    {
        InstalledAgent agent;
        QString error;
        // The first argument scales the agent's times: at 0.05, 150 s become the 7.5 s and 90 s
        // the 4.5 s named above.
        QVERIFY2(agent.setUpVM(0.05, &error, QStringLiteral("52:54:00:12:34:61"), QStringLiteral("10.0.0.11")),
                 qPrintable(error));
        QVERIFY(agent.installAndRegisterWithToken());
        QVERIFY(
            agent.waitForLog(QStringLiteral("About to start Logon Analysis thread"), InstalledAgent::kStartBoundMs));

        // The logon's records are in the event log before its session shows: the agent
        // looks for them once it has seen the session, and a loaded machine may let that
        // look come before records written after the logon.
        QVERIFY(!agent.host().users().add(QStringLiteral("corp"), QStringLiteral("alice")).isEmpty());
        // Taken once, because the same value is written into the records and later expected back
        // as the login time.
        const qint64 logonMs = QDateTime::currentMSecsSinceEpoch();
        const TestInstall::Result records =
            hostctl(agent, {QStringLiteral("eventlog"), QStringLiteral("logon"), QStringLiteral("corp"),
                            QStringLiteral("alice"), QStringLiteral("--at"), QString::number(logonMs),
                            QStringLiteral("--phases"), QStringLiteral("2000,3000,1000,4000")});
        QVERIFY2(records.exitCode == 0, qPrintable(records.describe()));
        const TestInstall::Result alice = hostctl(agent, {QStringLiteral("sessions"), QStringLiteral("logon"),
                                                          QStringLiteral("corp"), QStringLiteral("alice")});
        QVERIFY2(alice.exitCode == 0, qPrintable(alice.describe()));
        // A logon whose events the log does not hold.
        QCOMPARE(hostctl(agent, {QStringLiteral("sessions"), QStringLiteral("logon"), QStringLiteral("corp"),
                                 QStringLiteral("bob")})
                     .exitCode,
                 0);

        QTRY_VERIFY_WITH_TIMEOUT(!analysedLogon(agent, QStringLiteral("alice")).isEmpty(), 120000);
        const QJsonObject measured = analysedLogon(agent, QStringLiteral("alice"));
        QCOMPARE(measured.value(QStringLiteral("domainName")).toString(), QStringLiteral("corp"));
        QCOMPARE(measured.value(QStringLiteral("loginTime")).toInteger(), logonMs);
        QVERIFY(!measured.contains(QStringLiteral("logonAnalysisError")));
        const QJsonArray phases = measured.value(QStringLiteral("logonPhases")).toArray();
        QCOMPARE(phases.size(), 4);
        const QStringList names{"UserProfile", "GPO", "GPO Scripts", "Pre Shell"};
        const QList<int> times{2000, 3000, 1000, 4000};
        // Each phase is checked against the reported end of the one before it, and the first
        // against the logon itself. With the phases given above they start 100, 2200, 5300 and
        // 6400 ms after the logon, and the last ends at 10400.
        qint64 end = logonMs;
        for (int i = 0; i < 4; ++i) {
            const QJsonObject phase = phases.at(i).toObject();
            QCOMPARE(phase.value(QStringLiteral("phaseName")).toString(), names.at(i));
            QCOMPARE(phase.value(QStringLiteral("phaseTime")).toInt(), times.at(i));
            QCOMPARE(phase.value(QStringLiteral("interimTime")).toInt(), 100);   // the tool's gap
            QCOMPARE(phase.value(QStringLiteral("startTime")).toInteger(), end + 100);
            end = phase.value(QStringLiteral("endTime")).toInteger();
        }
        // The total counts the gap before each phase as well: 10000 ms of phases and 400 ms of
        // gaps.
        QCOMPARE(measured.value(QStringLiteral("totalTime")).toInteger(), 2000 + 3000 + 1000 + 4000 + 4 * 100);

        QTRY_VERIFY_WITH_TIMEOUT(!analysedLogon(agent, QStringLiteral("bob")).isEmpty(), 120000);
        // A logon without events is still reported, with an error in place of measurements. The
        // two checks after the error text also hold when the fields are absent, since a missing
        // value reads as an empty array or 0.
        const QJsonObject unmeasured = analysedLogon(agent, QStringLiteral("bob"));
        QCOMPARE(unmeasured.value(QStringLiteral("logonAnalysisError")).toString(),
                 QStringLiteral("Failed to get logon events, Audit logon events and Audit process tracking Policies "
                                "need to be enabled"));
        QCOMPARE(unmeasured.value(QStringLiteral("logonPhases")).toArray().size(), 0);
        QCOMPARE(unmeasured.value(QStringLiteral("totalTime")).toInteger(), 0);

    }

    // The query's 30 s bound is 6 s here: ample for a stand-in's start.
    void uncleanShutdown()
    {
        InstalledAgent agent;
        QString error;
        // A larger scale than in the logon test: at 0.05 the query's bound would shrink to 1.5 s.
        QVERIFY2(agent.setUpVM(0.2, &error, QStringLiteral("52:54:00:12:34:62"), QStringLiteral("10.0.0.12")),
                 qPrintable(error));
        vplat::sim::SimHost host = vplat::sim::SimHost::open(agent.install().hostRoot());
        const QString autoUpdate =
            QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update");
        // Both keys exist before the agent is installed; further down the test waits for the log
        // to report two watched keys.
        QVERIFY(host.registry().createKey(autoUpdate));
        QVERIFY(host.registry().createKey(
            QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing")));
        // One before the boot, which the question leaves out.
        QVERIFY(host.eventLog().add(host.eventLog().unexpectedShutdown6008(0)));
        QVERIFY(agent.installAndRegisterWithToken());

        QTRY_VERIFY_WITH_TIMEOUT(!systemInfoPayloads(agent).isEmpty(), InstalledAgent::kStartBoundMs);
        // Compared as a JSON value, so a missing field fails the check.
        QCOMPARE(systemInfoPayloads(agent).first().value(QStringLiteral("osConfig")).toObject().value(
                     QStringLiteral("osShutdownGraceful")),
                 QJsonValue(true));

        // The key below must change only after the watch is in place, or the change could go
        // unnoticed.
        QVERIFY(agent.waitForLog(QStringLiteral("RegistryMonitor watching keys: 2"), 120000));
        // Stamped with the current time, so unlike the first record it falls after the boot. It is
        // added before the registry change, so the report which that change causes can already
        // find it.
        const QString unclean =
            QStringLiteral(R"({"id": 6008, "qualifiers": 32768, "provider": "EventLog", "time": %1})")
                .arg(QDateTime::currentMSecsSinceEpoch());
        const TestInstall::Result added =
            hostctl(agent, {QStringLiteral("eventlog"), QStringLiteral("add"), QStringLiteral("System"), unclean});
        QVERIFY2(added.exitCode == 0, qPrintable(added.describe()));
        // Counted right before the change, so exactly one further payload is expected, and the
        // last one is then the report to examine.
        const qsizetype before = systemInfoPayloads(agent).size();
        QCOMPARE(hostctl(agent, {QStringLiteral("registry"), QStringLiteral("set"),
                                 autoUpdate + QStringLiteral("\\RebootRequired"), QStringLiteral("--key")})
                     .exitCode,
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(systemInfoPayloads(agent).size(), before + 1, 120000);
        const QJsonObject report = systemInfoPayloads(agent).last();
        QCOMPARE(report.value(QStringLiteral("updateVmInfoReason")).toString(), QStringLiteral("REBOOT_STATUS_CHANGE"));
        // Reading this with toBool() would turn a missing field into false and let the check pass
        // without an answer.
        QCOMPARE(report.value(QStringLiteral("osConfig")).toObject().value(QStringLiteral("osShutdownGraceful")),
                 QJsonValue(false));

    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it.
VELMORA_TEST(TstLogonAnalysisE2e, "logonanalysis")
#include "tst_logonanalysis.moc"
