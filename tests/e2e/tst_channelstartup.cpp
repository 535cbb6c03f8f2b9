#include "agentlog.h"
#include "channelframe.h"
#include "installedagent.h"
#include "testregistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>

using devcontrol::ChannelFrame;
using devcontrol::DevControlServer;

// The control server asks its question the moment the channel is up, before the agent
// has said anything: the agent answers it under its Message-Id.
class TstChannelStartupE2e : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    // The journal's index of the agent's first frame matching, -1 when there is none.
    qsizetype agentFrame(const std::function<bool(const ChannelFrame &)> &matches)
    {
        const QList<QJsonObject> journal = m_agent.server().journal();
        for (qsizetype i = 0; i < journal.size(); ++i) {
            if (journal.at(i).value(QStringLiteral("method")).toString() == QLatin1String("WS-RECV")
                && matches(ChannelFrame::parse(journal.at(i).value(QStringLiteral("frame")).toString())))
                return i;
        }
        return -1;
    }
    qsizetype agentRequest(const QString &name)
    {
        return agentFrame([&name](const ChannelFrame &frame) { return frame.messageName() == name; });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // The channel's liveness check 6 s: a loaded machine's keep-alive round stays well within it.
        QVERIFY2(m_agent.setUpVM(0.05, &error), qPrintable(error));
    }

    // The whole log: what a failure here is about, the channel's first seconds, lies at its start.
    void cleanup() { printAgentLogIfFailed(m_agent, -1); }
    void cleanupTestCase() { m_agent.tearDown(); }

    void requestRightAfterTheHandshake()
    {
        DevControlServer &server = m_agent.server();
        QString asked;
        connect(&server, &DevControlServer::channelOpened, this, [&server, &asked](int channel) {
            if (asked.isEmpty())
                asked = server.sendChannelRequest(QStringLiteral("CanTakeConnection"), {}, channel);
        });
        QVERIFY(m_agent.installAndRegisterWithToken());
        QTRY_VERIFY_WITH_TIMEOUT(agentRequest(QStringLiteral("Ready")) >= 0, InstalledAgent::kStartBoundMs);
        QVERIFY(!asked.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(agentFrame([&asked](const ChannelFrame &frame) { return frame.messageId() == asked; }) >= 0,
                                 30000);
        const qsizetype answer = agentFrame([&asked](const ChannelFrame &frame) { return frame.messageId() == asked; });
        const ChannelFrame frame = ChannelFrame::parse(
            server.journal().at(answer).value(QStringLiteral("frame")).toString());
        QCOMPARE(frame.messageName(), QStringLiteral("CanTakeConnection"));
        QCOMPARE(frame.messageType(), QStringLiteral("Response"));
        QVERIFY(QJsonDocument::fromJson(frame.body.toUtf8()).object().contains(QStringLiteral("canTakeConnection")));
        // The question went out before the agent's first words.
        qsizetype sent = -1;
        const QList<QJsonObject> journal = server.journal();
        for (qsizetype i = 0; i < journal.size() && sent < 0; ++i) {
            if (journal.at(i).value(QStringLiteral("method")).toString() == QLatin1String("WS-SEND")
                && ChannelFrame::parse(journal.at(i).value(QStringLiteral("frame")).toString()).messageId() == asked)
                sent = i;
        }
        QVERIFY(sent >= 0);
        QVERIFY(sent < agentRequest(QStringLiteral("GetUpgradeURL")));
        QVERIFY(sent < agentRequest(QStringLiteral("Ready")));
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
    }
};

VELMORA_TEST(TstChannelStartupE2e, "channelstartup")
#include "tst_channelstartup.moc"
