#include "o1websocket.h"

#include "o1loggableurl.h"
#include "o1trustedroots.h"

#include "vplat/networkfacts.h"
#include "vplat/timescale.h"

#include <QDebug>
#include <QList>
#include <QMessageLogger>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

namespace {

constexpr int LivenessTimeoutMs = 120000;
constexpr auto QueuedUnique = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);

// The channel's lines name neither file nor function.
QDebug debugLine()
{
    return QMessageLogger().debug();
}
QDebug infoLine()
{
    return QMessageLogger().info();
}
QDebug warningLine()
{
    return QMessageLogger().warning();
}

}  // namespace

O1WebSocket::O1WebSocket()
    : QObject(nullptr),
      m_webSocket(QString(), QWebSocketProtocol::Version13),
      m_livenessTimeout(vplat::scaledMs(LivenessTimeoutMs))
{
    m_livenessTimer.setSingleShot(true);
    // A faulty or hostile peer must not make the agent buffer what Qt would take (about
    // 2 GiB): these lie far above any request the server sends. A frame or message over
    // them closes the connection with 1009 before anything is handed on.
    m_webSocket.setMaxAllowedIncomingFrameSize(MaxIncomingFrameBytes);
    m_webSocket.setMaxAllowedIncomingMessageSize(MaxIncomingMessageBytes);
}

O1WebSocket::~O1WebSocket()
{
    m_livenessTimer.stop();
    disconnect(&m_webSocket, nullptr, this, nullptr);
}

void O1WebSocket::open(const QString &address)
{
    debugLine() << "Going to open socket connection";
    disconnect(&m_webSocket, nullptr, this, nullptr);
    stopLivenessTimer();
    // The old connection is closed before the new one's signals are connected: its
    // disconnection (emitted at once when nothing is left to write) must not reach the
    // wrapper, whose handler would cut the new connection's signals.
    if (m_connectedFlag) {
        m_webSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
        m_connectedFlag = false;
    }
    connect(&m_webSocket, &QWebSocket::connected, this, &O1WebSocket::onWSConnected, QueuedUnique);
    connect(&m_webSocket, &QWebSocket::disconnected, this, &O1WebSocket::onWSDisconnected, QueuedUnique);
    connect(&m_webSocket, &QWebSocket::textMessageReceived, this, &O1WebSocket::onWSTextMessageReceived,
            QueuedUnique);
    connect(&m_webSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &O1WebSocket::onError,
            QueuedUnique);
    m_url = address;
    // The channel trusts exactly what the HTTPS client trusts, roots added since included;
    // TLS errors are never ignored.
    o1TrustMachineRoots();
    m_webSocket.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    // The channel connects by the machine's DNS: on the simulated machine its table.
    const vplat::NetworkFacts::ConnectionRoute route =
        vplat::NetworkFacts().routeConnection(QUrl(address, QUrl::TolerantMode));
    if (!route.found || !route.reachable) {
        // Reported as the socket reports a name no resolver knows, or a connect() that finds
        // no route: later, with nothing opened.
        const QAbstractSocket::SocketError error =
            route.found ? QAbstractSocket::NetworkError : QAbstractSocket::HostNotFoundError;
        const QString text = (route.found ? QStringLiteral("Network unreachable: %1") : QStringLiteral("Host %1 not found"))
                                 .arg(route.url.host());
        QMetaObject::invokeMethod(
            this, [this, error, text] { reportError(error, text); }, Qt::QueuedConnection);
        return;
    }
    if (route.tableOnly)
        m_webSocket.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Guarded: a socket deleted meanwhile must not pass for a new one made at its address.
    QList<QPointer<QSslSocket>> earlier;
    for (QSslSocket *socket : m_webSocket.findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly))
        earlier.append(socket);
    m_webSocket.open(route.url);
    if (!route.peerName.isEmpty()) {
        // The socket makes its TLS socket itself and gives it no name but the URL's host,
        // here the table's address; it has no call to name the peer. This rests on how
        // QWebSocket::open works (Qt 6.4): for a wss URL it makes the QSslSocket within the
        // call, as a direct child, and starts the TCP connection, and the TLS handshake
        // starts only once that connection is made, later through the event loop. So the
        // name reaches the new socket before its handshake. A Qt that made the socket
        // later would leave it unnamed, its certificate checked against the address and
        // refused; the channel's tests look for the named child right after open.
        // The handshake's "Host" header is written from the URL, the address: it stays so.
        const QList<QSslSocket *> sockets = m_webSocket.findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly);
        for (QSslSocket *socket : sockets) {
            if (!earlier.contains(socket))
                socket->setPeerVerifyName(route.peerName);
        }
    }
}

void O1WebSocket::onWSConnected()
{
    m_connectedFlag = true;
    warningLine() << "WebSocket connected .";
    m_livenessTimer.setSingleShot(true);
    m_livenessTimer.start(m_livenessTimeout);
    connect(&m_livenessTimer, &QTimer::timeout, this, &O1WebSocket::onCheckConnectionValidity, Qt::UniqueConnection);
    Q_EMIT o1WSConnected();
}

void O1WebSocket::onWSTextMessageReceived(const QString &message)
{
    m_livenessTimer.stop();
    m_livenessTimer.setSingleShot(true);
    m_livenessTimer.start(m_livenessTimeout);
    if (message.compare(QLatin1String("Ping"), Qt::CaseInsensitive) == 0) {
        m_webSocket.sendTextMessage(QStringLiteral("Pong"));
        return;
    }
    Q_EMIT o1WSTextMessageReceived(message);
}

bool O1WebSocket::isValid()
{
    // Connected, but its connection has not been taken up yet: the liveness timer is not
    // running, which says nothing about a half-open connection. Not usable yet, and not
    // to be closed.
    if (!m_connectedFlag && m_webSocket.state() == QAbstractSocket::ConnectedState) {
        infoLine() << "WebSocket connection is being established";
        return false;
    }
    if (m_webSocket.isValid() && m_webSocket.state() == QAbstractSocket::ConnectedState) {
        const int remaining = m_livenessTimer.remainingTime();
        if (remaining > 0) {
            debugLine() << "Connection is valid for : " << remaining << " miliseonds";
            return true;
        }
        warningLine() << "Timer is overdue or inactive " << remaining;
        warningLine() << "Possibly half open connection, it'll be closed.";
        close();
    }
    infoLine() << "WebSocket.isValid: " << (m_webSocket.isValid() ? "true" : "false")
               << "WebSocket.state: " << m_webSocket.state()
               << "PingTimer.active: " << (m_livenessTimer.isActive() ? "true" : "false");
    return false;
}

bool O1WebSocket::isOpening() const
{
    switch (m_webSocket.state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return true;
    case QAbstractSocket::ConnectedState:
        return !m_connectedFlag;
    default:
        return false;
    }
}

void O1WebSocket::onCheckConnectionValidity()
{
    infoLine() << "Checking validity of this socket connection";
    isValid();
}

void O1WebSocket::close()
{
    infoLine() << "WebSocket connection being closed";
    stopLivenessTimer();
    m_webSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    m_connectedFlag = false;
}

void O1WebSocket::setNoProxy()
{
    m_webSocket.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

bool O1WebSocket::sendMessage(const QString &text)
{
    infoLine() << "Going to send text message ";
    if (!isValid()) {
        infoLine() << "WebSocket is not connected text message will NOT be sent";
        return false;
    }
    if (m_webSocket.sendTextMessage(text) != 0) {
        infoLine() << "Send text message on WebSocket SUCCEEDED";
        return true;
    }
    warningLine() << "Failed to send text message on WebSocket";
    return false;
}

void O1WebSocket::onWSDisconnected()
{
    warningLine() << "WebSocket disconnected." << m_webSocket.closeReason();
    stopLivenessTimer();
    disconnect(&m_webSocket, nullptr, this, nullptr);
    Q_EMIT o1WSDisconnected();
}

void O1WebSocket::onError(QAbstractSocket::SocketError errCode)
{
    reportError(errCode, m_webSocket.errorString());
}

void O1WebSocket::reportError(QAbstractSocket::SocketError errCode, const QString &text)
{
    // Error texts of the network stack may name the address, whose query is a credential.
    const QString error = o1LoggableText(text, QUrl(m_url, QUrl::TolerantMode));
    debugLine() << "O1WebSocket::onError" << "errCode:" << errCode << " ,error description: " << error;
    Q_EMIT o1WSError(errCode, error);
}

void O1WebSocket::stopLivenessTimer()
{
    m_livenessTimer.stop();
    disconnect(&m_livenessTimer, &QTimer::timeout, this, &O1WebSocket::onCheckConnectionValidity);
}
