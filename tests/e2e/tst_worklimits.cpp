#include "agentlog.h"
#include "agentrequests.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/scm.h"
#include "vplat/sim/simhost.h"

#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

// The installed agent applies the control server's work hours and time limits to the
// simulated machine's sessions: an idle session outside work hours is warned and then
// disconnected, a session disconnected too long is logged off.
class TstWorkLimitsE2e : public QObject {
    Q_OBJECT

    // "action id" of the host's session actions, with "|timeout" for message boxes.
    static QStringList wtsActions(InstalledAgent &agent)
    {
        QStringList actions;
        auto host = vplat::sim::SimHost::open(agent.install().hostRoot());
        for (const QJsonObject &entry : host.journal().entries(QStringLiteral("wts"))) {
            QString text = entry.value(QStringLiteral("action")).toString() + QLatin1Char(' ')
                           + QString::number(entry.value(QStringLiteral("sessionId")).toInteger());
            if (entry.contains(QStringLiteral("timeout")))
                text += QLatin1Char('|') + QString::number(entry.value(QStringLiteral("timeout")).toInteger());
            actions << text;
        }
        return actions;
    }

private Q_SLOTS:
    void idleAndDisconnectedSessions()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        QString error;
        // A poll every 1.5 s, the 300-s warning 15 s.
        QVERIFY2(agent.setUpVM(0.05, &error), qPrintable(error));
        QVERIFY(hostctl(agent, {"sessions", "logon", "CORP", "alice"}));
        QVERIFY(hostctl(agent, {"sessions", "logon", "CORP", "bob"}));
        QVERIFY(agent.installAndRegisterWithToken());
        QVERIFY(agent.waitForChannelReady());
        devcontrol::DevControlServer &server = agent.server();

        // No work day at all: off hours now, and alice idle for 20 of the allowed 10 min.
        QVERIFY(hostctl(agent, {"sessions", "idle", "2", "1200"}));
        QVERIFY(!server.sendChannelMessage(QStringLiteral("AgentInfo"), QStringLiteral("Response"), QString(),
                                           {{"calendarHours",
                                             QJsonObject{{"startTime", "09:00"},
                                                         {"endTime", "17:00"},
                                                         {"activeDays", "0"},
                                                         {"idleTimeout", 600},
                                                         {"action", "disconnect"}}}})
                     .isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(wtsActions(agent).contains(QStringLiteral("disconnectSession 2")), 120000);
        const QStringList calendar = wtsActions(agent);
        QVERIFY2(calendar.indexOf(QStringLiteral("sendMessage 2|299")) >= 0
                     && calendar.indexOf(QStringLiteral("sendMessage 2|299"))
                            < calendar.indexOf(QStringLiteral("disconnectSession 2")),
                 qPrintable(calendar.join(QLatin1Char(','))));

        // Disconnected for 2 min of the allowed 1.
        QVERIFY(!server
                     .sendChannelMessage(QStringLiteral("AgentInfo"), QStringLiteral("Response"), QString(),
                                         {{"timeLimitsPolicy",
                                           QJsonObject{{"timeLimits", QJsonObject{{"disconnectedTimeout", 1}}}}}})
                     .isEmpty());
        QVERIFY(agent.waitForLog(QStringLiteral("Got new Timelimit schedule")));
        QVERIFY(hostctl(agent, {"sessions", "disconnect", "3", "--ago", "120"}));
        QTRY_VERIFY_WITH_TIMEOUT(wtsActions(agent).contains(QStringLiteral("logoffSession 3")), 120000);

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstWorkLimitsE2e, "worklimits")
#include "tst_worklimits.moc"
