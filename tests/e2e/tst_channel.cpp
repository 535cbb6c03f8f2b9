#include "channelframe.h"
#include "installedagent.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "vplat/scm.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using devcontrol::ChannelFrame;

// The installed agent, once registered, opens the command channel at the address the
// server hands out and announces itself after every connection: on the first connection
// after a start of this persistent VM it asks for an upgrade first.
class TstChannel : public QObject {
    Q_OBJECT

    InstalledAgent m_agent;

    // The channel's story from the journal: "open", "close <code>", "<- Name" for the
    // agent's frames and "-> Name" for the server's, keep-alive left out.
    QStringList story()
    {
        QStringList lines;
        for (const QJsonObject &entry : m_agent.server().journal()) {
            const QString method = entry.value(QStringLiteral("method")).toString();
            const QString frame = entry.value(QStringLiteral("frame")).toString();
            if (method == QLatin1String("WS-OPEN"))
                lines << QStringLiteral("open");
            else if (method == QLatin1String("WS-CLOSE"))
                lines << QStringLiteral("close %1").arg(entry.value(QStringLiteral("code")).toInt());
            else if ((method == QLatin1String("WS-RECV") || method == QLatin1String("WS-SEND")) && frame != QLatin1String("Ping")
                     && frame != QLatin1String("Pong"))
                lines << (method == QLatin1String("WS-RECV") ? QStringLiteral("<- ") : QStringLiteral("-> "))
                             + ChannelFrame::parse(frame).messageName();
        }
        return lines;
    }

    QList<ChannelFrame> agentFrames(const QString &name)
    {
        QList<ChannelFrame> frames;
        for (const QJsonObject &entry : m_agent.server().journal()) {
            if (entry.value(QStringLiteral("method")).toString() != QLatin1String("WS-RECV"))
                continue;
            const ChannelFrame frame = ChannelFrame::parse(entry.value(QStringLiteral("frame")).toString());
            if (frame.messageName() == name)
                frames.append(frame);
        }
        return frames;
    }

    // The story since its line `from`, as one text.
    QString storyFrom(qsizetype from) { return story().mid(from).join(QLatin1Char('|')); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // The 60 s check every 6 s: far longer than an address request and a TLS handshake
        // on a loaded machine, so no check cuts a connection being made.
        QVERIFY2(m_agent.setUpVM(0.1, &error), qPrintable(error));
        QVERIFY(vplat::sim::SimHost::open(m_agent.install().hostRoot())
                    .machine()
                    .setHostName(QStringLiteral("e2e-vm"), QStringLiteral("corp.example")));
    }

    void cleanupTestCase() { m_agent.tearDown(); }

    void channelOpensAndAnnounces()
    {
        devcontrol::DevControlServer &server = m_agent.server();
        // The first question is offered an upgrade whose installer the server does not have:
        // the agent goes on.
        server.setReply(QStringLiteral("GetUpgradeURL"),
                        QJsonArray{QJsonObject{{"upgradeURL", "{BASE}files/setup.msi?sig=secret"}}, QJsonObject()});
        QVERIFY(m_agent.installAndRegisterWithToken());
        QTRY_VERIFY_WITH_TIMEOUT(storyFrom(0).contains(QStringLiteral("<- Ready")), InstalledAgent::kStartBoundMs);
        QVERIFY2(storyFrom(0).startsWith(QStringLiteral("open|<- GetUpgradeURL|-> GetUpgradeURL|<- AgentInfo|<- Ready")),
                 qPrintable(storyFrom(0)));
        const QJsonObject info = QJsonDocument::fromJson(agentFrames(QStringLiteral("AgentInfo")).first().body.toUtf8()).object();
        QCOMPARE(info.value(QStringLiteral("hostName")).toString(), QStringLiteral("e2e-vm.corp.example"));
        QCOMPARE(info.value(QStringLiteral("ipAddress")).toString(), QStringLiteral("10.0.0.5"));
        QVERIFY(!info.value(QStringLiteral("agentVersion")).toString().isEmpty());
        // Logged before the announcement, but written by the log's own thread.
        QVERIFY(m_agent.waitForLog(QStringLiteral("Failed to download Installer from ")));
        QVERIFY(!m_agent.log().contains(QStringLiteral("sig=secret")));

        // Closed by the server: the next check reconnects and announces again, without the
        // upgrade question.
        qsizetype from = story().size();
        QVERIFY(server.closeChannel(-1) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(storyFrom(from).contains(QStringLiteral("<- Ready")), 60000);
        QVERIFY2(storyFrom(from).startsWith(QStringLiteral("close 1000|open|<- AgentInfo|<- Ready")),
                 qPrintable(storyFrom(from)));

        // The server restarts on its port: the same again.
        from = story().size();
        const quint16 port = server.port();
        server.stop();
        QVERIFY(server.start(port));
        QTRY_VERIFY_WITH_TIMEOUT(storyFrom(from).contains(QStringLiteral("<- Ready")), 60000);
        QVERIFY2(storyFrom(from).contains(QStringLiteral("open|<- AgentInfo|<- Ready")), qPrintable(storyFrom(from)));
        QVERIFY(!storyFrom(from).contains(QStringLiteral("GetUpgradeURL")));

        // A restart of the service asks again; no upgrade is on offer now. Its stop closes
        // the channel with 1000.
        from = story().size();
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(storyFrom(from).startsWith(QStringLiteral("close 1000")), 60000);
        from = story().size();
        QCOMPARE(m_agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(storyFrom(from).contains(QStringLiteral("<- Ready")), InstalledAgent::kStartBoundMs);
        QVERIFY2(storyFrom(from).startsWith(QStringLiteral("open|<- GetUpgradeURL|-> GetUpgradeURL|<- AgentInfo|<- Ready")),
                 qPrintable(storyFrom(from)));

        // "websocketserver" in the override file takes the place of the handed-out address.
        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
        const QString address = server.channelUrl();
        QFile override(m_agent.install().installDir() + QStringLiteral("/override.ini"));
        QVERIFY(override.open(QIODevice::WriteOnly));
        override.write("[control]\nurl=" + server.baseUrl().toString().toUtf8() + "\nwebsocketserver=" + address.toUtf8()
                       + "\n" + distantMaintenanceWindow());
        override.close();
        from = m_agent.server().journal().size();
        QCOMPARE(m_agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(storyFrom(0).count(QStringLiteral("<- Ready")) >= 5, InstalledAgent::kStartBoundMs);
        QStringList openedAt;
        for (const QJsonObject &entry : m_agent.server().journal().mid(from)) {
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("WS-OPEN"))
                openedAt << entry.value(QStringLiteral("path")).toString();
        }
        QCOMPARE(openedAt, QStringList{QUrl(address).path()});

        QCOMPARE(m_agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstChannel, "channel")
#include "tst_channel.moc"
