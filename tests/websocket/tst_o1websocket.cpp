#include "connectguard.h"
#include "resolverlog.h"
#include "temporarysimhost.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "o1websocket.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonArray>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using devcontrol::DevControlServer;

namespace {

// Tests of the liveness limit itself run it at 2.4 s; the others at the real scale, where
// no limit falls between the steps of a test however long they take on a loaded machine.
constexpr double kLivenessScale = 0.02;
const int kLivenessMs = int(120000 * kLivenessScale);

QList<QJsonObject> entriesOf(const DevControlServer &server, const QString &method)
{
    QList<QJsonObject> result;
    for (const QJsonObject &entry : server.journal()) {
        if (entry.value(QStringLiteral("method")).toString() == method)
            result.append(entry);
    }
    return result;
}

// TCP_NODELAY of this process's sockets with this local or peer port: one per end.
QList<int> noDelayOfSocketsOn(quint16 port)
{
    QList<int> result;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof(local), peerSize = sizeof(peer);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 || local.sin_family != AF_INET
            || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
            continue;
        if (ntohs(local.sin_port) != port && ntohs(peer.sin_port) != port)
            continue;
        int value = 0;
        socklen_t size = sizeof(value);
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0)
            result.append(value);
    }
    return result;
}

}  // namespace

class TstO1WebSocket : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<DevControlServer> m_server;

    // A wrapper connected to a fresh channel address of the server.
    bool connectTo(O1WebSocket &socket, const QString &url)
    {
        QSignalSpy connected(&socket, &O1WebSocket::o1WSConnected);
        socket.open(url);
        return connected.wait(10000);
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
        vplat::setTimeScale(1.0);
        m_server = startTrustedControlServer();
        QVERIFY(m_server);
        m_server->setPingInterval(0);
    }

    void cleanup()
    {
        m_server.reset();
    }

    // "Ping" in any letter case is answered and kept back; anything else is passed on.
    void keepAliveAndFrames()
    {
        O1WebSocket socket;
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QSignalSpy passedOn(&socket, &O1WebSocket::o1WSTextMessageReceived);
        QSignalSpy atServer(m_server.get(), &DevControlServer::frameReceived);
        for (const char *text : {"ping", "PING", "Ping", " Ping", "Ping.", "Message-Name:X\n"})
            QVERIFY(m_server->sendChannelText(-1, QString::fromLatin1(text)));
        QTRY_COMPARE_WITH_TIMEOUT(passedOn.size(), 3, 10000);
        QCOMPARE(passedOn.at(0).first().toString(), QStringLiteral(" Ping"));
        QCOMPARE(passedOn.at(1).first().toString(), QStringLiteral("Ping."));
        QCOMPARE(passedOn.at(2).first().toString(), QStringLiteral("Message-Name:X\n"));
        QTRY_COMPARE_WITH_TIMEOUT(atServer.size(), 3, 10000);
        for (const QList<QVariant> &frame : atServer)
            QCOMPARE(frame.at(1).toString(), QStringLiteral("Pong"));

        QVERIFY(socket.isValid());
        QVERIFY(socket.sendMessage(QStringLiteral("hello")));
        QTRY_COMPARE_WITH_TIMEOUT(atServer.size(), 4, 10000);
        QCOMPARE(atServer.last().at(1).toString(), QStringLiteral("hello"));

        // Both ends of an open channel send at once: no Nagle wait for a delayed ACK.
        const QList<int> noDelay = noDelayOfSocketsOn(m_server->port());
        QCOMPARE(noDelay.size(), 2);
        QCOMPARE(noDelay, QList<int>({1, 1}));
    }

    // A connection without a text frame for the liveness time is closed with 1000.
    void silentConnectionIsClosed()
    {
        vplat::setTimeScale(kLivenessScale);
        O1WebSocket socket;
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QSignalSpy disconnected(&socket, &O1WebSocket::o1WSDisconnected);
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QVERIFY(disconnected.wait(kLivenessMs * 20));
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QCOMPARE(entriesOf(*m_server, QStringLiteral("WS-CLOSE")).last().value(QStringLiteral("code")).toInt(), 1000);
        QVERIFY(!socket.isValid());
        QVERIFY(!socket.sendMessage(QStringLiteral("late")));
    }

    // Protocol pings are no sign of life: only text frames are. The close comes no
    // sooner than the liveness time after the connection.
    void protocolPingsAreNoSignOfLife()
    {
        vplat::setTimeScale(kLivenessScale);
        m_server->setPingInterval(0);
        O1WebSocket socket;
        QElapsedTimer sinceConnected;
        connect(&socket, &O1WebSocket::o1WSConnected, this, [&sinceConnected] { sinceConnected.start(); });
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QSignalSpy disconnected(&socket, &O1WebSocket::o1WSDisconnected);
        QTimer pings;
        connect(&pings, &QTimer::timeout, this, [this] { m_server->sendChannelPing(-1); });
        pings.start(kLivenessMs / 10);
        QVERIFY(disconnected.wait(kLivenessMs * 20));
        pings.stop();
        QVERIFY2(sinceConnected.elapsed() >= kLivenessMs * 95 / 100, qPrintable(QString::number(sinceConnected.elapsed())));
        // The agent's own close; the server, caught pinging, may see the connection break.
        QCOMPARE(socket.webSocket().closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QVERIFY(!socket.isValid());
    }

    // A send after the liveness time ran out, before its timeout was handled: the
    // connection is closed on the way and the send fails.
    void sendOnStaleConnectionFails()
    {
        vplat::setTimeScale(kLivenessScale);
        O1WebSocket socket;
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        // The event loop is held on purpose: the timer runs out without being handled.
        QTest::qSleep(kLivenessMs + 200);
        QVERIFY(!socket.sendMessage(QStringLiteral("stale")));
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QCOMPARE(entriesOf(*m_server, QStringLiteral("WS-CLOSE")).last().value(QStringLiteral("code")).toInt(), 1000);
        QVERIFY(entriesOf(*m_server, QStringLiteral("WS-RECV")).isEmpty());
    }

    // Opening again closes the open connection with 1000 first.
    void reopenClosesFirst()
    {
        O1WebSocket socket;
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        const int first = m_server->channels().first().id;
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 10000);
        QCOMPARE(closed.first().first().toInt(), first);
        QCOMPARE(entriesOf(*m_server, QStringLiteral("WS-CLOSE")).last().value(QStringLiteral("code")).toInt(), 1000);
        QCOMPARE(m_server->channels().size(), 1);
        QVERIFY(m_server->channels().first().id != first);
        QVERIFY(socket.sendMessage(QStringLiteral("on the new one")));
        QTRY_COMPARE_WITH_TIMEOUT(entriesOf(*m_server, QStringLiteral("WS-RECV")).size(), 1, 10000);
    }

    // Going without a proxy keeps working for every later connection. (Qt itself never
    // uses a proxy for the loopback address, so a proxy that blocks cannot be shown here.)
    void noProxyStays()
    {
        O1WebSocket socket;
        QCOMPARE(socket.webSocket().proxy().type(), QNetworkProxy::DefaultProxy);
        socket.setNoProxy();
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QCOMPARE(socket.webSocket().proxy().type(), QNetworkProxy::NoProxy);
    }

    // Between the socket's connected() and the wrapper taking the connection up, the
    // liveness timer is not running yet: the test says "not yet" and leaves the
    // connection alone.
    void validityBeforeTheConnectionIsTakenUp()
    {
        O1WebSocket socket;
        QList<bool> validInWindow;
        // Not the wrapper as context: open() cuts every link of the inner socket to it.
        connect(&socket.webSocket(), &QWebSocket::connected, this,
                [&socket, &validInWindow] { validInWindow << socket.isValid(); }, Qt::DirectConnection);
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QCOMPARE(validInWindow, QList<bool>({false}));
        QVERIFY(socket.isValid());
        QVERIFY(socket.sendMessage(QStringLiteral("after the window")));
        QTRY_COMPARE_WITH_TIMEOUT(entriesOf(*m_server, QStringLiteral("WS-RECV")).size(), 1, 10000);
        QVERIFY(closed.isEmpty());
    }

    // Frames and messages over the limits close the connection with 1009 and are not
    // handed on; at the limits they are.
    void incomingSizeLimits_data()
    {
        QTest::addColumn<quint64>("frameSize");   // the server's largest outgoing frame
        QTest::addColumn<qint64>("messageBytes");
        QTest::addColumn<bool>("accepted");
        const quint64 oneFrame = 16 * 1024 * 1024;
        QTest::newRow("frame at the limit") << quint64(O1WebSocket::MaxIncomingFrameBytes) << qint64(O1WebSocket::MaxIncomingFrameBytes) << true;
        QTest::newRow("frame one byte over") << oneFrame << qint64(O1WebSocket::MaxIncomingFrameBytes + 1) << false;
        QTest::newRow("message at the limit") << quint64(0) << qint64(O1WebSocket::MaxIncomingMessageBytes) << true;
        QTest::newRow("message one byte over") << quint64(0) << qint64(O1WebSocket::MaxIncomingMessageBytes + 1) << false;
    }
    void incomingSizeLimits()
    {
        QFETCH(quint64, frameSize);
        QFETCH(qint64, messageBytes);
        QFETCH(bool, accepted);
        m_server->setOutgoingFrameSize(frameSize > 0 ? frameSize : 512 * 1024);
        // A liveness time far beyond how long the large frames take on a loaded machine.
        vplat::setTimeScale(1);
        O1WebSocket socket;
        QVERIFY(connectTo(socket, m_server->channelUrl()));
        QSignalSpy passedOn(&socket, &O1WebSocket::o1WSTextMessageReceived);
        QSignalSpy closed(m_server.get(), &DevControlServer::channelClosed);
        QVERIFY(m_server->sendChannelText(-1, QString(messageBytes, QLatin1Char('x'))));
        // The sentinel behind it: a connection that took the large one hands both on.
        QVERIFY(m_server->sendChannelText(-1, QStringLiteral("sentinel")));
        if (accepted) {
            QTRY_COMPARE_WITH_TIMEOUT(passedOn.size(), 2, 20000);
            QCOMPARE(passedOn.first().first().toString().size(), messageBytes);
            QVERIFY(closed.isEmpty());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
        // The server may see the close frame or, with its frame still coming in, a reset.
        QCOMPARE(socket.webSocket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
        // What Qt still read before its close went out may pass; the large one never does.
        for (const QList<QVariant> &message : passedOn)
            QVERIFY(message.first().toString().size() < messageBytes);
        QVERIFY(!socket.isValid());
    }

    void emptyAddressReportsAnError()
    {
        O1WebSocket socket;
        QSignalSpy errors(&socket, &O1WebSocket::o1WSError);
        QSignalSpy connected(&socket, &O1WebSocket::o1WSConnected);
        QSignalSpy disconnected(&socket, &O1WebSocket::o1WSDisconnected);
        socket.open(QString());
        QVERIFY(errors.wait(10000));
        QVERIFY(connected.isEmpty() && disconnected.isEmpty());
        QVERIFY(!socket.isValid());
    }

    // The channel trusts what the machine's root store holds, nothing else, and a trusted
    // CA's certificate only for the host it names.
    void untrustedServerIsRefused_data()
    {
        QTest::addColumn<QString>("certificateHost");   // empty: 127.0.0.1
        QTest::addColumn<bool>("caTrusted");
        QTest::newRow("CA not trusted") << QString() << false;
        QTest::newRow("trusted CA, another host") << QStringLiteral("control.other.example") << true;
    }
    void untrustedServerIsRefused()
    {
        QFETCH(QString, certificateHost);
        QFETCH(bool, caTrusted);
        DevControlServer stranger;
        stranger.setPingInterval(0);
        stranger.setCertificateHostName(certificateHost);
        QVERIFY(stranger.start());
        if (caTrusted) {
            QVERIFY(!vplat::Host::instance()
                         .certificates()
                         .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"),
                              stranger.caCertificate().toDer())
                         .isEmpty());
        }
        O1WebSocket socket;
        QSignalSpy errors(&socket, &O1WebSocket::o1WSError);
        QSignalSpy connected(&socket, &O1WebSocket::o1WSConnected);
        socket.open(stranger.channelUrl());
        QVERIFY(errors.wait(10000));
        QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(), QAbstractSocket::SslHandshakeFailedError);
        QVERIFY(connected.isEmpty());
        QVERIFY(stranger.channels().isEmpty());
    }

    void hostByTheMachinesTable_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("behindProxy");  // the real machine has a proxy
        QTest::addColumn<int>("error");         // -1: connected

        QTest::newRow("outside the table") << "outside.sim.example" << false << int(QAbstractSocket::HostNotFoundError);
        // Neither loopback nor given by the table: nothing is opened.
        QTest::newRow("an address outside the table") << "192.0.2.1" << false << int(QAbstractSocket::NetworkError);
        QTest::newRow("in the table") << "channel.sim.example" << false << -1;
        // The address leads to the server, whose certificate holds the first name alone.
        QTest::newRow("in the table, a name the certificate lacks")
            << "other.sim.example" << false << int(QAbstractSocket::SslHandshakeFailedError);
        QTest::newRow("the real machine's proxy") << "channel.sim.example" << true << -1;
    }

    // On the simulated machine the channel goes by network.json's table, its whole DNS: to
    // the address the table holds, the name kept for TLS, or it fails at once as host not
    // found; an address outside the table fails at once as unreachable. No name is asked
    // of the real machine's resolver, whose look-ups this program notes (resolverlog.h),
    // no connection leaves this machine (connectguard.h), and no proxy of the real
    // machine's settings is used. The handshake's "Host" is the address.
    void hostByTheMachinesTable()
    {
        QFETCH(QString, host);
        QFETCH(bool, behindProxy);
        QFETCH(int, error);
        DevControlServer server;
        server.setPingInterval(0);
        server.setCertificateHostName(QStringLiteral("channel.sim.example"));
        QVERIFY(server.start());
        QVERIFY(
            !vplat::Host::instance()
                 .certificates()
                 .add(vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), server.caCertificate().toDer())
                 .isEmpty());
        // Qt never sends a connection to a loopback address through a proxy; 0.0.0.0, which
        // it does not count as one, leads to this machine on Linux all the same. The proxy,
        // at an address, takes connections and never answers.
        const QString serverAddress = behindProxy ? QStringLiteral("0.0.0.0") : QStringLiteral("127.0.0.1");
        QVERIFY(m_host.apply(
            {{QStringLiteral("network"),
              QJsonObject{
                  {QStringLiteral("dns"),
                   QJsonObject{{QStringLiteral("channel.sim.example"), QJsonArray{serverAddress}},
                               {QStringLiteral("other.sim.example"), QJsonArray{QStringLiteral("127.0.0.1")}}}}}}}));
        QTcpServer proxy;
        QVERIFY(proxy.listen(QHostAddress::LocalHost));
        const auto noProxy = qScopeGuard([] {
            QNetworkProxyFactory::setUseSystemConfiguration(false);
            qunsetenv("https_proxy");
        });
        if (behindProxy) {
            qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.serverPort()));
            QNetworkProxyFactory::setUseSystemConfiguration(true);
        }
        const qsizetype asked = velmora::test::resolverNames().size();
        const qsizetype refused = velmora::test::refusedConnections().size();

        QUrl url(server.channelUrl());
        url.setHost(host);
        O1WebSocket socket;
        QSignalSpy errors(&socket, &O1WebSocket::o1WSError);
        QSignalSpy connected(&socket, &O1WebSocket::o1WSConnected);
        socket.open(url.toString());
        if (error < 0) {
            // What naming the peer rests on: the socket's TLS socket is made within open,
            // as its direct child, and named there.
            const QList<QSslSocket *> tls =
                socket.webSocket().findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly);
            QCOMPARE(tls.size(), 1);
            QCOMPARE(tls.first()->peerVerifyName(), host);
            QVERIFY(connected.wait(10000));
            QCOMPARE(server.channels().size(), 1);
            QCOMPARE(server.channels().first().host, QStringLiteral("%1:%2").arg(serverAddress).arg(url.port()));
            QVERIFY(errors.isEmpty());
        } else {
            QVERIFY(errors.wait(10000));
            QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketError(error));
            QVERIFY(connected.isEmpty());
            QVERIFY(server.channels().isEmpty());
        }
        QCOMPARE(velmora::test::resolverNames().mid(asked).join(QLatin1Char(' ')), QString());
        QCOMPARE(velmora::test::refusedConnections().mid(refused).join(QLatin1Char(' ')), QString());
        QVERIFY(!proxy.hasPendingConnections());
    }
};

VELMORA_TEST(TstO1WebSocket, "o1websocket")
#include "tst_o1websocket.moc"
