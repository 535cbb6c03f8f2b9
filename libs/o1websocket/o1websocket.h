#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWebSocket>

// One connection of the command channel, reused for every reconnection. It answers the
// server's keep-alive text "Ping" itself and passes every other text frame on. Only text
// frames count as signs of life: a connection without one for the liveness time (120 s,
// time-scaled) is taken for half open and closed with code 1000. Lives on the channel's
// thread; the socket's signals reach it queued, so its slots never run inside the
// socket's own emission.
class O1WebSocket : public QObject {
    Q_OBJECT

public:
    static constexpr quint64 MaxIncomingFrameBytes = 1024 * 1024;
    static constexpr quint64 MaxIncomingMessageBytes = 4 * 1024 * 1024;

    O1WebSocket();
    ~O1WebSocket() override;

    // Closes an open connection first. Failures arrive as o1WSError. The host is looked up
    // by the machine's DNS (vplat::NetworkFacts::routeConnection): on the simulated
    // machine a name outside its table fails with HostNotFoundError, an address it does
    // not reach with NetworkError, and nothing is opened. A name of the table is
    // connected at the table's address and checked by its certificate under the name,
    // but the opening handshake's "Host" header carries the address and port: the socket
    // writes that header from the URL it connects to and takes no other.
    void open(const QString &address);
    // True when the frame was handed to the socket.
    [[nodiscard]] bool sendMessage(const QString &text);
    // The liveness test; closes a half-open connection on the way.
    bool isValid();
    // A connection on its way: being made, or made and not yet taken up by this wrapper.
    // The server may already have sent on it what must not be lost.
    bool isOpening() const;
    void close();
    // Later connections go without a proxy.
    void setNoProxy();

Q_SIGNALS:
    void o1WSTextMessageReceived(const QString &message);
    void o1WSConnected();
    void o1WSDisconnected();
    void o1WSError(QAbstractSocket::SocketError errCode, const QString &error);

protected Q_SLOTS:
    void onWSConnected();
    void onWSDisconnected();
    void onWSTextMessageReceived(const QString &message);
    void onError(QAbstractSocket::SocketError errCode);
    void onCheckConnectionValidity();

public:
    // The inner socket, for tests: its own signals, proxy and close code. The agent
    // never goes around the wrapper.
    QWebSocket &webSocket() { return m_webSocket; }

private:
    void stopLivenessTimer();
    void reportError(QAbstractSocket::SocketError errCode, const QString &text);

    QWebSocket m_webSocket;
    bool m_connectedFlag = false;
    QString m_url;
    int m_livenessTimeout;
    QTimer m_livenessTimer;
};
