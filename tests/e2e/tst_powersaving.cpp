#include "agentlog.h"
#include "agentrequests.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/scm.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>


// The installed agent on a single-user desktop offers the unused machine for pausing and
// reports the user's connection starting and ending, with the server's errors in between.
class TstPowerSavingE2e : public QObject {
    Q_OBJECT

    // "STATE user", for each connection event of every post, in order.
    static QStringList connectionEvents(InstalledAgent &agent)
    {
        QStringList events;
        for (const QJsonObject &body : requestBodies(agent, QStringLiteral("AgentAPIUpdateUserConnections"))) {
            for (const QJsonValue &event : body.value(QStringLiteral("connections")).toArray())
                events << event.toObject().value(QStringLiteral("connectionState")).toString() + QLatin1Char(' ')
                              + event.toObject().value(QStringLiteral("userName")).toString();
        }
        return events;
    }

private Q_SLOTS:
    void pauseAndConnections()
    {
        InstalledAgent agent;
        const auto printLog = qScopeGuard([&agent] { printAgentLogIfFailed(agent); });
        // A minute lasts 1.2 s: the agent's periodic collectors do not crowd the server.
        QString error;
        QVERIFY2(agent.setUpVM(0.02, &error), qPrintable(error));
        devcontrol::DevControlServer &server = agent.server();
        server.setReply(QStringLiteral("AgentAPIUpdateUserConnections"),
                        QJsonArray{QJsonObject{{"httpStatus", 503}}, QJsonObject{}});
        server.setReply(QStringLiteral("AgentAPIReadyToPause"),
                        QJsonArray{QJsonObject{{"status", "Error"}, {"retryPauseAfter", 2}},
                                   QJsonObject{{"status", "Success"}}});
        QVERIFY(agent.installAndRegisterWithToken());
        // The agent logs its readiness before its Ready goes out, which may wait for the
        // channel to open: the server answers only once its journal shows the Ready.
        QVERIFY(agent.waitForChannelReady());

        // The policy finds no session and starts the wait for a pause: the user's logon
        // must be seen within its 15 minutes (18 s), on loaded cores under the sanitizers,
        // or the agent offers the unused machine.
        QVERIFY(!server.sendChannelMessage(
                           QStringLiteral("AgentInfo"), QStringLiteral("Response"), QStringLiteral("info-ps"),
                           {{"timeLimitsPolicy",
                             QJsonObject{{"powerSaving", QJsonObject{{"shiftDuration", 0}, {"sleepAfterDisconnect", 15}}}}},
                            {"vlConnectionPolicy", QJsonObject{{"inactivityTime", 5}}}})
                     .isEmpty());
        QVERIFY(agent.waitForLog(QStringLiteral("Got new vlconnection settings")));

        QVERIFY(hostctl(agent, {"sessions", "logon", "CORP", "alice"}));
        // The refused START is posted again after a pause of 1.2 s at this scale: a loaded
        // machine may look only once that second post is there too.
        QTRY_COMPARE_WITH_TIMEOUT(connectionEvents(agent).value(0), QStringLiteral("START alice"), 60000);
        QVERIFY(connectionEvents(agent).size() <= 2);
        // The refused START must be back with the agent before the session ends: a disconnect
        // handled first would send the END alone and the START after it.
        QVERIFY(agent.waitForLog(QStringLiteral("O1VLConnectionManager::copyFailedConnectionsForRetry")));

        const qint64 beforeDisconnect = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(hostctl(agent, {"sessions", "disconnect", "2", "--ago", "400"}));
        const qint64 afterDisconnect = QDateTime::currentMSecsSinceEpoch();
        // Disconnected longer than the 5 min of inactivity: the END comes with the failed START.
        QTRY_COMPARE_WITH_TIMEOUT(connectionEvents(agent),
                                  (QStringList{"START alice", "START alice", "END alice"}), 120000);
        const QList<QJsonObject> posts = requestBodies(agent, QStringLiteral("AgentAPIUpdateUserConnections"));
        const QJsonObject start = posts.first().value(QStringLiteral("connections")).toArray().first().toObject();
        const QJsonObject end = posts.last().value(QStringLiteral("connections")).toArray().last().toObject();
        QCOMPARE(end.value(QStringLiteral("userConnectionId")), start.value(QStringLiteral("userConnectionId")));
        QCOMPARE(start.value(QStringLiteral("connectionEndTime")).toString(), QString());
        const qint64 endTime = end.value(QStringLiteral("connectionEndTime")).toString().toLongLong();
        QVERIFY2(endTime >= beforeDisconnect - 400000 - 1000 && endTime <= afterDisconnect - 400000 + 1000,
                 qPrintable(QString::number(endTime)));

        // Asked, refused with a retry after 2 minutes, asked again.
        QTRY_COMPARE_WITH_TIMEOUT(requestBodies(agent, QStringLiteral("AgentAPIReadyToPause")).size(), 2, 120000);
        for (const QJsonObject &pause : requestBodies(agent, QStringLiteral("AgentAPIReadyToPause")))
            QCOMPARE(pause.value(QStringLiteral("pauseReason")).toString(), QStringLiteral("OFF_HOUR_DISCONECTED"));

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstPowerSavingE2e, "powersaving")
#include "tst_powersaving.moc"
