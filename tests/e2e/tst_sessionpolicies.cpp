#include "agentlog.h"
#include "agentrequests.h"
#include "installedagent.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStringEncoder>
#include <QTest>

namespace {

const QString kNamespaceKey = QStringLiteral(
    "HKEY_USERS\\%1\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\2\\MyComputer\\Namespace\\%2");
const QString kClassKey = QStringLiteral("HKEY_USERS\\%1_Classes\\CLSID\\%2");
const QStringList kDriveEntries{QStringLiteral("{D1}"), QStringLiteral("{D2}")};

QList<QJsonObject> regsvr32Starts(InstalledAgent &agent)
{
    QList<QJsonObject> starts;
    for (const QJsonObject &entry : agent.host().journal().entries(QStringLiteral("processes"))) {
        if (entry.value(QStringLiteral("program")).toString().endsWith(QLatin1String("\\regsvr32.exe")))
            starts << entry;
    }
    return starts;
}

QList<QJsonObject> policyPosts(InstalledAgent &agent)
{
    QList<QJsonObject> posts;
    for (const QJsonObject &body : requestBodies(agent, QStringLiteral("AgentAPIDataCollection"))) {
        if (body.value(QStringLiteral("dataType")).toString() == QLatin1String("velmoraPolicy"))
            posts << body;
    }
    return posts;
}

// The user-event posts, in order, each as its events' "detailedEvent" and "filePath".
QStringList userEvents(InstalledAgent &agent)
{
    QStringList posts;
    for (const QJsonObject &body : requestBodies(agent, QStringLiteral("AgentAPIUserEvent"))) {
        QStringList events;
        for (const QJsonValue &event : body.value(QStringLiteral("events")).toArray())
            events << event.toObject().value(QStringLiteral("detailedEvent")).toString()
                          + event.toObject().value(QStringLiteral("filePath")).toString(QStringLiteral(""));
        posts << body.value(QStringLiteral("userName")).toString() + QLatin1Char(':')
                     + events.join(QLatin1Char(','));
    }
    return posts;
}

}  // namespace

// The installed agent on a single-user desktop takes the control server's session
// policies from its own "AgentInfo" request: the namespace extension is registered, the
// policy is reported, the user's redirected drives are hidden and audited transfers are
// posted, an idle session is warned and logged off; withdrawn, the policies stop, and the
// machine's pauses and resumes are still followed.
class TstSessionPoliciesE2e : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void policiesAppliedAndWithdrawn()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        // A session poll every 1.5 s, the 2-min warning 6 s.
        QString error;
        QVERIFY2(agent.setUpVM(0.05, &error), qPrintable(error));
        vplat::sim::SimHost &host = agent.host();

        // Our signed extension in the installation folder, which only administrators may
        // change, as an installer leaves it.
        const QString dll = agent.install().installDir() + QStringLiteral("/TSRedirectFolder64.dll");
        QVERIFY(writeFile(dll, QByteArrayLiteral("MZ stand-in")));
        QVERIFY(host.trust().sign(dll, QStringLiteral("Velmora Inc")));
        QVERIFY(QFile::setPermissions(dll, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(QFile::setPermissions(agent.install().installDir(),
                                      QFile::permissions(agent.install().installDir())
                                          & ~(QFile::WriteGroup | QFile::WriteOther)));

        const QJsonObject limits{{"graceTimeout", 5}, {"idleTimeout", 10}, {"action", "logoff"}};
        // The pause request after a disconnect would come a day later: out of the way.
        const QJsonObject timeLimitsPolicy{
            {"timeLimits", limits}, {"powerSaving", QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 1440}}}};
        devcontrol::DevControlServer &server = agent.server();
        server.setReply(QStringLiteral("AgentInfo"), QJsonObject{{"timeLimitsPolicy", timeLimitsPolicy},
                                                                 {"vlConnectionPolicy", QJsonObject{{"inactivityTime", 5}}}});
        QVERIFY(agent.installAndRegisterWithToken());

        // The policy reported, the extension registered by regsvr32's full path.
        QTRY_COMPARE_WITH_TIMEOUT(policyPosts(agent).size(), 1, InstalledAgent::kStartBoundMs);
        const QJsonObject payload = policyPosts(agent).first().value(QStringLiteral("dataPayload")).toObject();
        QCOMPARE(payload.value(QStringLiteral("timeLimitsPolicy")).toObject(), timeLimitsPolicy);
        QCOMPARE(payload.value(QStringLiteral("payLoadVersion")).toString(), QStringLiteral("1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(!regsvr32Starts(agent).isEmpty(), 60000);
        const QJsonObject registration = regsvr32Starts(agent).first();
        QCOMPARE(registration.value(QStringLiteral("program")).toString(),
                 QStringLiteral("C:\\Windows\\System32\\regsvr32.exe"));
        QCOMPARE(registration.value(QStringLiteral("arguments")).toArray(), (QJsonArray{"/s", dll}));
        QVERIFY(agent.waitForLog(QStringLiteral("Got new powersaving settings")));
        QVERIFY(agent.waitForLog(QStringLiteral("Got new vlconnection settings")));

        // alice logs on with redirected drives; her audit folder is there.
        QVERIFY(QDir().mkpath(agent.install().hostRoot()
                              + QStringLiteral("/Users/alice/AppData/LocalLow/Velmora/fileaudit")));
        const qsizetype watchesBefore = agent.log().count(QStringLiteral("Waiting for Audit file to be detected"));
        QVERIFY(hostctl(agent, {"sessions", "logon", "CORP", "alice", "--drives"}));
        const QString sid = host.sessions().sidOf(QStringLiteral("CORP"), QStringLiteral("alice"));
        QVERIFY(!sid.isEmpty());
        for (const QString &entry : kDriveEntries) {
            QVERIFY(host.registry().createKey(kClassKey.arg(sid, entry) + QStringLiteral("\\InprocServer32")));
            QVERIFY(host.registry().createKey(kNamespaceKey.arg(sid, entry)));
        }
        const auto drivesLeft = [&host, &sid] {
            QStringList left;
            for (const QString &entry : kDriveEntries) {
                if (host.registry().keyExists(kNamespaceKey.arg(sid, entry)))
                    left << kNamespaceKey.arg(sid, entry);
                if (host.registry().keyExists(kClassKey.arg(sid, entry)))
                    left << kClassKey.arg(sid, entry);
            }
            return left;
        };
        QTRY_COMPARE_WITH_TIMEOUT(drivesLeft(), QStringList(), 60000);

        // An upload recorded by the session's audit component, in its UTF-16 text.
        QVERIFY(agent.waitForLog(QStringLiteral("Waiting for Audit file to be detected"), 60000, watchesBefore + 1));
        QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
        const QByteArray record =
            utf16(QStringLiteral("{\"operation\": \"Upload\", \"fileName\": \"D:\\\\Shared\\\\report.docx\"}\r\n"));
        QVERIFY(writeFile(agent.install().hostRoot()
                              + QStringLiteral("/Users/alice/AppData/LocalLow/Velmora/fileaudit/wrk_1.log"),
                          record));
        const QString upload = QStringLiteral(R"(alice:fileuploadD:\\Shared\\report.docx)");
        QTRY_VERIFY_WITH_TIMEOUT(userEvents(agent).contains(upload), 60000);

        // Idle for 20 of the 10 (15 with the upload's grace) minutes: warned, still idle at
        // the end of the warning, logged off, and the log-off reported after the upload.
        QVERIFY(hostctl(agent, {"sessions", "idle", "2", "1200"}));
        QTRY_VERIFY_WITH_TIMEOUT(wtsActions(agent).contains(QStringLiteral("logoffSession 2")), 120000);
        const QStringList actions = wtsActions(agent);
        QCOMPARE(actions.mid(actions.indexOf(QStringLiteral("sendMessage 2"))),
                 (QStringList{"sendMessage 2", "logoffSession 2"}));
        const QJsonObject box =
            host.journal().entries(QStringLiteral("wts")).value(actions.indexOf(QStringLiteral("sendMessage 2")));
        QVERIFY2(box.value(QStringLiteral("message")).toString().contains(QStringLiteral("idle for 10 min")),
                 qPrintable(box.value(QStringLiteral("message")).toString()));
        QTRY_VERIFY_WITH_TIMEOUT(userEvents(agent).contains(QStringLiteral("alice:sessionLogoff")), 60000);
        const QStringList events = userEvents(agent);
        QVERIFY2(events.indexOf(upload) < events.indexOf(QStringLiteral("alice:sessionLogoff")),
                 qPrintable(events.join(QLatin1Char('|'))));
        // Long after the policy came: reported once.
        QCOMPARE(policyPosts(agent).size(), 1);

        // The policies withdrawn: the power-saving and time-limit managers stop, in that
        // order, and the connection manager lets go of the sessions.
        server.setReply(QStringLiteral("AgentInfo"), QJsonObject());
        const QStringList lines{QStringLiteral("VMAgentModule::stopPowerSavingManager"),
                                QStringLiteral("Going to stop Time limits policy manager"),
                                QStringLiteral("VMAgentModule::disConnectVLConnectionManager"),
                                QStringLiteral("VMAgentModule::onSystemPowerPausing"),
                                QStringLiteral("VMWebSocketManager::onSystemPowerPausing"),
                                QStringLiteral("VMAgentModule::onSystemPowerResumed"),
                                QStringLiteral("VMWebSocketManager::onSystemPowerResumed")};
        // The agent logs the frame's headers when it receives it: what it logs after that
        // line, it logged since the withdrawal came.
        const QString withdrawal = QStringLiteral("Message-Id:e2e-withdrawal");
        const auto logged = [&agent, &lines, &withdrawal](qsizetype first, qsizetype count) {
            const QString log = agent.log();
            const qsizetype received = log.indexOf(withdrawal);
            bool all = received >= 0;
            for (qsizetype i = first; i < first + count; ++i)
                all = all && log.indexOf(lines.at(i), received) >= 0;
            return all;
        };
        QVERIFY(!server.sendChannelMessage(QStringLiteral("AgentInfo"), QStringLiteral("Response"),
                                           QStringLiteral("e2e-withdrawal"), {})
                     .isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(logged(0, 3), 60000);
        const QString log = agent.log();
        QVERIFY(log.lastIndexOf(lines.at(0)) < log.lastIndexOf(lines.at(1)));

        // The machine's pause and resume still reach the module and the channel.
        QVERIFY(hostctl(agent, {"power", "suspend"}));
        QTRY_VERIFY_WITH_TIMEOUT(logged(3, 2), 60000);
        QVERIFY(hostctl(agent, {"power", "resume"}));
        QTRY_VERIFY_WITH_TIMEOUT(logged(5, 2), 120000);

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstSessionPoliciesE2e, "sessionpolicies")
#include "tst_sessionpolicies.moc"
