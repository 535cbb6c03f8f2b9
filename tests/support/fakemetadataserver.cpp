/*
 * Serves canned HTTP answers on a loopback port, one request per connection. onNewConnection()
 * gives each socket a buffer, and onReadyRead() fills it until the headers are complete, records
 * the request, and either answers it or parks it in m_waiting when its target is held. release()
 * later sends parked requests through the same answer(). The document is looked up only there, so
 * a change made while a request is held shows in its answer.
 */
#include "fakemetadataserver.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 400: return QByteArrayLiteral("Bad Request");
    case 403: return QByteArrayLiteral("Forbidden");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 500: return QByteArrayLiteral("Internal Server Error");
    case 503: return QByteArrayLiteral("Service Unavailable");
    // setDocument() takes any status; one without a phrase here still gets a complete status line.
    default: return QByteArrayLiteral("Status");
    }
}

}  // namespace

FakeMetadataServer::FakeMetadataServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeMetadataServer::onNewConnection);
}

FakeMetadataServer::~FakeMetadataServer() = default;

bool FakeMetadataServer::start()
{
    // Port 0 lets the system pick a free one, so hostAndPort() is of use only after this has
    // succeeded.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString FakeMetadataServer::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort());
}

void FakeMetadataServer::setDocument(const QString &target, const QByteArray &body, int status)
{
    // Replaces an earlier document of the same target. The query is part of the key: "/a" and
    // "/a?x=1" are two entries.
    m_documents.insert(target, Document{status, body});
}

void FakeMetadataServer::removeDocument(const QString &target)
{
    m_documents.remove(target);
}

void FakeMetadataServer::clearDocuments()
{
    m_documents.clear();
}

void FakeMetadataServer::hold(const QString &target)
{
    if (!m_heldTargets.contains(target))
        m_heldTargets.append(target);
}

void FakeMetadataServer::release(const QString &target)
{
    m_heldTargets.removeAll(target);
    // Works on a copy, since the loop puts the entries of other targets back. With A, B, A
    // waiting, releasing A answers both in order of arrival and leaves B.
    const QList<Waiting> waiting = m_waiting;
    m_waiting.clear();
    for (const Waiting &entry : waiting) {
        if (entry.request.target != target) {
            m_waiting.append(entry);
            continue;
        }
        // The client may have given up on the request meanwhile.
        if (entry.socket && entry.socket->state() == QAbstractSocket::ConnectedState)
            answer(entry.socket, entry.request);
    }
}

int FakeMetadataServer::heldCount() const
{
    // Includes requests whose client has gone since, as only release() takes entries out.
    return int(m_waiting.size());
}

QStringList FakeMetadataServer::targets() const
{
    QStringList result;
    for (const Request &request : m_requests)
        result.append(request.target);
    return result;
}

void FakeMetadataServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            // Deleted later, not here, because the socket is still emitting this signal.
            socket->deleteLater();
        });
    }
}

void FakeMetadataServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // The headers may come in several pieces; what has arrived stays in the buffer until the blank
    // line does.
    if (end < 0)
        return;

    // One request per connection: every answer closes it.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.clear();
    // Only readyRead is cut: later bytes are not parsed, while the disconnected handler still
    // frees the socket.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    Request request;
    // trimmed() drops the '\r' left by splitting at '\n'. value() gives an empty string for a
    // missing part, so an empty request line ends as a 405.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = QString::fromLatin1(requestLine.value(1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    m_requests.append(request);
    // Emitted after recording and before the check for a hold, so a directly connected slot finds
    // the request in targets() and can still hold() it.
    Q_EMIT requestReceived(request.target);

    if (m_heldTargets.contains(request.target)) {
        // Queued before the signal, so a slot that calls release() at once finds it.
        m_waiting.append(Waiting{socket, request});
        Q_EMIT requestHeld(request.target);
        return;
    }
    answer(socket, request);
}

void FakeMetadataServer::answer(QTcpSocket *socket, const Request &request)
{
    // The method and the required headers are checked before the table, so a registered document
    // is refused too when its header is missing.
    Document document{404, QByteArrayLiteral("Not Found")};
    if (request.method != "GET") {
        document = Document{405, QByteArray()};
    } else if (request.target.startsWith(QLatin1String("/metadata/"))
               && request.headers.value("metadata") != "true") {
        document = Document{
            400, QByteArrayLiteral("{\"error\":\"Bad request. Required metadata header not specified\"}")};
    } else if (request.target.startsWith(QLatin1String("/computeMetadata/"))
               && request.headers.value("metadata-flavor") != "Google") {
        document = Document{403, QByteArrayLiteral("Missing Metadata-Flavor:Google header.")};
    } else if (m_documents.contains(request.target)) {
        document = m_documents.value(request.target);
    }

    // Judged by the first byte alone: a body starting with '[' goes out as text/plain.
    const QByteArray contentType = document.body.startsWith('{') ? QByteArrayLiteral("application/json")
                                                                 : QByteArrayLiteral("text/plain");
    QByteArray response = "HTTP/1.1 " + QByteArray::number(document.status) + ' ' + reasonPhrase(document.status)
        + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(document.body.size())
        + "\r\nConnection: close\r\n\r\n" + document.body;
    socket->write(response);
    // Closes only once the written response has been sent.
    socket->disconnectFromHost();
}
