#include "agentlog.h"
#include "agentrequests.h"
#include "channelanswers.h"
#include "channelframe.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/remotedesktop.h"
#include "vplat/scm.h"
#include "vplat/sim/simhost.h"
#include "vplat/statefiles.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

using devcontrol::ChannelFrame;

namespace {

const QString kFeatureKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Remote Assistance");

// "id:STATE" of each session of a session report, in its order.
QStringList sessionStates(const QJsonObject &report)
{
    QStringList states;
    const QJsonArray sessions = report.value(QStringLiteral("sessions")).toArray();
    for (const QJsonValue &session : sessions)
        states << session.toObject().value(QStringLiteral("sessionID")).toString() + QLatin1Char(':')
                      + session.toObject().value(QStringLiteral("state")).toString();
    states.sort();
    return states;
}

// The user a session report names for a session; empty when it lists no such session.
QString userOf(const QJsonObject &report, const QString &sessionId)
{
    for (const QJsonValue &session : report.value(QStringLiteral("sessions")).toArray()) {
        if (session.toObject().value(QStringLiteral("sessionID")).toString() == sessionId)
            return session.toObject().value(QStringLiteral("userName")).toString();
    }
    return QString();
}

// The session's row given to another user who just logged on, in one write: what a log-off,
// its clean-up and a new logon between two of the agent's scans leave.
bool takeOver(const QString &hostRoot, quint32 id, const QString &user)
{
    return vplat::StateFiles(hostRoot).update(vplat::RemoteDesktop::fileName(), [&](QJsonObject &file) {
        QJsonArray sessions = file.value(QStringLiteral("sessions")).toArray();
        for (qsizetype i = 0; i < sessions.size(); ++i) {
            QJsonObject row = sessions.at(i).toObject();
            if (row.value(QStringLiteral("id")).toInt() != int(id))
                continue;
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            row.insert(QStringLiteral("user"), user);
            for (const char *time : {"logonMs", "connectMs", "lastInputMs"})
                row.insert(QLatin1String(time), now);
            sessions.replace(i, row);
            file.insert(QStringLiteral("sessions"), sessions);
            return true;
        }
        return false;
    });
}

}  // namespace

// The installed agent follows the simulated machine's sessions: each change reaches the
// control server as a session report, session actions of the channel reach the sessions,
// and remote-assistance requests get the invitation the user's program saved.
class TstSessionsE2e : public QObject {
    Q_OBJECT

    static QList<ChannelFrame> answersTo(InstalledAgent &agent, const QString &messageId)
    {
        return channelAnswersTo(agent.server(), messageId);
    }

    // Starts the agent on a machine where alice (2) is on and bob (3) disconnected, and
    // waits for its channel to be ready.
    static bool startWithTwoUsers(InstalledAgent &agent, double timeScale)
    {
        QString error;
        if (!agent.setUpVM(timeScale, &error)) {
            qWarning() << error;
            return false;
        }
        if (!hostctl(agent, {"sessions", "logon", "CORP", "alice", "--upn", "alice@corp.example", "--client", "10.0.0.7"})
            || !hostctl(agent, {"sessions", "logon", "CORP", "bob"}) || !hostctl(agent, {"sessions", "disconnect", "3"})
            || !hostctl(agent, {"registry", "set", kFeatureKey, "fAllowToGetHelp", "--dword", "1"})
            || !agent.installAndRegisterWithToken())
            return false;
        return agent.waitForChannelReady();
    }

private Q_SLOTS:
    void sessionsAndActions()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        // Rounds of 1.5 s: room for the sanitizer build's own steps on two cores.
        QVERIFY(startWithTwoUsers(agent, 0.05));
        const QString type = QStringLiteral("AgentAPIUpdateSessions");
        QTRY_VERIFY_WITH_TIMEOUT(!requestBodies(agent, type).isEmpty(), 60000);
        const QJsonObject first = requestBodies(agent, type).first();
        QCOMPARE(sessionStates(first), (QStringList{"2:ACTIVE", "3:DISCONNECTED"}));
        QCOMPARE(first.value(QStringLiteral("sessionCount")).toInt(), 2);
        QJsonObject alice;
        for (const QJsonValue &session : first.value(QStringLiteral("sessions")).toArray()) {
            if (session.toObject().value(QStringLiteral("sessionID")).toString() == QLatin1String("2"))
                alice = session.toObject();
        }
        QCOMPARE(alice.value(QStringLiteral("userUPN")).toString(), QStringLiteral("alice@corp.example"));
        QCOMPARE(alice.value(QStringLiteral("clientAddress")).toString(), QStringLiteral("10.0.0.7"));
        QCOMPARE(alice.value(QStringLiteral("sessionType")).toString(), QStringLiteral("DESKTOP"));
        QVERIFY(qAbs(alice.value(QStringLiteral("logonTime")).toString().toLongLong()
                     - QDateTime::currentMSecsSinceEpoch())
                < 600000);

        // A logon and a disconnect, each reported.
        const qsizetype before = requestBodies(agent, type).size();
        QVERIFY(hostctl(agent, {"sessions", "logon", "CORP", "carol"}));
        QTRY_VERIFY_WITH_TIMEOUT(sessionStates(requestBodies(agent, type).last()).contains(QStringLiteral("4:ACTIVE")), 60000);
        QCOMPARE(userOf(requestBodies(agent, type).last(), QStringLiteral("4")), QStringLiteral("carol"));
        // Carol's session taken over by dave between two scans: active before and after,
        // and still his logon, reported at once.
        const qsizetype beforeTakeOver = requestBodies(agent, type).size();
        QVERIFY(takeOver(agent.install().hostRoot(), 4, QStringLiteral("dave")));
        QVERIFY(agent.waitForLog(QStringLiteral("Session[ 4 ] user logon complete. User:  \"dave\"")));
        // A report of carol's logon may still have been on its way when the count was taken.
        const auto daveReported = [&agent, &type, beforeTakeOver] {
            const QList<QJsonObject> reports = requestBodies(agent, type);
            for (qsizetype i = beforeTakeOver; i < reports.size(); ++i) {
                if (userOf(reports.at(i), QStringLiteral("4")) == QLatin1String("dave"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(daveReported(), 60000);
        QVERIFY(hostctl(agent, {"sessions", "disconnect", "4"}));
        QTRY_VERIFY_WITH_TIMEOUT(sessionStates(requestBodies(agent, type).last()).contains(QStringLiteral("4:DISCONNECTED")),
                                 60000);
        QVERIFY(requestBodies(agent, type).size() >= before + 2);

        // A message to every session, then a log off of one.
        devcontrol::DevControlServer &server = agent.server();
        const QString message = server.sendChannelRequest(
            QStringLiteral("TakeSessionAction"),
            {{"sessionID", -1}, {"action", "message"}, {"title", "T"}, {"message", "hello"}, {"timeout", 0}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(agent, message).size(), 1, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(wtsActions(agent).size() >= 3, 120000);
        QCOMPARE(wtsActions(agent), (QStringList{"sendMessage 2", "sendMessage 3", "sendMessage 4"}));
        const QString logoff = server.sendChannelRequest(QStringLiteral("TakeSessionAction"),
                                                         {{"sessionID", 2}, {"action", "logoff"}, {"timeout", 1}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(agent, logoff).size(), 1, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(wtsActions(agent).contains(QStringLiteral("logoffSession 2")), 120000);
        auto host = vplat::sim::SimHost::open(agent.install().hostRoot());
        QCOMPARE(host.sessions().list().at(3).toObject().value(QStringLiteral("state")).toInt(), 8);
        QTRY_VERIFY_WITH_TIMEOUT(!sessionStates(requestBodies(agent, type).last()).contains(QStringLiteral("2:ACTIVE")), 60000);

        // An invitation for bob, made by his Remote Assistance.
        const QString assistance = server.sendChannelRequest(QStringLiteral("StartSessionAssistance"),
                                                             {{"sessionID", 3}, {"password", "Xy7-pass"}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(agent, assistance).size(), 1, 60000);
        const QJsonObject answer = QJsonDocument::fromJson(answersTo(agent, assistance).first().body.toUtf8()).object();
        QCOMPARE(answer.value(QStringLiteral("error_code")).toInt(), 0);
        QVERIFY2(answer.value(QStringLiteral("invitation")).toString().contains(QStringLiteral("USERNAME=\"bob\"")),
                 qPrintable(answer.value(QStringLiteral("invitation")).toString()));

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(agent.waitForLogWritersToEnd());
        QVERIFY(!agent.log().contains(QStringLiteral("Xy7-pass")));
    }

    // A drain warns every session twice over its time-out, then logs them off, and refuses
    // new connections until it ends; a restart runs at its time-out; a long pause runs the
    // start-up script again and the next address goes to the server as the resume's.
    void machineActionsAndPower()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        QVERIFY(startWithTwoUsers(agent, 0.05));
        devcontrol::DevControlServer &server = agent.server();
        const auto admission = [&agent, &server] {
            const QString id = server.sendChannelRequest(QStringLiteral("CanTakeConnection"));
            if (!QTest::qWaitFor([&] { return answersTo(agent, id).size() == 1; }, 60000))
                return QJsonObject();
            return QJsonDocument::fromJson(answersTo(agent, id).first().body.toUtf8()).object();
        };

        server.sendChannelRequest(QStringLiteral("TakeMachineAction"),
                                  {{"action", "drain"}, {"totalTimeout", 60}, {"totalWarnings", 2}});
        QTRY_VERIFY_WITH_TIMEOUT(wtsActions(agent).contains(QStringLiteral("logoffSession 3")), 120000);
        QCOMPARE(wtsActions(agent), (QStringList{"sendMessage 2", "sendMessage 3", "sendMessage 2", "sendMessage 3",
                                                 "logoffSession 2", "logoffSession 3"}));
        const QJsonObject drained = admission();
        QCOMPARE(drained.value(QStringLiteral("canTakeConnection")).toBool(true), false);
        QCOMPARE(drained.value(QStringLiteral("reason")).toString(),
                 QStringLiteral("Machine is in maintenance mode , can NOT accept new sessions"));

        // Out of the drain, and without sessions, the desktop takes a connection again.
        const QString outOfDrain =
            server.sendChannelRequest(QStringLiteral("TakeMachineAction"), {{"action", "outofdrain"}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(agent, outOfDrain).size(), 1, 60000);
        const QString type = QStringLiteral("AgentAPIUpdateSessions");
        QTRY_VERIFY_WITH_TIMEOUT(sessionStates(requestBodies(agent, type).last()).isEmpty(), 60000);
        QCOMPARE(admission().value(QStringLiteral("canTakeConnection")).toBool(false), true);

        server.sendChannelRequest(QStringLiteral("TakeMachineAction"),
                                  {{"action", "restart"}, {"totalTimeout", 20}, {"totalWarnings", 1}});
        const auto restarted = [&agent] {
            auto host = vplat::sim::SimHost::open(agent.install().hostRoot());
            for (const QJsonObject &entry : host.journal().entries(QStringLiteral("processes"))) {
                const QString text = QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact));
                if (text.contains(QLatin1String("shutdown.exe")) && text.contains(QLatin1String("-r")))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(restarted(), 60000);

        // A pause longer than 10 s (0.5 s at this scale): the resume runs the start-up
        // script again.
        QVERIFY(hostctl(agent, {"power", "suspend"}));
        QVERIFY(agent.waitForLog(QStringLiteral("VMAgentModule::onSystemPowerPausing")));
        // Every run of the script before the pause is in the log by now.
        const QString startUp = QStringLiteral("AgentModule::startVLStartUpScript");
        const qsizetype startUps = agent.log().count(startUp);
        // The pause itself must last: time passing is what is tested here.
        QTest::qWait(1500);
        QVERIFY(hostctl(agent, {"power", "resume"}));
        QVERIFY(agent.waitForLog(startUp, 60000, startUps + 1));
        QVERIFY(hostctl(agent, {"network", "address", "eth0", "10.0.0.9/24"}));
        const auto reasons = [&server] {
            QStringList list;
            for (const QJsonObject &entry : server.journalFor(QStringLiteral("AgentAPIUpdateInformation")))
                list << QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8())
                            .object()
                            .value(QStringLiteral("updateVmInfoReason"))
                            .toString();
            return list;
        };
        QTRY_VERIFY_WITH_TIMEOUT(reasons().contains(QStringLiteral("SYSTEM_POWER_RESUMED")), 60000);

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }

    // A stop of the service ends the wait for an invitation the program never saves,
    // within the first of the five looks for it.
    void stopDuringAnInvitation()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        // One look at the file lasts 30 s at this scale: the stop, a sanitizer process of its
        // own, comes within it on a loaded machine too.
        QVERIFY(startWithTwoUsers(agent, 3.0));
        auto host = vplat::sim::SimHost::open(agent.install().hostRoot());
        QVERIFY(host.programs().rule(QStringLiteral("msra.exe"), vplat::ProgStubRule{QString(), {}, {}, 0, 600000, {}}));
        const QString assistance = agent.server().sendChannelRequest(QStringLiteral("StartSessionAssistance"),
                                                                     {{"sessionID", 2}, {"password", "Xy7-pass"}});
        QVERIFY(agent.waitForLog(QStringLiteral("ReTry:  0")));
        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(agent.waitForLogWritersToEnd());
        const QString log = agent.log();
        QVERIFY(log.contains(QStringLiteral("Agent is going down, remote assistance invitation will not be read")));
        QVERIFY2(!log.contains(QStringLiteral("ReTry:  1")), "the stop came after the first look was over");
    }
};

VELMORA_TEST(TstSessionsE2e, "sessions")
#include "tst_sessions.moc"
