/*
 * Drives one TLS connection through a state machine: Headers, Body, Answering, then back to
 * Headers or on to Done. Arriving bytes run a parse loop that hands a complete request out by
 * signal and then reads nothing more until an answer moves the state on. The receiver may answer
 * inside the signal or much later; both ways lead through write(), which decides between the next
 * request and closing. An upgrade request leaves by its own signal, and the receiver then takes
 * the socket or answers a refusal. Deletion is deferred to the event loop, because signals can
 * arrive while a method here is still running.
 */
#include "httpconnection.h"

#include <QSslSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace devcontrol {

namespace {

const QByteArray HeaderEnd = QByteArrayLiteral("\r\n\r\n");

// Compares whole list items, so "keep-alive, Upgrade" contains "upgrade" but "upgraded" does not.
bool headerHasToken(const QByteArray &value, const QByteArray &token)
{
    const QList<QByteArray> parts = value.split(',');
    for (const QByteArray &part : parts) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A client that writes a request in pieces (Qt's HTTP stack sends a body of more than
// 16 KiB in 16-KiB writes) keeps its last piece back under Nagle's algorithm until the
// earlier ones are acknowledged, while this end would hold its acknowledgement for up to
// 40 ms hoping to send it with an answer that needs that very piece. With part of a
// request in hand, acknowledge at once.
void acknowledgeAtOnce(QSslSocket *socket)
{
    const int one = 1;
    const qintptr fd = socket->socketDescriptor();
    // Linux does not keep this option set for good, so it is renewed at each wait for the rest of
    // a request.
    if (fd >= 0)
        setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

}  // namespace

HttpConnection::HttpConnection(QSslSocket *socket, QObject *parent, bool quickAcknowledgement)
    : QObject(parent), m_socket(socket), m_quickAcknowledgement(quickAcknowledgement)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QIODevice::readyRead, this, &HttpConnection::processInput);
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] {
        m_state = State::Done;
        deleteLater();
    });
    // Bytes that came before the connect above raise no new readyRead. The queued call lets the
    // creator connect to this object's signals before the first request is emitted.
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::processInput, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::processInput()
{
    // Tells write() that the loop below is running and will itself go on to the next request.
    m_inProcess = true;
    processRequests();
    m_inProcess = false;
}

void HttpConnection::processRequests()
{
    while (m_socket) {
        if (m_state == State::Headers) {
            const qint64 available = m_socket->bytesAvailable();
            if (available <= 0)
                return;
            // The extra 4 bytes let a head of exactly 65536 bytes be seen together with its
            // terminator.
            const QByteArray peeked = m_socket->peek(qMin(available, MaxHeaderBytes + HeaderEnd.size()));
            // Blank lines between requests are tolerated, as RFC 9112 asks.
            qsizetype leading = 0;
            while (leading + 1 < peeked.size() && peeked.at(leading) == '\r' && peeked.at(leading + 1) == '\n')
                leading += 2;
            if (leading > 0) {
                m_socket->skip(leading);
                // Peek again, as the offsets in the old copy no longer match the socket. Left in
                // place, two blank lines would read as the end of an empty head.
                continue;
            }
            const qsizetype end = peeked.indexOf(HeaderEnd);
            if (end < 0) {
                if (available > MaxHeaderBytes)
                    fail(431);
                else if (m_quickAcknowledgement)
                    acknowledgeAtOnce(m_socket);
                return;
            }
            HttpRequest request;
            if (!parseHead(peeked.left(end), &request)) {
                fail(400);
                return;
            }
            if (headerHasToken(request.header("Connection"), "upgrade")
                && request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
                // A refused upgrade is answered and the connection closed.
                m_state = State::Answering;
                // The request is still unread in the socket, so going back to Headers after a
                // refusal would parse the same request again.
                m_closeAfterResponse = true;
                Q_EMIT upgradeRequested(request);
                return;
            }
            // From here the socket stands at the first body byte: with the terminator at offset
            // 120, 124 bytes go.
            m_socket->skip(end + HeaderEnd.size());

            // Only bodies with a Content-Length are read; without one the start of the next
            // request cannot be found.
            if (!request.header("Transfer-Encoding").isEmpty()) {
                fail(411);
                return;
            }
            qint64 length = 0;
            const QByteArray lengthText = request.header("Content-Length").trimmed();
            if (!lengthText.isEmpty()) {
                bool ok = false;
                length = lengthText.toLongLong(&ok);
                if (!ok || length < 0) {
                    fail(400);
                    return;
                }
                if (length > MaxBodyBytes) {
                    fail(413);
                    return;
                }
            }
            const QByteArray connection = request.header("Connection");
            // HTTP/1.0 closes unless the client asks for keep-alive, HTTP/1.1 stays open unless it
            // asks for close.
            m_closeAfterResponse = request.version == "HTTP/1.0" ? !headerHasToken(connection, "keep-alive")
                                                                 : headerHasToken(connection, "close");
            m_request = request;
            m_request.body.reserve(length);
            m_bodyRemaining = length;
            // Control falls through to the Body step, so a request without a body is handed out at
            // once, with no further readyRead needed.
            m_state = State::Body;
        }
        if (m_state == State::Body) {
            if (m_bodyRemaining > 0) {
                // What has come, not what is still due: a read sized to the whole remaining
                // body allocates that much for every record of a large upload.
                const QByteArray chunk = m_socket->read(qMin(m_bodyRemaining, m_socket->bytesAvailable()));
                m_request.body += chunk;
                m_bodyRemaining -= chunk.size();
                if (m_bodyRemaining > 0) {
                    if (m_quickAcknowledgement)
                        acknowledgeAtOnce(m_socket);
                    return;
                }
            }
            // Set before the signal, because write() ignores an answer given in any other state.
            m_state = State::Answering;
            Q_EMIT requestReady(m_request);
            m_request = HttpRequest();
            // The answer may have been written already; go on with a pipelined request.
            continue;
        }
        // Answering or Done: pipelined bytes stay in the socket until write() resumes reading.
        return;
    }
}

bool HttpConnection::parseHead(const QByteArray &head, HttpRequest *request) const
{
    const QList<QByteArray> lines = head.split('\n');
    QByteArray requestLine = lines.value(0);
    if (requestLine.endsWith('\r'))
        requestLine.chop(1);
    const QList<QByteArray> parts = requestLine.split(' ');
    // Exactly three parts: a doubled space makes a fourth, empty one and is refused, as is a
    // target that is not a path, such as "*".
    if (parts.size() != 3 || parts.at(0).isEmpty() || !parts.at(1).startsWith('/')
        || (parts.at(2) != "HTTP/1.1" && parts.at(2) != "HTTP/1.0"))
        return false;
    request->method = parts.at(0);
    request->target = parts.at(1);
    const qsizetype query = request->target.indexOf('?');
    request->path = query < 0 ? request->target : request->target.left(query);
    request->version = parts.at(2);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        // Folded header lines are obsolete and refused (RFC 9112, 5.2).
        if (line.startsWith(' ') || line.startsWith('\t'))
            return false;
        const qsizetype colon = line.indexOf(':');
        // Covers both a missing colon (-1) and an empty name (0).
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon);
        if (name.contains(' ') || name.contains('\t'))
            return false;
        request->headers.append({name, line.mid(colon + 1).trimmed()});
    }
    return true;
}

void HttpConnection::respond(int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                             const QByteArray &body)
{
    write(status, headers, body, body.size(), false);
}

void HttpConnection::respondTruncated(int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                                      const QByteArray &body, qint64 bytesToSend)
{
    write(status, headers, body, qBound(qint64(0), bytesToSend, qint64(body.size())), true);
}

void HttpConnection::write(int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                           const QByteArray &body, qint64 bytesToSend, bool breakOff)
{
    // An answer that comes after the connection ended or was handed over is dropped here.
    if (!m_socket || m_state != State::Answering)
        return;
    QByteArray out;
    out.reserve(256 + bytesToSend);
    out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &h : headers)
        out += h.first + ": " + h.second + "\r\n";
    // Announces the full body even when less is sent: for 1000 bytes cut at 300, the client reads
    // 1000 here and misses 700.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // A broken connection gives no notice of its end.
    if (m_closeAfterResponse && !breakOff)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += QByteArrayView(body).first(bytesToSend);
    m_socket->write(out);
    if (m_closeAfterResponse || breakOff) {
        m_state = State::Done;
        // Closing after what was written has gone out, so the peer gets every byte of it.
        m_socket->disconnectFromHost();
        return;
    }
    m_state = State::Headers;
    // A later answer finds the loop stopped, and bytes already buffered raise no new readyRead, so
    // a new turn is queued.
    if (!m_inProcess && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::processInput, Qt::QueuedConnection);
}

void HttpConnection::drop()
{
    if (!m_socket || m_state == State::Done)
        return;
    m_state = State::Done;
    // Unlike disconnectFromHost(), this discards output not yet sent.
    m_socket->abort();
}

QSslSocket *HttpConnection::takeSocket()
{
    QSslSocket *socket = m_socket;
    if (!socket)
        return nullptr;
    // Otherwise readyRead would still start the parser here, on bytes that belong to the new
    // owner.
    disconnect(socket, nullptr, this, nullptr);
    // Without this the socket would be destroyed along with its parent; the caller owns it from
    // now on.
    socket->setParent(nullptr);
    m_socket = nullptr;
    m_state = State::Done;
    deleteLater();
    return socket;
}

void HttpConnection::fail(int status)
{
    // Errors are found while reading the head, so the state is forced to let write() through. The
    // connection closes afterwards, since the position of a next request is not known.
    m_state = State::Answering;
    m_closeAfterResponse = true;
    respond(status, {{"Content-Type", "text/plain; charset=utf-8"}}, reasonPhrase(status) + '\n');
}

QByteArray HttpConnection::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Keeps the status line complete for a code not listed.
    default: return "Status";
    }
}

}  // namespace devcontrol
