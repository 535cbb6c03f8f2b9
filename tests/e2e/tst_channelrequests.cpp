#include "channelanswers.h"
#include "channelframe.h"
#include "installedagent.h"
#include "scmjournal.h"
#include "testregistry.h"

#include "vplat/sim/simhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using devcontrol::ChannelFrame;

// The installed agent answers the control server's requests on the channel, each answer
// under the request's Message-Id, and takes the standing orders of an AgentInfo answer.
class TstChannelRequestsE2e : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    QList<ChannelFrame> answersTo(const QString &messageId) { return channelAnswersTo(m_agent.server(), messageId); }
    QStringList startedProcesses()
    {
        auto host = vplat::sim::SimHost::open(m_agent.install().hostRoot());
        return startedCommandLines(host.journal().entries(QStringLiteral("processes")));
    }
    // The journal's index of the first entry of that method after `from` with a frame of
    // that id (any frame when the id is empty); -1 when there is none.
    qsizetype journalIndex(const QString &method, const QString &messageId, qsizetype from = 0)
    {
        const QList<QJsonObject> journal = m_agent.server().journal();
        for (qsizetype i = from; i < journal.size(); ++i) {
            if (journal.at(i).value(QStringLiteral("method")).toString() != method)
                continue;
            if (messageId.isEmpty()
                || ChannelFrame::parse(journal.at(i).value(QStringLiteral("frame")).toString()).messageId() == messageId)
                return i;
        }
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // The 60 s check every 6 s, the liveness limit 12 s: the channel the requests come
        // over is never cut by a check racing a handshake on a loaded machine.
        QVERIFY2(m_agent.setUpVM(0.1, &error, QStringLiteral("52:54:00:12:34:57"), QStringLiteral("10.0.0.6")), qPrintable(error));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void requestsAndAnswers()
    {
        devcontrol::DevControlServer &server = m_agent.server();
        QVERIFY(m_agent.installAndRegisterWithToken());
        // The announcement has come over the open channel: the agent's requests are wired.
        QVERIFY(m_agent.waitForChannelReady());

        const QString session = server.sendChannelRequest(QStringLiteral("TakeSessionAction"),
                                                          {{"sessionID", 2}, {"action", "logoff"}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(session).size(), 1, 30000);
        QCOMPARE(answersTo(session).first().messageType(), QStringLiteral("Response"));
        QCOMPARE(answersTo(session).first().body, QString());

        const QString policy = server.sendChannelRequest(QStringLiteral("PolicyNotification"), {{"policy_hash", "h-e2e-1"}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(policy).size(), 1, 30000);
        QCOMPARE(answersTo(policy).first().body, QStringLiteral(R"({"policy_hash":"h-e2e-1"})"));
        QVERIFY(m_agent.waitForLog(QStringLiteral("Received policy notification :  \"h-e2e-1\"")));

        const QString canTake = server.sendChannelRequest(QStringLiteral("CanTakeConnection"));
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(canTake).size(), 1, 30000);
        // A desktop without a session, whose remote-desktop settings cannot be read, accepts.
        const QJsonObject admission = QJsonDocument::fromJson(answersTo(canTake).first().body.toUtf8()).object();
        QCOMPARE(admission.value(QStringLiteral("canTakeConnection")), QJsonValue(true));
        QCOMPARE(admission.value(QStringLiteral("reason")).toString(), QString());

        const qsizetype processReports = server.journalFor(QStringLiteral("AgentAPIUpdateProcessList")).size();
        const QString processes = server.sendChannelRequest(QStringLiteral("GetProcessList"), {{"sessionID", 2}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(processes).size(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(server.journalFor(QStringLiteral("AgentAPIUpdateProcessList")).size(),
                                  processReports + 1, 30000);

        // The standing orders: the hash goes to the policy manager, the suspend is taken.
        QVERIFY(!server.sendChannelMessage(QStringLiteral("AgentInfo"), QStringLiteral("Response"),
                                           QStringLiteral("info-e2e"), {{"policy_hash", "h-info-2"}, {"suspend", true}})
                     .isEmpty());
        QVERIFY(m_agent.waitForLog(QStringLiteral("Received policy notification :  \"h-info-2\"")));
        QVERIFY(m_agent.waitForLog(QStringLiteral("emitted handleSuspendVM")));

        const QString restart = server.sendChannelRequest(QStringLiteral("TakeMachineAction"), {{"action", "restart"}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(restart).size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(startedProcesses().contains(QStringLiteral("shutdown.exe -r -f -t 00")), 30000);

        // The deletion clean-up answers under the request's id before the channel closes.
        const QString remove = server.sendChannelRequest(QStringLiteral("TakeMachineAction"), {{"action", "markfordelete"}});
        QTRY_COMPARE_WITH_TIMEOUT(answersTo(remove).size(), 1, 60000);
        const QJsonObject cleaned = QJsonDocument::fromJson(answersTo(remove).first().body.toUtf8()).object();
        QVERIFY(cleaned.contains(QStringLiteral("errCode")));
        const qsizetype answered = journalIndex(QStringLiteral("WS-RECV"), remove);
        QTRY_VERIFY_WITH_TIMEOUT(journalIndex(QStringLiteral("WS-CLOSE"), QString(), answered) > answered, 60000);

        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
    }
};

VELMORA_TEST(TstChannelRequestsE2e, "channelrequests")
#include "tst_channelrequests.moc"
