/*
 * Tests O1NetworkAccessManager with real TLS connections to a local control server whose replies
 * are scripted by request name or path. Most tests post a RecordingHandler, wait for its outcome()
 * signal and compare three views of the exchange: the recorded outcome, the server's journal and
 * the captured log. The server is shared by the whole class, and init() empties its replies and
 * journal before each test and data row. The helpers above the class look at socket options and
 * provide a tunnelling proxy.
 */
#include "temporarysimhost.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "devcontrolserver.h"
#include "logcapture.h"
#include "o1networkaccessmanager.h"
#include "o1trustedroots.h"
#include "recordinghandler.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/journal.h"
#include "vplat/timescale.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using devcontrol::DevControlServer;

namespace {

// The low-delay option (TCP_NODELAY) of each of this process's connections to port.
QList<int> lowDelayOfConnectionsTo(quint16 port)
{
    QList<int> options;
    // Probes descriptor numbers one by one, because Qt does not expose the sockets behind a
    // manager. getpeername fails for closed numbers, ordinary files and listening sockets, which
    // are skipped.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
            continue;
        // Stays 0 for other address families, such as Unix sockets, so these do not match a real
        // port.
        quint16 peerPort = 0;
        if (peer.ss_family == AF_INET)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
        else if (peer.ss_family == AF_INET6)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
        int option = -1;
        socklen_t optionSize = sizeof(option);
        // Compares the peer's port, not the local one, so sockets accepted by a server on that
        // port within this process are left out.
        if (peerPort == port && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &option, &optionSize) == 0)
            options << option;
    }
    return options;
}

// An HTTP proxy that tunnels every CONNECT to one port of this machine, whatever the request
// names: a client behind it holds connections to the proxy's port alone.
class TunnelProxy : public QTcpServer {
public:
    explicit TunnelProxy(quint16 targetPort)
        : m_targetPort(targetPort)
    {
    }

protected:
    // Sets up one tunnel. The client's first bytes are read as a CONNECT head, then the upstream
    // connection is opened, and once it stands, bytes pass both ways unchanged. The state of the
    // upstream socket tells which phase the tunnel is in.
    void incomingConnection(qintptr descriptor) override
    {
        auto *client = new QTcpSocket(this);
        if (!client->setSocketDescriptor(descriptor)) {
            delete client;
            return;
        }
        // A child of the client socket, so deleting the client also deletes its upstream side.
        auto *upstream = new QTcpSocket(client);
        // While the upstream is still connecting neither branch applies: the bytes stay in the
        // client's buffer until the connected handler forwards them.
        connect(client, &QTcpSocket::readyRead, client, [this, client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
            } else if (upstream->state() == QAbstractSocket::UnconnectedState) {
                // peek leaves the bytes in place, so a head that arrives in pieces is searched
                // again from its start with the next readyRead.
                const qsizetype headEnd = client->peek(8192).indexOf("\r\n\r\n");
                if (headEnd < 0)
                    return;
                // Drops the head together with its blank line. For "CONNECT a:1 HTTP/1.1" headEnd
                // is 20, so 24 bytes are taken and what follows belongs to the tunnel.
                client->read(headEnd + 4);
                upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
            }
        });
        connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
            // Must go out before any upstream byte, since the client takes what follows this
            // answer as the tunnelled connection.
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // Passes on what arrived while the upstream was connecting; no further readyRead would
            // announce those bytes.
            upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // disconnectFromHost first sends what is still waiting to be written, so the end of a
        // reply is not cut off.
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        // Deferred, because the socket is still emitting its own signal at this point.
        connect(client, &QTcpSocket::disconnected, client, [client] { client->deleteLater(); });
    }

private:
    quint16 m_targetPort;
};

}  // namespace

// The HTTP client against the local control server over real TLS, its CA trusted through
// the machine's root store.
class TstHttpClient : public QObject {
    Q_OBJECT

    TemporaryHostDir m_root;
    std::unique_ptr<DevControlServer> m_server;

    // Relies on the base URL ending in a slash, as the path is appended without one.
    QString apiUrl(const DevControlServer &server) const
    {
        return server.baseUrl().toString() + QStringLiteral("api/agent/v1/");
    }

    // Posts one request named name and returns its handler once an outcome arrived. A
    // second request afterwards shows that no further outcome follows for the first.
    std::unique_ptr<RecordingHandler> exchange(O1NetworkAccessManager &client, const QString &name,
                                               const QString &url = {})
    {
        // An empty url means the shared server; tests of other addresses pass their own.
        auto handler = std::make_unique<RecordingHandler>(url.isEmpty() ? apiUrl(*m_server) : url);
        handler->setRequestData(createAgentAPIJson(name));
        QSignalSpy spy(handler.get(), &RecordingHandler::outcome);
        client.post(handler.get());
        // Without an outcome the handler comes back with an empty list, so callers check
        // outcomes.size() before they look at an entry.
        if (!spy.wait(10000))
            return handler;
        // The second request goes to the shared server even when the first went elsewhere. Waiting
        // for it keeps the event loop running, so a duplicate outcome of the first request would
        // be recorded by then.
        RecordingHandler sentinel(apiUrl(*m_server));
        sentinel.setRequestData(createAgentAPIJson(QStringLiteral("AgentAPISentinel")));
        QSignalSpy sentinelSpy(&sentinel, &RecordingHandler::outcome);
        client.post(&sentinel);
        sentinelSpy.wait(10000);
        return handler;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        vplat::HostConfig config;
        config.mode = vplat::HostMode::Simulated;
        config.hostRoot = m_root.path();
        m_root.addHostRoot(config.hostRoot);
        // Installed before the server and the first client exist, so that they work with the
        // temporary host root.
        vplat::Host::install(config);
        QString error;
        m_server = startTrustedControlServer(QString(), &error);
        QVERIFY2(m_server, qPrintable(error));
    }

    void cleanupTestCase() { m_server.reset(); }

    // Qt Test calls this before every test function and every data row, so journal counts start at
    // zero and no scripted reply carries over.
    void init()
    {
        m_server->clearReplies();
        m_server->clearJournal();
    }

    void headersAndEnvelope()
    {
        O1NetworkAccessManager client(nullptr);
        RecordingHandler handler(apiUrl(*m_server));
        QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPIUpdateSessions"));
        body.insert(QStringLiteral("dataType"), QStringLiteral("sessionData"));
        // The umlauts take two bytes each in UTF-8: "Büro-Ü" has 6 characters but 8 bytes, so a
        // Content-Length counted in characters would come out too small.
        body.insert(QStringLiteral("vmName"), QStringLiteral("Büro-Ü"));
        handler.setRequestData(body);
        const QByteArray sent = handler.getRequestData();
        QSignalSpy spy(&handler, &RecordingHandler::outcome);
        client.post(&handler);
        QVERIFY(spy.wait(10000));

        // Read after the outcome has arrived, by which time the server has journalled the request.
        const QList<QJsonObject> entries = m_server->journalFor(QStringLiteral("AgentAPIUpdateSessions"));
        QCOMPARE(entries.size(), 1);
        const QJsonObject entry = entries.first();
        QCOMPARE(entry.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(entry.value(QStringLiteral("path")).toString(), QStringLiteral("/api/agent/v1/"));
        // Lookups in a QJsonObject are case-sensitive, so the names below also pin the spelling,
        // including the lower-case accept-language.
        const QJsonObject headers = entry.value(QStringLiteral("headers")).toObject();
        QCOMPARE(headers.value(QStringLiteral("User-Agent")).toString(), QStringLiteral("VelMora client"));
        QCOMPARE(headers.value(QStringLiteral("Content-Type")).toString(), QStringLiteral("application/json"));
        QCOMPARE(headers.value(QStringLiteral("Content-Length")).toString(), QString::number(sent.size()));
        QVERIFY(sent.size() > QString::fromUtf8(sent).size());   // bytes, not characters
        QCOMPARE(headers.value(QStringLiteral("accept-language")).toString(), QStringLiteral("en-US,*"));
        // Besides ours, only what the HTTP stack needs for the connection itself.
        QStringList others;
        for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
            static const QStringList ours{"User-Agent", "Content-Type", "Content-Length", "accept-language"};
            static const QStringList transport{"Host", "Connection", "Accept-Encoding"};
            // Collects each header outside both lists, so that one added later by accident fails
            // the test and is named in its message.
            if (!ours.contains(it.key()) && !transport.contains(it.key()))
                others << it.key();
        }
        QVERIFY2(others.isEmpty(), qPrintable(others.join(QLatin1Char(','))));

        const QByteArray received = entry.value(QStringLiteral("body")).toString().toUtf8();
        QCOMPARE(received, sent);
        const QString prefix = QStringLiteral("{\"agentAPIType\":\"AgentAPIUpdateSessions\",\"apiTimestamp\":\"");
        QVERIFY2(QString::fromUtf8(received).startsWith(prefix), received.constData());
        const QString stamp = QJsonDocument::fromJson(received).object().value(QStringLiteral("apiTimestamp")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13}$")).match(stamp).hasMatch(), qPrintable(stamp));
        // Checks the order of the members as sent: the closing quotation mark of the stamp is
        // followed directly by dataType and then vmName.
        QVERIFY(QString::fromUtf8(received).contains(QStringLiteral("\",\"dataType\":\"sessionData\",\"vmName\":\"")));
    }

    // Each row pairs a scripted server reply with the outcome the handler should record. The
    // seconds are compared for "tooMany" rows and the body for "reply" and "auth" rows; elsewhere
    // these columns are placeholders.
    void outcomes_data()
    {
        QTest::addColumn<QJsonValue>("script");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QByteArray>("body");

        // Serves both as the script and as the expected bytes. This works because QJsonObject
        // writes its keys in sorted order, whatever order they are listed in here.
        const QJsonObject success{{"status", "Success"}, {"error_code", ""}, {"error_message", ""},
                                  {"response", QJsonObject{{"frequency", 60}}}};
        QTest::newRow("200") << QJsonValue(success) << "reply" << 0 << -1
                             << QJsonDocument(success).toJson(QJsonDocument::Compact);
        // An empty or non-JSON body with status 200 still counts as a reply; judging the content
        // is left to the handler.
        QTest::newRow("200 empty body") << QJsonValue(QJsonObject{{"rawBody", ""}}) << "reply" << 0 << -1
                                        << QByteArray();
        QTest::newRow("200 not json") << QJsonValue(QJsonObject{{"rawBody", "<html>busy</html>"}}) << "reply" << 0
                                      << -1 << QByteArray("<html>busy</html>");
        QTest::newRow("401 with body")
            << QJsonValue(QJsonObject{{"httpStatus", 401}, {"rawBody", "{\"error_message\":\"token expired\"}"}})
            << "auth" << int(QNetworkReply::AuthenticationRequiredError) << -1
            << QByteArray("{\"error_message\":\"token expired\"}");
        // The status alone decides for "auth": an empty body does not turn the outcome into a
        // network error.
        QTest::newRow("401 empty body") << QJsonValue(QJsonObject{{"httpStatus", 401}, {"rawBody", ""}}) << "auth"
                                        << int(QNetworkReply::AuthenticationRequiredError) << -1 << QByteArray();
        // Qt has no error code of its own for status 429 and reports UnknownContentError, so the
        // client has to recognise this case by the status.
        QTest::newRow("429 120") << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "120"}}) << "tooMany"
                                 << int(QNetworkReply::UnknownContentError) << 120 << QByteArray();
        // Without the header the client passes 0, not the -1 that a RecordingHandler holds when no
        // time was given.
        QTest::newRow("429 missing") << QJsonValue(QJsonObject{{"httpStatus", 429}}) << "tooMany"
                                     << int(QNetworkReply::UnknownContentError) << 0 << QByteArray();
        // HTTP also allows a date in Retry-After. The client takes a number of seconds and treats
        // a date as 0.
        QTest::newRow("429 http date")
            << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}})
            << "tooMany" << int(QNetworkReply::UnknownContentError) << 0 << QByteArray();
        // 4294967296 is 2 to the power of 32, more than an int can hold, and is expected as 0.
        QTest::newRow("429 too large") << QJsonValue(QJsonObject{{"httpStatus", 429}, {"retryAfter", "4294967296"}})
                                       << "tooMany" << int(QNetworkReply::UnknownContentError) << 0 << QByteArray();
        QTest::newRow("500") << QJsonValue(QJsonObject{{"httpStatus", 500}}) << "network"
                             << int(QNetworkReply::InternalServerError) << -1 << QByteArray();
        QTest::newRow("503") << QJsonValue(QJsonObject{{"httpStatus", 503}}) << "network"
                             << int(QNetworkReply::ServiceUnavailableError) << -1 << QByteArray();
        // The server closes the connection without answering, so there is no HTTP status at all,
        // just the connection error.
        QTest::newRow("dropped") << QJsonValue(QJsonObject{{"drop", true}}) << "network"
                                 << int(QNetworkReply::RemoteHostClosedError) << -1 << QByteArray();
    }

    void outcomes()
    {
        QFETCH(QJsonValue, script);
        QFETCH(QString, kind);
        QFETCH(int, error);
        QFETCH(int, seconds);
        QFETCH(QByteArray, body);

        m_server->setReply(QStringLiteral("AgentAPITest"), script);
        LogCapture log;
        O1NetworkAccessManager client(nullptr);
        const auto handler = exchange(client, QStringLiteral("AgentAPITest"));
        QCOMPARE(handler->outcomes.size(), 1);
        const RecordingHandler::Outcome &outcome = handler->outcomes.first();
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.error, error);
        if (kind == QLatin1String("tooMany"))
            QCOMPARE(outcome.seconds, seconds);
        if (kind == QLatin1String("reply") || kind == QLatin1String("auth"))
            QCOMPARE(outcome.body, body);
        if (kind == QLatin1String("reply")) {
            QVERIFY(log.matching(QStringLiteral("Aborting request that got error")).isEmpty());
            // For the empty and the HTML body both sides are empty objects, so the comparison also
            // covers replies that are not JSON.
            const QJsonObject reply = handler->replyObject();
            const QJsonObject expected = QJsonDocument::fromJson(body).object();
            QCOMPARE(reply, expected);
        } else {
            // Each outcome other than a reply logs this exactly once. The sentinel that exchange()
            // sends afterwards is answered normally and adds no second line.
            QCOMPARE(log.count(QStringLiteral("Aborting request that got error")), 1);
            QVERIFY(log.contains(QStringLiteral("HTTP status code : ")));
        }
        if (kind == QLatin1String("auth")) {
            QCOMPARE(log.count(QStringLiteral("Received authentication error string: ")), 1);
            // An authentication error also leaves one line in the trace category, apart from the
            // ordinary log.
            const QList<LogCapture::Line> trace = log.matching(QStringLiteral("SERVICE_COMMUNICATION"));
            QCOMPARE(trace.size(), 1);
            QCOMPARE(trace.first().category, QStringLiteral("o1Trace.trace"));
        }
        if (kind == QLatin1String("tooMany"))
            QCOMPARE(log.count(QStringLiteral("  ,Retry After time: ")), 1);
    }

    void retryAfterHeaderName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("seconds");
        QTest::newRow("as written") << QByteArray("Retry-After") << QByteArray("120") << 120;
        QTest::newRow("HTTP/2 lower case") << QByteArray("retry-after") << QByteArray("120") << 120;
        // The name has to match as a whole: a longer one that merely begins with Retry-After is
        // ignored and gives 0.
        QTest::newRow("other header") << QByteArray("Retry-After-X") << QByteArray("120") << 0;
    }

    void retryAfterHeaderName()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(int, seconds);
        // Called directly with a header list, so the lower-case spelling that HTTP/2 uses is
        // covered without an HTTP/2 server.
        QCOMPARE(O1NetworkAccessManager::retryAfterSeconds({{name, value}}), seconds);
    }

    void connectionRefused()
    {
        // Listening briefly makes the system pick a free port. After close() nobody answers there,
        // so connecting to it is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        LogCapture log;
        O1NetworkAccessManager client(nullptr);
        const auto handler = exchange(client, QStringLiteral("AgentAPITest"),
                                      QStringLiteral("https://127.0.0.1:%1/api/agent/v1/").arg(port));
        QCOMPARE(handler->outcomes.size(), 1);
        QCOMPARE(handler->outcomes.first().kind, QStringLiteral("network"));
        QCOMPARE(handler->outcomes.first().error, int(QNetworkReply::ConnectionRefusedError));
        QCOMPARE(log.count(QStringLiteral("Network error ")), 1);
    }

    // The connection breaks after the status line and part of the body.
    void droppedMidReply()
    {
        // The reply breaks off after 15 bytes. A status of 200 has already arrived by then, yet
        // the outcome must be a network error and not a reply with half a body.
        m_server->setReply(QStringLiteral("AgentAPITest"),
                           QJsonObject{{"status", "Success"}, {"error_code", ""}, {"error_message", ""},
                                       {"response", QJsonObject()}, {"dropAfterBytes", 15}});
        O1NetworkAccessManager client(nullptr);
        const auto handler = exchange(client, QStringLiteral("AgentAPITest"));
        QCOMPARE(handler->outcomes.size(), 1);
        QCOMPARE(handler->outcomes.first().kind, QStringLiteral("network"));
        QCOMPARE(handler->outcomes.first().error, int(QNetworkReply::RemoteHostClosedError));
        // One journal entry shows that the broken request was not sent a second time.
        QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPITest")).size(), qsizetype(1));
    }

    // A server whose CA the machine does not trust: the handshake fails, the handler hears
    // of it, and not one byte of the request reaches the server.
    void untrustedCertificate()
    {
        // Started directly instead of through startTrustedControlServer, so its CA is not in the
        // root store that the client consults.
        DevControlServer stranger;
        QString error;
        QVERIFY2(stranger.start(0, &error), qPrintable(error));
        LogCapture log;
        O1NetworkAccessManager client(nullptr);
        const auto handler = exchange(client, QStringLiteral("AgentAPITest"), apiUrl(stranger));
        QCOMPARE(handler->outcomes.size(), 1);
        QCOMPARE(handler->outcomes.first().kind, QStringLiteral("network"));
        QCOMPARE(handler->outcomes.first().error, int(QNetworkReply::SslHandshakeFailedError));
        // The number of SSL reports for one handshake is left open, but there is exactly one
        // outcome, the network error that follows.
        QVERIFY(handler->sslErrorCalls >= 1);
        QVERIFY(log.contains(QStringLiteral("SSL error was encountered while communicating with the control server.")));
        QVERIFY(stranger.journal().isEmpty());
    }

    // A handler that is gone when its reply arrives is skipped.
    void handlerDestroyedFirst()
    {
        // Keeps the second request open for 300 ms, long enough for the first reply to arrive
        // after its handler is gone.
        m_server->setReply(QStringLiteral("AgentAPISlow"), QJsonObject{{"delayMs", 300}});
        O1NetworkAccessManager client(nullptr);
        auto gone = std::make_unique<RecordingHandler>(apiUrl(*m_server));
        gone->setRequestData(createAgentAPIJson(QStringLiteral("AgentAPITest")));
        client.post(gone.get());
        // Waits until the server holds the request, so that the handler is destroyed after the
        // sending and not before it.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->journalFor(QStringLiteral("AgentAPITest")).size(), qsizetype(1), 10000);
        gone.reset();
        // Answered well after the first one.
        const auto later = exchange(client, QStringLiteral("AgentAPISlow"));
        QCOMPARE(later->outcomes.size(), 1);
        QCOMPARE(later->outcomes.first().kind, QStringLiteral("reply"));
    }

    void clientDestroyedWithPendingReplies()
    {
        // The delay of three seconds keeps the replies outstanding while the client is destroyed
        // at the end of the block below.
        m_server->setReply(QStringLiteral("AgentAPITest"), QJsonObject{{"delayMs", 3000}});
        LogCapture log;
        // Declared outside the block so that the handlers outlive the client and can show that it
        // did not call them. The pointers are shared because QList needs elements it can copy.
        QList<std::shared_ptr<RecordingHandler>> handlers;
        {
            O1NetworkAccessManager client(nullptr);
            for (int i = 0; i < 3; ++i) {
                handlers << std::make_shared<RecordingHandler>(apiUrl(*m_server));
                handlers.last()->setRequestData(createAgentAPIJson(QStringLiteral("AgentAPITest")));
                client.post(handlers.last().get());
            }
            // All three requests must have reached the server first, otherwise the count of
            // pending replies in the log would depend on timing.
            QTRY_COMPARE_WITH_TIMEOUT(m_server->journalFor(QStringLiteral("AgentAPITest")).size(), qsizetype(3),
                                      10000);
        }
        QCOMPARE(log.count(QStringLiteral("HTTP JSON handler: still pending replies. Closing now")), 3);
        // Delivers what the client may have left in the event queue, so a late outcome would show
        // up in the check below.
        QCoreApplication::processEvents();
        for (const auto &handler : handlers)
            QCOMPARE(handler->outcomes.size(), 0);
    }

    // A body of several of the stack's 16 KiB pieces goes out on a connection without
    // Nagle's algorithm, so its last piece does not wait for the acknowledgement that a
    // server like this one, which leaves the kernel's delayed acknowledgements alone, holds
    // back for 40 ms.
    void connectionSendsWithoutDelay()
    {
        m_server->setQuickAcknowledgement(false);
        // The server is shared, so the setting is put back even when a check returns early.
        const auto restore = qScopeGuard([this] { m_server->setQuickAcknowledgement(true); });
        O1NetworkAccessManager client(nullptr);
        RecordingHandler handler(apiUrl(*m_server));
        QJsonObject body = createAgentAPIJson(QStringLiteral("AgentAPILarge"));
        // With the envelope the body is slightly over 100000 bytes. Six pieces of 16384 bytes hold
        // 98304, so it takes seven, the last one only partly filled.
        body.insert(QStringLiteral("padding"), QString(100000, QLatin1Char('x')));
        handler.setRequestData(body);
        QSignalSpy spy(&handler, &RecordingHandler::outcome);
        client.post(&handler);
        QVERIFY(spy.wait(10000));
        QCOMPARE(handler.outcomes.first().kind, QStringLiteral("reply"));

        // The client still exists here and keeps its connection open for reuse, so the socket can
        // be found although the reply is complete.
        const QList<int> options = lowDelayOfConnectionsTo(quint16(m_server->baseUrl().port()));
        // Without this check an empty list would equal the empty list expected below, and the test
        // would pass without having seen a connection.
        QVERIFY(!options.isEmpty());
        QCOMPARE(options, QList<int>(options.size(), 1));
    }

    // Behind a proxy no connection of the client leads to the port the request names, so
    // the option lands on none: each manager says so once in the debug log, however many
    // connections it opens, and its requests are answered all the same.
    void sendWithoutDelayBehindProxy()
    {
        TunnelProxy proxy(quint16(m_server->baseUrl().port()));
        QVERIFY(proxy.listen(QHostAddress::LocalHost));
        // The request names a port no connection of this process leads to.
        QTcpServer named;
        // Holding the port open keeps the system from giving it to another socket during the test.
        // The proxy ignores it and leads to the real server.
        QVERIFY(named.listen(QHostAddress::LocalHost));
        QUrl url = m_server->baseUrl();
        url.setPort(named.serverPort());
        const QString line =
            QStringLiteral("No connection to port %1 found to send without delay").arg(named.serverPort());
        // The managers below are plain QNetworkAccessManager objects, so the machine's roots must
        // be set up here for their handshakes to succeed.
        QVERIFY(o1TrustMachineRoots());
        LogCapture log;
        // Counts from 1 because the counter doubles as the expected number of log lines: 1 after
        // the first manager and 2 after the second, although four connections are opened by then.
        for (int managers = 1; managers <= 2; ++managers) {
            QNetworkAccessManager manager;
            manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.serverPort()));
            O1NetworkAccessManager::sendWithoutDelay(manager);
            for (int connections = 0; connections < 2; ++connections) {
                // A connection of its own for each request.
                manager.clearConnectionCache();
                QSignalSpy encrypted(&manager, &QNetworkAccessManager::encrypted);
                // Declared after the manager, so the reply is deleted before it.
                const std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
                QSignalSpy finished(reply.get(), &QNetworkReply::finished);
                QVERIFY(finished.wait(10000));
                // Any HTTP status will do, even an error: it proves that the request went through
                // the tunnel and was answered.
                QVERIFY2(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(),
                         qPrintable(reply->errorString()));
                // One completed handshake for each request confirms that a new connection was
                // opened instead of an old one being reused.
                QCOMPARE(encrypted.size(), 1);
            }
            // Retries because the line may be logged after the reply has finished.
            QTRY_COMPARE_WITH_TIMEOUT(log.count(line), managers, 10000);
        }
        for (const LogCapture::Line &found : log.matching(line))
            QCOMPARE(found.type, QtDebugMsg);
    }

    // A server that takes the request and never answers: the request ends as a network
    // error once the transfer time-out has passed, not before.
    void silentServerTimesOut()
    {
        constexpr double scale = 0.05;
        // The scale holds for the whole process, so the old value is kept and put back by the
        // guard; later tests would otherwise run with shortened times.
        const double previous = vplat::timeScale();
        vplat::setTimeScale(scale);
        const auto restore = qScopeGuard([previous] { vplat::setTimeScale(previous); });
        // Has to outlast the scaled transfer time-out, otherwise the outcome would be a reply.
        m_server->setReply(QStringLiteral("AgentAPISilent"), QJsonObject{{"delayMs", 600000}});
        O1NetworkAccessManager client(nullptr);
        RecordingHandler handler(apiUrl(*m_server));
        handler.setRequestData(createAgentAPIJson(QStringLiteral("AgentAPISilent")));
        QSignalSpy outcome(&handler, &RecordingHandler::outcome);
        QElapsedTimer elapsed;
        // Started before the post, so the measured time cannot be shorter than the client's own
        // wait.
        elapsed.start();
        client.post(&handler);
        QVERIFY(outcome.wait(60000));
        const qint64 bound = O1NetworkAccessManager::transferTimeoutMs();
        QCOMPARE(bound, qint64(O1NetworkAccessManager::TransferTimeoutMs * scale));
        // Allows 5 percent less than the bound, because Qt's coarse timers may fire that much
        // early: with a bound of 1000 ms, 950 ms still passes.
        QVERIFY2(elapsed.elapsed() >= bound * 95 / 100, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(handler.outcomes.size(), 1);
        QCOMPARE(handler.outcomes.first().kind, QStringLiteral("network"));
        // The timed-out request must not have been sent again.
        QCOMPARE(m_server->journalFor(QStringLiteral("AgentAPISilent")).size(), qsizetype(1));
    }

    // Error texts reach handlers and logs without a signed URL's query.
    void errorTextHidesQuery()
    {
        // Scripted by path, as the handler below has no request data set and so no request name to
        // go by. Status 500 makes the client produce an error text.
        m_server->setReply(QStringLiteral("/api/agent/v1/endpoint"), QJsonObject{{"httpStatus", 500}});
        LogCapture log;
        O1NetworkAccessManager client(nullptr);
        const QString url = m_server->baseUrl().toString() + QStringLiteral("api/agent/v1/endpoint?sig=s3cr3t");
        auto handler = std::make_unique<RecordingHandler>(url);
        QSignalSpy spy(handler.get(), &RecordingHandler::outcome);
        client.post(handler.get());
        QVERIFY(spy.wait(10000));
        QCOMPARE(handler->outcomes.first().kind, QStringLiteral("network"));
        // Checks every captured line, not just the error line, for the marker value from the
        // query; the text given to the handler is checked separately below.
        for (const LogCapture::Line &line : log.lines())
            QVERIFY2(!line.text.contains(QStringLiteral("s3cr3t")), qPrintable(line.text));
        QVERIFY(!handler->outcomes.first().errorText.contains(QStringLiteral("s3cr3t")));
    }
};

VELMORA_TEST(TstHttpClient, "httpclient")
#include "tst_httpclient.moc"
