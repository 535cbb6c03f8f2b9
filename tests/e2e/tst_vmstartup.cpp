#include "agentlog.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

namespace {

QJsonObject body(const QJsonObject &entry)
{
    return QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
}

// The session of a report whose user is that one; empty when none.
QJsonObject sessionOf(const QJsonObject &report, const QString &user)
{
    for (const QJsonValue &session : report.value(QStringLiteral("sessions")).toArray()) {
        if (session.toObject().value(QStringLiteral("userName")).toString() == user)
            return session.toObject();
    }
    return {};
}

}  // namespace

// The installed virtual desktop's start of monitoring against the local control server:
// the first scan sends a report, the data collections start a fixed time after it, a
// logon is reported with the user's principal name and times, and the desktop id of the
// information reply goes with the reports that follow it.
class TstVMStartupE2e : public QObject {
    Q_OBJECT

    // The post-report delay of 30 s is 3 s here, and a round of "monitoringSettings" 12 s:
    // a round that finds its script of the round before still running ends it and posts
    // nothing, so a round has to outlast a script run under ASan on loaded cores.
    static constexpr double TimeScale = 0.1;

    QList<QJsonObject> reports(InstalledAgent &agent)
    {
        QList<QJsonObject> bodies;
        for (const QJsonObject &entry : agent.server().journalFor(QStringLiteral("AgentAPIUpdateSessions")))
            bodies << body(entry);
        return bodies;
    }

    QStringList collectedTypes(InstalledAgent &agent)
    {
        QStringList types;
        for (const QJsonObject &entry : agent.server().journalFor(QStringLiteral("AgentAPIDataCollection")))
            types << body(entry).value(QStringLiteral("dataType")).toString();
        types.removeDuplicates();
        types.sort();
        return types;
    }

private Q_SLOTS:
    void startOfMonitoring()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        QString error;
        QVERIFY2(agent.setUpVM(TimeScale, &error), qPrintable(error));
        QJsonArray endpoints;
        for (const char *kind : {"perfData", "sessionData", "rusageData", "gpuData", "patchesData", "connectionData"})
            endpoints.append(QJsonObject{{QLatin1String(kind), QStringLiteral("{BASE}endpoints/v1/") + QLatin1String(kind)}});
        endpoints.append(QJsonObject{{QStringLiteral("genericData"), QStringLiteral("{BASE}endpoints/v1/dataType/")}});
        agent.server().setReply(
            QStringLiteral("AgentAPIUpdateInformation"),
            QJsonObject{{QStringLiteral("status"), QStringLiteral("Success")},
                        {QStringLiteral("response"),
                         QJsonObject{{QStringLiteral("service-endpoints"), endpoints}, {QStringLiteral("desktopId"), 42}}}});
        QVERIFY(agent.installAndRegisterWithToken());

        // The first scan's report, then the data collections after their delay.
        QTRY_VERIFY_WITH_TIMEOUT(!reports(agent).isEmpty(), InstalledAgent::kStartBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(collectedTypes(agent),
                                  (QStringList{"diskPerfData", "monitoringSettings", "processDiskData", "systemInfo"}),
                                  120000);
        QVERIFY(agent.waitForLog(QStringLiteral("VMAgentModule::performPostSessionUpdateMonitoring")));
        const QString log = agent.log();
        const qsizetype firstReport = log.indexOf(QStringLiteral("This session update is because of reason:  0"));
        const qsizetype postReport = log.indexOf(QStringLiteral("VMAgentModule::performPostSessionUpdateMonitoring"));
        QVERIFY(firstReport >= 0 && postReport > firstReport);
        // The desktop's power-schemes script runs beside it.
        QTRY_VERIFY_WITH_TIMEOUT(
            [] {
                for (const QJsonObject &entry : vplat::Host::instance().journal().entries(QStringLiteral("powershell"))) {
                    if (entry.value(QStringLiteral("script")).toString().endsWith(QLatin1String("/vlPowerSchemesSettings.ps1")))
                        return true;
                }
                return false;
            }(),
            60000);

        // A logon after the information reply: reported active, with the user's principal
        // name, its times and the desktop id.
        QVERIFY(agent.waitForLog(QStringLiteral("VMAgentModule::onHandleUpdateInfoResponse")));
        QCOMPARE(agent.install()
                     .run(QStringLiteral("velmora-hostctl"),
                          {QStringLiteral("--root"), agent.install().hostRoot(), QStringLiteral("sessions"),
                           QStringLiteral("logon"), QStringLiteral("CORP"), QStringLiteral("dave"), QStringLiteral("--upn"),
                           QStringLiteral("dave@corp.example")})
                     .exitCode,
                 0);
        QTRY_VERIFY_WITH_TIMEOUT(!sessionOf(reports(agent).last(), QStringLiteral("dave")).isEmpty(), 60000);
        const QJsonObject report = reports(agent).last();
        const QJsonObject dave = sessionOf(report, QStringLiteral("dave"));
        QCOMPARE(dave.value(QStringLiteral("state")).toString(), QStringLiteral("ACTIVE"));
        QCOMPARE(dave.value(QStringLiteral("userUPN")).toString(), QStringLiteral("dave@corp.example"));
        QVERIFY(dave.value(QStringLiteral("logonTime")).toString().toLongLong() > 0);
        QVERIFY(dave.value(QStringLiteral("connectTime")).toString().toLongLong() > 0);
        QCOMPARE(report.value(QStringLiteral("desktopId")).toInteger(), 42);

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(agent.waitForLog(QStringLiteral("Stopped powerschemes manager thread")));
    }

    // A desktop with its own start-up script in Config runs it after the ordinary start-up
    // script and starts monitoring only once it ended.
    void customStartupScriptThenMonitoring()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        QString error;
        QVERIFY2(agent.setUpVM(TimeScale, &error), qPrintable(error));
        // The script waits for the test's gate, 30 s at most so that it ends on every path.
        const QString gate = agent.install().root() + QStringLiteral("/custom-startup-gate");
        const QString config = agent.install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/Config");
        const QString script = config + QStringLiteral("/VLCustomStartup.ps1");
        QVERIFY(QDir().mkpath(config));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("n=0; while [ ! -e '" + gate.toUtf8()
                   + "' ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done\nexit 0\n");
        file.close();
        QVERIFY(agent.host().trust().sign(script, QStringLiteral("Velmora Inc")));
        QVERIFY(agent.installAndRegisterWithToken());

        const auto customStarted = [&agent] {
            for (const QJsonObject &entry : agent.host().journal().entries(QStringLiteral("powershell"))) {
                if (entry.value(QStringLiteral("script")).toString().endsWith(QLatin1String("/VLCustomStartup.ps1")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(customStarted(), InstalledAgent::kStartBoundMs);
        QVERIFY(agent.waitForLog(QStringLiteral("AgentModule::startVLCustomStartupScript")));
        QVERIFY(!agent.log().contains(QStringLiteral("VMAgentModule::onVMStartMonitoring")));
        QFile opened(gate);
        QVERIFY(opened.open(QIODevice::WriteOnly));
        opened.close();

        // Monitoring's first session report, after the script's end.
        QTRY_VERIFY_WITH_TIMEOUT(!reports(agent).isEmpty(), 120000);
        QVERIFY(agent.waitForLog(QStringLiteral("VMAgentModule::onVMStartMonitoring")));
        const QString log = agent.log();
        const qsizetype ordinary = log.indexOf(QStringLiteral("AgentModule::startVLStartUpScript"));
        const qsizetype custom = log.indexOf(QStringLiteral("AgentModule::startVLCustomStartupScript"));
        const qsizetype ended = log.indexOf(QStringLiteral("AgentModule::customStartupScriptFinished"));
        const qsizetype monitoring = log.indexOf(QStringLiteral("VMAgentModule::onVMStartMonitoring"));
        QVERIFY2(ordinary >= 0 && ordinary < custom && custom < ended && ended < monitoring,
                 qPrintable(QStringLiteral("%1 %2 %3 %4").arg(ordinary).arg(custom).arg(ended).arg(monitoring)));
        QCOMPARE(log.count(QStringLiteral("VMAgentModule::onVMStartMonitoring")), 1);

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstVMStartupE2e, "vmstartup")
#include "tst_vmstartup.moc"
