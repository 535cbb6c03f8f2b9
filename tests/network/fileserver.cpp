/*
 * Serves prepared answers over HTTPS on the loopback address. start issues a certificate from the
 * server's own authority and listens; each connection's bytes are then gathered until the request
 * header is complete, the target is recorded, and the answer is written before the connection
 * closes. url needs a successful start, because the port is known only then.
 */
#include "fileserver.h"

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

FileServer::FileServer()
{
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            auto *tls = qobject_cast<QSslSocket *>(socket);
            connect(tls, &QSslSocket::readyRead, this, [this, tls] { serve(tls); });
            connect(tls, &QSslSocket::disconnected, tls, &QObject::deleteLater);
            // Covers a connection that ends before its header is complete. The pointer serves only
            // as a key here.
            connect(tls, &QObject::destroyed, this, [this, tls] { m_buffers.remove(tls); });
        }
    });
}

bool FileServer::start(QString *error)
{
    QSslCertificate certificate;
    QSslKey key;
    if (!m_ca.loadOrCreate(QString(), error) || !m_ca.issueServerCertificate(&certificate, &key, error))
        return false;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain({certificate, m_ca.certificate()});
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(tls);
    if (!m_server.listen(QHostAddress::LocalHost)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

QUrl FileServer::url(const QString &pathAndQuery) const
{
    // The path is inserted last, so percent escapes in it are not taken for placeholders.
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(pathAndQuery));
}

void FileServer::serve(QSslSocket *socket)
{
    // This reference is invalid once the entry is removed below, so the request line is copied out
    // first.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    m_buffers.remove(socket);
    const QString target = QString::fromLatin1(requestLine.value(1));
    m_requests.append(target);
    // For "GET /a?b=1 HTTP/1.1" the recorded target is "/a?b=1" and the answer is looked up under
    // "/a".
    const QString path = target.section(QLatin1Char('?'), 0, 0);
    Answer answer;
    if (m_answers.contains(path))
        answer = m_answers.value(path);
    else
        answer.status = 404;

    static const QHash<int, QByteArray> reasons{
        {200, "OK"}, {301, "Moved Permanently"}, {302, "Found"}, {404, "Not Found"}};
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasons.value(answer.status, "Status");
    // A declared length of zero or more replaces the body's real size, so an answer can announce a
    // length that its body does not have.
    response += "\r\nContent-Length: "
                + QByteArray::number(answer.declaredLength >= 0 ? answer.declaredLength : answer.body.size()) + "\r\nConnection: close\r\n";
    for (const auto &header : answer.headers)
        response += header.first + ": " + header.second + "\r\n";
    response += "\r\n" + answer.body;
    socket->write(response);
    socket->disconnectFromHost();
}
