#include "channelframe.h"
#include "devcontrolserver.h"
#include "httptestclient.h"
#include "testregistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <utility>

#include <sys/socket.h>

using devcontrol::ChannelFrame;
using devcontrol::DevControlServer;

namespace {

// A bound for the server and its clients on this thread, generous for a loaded machine.
constexpr int ChannelWaitMs = 60000;

// A command-channel client as the agent's is, trusting the server's CA.
std::unique_ptr<QWebSocket> openChannel(const DevControlServer &server, const QString &url)
{
    auto socket = std::make_unique<QWebSocket>(QString(), QWebSocketProtocol::Version13);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(server.caCertificate());
    socket->setSslConfiguration(tls);
    socket->open(QUrl(url));
    return socket;
}

QList<QJsonObject> entriesOf(const DevControlServer &server, const QString &method)
{
    QList<QJsonObject> result;
    const QList<QJsonObject> all = server.journal();
    for (const QJsonObject &entry : all) {
        if (entry.value("method").toString() == method)
            result.append(entry);
    }
    return result;
}

// A channel opened by hand over TLS, as a client that writes its frames itself: the
// upgrade request, then its answer read.
bool upgradeRawChannel(DevControlServer &server, QSslSocket &socket)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(server.caCertificate());
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    // The server answers on this thread: wait through the event loop.
    if (!QTest::qWaitFor([&] { return socket.isEncrypted(); }, ChannelWaitMs))
        return false;
    const QUrl url(server.channelUrl());
    socket.write("GET " + url.path().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(url.port())
                 + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray answer;
    return QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return answer.contains("\r\n\r\n");
        },
        ChannelWaitMs)
        && answer.startsWith("HTTP/1.1 101");
}

// A client's close frame with that code, masked as a client's frames are.
QByteArray maskedCloseFrame(quint16 code)
{
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    QByteArray frame("\x88\x82", 2);
    frame.append(mask, 4);
    frame.append(char((code >> 8) ^ mask[0]));
    frame.append(char((code & 0xFF) ^ mask[1]));
    return frame;
}

}  // namespace

class TstDevControlChannel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void requestsAndResponsesOverTheSamePort()
    {
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        QSignalSpy opened(&server, &DevControlServer::channelOpened);
        const QString url = server.channelUrl();
        QCOMPARE(QUrl(url).port(), int(server.port()));
        auto client = openChannel(server, url);
        QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::ConnectedState, ChannelWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, ChannelWaitMs);
        const int id = opened.first().first().toInt();

        const QList<DevControlServer::Channel> channels = server.channels();
        QCOMPARE(channels.size(), 1);
        QCOMPARE(channels.first().path, QUrl(url).path());

        // A request with a body: three header lines in name order, two line feeds, compact JSON.
        const QString messageId = server.sendChannelRequest(QStringLiteral("TakeMachineAction"),
                                                            {{"action", 2}, {"reason", "drain"}});
        QVERIFY(!messageId.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, ChannelWaitMs);
        QCOMPARE(received.first().first().toString(),
                 QStringLiteral("Message-Id:%1\nMessage-Name:TakeMachineAction\nMessage-Type:Request\n\n\n"
                                R"({"action":2,"reason":"drain"})").arg(messageId));
        QCOMPARE(messageId, messageId.toLower());
        QCOMPARE(messageId.size(), 36);

        // Without a body the frame ends with the last header line.
        const QString readyId = server.sendChannelRequest(QStringLiteral("CanShutdown"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, ChannelWaitMs);
        QCOMPARE(received.at(1).first().toString(),
                 QStringLiteral("Message-Id:%1\nMessage-Name:CanShutdown\nMessage-Type:Request\n").arg(readyId));

        // The agent's answer is journaled with its headers and body.
        QSignalSpy frames(&server, &DevControlServer::frameReceived);
        ChannelFrame request = ChannelFrame::parse(received.first().first().toString());
        const QString answer = ChannelFrame::responseTo(request, {{"result", 0}}).toText();
        client->sendTextMessage(answer);
        QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 1, ChannelWaitMs);
        QCOMPARE(frames.first().at(0).toInt(), id);
        QCOMPARE(frames.first().at(1).toString(), answer);
        const QJsonObject in = entriesOf(server, QStringLiteral("WS-RECV")).first();
        QCOMPARE(in.value("frame").toString(), answer);
        QCOMPARE(in.value("channel").toInt(), id);
        const QJsonObject headers = in.value("headers").toObject();
        QCOMPARE(headers.value("Message-Id").toString(), messageId);
        QCOMPARE(headers.value("Message-Name").toString(), QStringLiteral("TakeMachineAction"));
        QCOMPARE(headers.value("Message-Type").toString(), QStringLiteral("Response"));
        QCOMPARE(in.value("body").toString(), QStringLiteral(R"({"result":0})"));
        QCOMPARE(entriesOf(server, QStringLiteral("WS-SEND")).size(), 2);
        QCOMPARE(entriesOf(server, QStringLiteral("WS-OPEN")).size(), 1);

        QSignalSpy closed(&server, &DevControlServer::channelClosed);
        client->close();
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, ChannelWaitMs);
        QVERIFY(server.channels().isEmpty());
        QCOMPARE(entriesOf(server, QStringLiteral("WS-CLOSE")).size(), 1);
        QVERIFY(server.sendChannelRequest(QStringLiteral("CanShutdown")).isEmpty());
    }

    // The server frees every connection when it goes, with no event loop turning after it:
    // a channel's TLS socket, which the WebSocket layer would free only in a deferred
    // delete, a channel whose end is still to be journaled, and a request whose answer is
    // held. A test ends right after its server; what is left then is a leak at exit.
    void serverGoesWithEveryConnection()
    {
        auto server = std::make_unique<DevControlServer>();
        server->setPingInterval(0);
        QVERIFY(server->start());
        server->setReply(QStringLiteral("AgentAPIHeld"), QJsonObject{{"hold", "never"}});
        // Each socket the server has as it reads a request: that of an upgrade is handed on.
        QList<QPointer<QObject>> sockets;
        DevControlServer *const going = server.get();
        connect(going, &DevControlServer::journaled, going, [going, &sockets] {
            const QList<QSslSocket *> all = going->findChildren<QSslSocket *>();
            for (QSslSocket *socket : all)
                sockets.append(socket);
        });
        QSignalSpy closed(server.get(), &DevControlServer::channelClosed);
        auto open = openChannel(*server, server->channelUrl());
        auto ending = openChannel(*server, server->channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server->channels().size(), 2, ChannelWaitMs);
        const int endingId = server->channels().last().id;
        HttpTestClient http({server->caCertificate()});
        const QByteArray body = R"({"agentAPIType":"AgentAPIHeld"})";
        http.startPost(server->baseUrl().resolved(QUrl(QStringLiteral("api/agent/v1/"))), body,
                       HttpTestClient::agentHeaders(body));
        QTRY_COMPARE_WITH_TIMEOUT(server->heldAnswers(QStringLiteral("never")), 1, ChannelWaitMs);
        // The server's end of a channel broken off: its close is journaled in a later turn.
        QCOMPARE(server->dropChannel(endingId), endingId);
        QCOMPARE(server->channels().size(), 1);
        QVERIFY(closed.isEmpty());
        QVERIFY(sockets.size() >= 3);
        QList<QPointer<QObject>> webSockets;
        for (QWebSocket *socket : server->findChildren<QWebSocket *>())
            webSockets.append(socket);
        QCOMPARE(webSockets.size(), 2);

        server.reset();
        for (const QPointer<QObject> &socket : std::as_const(sockets))
            QVERIFY(!socket);
        for (const QPointer<QObject> &socket : std::as_const(webSockets))
            QVERIFY(!socket);
        // The channel that broke off is journaled as it was before the server went.
        QCOMPARE(closed.size(), 1);
        QCOMPARE(closed.first().first().toInt(), endingId);
    }

    // A stop while the WebSocket layer has an upgrade still to read ends that socket at once
    // as well, and the client sees its end.
    void stopWhileAnUpgradeIsRead()
    {
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        QList<QPointer<QObject>> sockets;
        qsizetype leftAfterStop = -1;
        connect(&server, &DevControlServer::journaled, &server, [&server, &sockets, &leftAfterStop] {
            const QList<QSslSocket *> all = server.findChildren<QSslSocket *>();
            for (QSslSocket *socket : all)
                sockets.append(socket);
            // Queued before the WebSocket layer queues its reading of the upgrade.
            QMetaObject::invokeMethod(
                &server,
                [&server, &sockets, &leftAfterStop] {
                    server.stop();
                    leftAfterStop = std::count_if(sockets.cbegin(), sockets.cend(),
                                                  [](const QPointer<QObject> &socket) { return !socket.isNull(); });
                },
                Qt::QueuedConnection);
        });
        auto client = openChannel(server, server.channelUrl());
        QTRY_VERIFY_WITH_TIMEOUT(leftAfterStop >= 0, ChannelWaitMs);
        QVERIFY(!sockets.isEmpty());
        QCOMPARE(leftAfterStop, 0);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, ChannelWaitMs);
        QVERIFY(server.channels().isEmpty());
    }

    // A client that sends its upgrade and ends its connection at once leaves no channel
    // behind, whether the server reads the end before or after it has answered the upgrade:
    // the server would go on sending its keep-alive to nobody, and a count of what reached
    // the server would find those frames.
    void upgradeOfAClientGoneAtOnceLeavesNoChannel_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }
    void upgradeOfAClientGoneAtOnceLeavesNoChannel()
    {
        QFETCH(bool, reset);
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        QSslSocket gone;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(server.caCertificate());
        gone.setSslConfiguration(tls);
        gone.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(gone.isEncrypted(), ChannelWaitMs);
        const QUrl url(server.channelUrl());
        gone.write("GET " + url.path().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(url.port())
                   + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
        // The client ends its connection as soon as the server has read the upgrade, and
        // the server reads that end before its WebSocket layer reads the upgrade.
        const quint16 clientPort = gone.localPort();
        connect(&server, &DevControlServer::journaled, &gone, [&](const QJsonObject &entry) {
            if (entry.value("method").toString() != QLatin1String("GET") || gone.state() != QAbstractSocket::ConnectedState)
                return;
            if (reset) {
                const linger resetNow{1, 0};
                ::setsockopt(int(gone.socketDescriptor()), SOL_SOCKET, SO_LINGER, &resetNow, sizeof(resetNow));
                gone.abort();
            } else {
                gone.disconnectFromHost();
                gone.waitForDisconnected(ChannelWaitMs);
            }
            const QList<QSslSocket *> serverSockets = server.findChildren<QSslSocket *>();
            for (QSslSocket *socket : serverSockets) {
                if (socket->peerPort() == clientPort)
                    socket->waitForDisconnected(ChannelWaitMs);
            }
        });
        QVERIFY(gone.flush());
        QTRY_COMPARE_WITH_TIMEOUT(gone.state(), QAbstractSocket::UnconnectedState, ChannelWaitMs);
        // A channel opened after it is handled after it: once that one is open, the one of
        // the client that went has opened and closed again, or never opened.
        auto later = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(later->state(), QAbstractSocket::ConnectedState, ChannelWaitMs);
        const auto openChannels = [&server] {
            return entriesOf(server, QStringLiteral("WS-OPEN")).size() - entriesOf(server, QStringLiteral("WS-CLOSE")).size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(openChannels(), 1, ChannelWaitMs);
        QCOMPARE(server.channels().size(), 1);
        QCOMPARE(server.channels().first().id,
                 entriesOf(server, QStringLiteral("WS-OPEN")).last().value("channel").toInt());
        // Its transport broke off without a close handshake the server could read.
        for (const QJsonObject &close : entriesOf(server, QStringLiteral("WS-CLOSE")))
            QCOMPARE(close.value("code").toInt(), 1006);
    }

    void keepAlivePing()
    {
        DevControlServer server;
        server.setPingInterval(20);
        QVERIFY(server.start());
        auto client = openChannel(server, server.channelUrl());
        QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);
        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), ChannelWaitMs);
        QCOMPARE(received.first().first().toString(), QStringLiteral("Ping"));
        client->sendTextMessage(QStringLiteral("Pong"));
        QTRY_VERIFY_WITH_TIMEOUT(!entriesOf(server, QStringLiteral("WS-RECV")).isEmpty(), ChannelWaitMs);
        QCOMPARE(entriesOf(server, QStringLiteral("WS-RECV")).first().value("frame").toString(),
                 QStringLiteral("Pong"));
    }

    void onlyHandedOutAddressesConnect_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("status");
        QTest::newRow("unknown token") << QStringLiteral("/channel/0123456789abcdef") << QStringLiteral("403");
        QTest::newRow("other path") << QStringLiteral("/ws") << QStringLiteral("404");
    }
    void onlyHandedOutAddressesConnect()
    {
        QFETCH(QString, path);
        QFETCH(QString, status);
        DevControlServer server;
        QVERIFY(server.start());
        QSignalSpy journaled(&server, &DevControlServer::journaled);
        auto client = openChannel(server, QStringLiteral("wss://127.0.0.1:%1%2").arg(server.port()).arg(path));
        QSignalSpy errors(client.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), ChannelWaitMs);
        QVERIFY(client->state() != QAbstractSocket::ConnectedState);
        QVERIFY2(client->errorString().contains(status), qPrintable(client->errorString()));
        QVERIFY(server.channels().isEmpty());
        QCOMPARE(journaled.size(), 1);
        QCOMPARE(journaled.first().first().toJsonObject().value("path").toString(), path);
    }

    void adminSendsAndLists()
    {
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        HttpTestClient admin({server.caCertificate()});
        const QUrl connections = server.baseUrl().resolved(QUrl(QStringLiteral("admin/connections")));
        const QUrl send = server.baseUrl().resolved(QUrl(QStringLiteral("admin/send")));

        QCOMPARE(admin.wait(admin.startGet(connections)).json().value("connections").toArray().size(), 0);
        QCOMPARE(admin.postJson(send, {{"name", "CanShutdown"}}).status, 404);

        auto first = openChannel(server, server.channelUrl());
        auto second = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 2, ChannelWaitMs);
        QSignalSpy firstReceived(first.get(), &QWebSocket::textMessageReceived);
        QSignalSpy secondReceived(second.get(), &QWebSocket::textMessageReceived);

        const QJsonArray list = admin.wait(admin.startGet(connections)).json().value("connections").toArray();
        QCOMPARE(list.size(), 2);
        const int firstId = list.at(0).toObject().value("id").toInt();
        QVERIFY(list.at(0).toObject().value("path").toString().startsWith(QStringLiteral("/channel/")));

        const auto sent = admin.postJson(send, {{"name", "TakeSessionAction"},
                                                {"body", QJsonObject{{"sessionId", 2}}},
                                                {"connection", firstId}});
        QCOMPARE(sent.status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(firstReceived.size(), 1, ChannelWaitMs);
        const ChannelFrame frame = ChannelFrame::parse(firstReceived.first().first().toString());
        QCOMPARE(frame.messageId(), sent.json().value("messageId").toString());
        QCOMPARE(frame.messageName(), QStringLiteral("TakeSessionAction"));
        QCOMPARE(frame.messageType(), QStringLiteral("Request"));
        QCOMPARE(frame.body, QStringLiteral(R"({"sessionId":2})"));
        QVERIFY(secondReceived.isEmpty());

        // Without a connection named, the newest one gets it.
        QCOMPARE(admin.postJson(send, {{"name", "GetProcessList"}}).status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(secondReceived.size(), 1, ChannelWaitMs);

        // An answer to one of the agent's own requests: its type and the request's id.
        const auto response = admin.postJson(send, {{"name", "AgentInfo"},
                                                    {"type", "Response"},
                                                    {"messageId", "info-42"},
                                                    {"body", QJsonObject{{"suspend", true}}}});
        QCOMPARE(response.status, 200);
        QCOMPARE(response.json().value("messageId").toString(), QStringLiteral("info-42"));
        QTRY_COMPARE_WITH_TIMEOUT(secondReceived.size(), 2, ChannelWaitMs);
        const ChannelFrame answer = ChannelFrame::parse(secondReceived.last().first().toString());
        QCOMPARE(answer.messageType(), QStringLiteral("Response"));
        QCOMPARE(answer.messageId(), QStringLiteral("info-42"));
        QCOMPARE(answer.messageName(), QStringLiteral("AgentInfo"));
        QCOMPARE(answer.body, QStringLiteral(R"({"suspend":true})"));
        QCOMPARE(admin.postJson(send, {{"name", "X"}, {"type", "Reply"}}).status, 400);
        QCOMPARE(admin.postJson(send, {{"name", "X"}, {"messageId", 7}}).status, 400);
        QCOMPARE(admin.postJson(send, {{"name", "X"}, {"messageId", "a\nMessage-Type:Request"}}).status, 400);

        QCOMPARE(admin.postJson(send, {{"body", QJsonObject()}}).status, 400);
        QCOMPARE(admin.postJson(send, {{"name", "X"}, {"body", "text"}}).status, 400);
        QCOMPARE(admin.postJson(send, {{"name", "X"}, {"connection", 999}}).status, 404);
        // Admin traffic is not the agent's: the journal shows only channel events and frames.
        for (const QJsonObject &entry : server.journal())
            QVERIFY(!entry.value("path").toString().startsWith(QStringLiteral("/admin/")));
    }

    // The address request's built-in answer hands out a channel address the server accepts;
    // the agent's requests on the channel are answered from the script, by name.
    void handsOutAddressesAndAnswersRequests()
    {
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        HttpTestClient http({server.caCertificate()});
        const QJsonObject reply =
            http.postJson(server.baseUrl().resolved(QUrl(QStringLiteral("api/agent/v1/"))),
                          {{"agentAPIType", "AgentAPIPresignedUrl"}, {"vmRegKey", "k"}})
                .json();
        const QJsonObject response = reply.value("response").toObject();
        QCOMPARE(response.value("status").toString(), QStringLiteral("Success"));
        const QString url = response.value("url").toString();
        QVERIFY2(url.startsWith(QStringLiteral("wss://127.0.0.1:%1/channel/").arg(server.port())), qPrintable(url));

        auto client = openChannel(server, url);
        QSignalSpy received(client.get(), &QWebSocket::textMessageReceived);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::ConnectedState, ChannelWaitMs);

        const auto ask = [&](const QString &name, const QJsonObject &body = {}) {
            const ChannelFrame request = ChannelFrame::request(name, body);
            client->sendTextMessage(request.toText());
            return request;
        };
        // Built in: no upgrade on offer.
        const ChannelFrame upgrade = ask(QStringLiteral("GetUpgradeURL"), {{"agentVersion", "1"}});
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, ChannelWaitMs);
        ChannelFrame answer = ChannelFrame::parse(received.takeFirst().first().toString());
        QCOMPARE(answer.messageId(), upgrade.messageId());
        QCOMPARE(answer.messageName(), QStringLiteral("GetUpgradeURL"));
        QCOMPARE(answer.messageType(), QStringLiteral("Response"));
        QCOMPARE(answer.body, QStringLiteral(R"({"upgradeURL":""})"));

        // Scripted, in sequence: an offer first, then nothing; placeholders are filled in.
        server.setReply(QStringLiteral("GetUpgradeURL"),
                        QJsonArray{QJsonObject{{"upgradeURL", "{BASE}files/setup.msi"}}, QJsonObject{{"delayMs", 1}}});
        ask(QStringLiteral("GetUpgradeURL"));
        ask(QStringLiteral("GetUpgradeURL"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, ChannelWaitMs);
        QCOMPARE(ChannelFrame::parse(received.at(0).first().toString()).body,
                 QStringLiteral(R"({"upgradeURL":"%1files/setup.msi"})").arg(server.baseUrl().toString()));
        QCOMPARE(ChannelFrame::parse(received.at(1).first().toString()).body, QStringLiteral(R"({"upgradeURL":""})"));
        received.clear();

        // Requests without a script get no answer; responses are never answered. The
        // scripted sentinel behind them is the first frame back.
        ask(QStringLiteral("Ready"));
        client->sendTextMessage(ChannelFrame::responseTo(upgrade).toText());
        server.setReply(QStringLiteral("AgentInfo"), QJsonObject{{"maintenance", QJsonArray()}});
        const ChannelFrame info = ask(QStringLiteral("AgentInfo"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, ChannelWaitMs);
        answer = ChannelFrame::parse(received.first().first().toString());
        QCOMPARE(answer.messageId(), info.messageId());
        QCOMPARE(answer.body, QStringLiteral(R"({"maintenance":[]})"));
        received.clear();

        // A held answer waits for its release; the next request is answered meanwhile.
        server.setReply(QStringLiteral("AgentInfo"), QJsonObject{{"hold", "info"}, {"maintenance", QJsonArray()}});
        const ChannelFrame heldInfo = ask(QStringLiteral("AgentInfo"));
        QTRY_COMPARE_WITH_TIMEOUT(server.heldAnswers(QStringLiteral("info")), 1, ChannelWaitMs);
        ask(QStringLiteral("GetUpgradeURL"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, ChannelWaitMs);
        QCOMPARE(ChannelFrame::parse(received.first().first().toString()).messageName(),
                 QStringLiteral("GetUpgradeURL"));
        QCOMPARE(server.releaseHeld(QStringLiteral("info")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, ChannelWaitMs);
        answer = ChannelFrame::parse(received.at(1).first().toString());
        QCOMPARE(answer.messageId(), heldInfo.messageId());
        QCOMPARE(answer.body, QStringLiteral(R"({"maintenance":[]})"));
    }

    // WS-CLOSE carries the close code: the server's own, the peer's, or 1006 when the
    // connection broke off without a close handshake.
    void closeCodes()
    {
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        HttpTestClient admin({server.caCertificate()});
        const QUrl close = server.baseUrl().resolved(QUrl(QStringLiteral("admin/close")));
        QSignalSpy closed(&server, &DevControlServer::channelClosed);
        const auto lastClose = [&] { return entriesOf(server, QStringLiteral("WS-CLOSE")).last(); };

        auto byServer = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        QSignalSpy disconnected(byServer.get(), &QWebSocket::disconnected);
        QCOMPARE(server.closeChannel(-1, 4001), server.channels().first().id);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, ChannelWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, ChannelWaitMs);
        QCOMPARE(int(byServer->closeCode()), 4001);
        QCOMPARE(lastClose().value("code").toInt(), 4001);
        QCOMPARE(server.closeChannel(-1), -1);

        auto byAdmin = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        QCOMPARE(admin.postJson(close, {{"code", 999}}).status, 400);
        const auto closedByAdmin = admin.postJson(close, {});
        QCOMPARE(closedByAdmin.status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 2, ChannelWaitMs);
        QCOMPARE(closedByAdmin.json().value("connection").toInt(), lastClose().value("channel").toInt());
        QCOMPARE(lastClose().value("code").toInt(), 1000);
        QCOMPARE(admin.postJson(close, {}).status, 404);

        auto byPeer = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        // A socket closed with unread input (the TLS session tickets) is reset by the
        // kernel, which throws the close frame away before the server reads it: the peer
        // closes once a frame of the server's has shown that its input is read.
        QSignalSpy heard(byPeer.get(), &QWebSocket::textMessageReceived);
        server.sendChannelRequest(QStringLiteral("CanTakeConnection"), {});
        QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 1, ChannelWaitMs);
        byPeer->close(QWebSocketProtocol::CloseCodeGoingAway);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 3, ChannelWaitMs);
        QCOMPARE(lastClose().value("code").toInt(), 1001);

        auto brokenOff = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        brokenOff->abort();
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 4, ChannelWaitMs);
        QCOMPARE(lastClose().value("code").toInt(), 1006);

        // A peer that closes its end at once after its close frame, with a reset as a socket
        // with unread data does: the server reads the frame and the end of the transport in
        // one go, and the frame's code is the close's.
        QSslSocket resetting;
        QVERIFY(upgradeRawChannel(server, resetting));
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        const QByteArray closeFrame = maskedCloseFrame(1001);
        QCOMPARE(resetting.write(closeFrame), qint64(closeFrame.size()));
        QVERIFY(resetting.flush());
        const linger reset{1, 0};
        QCOMPARE(::setsockopt(int(resetting.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
        resetting.abort();
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 5, ChannelWaitMs);
        QCOMPARE(lastClose().value("code").toInt(), 1001);
    }

    // Only codes a receiver may get close a connection, through the admin interface and
    // the API alike; a drop breaks it off without a close frame.
    void closeCodesAndDrop_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("accepted");
        for (int code : {1000, 1003, 1007, 1011, 3000, 4999})
            QTest::addRow("%d", code) << code << true;
        for (int code : {999, 1004, 1005, 1006, 1012, 1015, 2999, 5000})
            QTest::addRow("%d", code) << code << false;
    }
    void closeCodesAndDrop()
    {
        QFETCH(int, code);
        QFETCH(bool, accepted);
        DevControlServer server;
        server.setPingInterval(0);
        QVERIFY(server.start());
        HttpTestClient admin({server.caCertificate()});
        QSignalSpy closed(&server, &DevControlServer::channelClosed);
        auto client = openChannel(server, server.channelUrl());
        QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        QCOMPARE(server.closeChannel(-1, code) > 0, accepted);
        if (accepted) {
            QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, ChannelWaitMs);
            QCOMPARE(entriesOf(server, QStringLiteral("WS-CLOSE")).last().value("code").toInt(), code);
            client = openChannel(server, server.channelUrl());
            QTRY_COMPARE_WITH_TIMEOUT(server.channels().size(), 1, ChannelWaitMs);
        }
        const auto byAdmin = admin.postJson(server.baseUrl().resolved(QUrl(QStringLiteral("admin/close"))), {{"code", code}});
        QCOMPARE(byAdmin.status, accepted ? 200 : 400);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), accepted ? 2 : 0, ChannelWaitMs);
        if (accepted) {
            QCOMPARE(entriesOf(server, QStringLiteral("WS-CLOSE")).last().value("code").toInt(), code);
            return;
        }
        QCOMPARE(server.channels().size(), 1);
        QSignalSpy disconnected(client.get(), &QWebSocket::disconnected);
        const auto dropped = admin.postJson(server.baseUrl().resolved(QUrl(QStringLiteral("admin/drop"))), {});
        QCOMPARE(dropped.status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, ChannelWaitMs);
        QCOMPARE(entriesOf(server, QStringLiteral("WS-CLOSE")).last().value("code").toInt(), 1006);
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, ChannelWaitMs);
        QCOMPARE(admin.postJson(server.baseUrl().resolved(QUrl(QStringLiteral("admin/drop"))), {}).status, 404);
    }
};

VELMORA_TEST(TstDevControlChannel, "devcontrolchannel")
#include "tst_devcontrolchannel.moc"
