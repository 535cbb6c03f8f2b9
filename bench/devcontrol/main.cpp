/*
 * Measures how many HTTPS requests per second a DevControlServer answers on loopback. The server
 * runs on its own thread while the clients run in event loops on the main thread, so the two sides
 * do not wait for each other's loop. The same JSON body is posted over kept-open raw connections,
 * through QNetworkAccessManager, and over a new TLS connection per request. The measuring
 * functions run one after another and return a Figures that print() turns into a rate. The server
 * must be listening before its port and CA are read, and is destroyed on its thread before that
 * thread stops.
 */
#include "devcontrolserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// A body of the size of a typical periodic report.
QByteArray requestBody()
{
    QJsonObject body{{"agentAPIType", "AgentAPIResourceUsage"},
                     {"apiTimestamp", "1765530000000"},
                     {"vmRegKey", "0123456789abcdef0123456789abcdef"},
                     {"cpu", 12.5},
                     {"memory", 61.25},
                     {"disk", QJsonObject{{"c", 41}, {"d", 7}}},
                     {"sessions", 3}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Builds the whole request once, so that a RawClient only writes ready bytes while the clock runs.
// With close set, the server is asked to end the connection after its answer.
QByteArray rawRequest(quint16 port, const QByteArray &body, bool close)
{
    return "POST /api/agent/v1/ HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nUser-Agent: VelMora client\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\naccept-language: en-US,*\r\n"
        + (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// One client connection sending requests back to back, one outstanding at a time.
class RawClient : public QObject {
public:
    // Connecting starts in the constructor, but the first request waits for the encrypted signal.
    // From then on an answer triggers the next request, until count requests are sent and
    // answered.
    RawClient(const QSslConfiguration &tls, quint16 port, const QByteArray &request, int count,
              std::function<void()> done)
        : m_request(request), m_left(count), m_done(std::move(done))
    {
        m_socket.setSslConfiguration(tls);
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(&m_socket, &QSslSocket::encrypted, this, [this] { sendNext(); });
        connect(&m_socket, &QIODevice::readyRead, this, [this] { onData(); });
        connect(&m_socket, &QAbstractSocket::errorOccurred, this, [this] {
            // The server closing after a "Connection: close" answer is the expected end.
            if (m_left > 0 || m_answered == 0)
                std::fprintf(stderr, "client error: %s\n", qPrintable(m_socket.errorString()));
            // An error ends the client too, otherwise the caller's loop would wait for its
            // timeout.
            finish();
        });
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
    int answered() const { return m_answered; }

private:
    void sendNext()
    {
        // m_left counts requests not yet sent. onData() calls this only after taking a complete
        // answer, so zero here means that the last answer has arrived as well.
        if (m_left == 0) {
            finish();
            return;
        }
        --m_left;
        m_socket.write(m_request);
    }
    void onData()
    {
        // An answer may arrive in pieces, so bytes gather here until a whole one is present.
        m_buffer += m_socket.readAll();
        for (;;) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The answer must spell the header exactly like this, since the search is
            // case-sensitive; 16 is the length of "Content-Length: ".
            const qsizetype at = m_buffer.indexOf("Content-Length: ");
            const qsizetype lineEnd = m_buffer.indexOf("\r\n", at);
            const qsizetype length = m_buffer.mid(at + 16, lineEnd - at - 16).toLongLong();
            // With the blank line found at 116 and a length of 2, the answer takes 116 + 4 + 2 =
            // 122 bytes; with fewer, the next readyRead tries again.
            if (m_buffer.size() < end + 4 + length)
                return;
            m_buffer.remove(0, end + 4 + length);
            ++m_answered;
            sendNext();
        }
    }
    void finish()
    {
        // Both the last answer and a socket error lead here, and the disconnect below may bring a
        // further error. The guard lets m_done run once, which keepAlive() relies on when it
        // counts down its open clients.
        if (m_finished)
            return;
        m_finished = true;
        m_socket.disconnectFromHost();
        // This runs inside the client's own method, so the callback must not destroy the client.
        m_done();
    }

    QSslSocket m_socket;
    QByteArray m_request;
    QByteArray m_buffer;
    int m_left;
    int m_answered = 0;
    bool m_finished = false;
    std::function<void()> m_done;
};

struct Figures {
    int requests = 0;
    qint64 ms = 0;
    // 20000 requests in 4000 ms give 5000 per second; a time of 0 ms gives 0 rather than a
    // division by zero.
    double perSecond() const { return ms > 0 ? requests * 1000.0 / double(ms) : 0.0; }
};

Figures keepAlive(const QSslConfiguration &tls, quint16 port, int connections, int perConnection)
{
    QEventLoop loop;
    int open = connections;
    const QByteArray request = rawRequest(port, requestBody(), false);
    std::vector<std::unique_ptr<RawClient>> clients;
    QElapsedTimer timer;
    // Started before the clients are made, so connecting and the TLS handshakes count in the time.
    timer.start();
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<RawClient>(tls, port, request, perConnection, [&] {
            if (--open == 0)
                loop.quit();
        }));
    }
    // The loop is the timer's context, so once this function returns a pending timeout is dropped
    // and cannot disturb a later measurement. Clients cut off by it still contribute the answers
    // they got.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    Figures figures;
    figures.ms = timer.elapsed();
    for (const auto &client : clients)
        figures.requests += client->answered();
    return figures;
}

Figures newConnectionEach(const QSslConfiguration &tls, quint16 port, int count)
{
    const QByteArray request = rawRequest(port, requestBody(), true);
    Figures figures;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        // The loop is declared before the client and so outlives it, as the client's callback
        // refers to it. A request that times out adds up to 10 seconds to the time and nothing to
        // the count.
        QEventLoop loop;
        RawClient client(tls, port, request, 1, [&] { loop.quit(); });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        figures.requests += client.answered();
    }
    figures.ms = timer.elapsed();
    return figures;
}

Figures networkAccessManager(const QSslConfiguration &tls, const QUrl &url, int count)
{
    QNetworkAccessManager manager;
    const QByteArray body = requestBody();
    QEventLoop loop;
    int sent = 0;
    int finished = 0;
    Figures figures;
    // A std::function, because the lambda calls itself from the finished handler. With count
    // 20000, six posts start the run and a finished reply starts one more until 20000 are sent;
    // the last six replies start none, and the final one quits the loop.
    std::function<void()> post = [&] {
        QNetworkRequest request(url);
        request.setSslConfiguration(tls);
        request.setRawHeader("User-Agent", "VelMora client");
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Content-Length", QByteArray::number(body.size()));
        request.setRawHeader("accept-language", "en-US,*");
        QNetworkReply *reply = manager.post(request, body);
        ++sent;
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
            // Failed replies are left out of the figures but still count as finished, so the run
            // can end.
            if (reply->error() == QNetworkReply::NoError)
                ++figures.requests;
            reply->deleteLater();
            if (++finished == count)
                loop.quit();
            else if (sent < count)
                post();
        });
    };
    QElapsedTimer timer;
    timer.start();
    // Six at a time: what the manager runs in parallel to one host.
    for (int i = 0; i < 6 && i < count; ++i)
        post();
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    figures.ms = timer.elapsed();
    return figures;
}

void print(const char *what, const Figures &figures)
{
    std::printf("%-48s %7d requests in %6lld ms: %9.0f requests/s\n", what, figures.requests,
                static_cast<long long>(figures.ms), figures.perSecond());
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    // The server on a thread of its own, with its journal file, as the program runs it.
    QThread serverThread;
    serverThread.start();
    auto server = std::make_unique<devcontrol::DevControlServer>();
    server->moveToThread(&serverThread);
    QSemaphore ready;
    QString error;
    // Queued to the server's thread, so that start() runs where the server lives. The references
    // captured stay valid because main() blocks on the semaphore until the call is done.
    QMetaObject::invokeMethod(server.get(), [&] {
        server->setDirectory(dir.path());
        server->setKeepJournalInMemory(false);
        server->setPingInterval(0);
        server->start(0, &error);
        ready.release();
    });
    ready.acquire();
    // start()'s result is not passed out of the lambda, so success is read from the server's state
    // once the semaphore is acquired.
    if (!server->isListening()) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    const quint16 port = server->port();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Clients verify the server's certificate, so its CA is added to this copy of the
    // configuration; the process default is unchanged.
    tls.addCaCertificate(server->caCertificate());

    std::printf("velmora-devcontrol on loopback, %s\n", QSslSocket::sslLibraryVersionString().toUtf8().constData());
    print("keep-alive, 1 connection", keepAlive(tls, port, 1, 20000));
    // These clients send 8 × 5000 = 40000 requests in all, twice the run above, so compare the
    // rates and not the times.
    print("keep-alive, 8 connections", keepAlive(tls, port, 8, 5000));
    print("QNetworkAccessManager, 6 in parallel", networkAccessManager(tls, server->baseUrl().resolved(QUrl("api/agent/v1/")), 20000));
    print("new TLS connection per request", newConnectionEach(tls, port, 500));

    // The server is destroyed on its own thread, and the call blocks until that is done. It must
    // come before quit(): with the thread's loop ended, the queued call would never run and main()
    // would hang.
    QMetaObject::invokeMethod(server.get(), [&] { server.reset(); }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
