/*
 * Runs a loopback HTTPS server that answers an agent from a reply script, turns requests with a
 * known token into WebSocket channels and journals both. A request passes from the TLS server
 * through an HttpConnection to handleRequest or handleUpgrade; its answer goes out at once, after
 * a delay, or when its hold name is released. An upgraded socket returns from the WebSocket server
 * as a channel in m_channels, and waits in m_ending once its transport is gone, until its close
 * code is settled. Admin requests call the same methods as in-process code. Files are used only
 * when a folder is set.
 */
#include "devcontrolserver.h"

#include "channelframe.h"
#include "httpconnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <utility>

namespace devcontrol {

namespace {

const QByteArray JsonType = QByteArrayLiteral("application/json");
const QByteArray TextType = QByteArrayLiteral("text/plain; charset=utf-8");
const QByteArray BinaryType = QByteArrayLiteral("application/octet-stream");
const QString ChannelPrefix = QStringLiteral("/channel/");
const QString AdminPrefix = QStringLiteral("/admin/");

// UTC with milliseconds, so the times of two entries compare as plain text, whatever the machine's
// time zone.
QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A parameter of a header value ("boundary", "name", "filename"), quoted or not; empty
// when absent.
QByteArray headerParameter(const QByteArray &value, const QByteArray &name)
{
    const QList<QByteArray> pieces = value.split(';');
    for (const QByteArray &piece : pieces) {
        const QByteArray trimmed = piece.trimmed();
        const qsizetype equals = trimmed.indexOf('=');
        // Skips pieces without a name before an equals sign, such as the leading "form-data". Only
        // the header's side is lowered, so callers pass the name in lower case.
        if (equals <= 0 || trimmed.left(equals).trimmed().toLower() != name)
            continue;
        QByteArray parameter = trimmed.mid(equals + 1).trimmed();
        // The length check keeps a single quote character from counting as both the opening and
        // the closing one.
        if (parameter.size() >= 2 && parameter.startsWith('"') && parameter.endsWith('"'))
            parameter = parameter.mid(1, parameter.size() - 2);
        return parameter;
    }
    return {};
}

// The parts of a multipart/form-data body in order, as far as the body keeps to the
// layout: each with its field name, file name, content type, size and bytes. A part's
// content ends at the line break before the next delimiter.
QJsonArray multipartParts(const QByteArray &body, const QByteArray &boundary)
{
    QJsonArray parts;
    const QByteArray delimiter = "--" + boundary;
    // The first delimiter stands at the very start or after a line break that ends a preamble; the
    // boundary text inside a preamble line does not count.
    qsizetype at = body.startsWith(delimiter) ? 0 : body.indexOf("\r\n" + delimiter);
    if (at < 0)
        return parts;
    // From here on, "at" is just past a delimiter at the top of each round. With boundary "b" and
    // a body starting "--b", it is 3.
    at = body.indexOf(delimiter, at) + delimiter.size();
    // Two hyphens right after a delimiter make it the closing one.
    while (at < body.size() && !body.mid(at, 2).startsWith("--")) {
        const qsizetype headersStart = body.indexOf("\r\n", at);
        if (headersStart < 0)
            break;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", headersStart);
        if (headersEnd < 0)
            break;
        const qsizetype contentStart = headersEnd + 4;
        const qsizetype next = body.indexOf("\r\n" + delimiter, contentStart);
        // Without a following delimiter the part's end is unknown: it is left out, and the parts
        // before it are kept.
        if (next < 0)
            break;
        QJsonObject part;
        const QList<QByteArray> lines = body.mid(headersStart + 2, headersEnd - headersStart - 2).split('\n');
        for (QByteArray line : lines) {
            // The split was at '\n' alone, so this also takes off the '\r' of each line.
            line = line.trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray headerName = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (headerName == "content-disposition") {
                part.insert(QStringLiteral("name"), QString::fromUtf8(headerParameter(value, "name")));
                // The key is there even for an empty file name, which tells a file field with no
                // file chosen from a plain field.
                if (value.contains("filename="))
                    part.insert(QStringLiteral("filename"), QString::fromUtf8(headerParameter(value, "filename")));
            } else if (headerName == "content-type") {
                part.insert(QStringLiteral("contentType"), QString::fromUtf8(value));
            }
        }
        const QByteArray content = body.mid(contentStart, next - contentStart);
        part.insert(QStringLiteral("size"), content.size());
        part.insert(QStringLiteral("bodyBase64"), QString::fromLatin1(content.toBase64()));
        parts.append(part);
        // Steps over the line break (2) and the delimiter, back to the state the loop expects.
        at = next + 2 + delimiter.size();
    }
    return parts;
}

}  // namespace

DevControlServer::DevControlServer(QObject *parent)
    : QObject(parent),
      m_server(this),
      m_channelServer(QStringLiteral("velmora-devcontrol"), QWebSocketServer::SecureMode, this),
      m_pingTimer(this)
{
    // A loaded machine may spend seconds on a handshake, which Qt's defaults (5 s for TLS,
    // 10 s for the WebSocket upgrade) would cut off under the client.
    m_server.setHandshakeTimeout(HandshakeLimitMs);
    m_channelServer.setHandshakeTimeout(std::chrono::milliseconds(HandshakeLimitMs));
    // The TLS server queues a connection only after its handshake, and this signal comes with the
    // queueing. newConnection may come before that, when nextPendingConnection() has nothing to
    // give.
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &DevControlServer::acceptConnections);
    connect(&m_channelServer, &QWebSocketServer::newConnection, this, &DevControlServer::acceptChannels);
    connect(&m_pingTimer, &QTimer::timeout, this, &DevControlServer::sendPings);
}

DevControlServer::~DevControlServer()
{
    // Has to run while the members still exist: channels that are ending get their last journal
    // entry here, which would be too late once QObject deletes the children.
    stop();
}

// Does nothing when already listening. The order counts: the certificate and TLS settings, the
// journal and the script file are in place before the first connection can arrive, and the URL
// file comes last because the port may be known only after listening.
bool DevControlServer::start(quint16 port, QString *error)
{
    if (m_server.isListening())
        return true;
    QString problem;
    // A CA that is already valid is kept through a stop and a new start; the server certificate is
    // issued again each time.
    if (!m_ca.isValid() && !m_ca.loadOrCreate(m_dir, &problem)) {
        if (error)
            *error = problem;
        return false;
    }
    QSslCertificate certificate;
    QSslKey key;
    if (!m_ca.issueServerCertificate(&certificate, &key, &problem, m_certificateHostName)) {
        if (error)
            *error = problem;
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The server's own certificate has to come first, since the private key belongs to it; the CA
    // that signed it follows.
    tls.setLocalCertificateChain({certificate, m_ca.certificate()});
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    m_server.setSslConfiguration(tls);

    // With no folder set, the journal file, the replies file and the URL file are all left out:
    // entries stay in memory, and replies come from setReply().
    if (!m_dir.isEmpty()) {
        if (!m_journal.open(m_dir + QLatin1Char('/') + journalFileName(), error))
            return false;
        m_script.setFile(m_dir + QLatin1Char('/') + repliesFileName());
    }
    if (!m_server.listen(QHostAddress::LocalHost, port)) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(m_server.errorString());
        // The journal was opened above, and a failed start leaves nothing open.
        m_journal.close();
        return false;
    }
    if (!m_dir.isEmpty()) {
        // Written whole or not at all: a reader polling for the file never sees half a URL.
        QSaveFile urlFile(m_dir + QLatin1Char('/') + urlFileName());
        const QByteArray url = baseUrl().toString().toUtf8();
        if (!urlFile.open(QIODevice::WriteOnly) || urlFile.write(url) != url.size() || !urlFile.commit()) {
            if (error)
                *error = QStringLiteral("cannot write %1: %2").arg(urlFile.fileName(), urlFile.errorString());
            // Unlike the failure above, the port is already taken here, so the whole stop is
            // needed and not just the journal's close.
            stop();
            return false;
        }
    }
    // An interval set before the start was only stored; its timer begins here. Zero means no
    // pings.
    if (m_pingInterval > 0)
        m_pingTimer.start(m_pingInterval);
    return true;
}

// Listening ends first so that nothing new arrives during the teardown, and the journal closes
// last because closeAll() may still write to it.
void DevControlServer::stop()
{
    m_pingTimer.stop();
    if (m_server.isListening())
        m_server.close();
    closeAll();
    m_journal.close();
}

void DevControlServer::closeAll()
{
    // Held answers go with their connections.
    m_held.clear();
    // Channels still open are cut without a WS-CLOSE entry or a channelClosed signal; those
    // already in m_ending get both below.
    const QList<ChannelState> channels = m_channels.values();
    m_channels.clear();
    for (const ChannelState &channel : channels) {
        // abort() signals the disconnection, and no handler of this server is to run for a socket
        // that is deleted two lines on.
        disconnect(channel.socket, nullptr, this, nullptr);
        channel.socket->abort();
        delete channel.socket;
    }
    // Channels that ended just now are journaled before they go.
    const QList<ChannelState> ending = std::exchange(m_ending, {});
    // m_ending is already empty, so the step queued by transportEnded() finds no such id later and
    // the channel is not ended twice.
    for (const ChannelState &closed : ending)
        endChannel(closed);
    // Nothing is left to a deferred delete, which no event loop may run after a stop: the
    // channels whose end was journaled, the TLS sockets under them (the WebSocket layer
    // deletes one only once its event loop turns after the disconnection), and the HTTP
    // connections with their sockets.
    const QList<QWebSocket *> webSockets = findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(webSockets);
    // Looked up only after the WebSockets are gone, so that a TLS socket deleted along with one
    // cannot be in the list. The sockets handleUpgrade() parented to this server are found here.
    const QList<QSslSocket *> sockets = findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(sockets);
    const QList<HttpConnection *> connections = findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly);
    qDeleteAll(connections);
}

QUrl DevControlServer::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port()));
}

// Each call makes and registers a new random token. A token is not used up by an upgrade, so an
// agent can connect again with the same URL. Leading zeros are not written, so the token has at
// most 32 hex digits.
QString DevControlServer::channelUrl()
{
    const QString token = QString::fromLatin1(QByteArray::number(QRandomGenerator::system()->generate64(), 16)
                                              + QByteArray::number(QRandomGenerator::system()->generate64(), 16));
    m_channelTokens.insert(token);
    return QStringLiteral("wss://127.0.0.1:%1%2%3").arg(port()).arg(ChannelPrefix, token);
}

void DevControlServer::setReply(const QString &nameOrPath, const QJsonValue &entry)
{
    m_script.set(nameOrPath, entry);
}

void DevControlServer::clearReplies()
{
    m_script.clear();
}

// Reads the memory copy, so it finds nothing made while that copy is off. Channel entries have no
// "agentAPIType" and read as empty text: an empty type returns them together with the requests
// that named none.
QList<QJsonObject> DevControlServer::journalFor(const QString &agentApiType) const
{
    QList<QJsonObject> result;
    const QList<QJsonObject> entries = m_journal.entries();
    for (const QJsonObject &entry : entries) {
        if (entry.value(QStringLiteral("agentAPIType")).toString() == agentApiType)
            result.append(entry);
    }
    return result;
}

void DevControlServer::acceptConnections()
{
    while (m_server.hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        // Frames and answers go out at once, never held back for a full segment.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto *connection = new HttpConnection(socket, this, m_quickAcknowledgement);
        // The captured pointer is the signal's own sender, so it is alive whenever the lambda is
        // called.
        connect(connection, &HttpConnection::requestReady, this,
                [this, connection](const HttpRequest &request) { handleRequest(connection, request); });
        connect(connection, &HttpConnection::upgradeRequested, this,
                [this, connection](const HttpRequest &request) { handleUpgrade(connection, request); });
    }
}

void DevControlServer::handleRequest(HttpConnection *connection, const HttpRequest &request)
{
    const QString path = QString::fromUtf8(request.path);
    // Admin requests branch off before the journal, which keeps the tester's commands out of the
    // record of what the agent sent.
    if (path.startsWith(AdminPrefix)) {
        handleAdmin(connection, request);
        return;
    }
    // A body that is not a JSON object, such as a multipart upload, gives an empty object and so
    // an empty name; the path is then all the script has to go by.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString name = body.value(QStringLiteral("agentAPIType")).toString();
    // Journaled before the method is checked, so a request refused with 405 is on record too.
    journalRequest(request, name);
    const bool get = request.method == "GET";
    if (!get && request.method != "POST") {
        connection->respond(405, {{"Allow", "GET, POST"}, {"Content-Type", TextType}}, "Method Not Allowed\n");
        return;
    }

    // A GET fetches what is at a path; only a POST names its request in the body.
    const ReplyScript::Reply reply = m_script.replyFor(get ? QString() : name, path);
    if (get && !reply.scripted) {
        connection->respond(404, {{"Content-Type", TextType}}, "Not Found\n");
        return;
    }
    // The answer may run long after this call, when the connection is gone; the pointer is then
    // null. The reply is captured by value: a later setReply() does not change an answer that is
    // waiting, though its placeholders and body file are read only on sending.
    QPointer<HttpConnection> target(connection);
    auto answer = [this, target, reply, get] {
        if (target)
            answerScripted(target, reply, get);
    };
    // A delay counts from the release of a held answer.
    auto send = [target, answer, delayMs = reply.delayMs] {
        if (!target)
            return;
        // The connection is the timer's context, so a delayed answer is dropped together with it.
        if (delayMs > 0)
            QTimer::singleShot(delayMs, target.data(), answer);
        else
            answer();
    };
    if (reply.hold.isEmpty())
        send();
    else
        hold(reply.hold, connection, send);
}

// Keeps the answer until releaseHeld() is called with its name or HeldAnswerLimitMs has passed.
// The connection may be an HttpConnection or a channel's socket; the answer is not run once that
// object is deleted.
void DevControlServer::hold(const QString &name, QObject *connection, std::function<void()> answer)
{
    if (!connection)
        return;
    // What an ended connection left behind goes now: the list stays as long as the
    // connections that are open.
    m_held.removeIf([](const HeldAnswer &held) { return !held.connection; });
    // Several answers may share a name. The id lets the time limit release just its own and leave
    // the others held.
    const quint64 id = ++m_lastHeldId;
    m_held.append(HeldAnswer{id, name, connection, std::move(answer)});
    QTimer::singleShot(HeldAnswerLimitMs, connection, [this, id, name] {
        qWarning("velmora-devcontrol: the answer held as \"%s\" goes out unreleased after %d s", qPrintable(name),
                 HeldAnswerLimitMs / 1000);
        releaseHeldAnswer(id);
    });
    // Comes after the answer is in the list, so a slot may release it right away.
    Q_EMIT answerHeld(name);
}

// Returns how many answers were taken out with their connection still there: of three held as "a"
// with one connection gone, it returns 2 and all three leave the list.
int DevControlServer::releaseHeld(const QString &name)
{
    QList<HeldAnswer> released;
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (it->hold != name) {
            ++it;
            continue;
        }
        if (it->connection)
            released.append(*it);
        it = m_held.erase(it);
    }
    // Taken out first: an answer may end its connection, or hold another.
    for (const HeldAnswer &held : std::as_const(released)) {
        // Asked again because an answer earlier in this loop may have ended this connection.
        if (held.connection)
            held.answer();
    }
    return int(released.size());
}

void DevControlServer::releaseHeldAnswer(quint64 id)
{
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        if (it->id != id)
            continue;
        // Copied and erased before it runs, since the answer may change m_held and leave the
        // iterator invalid.
        const HeldAnswer held = *it;
        m_held.erase(it);
        if (held.connection)
            held.answer();
        return;
    }
}

// Leaves out answers whose connection has ended, which may stay in m_held until the next hold() or
// release.
int DevControlServer::heldAnswers(const QString &name) const
{
    return int(std::count_if(m_held.cbegin(), m_held.cend(), [&name](const HeldAnswer &held) {
        return held.hold == name && held.connection;
    }));
}

// Builds the body by its kind, then the headers, and sends both whole or cut short. A drop comes
// before all of this and sends nothing. Placeholders are filled in for JSON and text bodies and
// for scripted header values, not for bytes or files.
void DevControlServer::answerScripted(HttpConnection *connection, const ReplyScript::Reply &reply, bool get)
{
    if (reply.drop) {
        connection->drop();
        return;
    }
    QString problem = reply.error;
    // Set by the first {WSURL} met and reused after that, so the body and the headers of one
    // answer give the same channel URL.
    QString channel;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray bytes;
    switch (reply.bodyKind) {
    case ReplyScript::Reply::Body::Json:
        headers.append(qMakePair(QByteArrayLiteral("Content-Type"), JsonType));
        bytes = compactJson(substitute(reply.body, &channel).toObject());
        break;
    case ReplyScript::Reply::Body::Default:
        // A file that was not given one has no body; an API reply has the reply layout.
        if (!get) {
            headers.append(qMakePair(QByteArrayLiteral("Content-Type"), JsonType));
            bytes = compactJson(substitute(reply.body, &channel).toObject());
        }
        break;
    case ReplyScript::Reply::Body::Text:
        headers.append(qMakePair(QByteArrayLiteral("Content-Type"), TextType));
        bytes = substitute(QString::fromUtf8(reply.rawBody), &channel).toUtf8();
        break;
    case ReplyScript::Reply::Body::Bytes:
        headers.append(qMakePair(QByteArrayLiteral("Content-Type"), BinaryType));
        bytes = reply.rawBody;
        break;
    case ReplyScript::Reply::Body::File:
        headers.append(qMakePair(QByteArrayLiteral("Content-Type"), BinaryType));
        // The file is not read when the script already has an error, so the first problem is the
        // one reported.
        if (problem.isEmpty())
            readBodyFile(QString::fromUtf8(reply.rawBody), &bytes, &problem);
        break;
    }
    if (!problem.isEmpty()) {
        // A script that cannot be followed is the tester's to fix; say so rather than guess.
        qWarning("velmora-devcontrol: cannot answer as scripted: %s", qPrintable(problem));
        connection->respond(500, {{"Content-Type", TextType}},
                            QByteArrayLiteral("velmora-devcontrol: ") + problem.toUtf8() + '\n');
        return;
    }
    if (!reply.retryAfter.isEmpty())
        headers.append(qMakePair(QByteArrayLiteral("Retry-After"), reply.retryAfter));
    for (const auto &scripted : reply.headers) {
        const QByteArray headerName = scripted.first.toLatin1();
        // A scripted header replaces the one set so far, whatever its case: "content-type" takes
        // the place of "Content-Type". A name scripted twice therefore keeps its last value.
        headers.removeIf([&headerName](const QPair<QByteArray, QByteArray> &h) {
            return h.first.compare(headerName, Qt::CaseInsensitive) == 0;
        });
        headers.append(qMakePair(headerName, substitute(scripted.second, &channel).toUtf8()));
    }
    // Zero is a cut as well, before any byte of the body, so a negative number stands for no cut.
    if (reply.dropAfterBytes >= 0)
        connection->respondTruncated(reply.httpStatus, headers, bytes, reply.dropAfterBytes);
    else
        connection->respond(reply.httpStatus, headers, bytes);
}

// Both pointers are written without a check and must not be null.
bool DevControlServer::readBodyFile(const QString &name, QByteArray *bytes, QString *error) const
{
    if (m_dir.isEmpty()) {
        *error = QStringLiteral("\"bodyFile\" needs the server's folder");
        return false;
    }
    // Only files of the folder: a name such as "../x" or a link leading out is refused.
    QString folder = QFileInfo(m_dir).canonicalFilePath();
    // The closing slash makes the prefix test stop at a folder name: with "/tmp/dev" alone,
    // "/tmp/dev-old/x" would pass as one of its files. The root folder already ends in a slash.
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    const QFileInfo info(QDir(m_dir).filePath(name));
    const QString path = info.canonicalFilePath();
    // The canonical path is empty when nothing exists there, dangling links included. A folder is
    // refused here too.
    if (path.isEmpty() || !info.isFile()) {
        *error = QStringLiteral("no file \"%1\" in %2").arg(name, m_dir);
        return false;
    }
    // Compared after links and ".." are resolved. It also catches an absolute name, which
    // filePath() returns without putting the folder before it.
    if (folder.isEmpty() || !path.startsWith(folder)) {
        *error = QStringLiteral("\"%1\" is not in %2").arg(name, m_dir);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    return true;
}

void DevControlServer::handleUpgrade(HttpConnection *connection, const HttpRequest &request)
{
    // Journaled before the checks, so refused upgrades show up as well.
    journalRequest(request, QString());
    const QString path = QString::fromUtf8(request.path);
    if (request.method != "GET" || !path.startsWith(ChannelPrefix)) {
        connection->respond(404, {}, {});
        return;
    }
    // "/channel/" is 9 characters, so "/channel/ab12" is looked up as "ab12". Tokens come from
    // channelUrl().
    if (!m_channelTokens.contains(path.mid(ChannelPrefix.size()))) {
        connection->respond(403, {}, {});
        return;
    }
    // The WebSocket layer never takes the socket over: it stays this server's, so that it
    // goes with the server whether or not the handshake or the channel ended.
    QSslSocket *socket = connection->takeSocket();
    socket->setParent(this);
    // The handshake is finished from the event loop; on success acceptChannels() gets the socket
    // back as a WebSocket.
    m_channelServer.handleConnection(socket);
}

// Each command needs its exact path and method; a known path with another method falls through to
// the 404 at the end. Where a command takes "connection", leaving it out gives -1, which means the
// newest channel.
void DevControlServer::handleAdmin(HttpConnection *connection, const HttpRequest &request)
{
    const QByteArray path = request.path;
    auto answer = [connection](int status, const QJsonObject &body) {
        connection->respond(status, {{"Content-Type", JsonType}}, compactJson(body));
    };
    if (path == "/admin/connections" && request.method == "GET") {
        QJsonArray list;
        const QList<Channel> open = channels();
        for (const Channel &channel : open) {
            list.append(QJsonValue(QJsonObject{{QStringLiteral("id"), channel.id},
                                    {QStringLiteral("path"), channel.path},
                                    {QStringLiteral("peer"), channel.peer},
                                    {QStringLiteral("openedAt"), channel.openedAt.toString(Qt::ISODateWithMs)}}));
        }
        answer(200, {{QStringLiteral("connections"), list}});
        return;
    }
    if (path == "/admin/send" && request.method == "POST") {
        const QJsonObject command = QJsonDocument::fromJson(request.body).object();
        const QString name = command.value(QStringLiteral("name")).toString();
        const QJsonValue body = command.value(QStringLiteral("body"));
        const QJsonValue type = command.value(QStringLiteral("type"));
        const QJsonValue id = command.value(QStringLiteral("messageId"));
        // An absent "body" is sent as an empty object, but a JSON null is neither absent nor an
        // object and is refused.
        if (name.isEmpty() || !(body.isUndefined() || body.isObject())) {
            answer(400, {{QStringLiteral("error"), QStringLiteral("\"name\" (text) is required; \"body\" must be an object")}});
            return;
        }
        // A "type" that is not text reads as empty and fails the comparison. An empty "messageId"
        // passes and counts as not given.
        if (!(type.isUndefined() || type.toString() == QLatin1String("Request")
              || type.toString() == QLatin1String("Response"))
            || !(id.isUndefined() || (id.isString() && !id.toString().contains(QLatin1Char('\n'))))) {
            answer(400, {{QStringLiteral("error"),
                          QStringLiteral("\"type\" must be \"Request\" or \"Response\"; \"messageId\" must be one line of text")}});
            return;
        }
        // Resolved here and not left to the send, so that the answer can name the channel really
        // used.
        const int channelId = resolveChannel(command.value(QStringLiteral("connection")).toInt(-1));
        const QString messageId = sendChannelMessage(name, type.toString(QStringLiteral("Request")), id.toString(),
                                                     body.toObject(), channelId);
        if (messageId.isEmpty()) {
            answer(404, {{QStringLiteral("error"), QStringLiteral("no such channel connection")}});
            return;
        }
        answer(200, {{QStringLiteral("messageId"), messageId}, {QStringLiteral("connection"), channelId}});
        return;
    }
    if (path == "/admin/close" && request.method == "POST") {
        const QJsonObject command = QJsonDocument::fromJson(request.body).object();
        const QJsonValue code = command.value(QStringLiteral("code"));
        // toInt() gives 0 for a number with a fraction, so 1000.5 fails the comparison. A plain 0
        // passes it and is refused by the range check.
        if (!(code.isUndefined()
              || (code.isDouble() && code.toDouble() == code.toInt() && isReceivableCloseCode(code.toInt())))) {
            answer(400, {{QStringLiteral("error"),
                          QStringLiteral("\"code\" must be a close code a receiver may get: 1000 to 1003, 1007 to "
                                         "1011, 3000 to 4999 (admin/drop breaks a connection off)")}});
            return;
        }
        // closeChannel() also returns -1 for a bad code, but the code was checked above, so here
        // it can only mean that no channel matched.
        const int closed = closeChannel(command.value(QStringLiteral("connection")).toInt(-1), code.toInt(1000));
        if (closed < 0) {
            answer(404, {{QStringLiteral("error"), QStringLiteral("no such channel connection")}});
            return;
        }
        answer(200, {{QStringLiteral("connection"), closed}});
        return;
    }
    if (path == "/admin/release" && request.method == "POST") {
        const QJsonValue name = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("hold"));
        if (!name.isString() || name.toString().isEmpty()) {
            answer(400, {{QStringLiteral("error"), QStringLiteral("\"hold\" (text) names the answers to release")}});
            return;
        }
        // Releasing nothing is no error: the status stays 200 and the count is 0.
        answer(200, {{QStringLiteral("released"), releaseHeld(name.toString())}});
        return;
    }
    if (path == "/admin/drop" && request.method == "POST") {
        const QJsonObject command = QJsonDocument::fromJson(request.body).object();
        const int dropped = dropChannel(command.value(QStringLiteral("connection")).toInt(-1));
        if (dropped < 0) {
            answer(404, {{QStringLiteral("error"), QStringLiteral("no such channel connection")}});
            return;
        }
        answer(200, {{QStringLiteral("connection"), dropped}});
        return;
    }
    answer(404, {{QStringLiteral("error"), QStringLiteral("unknown admin request")}});
}

void DevControlServer::acceptChannels()
{
    while (m_channelServer.hasPendingConnections()) {
        QWebSocket *socket = m_channelServer.nextPendingConnection();
        if (!socket)
            continue;
        // Moved from the WebSocket server to this one, where closeAll() looks for it among the
        // direct children.
        socket->setParent(this);
        if (m_outgoingFrameSize > 0)
            socket->setOutgoingFrameSize(m_outgoingFrameSize);
        ChannelState channel;
        channel.info.id = ++m_lastChannelId;
        channel.info.path = socket->requestUrl().path();
        channel.info.peer = socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
        channel.info.host = QString::fromLatin1(socket->request().rawHeader("Host"));
        channel.info.openedAt = QDateTime::currentDateTimeUtc();
        channel.socket = socket;
        // The handlers keep the id and look the channel up each time, because by then it may have
        // left m_channels.
        const int id = channel.info.id;
        m_channels.insert(id, channel);

        connect(socket, &QWebSocket::textMessageReceived, this, [this, id](const QString &text) {
            const auto it = m_channels.constFind(id);
            if (it == m_channels.constEnd())
                return;
            // Journaled before the signal and the answer, so WS-RECV precedes the WS-SEND that
            // replies to it. The iterator is not used after the signal, since a slot may end the
            // channel.
            journalFrame(QStringLiteral("WS-RECV"), *it, text);
            Q_EMIT frameReceived(id, text);
            answerChannelRequest(id, text);
        });
        connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, id] {
            // An error counts as a break only while the socket is still connected and this server
            // has not begun to close; errors that come with an orderly close are ignored.
            const auto it = m_channels.find(id);
            if (it != m_channels.end() && it->closeCode < 0 && it->socket->state() == QAbstractSocket::ConnectedState)
                it->brokeOff = true;
        });
        // The socket answers the peer's close frame: unless this server closed first, the
        // peer closed with a frame.
        connect(socket, &QWebSocket::aboutToClose, this, [this, id, peerClosed = channel.peerClosed] {
            // peerClosed is shared by the copies of the channel's state, so the mark still reaches
            // the copy in m_ending after the channel has left the map.
            const auto it = m_channels.constFind(id);
            if (it == m_channels.constEnd() || it->closeCode < 0)
                *peerClosed = true;
        });
        connect(socket, &QWebSocket::disconnected, this, [this, id] { transportEnded(id); });
        // All handlers are connected by now, so a slot of channelOpened may send or close at once.
        journalChannelEvent(QStringLiteral("WS-OPEN"), channel);
        Q_EMIT channelOpened(id);
        // A client that went right after its upgrade may have ended the transport before the
        // WebSocket layer took it over: that end was signalled before anyone listened, and
        // the channel, kept, would be sent keep-alives for ever. It broke off.
        const auto it = m_channels.find(id);
        // Looked up again because a slot of channelOpened may have ended the channel already.
        if (it != m_channels.end() && it->socket->state() != QAbstractSocket::ConnectedState) {
            it->brokeOff = true;
            transportEnded(id);
        }
    }
}

void DevControlServer::transportEnded(int channelId)
{
    // A second call for the same channel finds nothing, so each end is handled once. From here on
    // the channel can no longer be sent to, as sendText() looks only in m_channels.
    const auto it = m_channels.find(channelId);
    if (it == m_channels.end())
        return;
    m_ending.append(*it);
    m_channels.erase(it);
    // A close frame that came with the end of the transport is read in the socket's queued
    // step, posted before this one: the close is judged after it.
    QMetaObject::invokeMethod(
        this,
        [this, channelId] {
            // Searched by id, not by a stored index: other channels may have ended in between, or
            // closeAll() may have emptied the list.
            for (qsizetype i = 0; i < m_ending.size(); ++i) {
                if (m_ending.at(i).info.id == channelId) {
                    endChannel(m_ending.takeAt(i));
                    return;
                }
            }
        },
        Qt::QueuedConnection);
}

void DevControlServer::endChannel(const ChannelState &closed)
{
    // The code this server closed with, or the peer's close frame's; a transport that broke
    // off without a close handshake shows 1006 (abnormal closure).
    int code = closed.closeCode;
    // A code set by closeChannel() wins. Otherwise a dropped channel shows 1006 even if peerClosed
    // is set, because aboutToClose sets that mark whenever this server gave no code. A break after
    // the peer's close frame still shows the peer's code.
    if (code < 0)
        code = closed.dropped || (closed.brokeOff && !*closed.peerClosed)
                   ? int(QWebSocketProtocol::CloseCodeAbnormalDisconnection)
                   : int(closed.socket->closeCode());
    journalChannelEvent(QStringLiteral("WS-CLOSE"), closed, code);
    closed.socket->deleteLater();
    Q_EMIT channelClosed(closed.info.id);
}

QList<DevControlServer::Channel> DevControlServer::channels() const
{
    QList<Channel> list;
    for (const ChannelState &channel : m_channels)
        list.append(channel.info);
    // Ids only grow, so this is the order in which the channels opened.
    std::sort(list.begin(), list.end(), [](const Channel &a, const Channel &b) { return a.id < b.id; });
    return list;
}

// A negative id stands for the newest channel, which has the highest id. With 3 and 5 open, -1
// gives 5; with none open it stays -1. Any other id is returned unchecked: 4 comes back as 4, and
// the caller's own lookup fails.
int DevControlServer::resolveChannel(int channelId) const
{
    if (channelId >= 0)
        return channelId;
    int newest = -1;
    for (auto it = m_channels.cbegin(); it != m_channels.cend(); ++it)
        newest = qMax(newest, it.key());
    return newest;
}

// Returns the id that the agent's response can be matched by, or empty text when there is no such
// channel.
QString DevControlServer::sendChannelRequest(const QString &name, const QJsonObject &body, int channelId)
{
    const ChannelFrame frame = ChannelFrame::request(name, body);
    if (!sendText(resolveChannel(channelId), frame.toText()))
        return {};
    return frame.messageId();
}

QString DevControlServer::sendChannelMessage(const QString &name, const QString &type, const QString &messageId,
                                            const QJsonObject &body, int channelId)
{
    // Starts as a request, which brings its own message id; type and id are then overwritten, so a
    // response can carry the id of the request it answers.
    ChannelFrame frame = ChannelFrame::request(name, body);
    frame.headers.insert(QStringLiteral("Message-Type"), type);
    if (!messageId.isEmpty())
        frame.headers.insert(QStringLiteral("Message-Id"), messageId);
    if (!sendText(resolveChannel(channelId), frame.toText()))
        return {};
    return frame.messageId();
}

// The gaps are codes no close frame may carry or that are not assigned here. 1006 is in one of
// them: endChannel() reports it for a channel that ended without a close handshake.
bool DevControlServer::isReceivableCloseCode(int code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

int DevControlServer::dropChannel(int channelId)
{
    const int id = resolveChannel(channelId);
    const auto it = m_channels.find(id);
    if (it == m_channels.end())
        return -1;
    // Both marks must be set before abort(), which may signal the disconnection at once:
    // transportEnded() then copies the state and erases the entry. The iterator may be invalid
    // afterwards, hence the return of the saved id.
    it->brokeOff = true;
    it->dropped = true;
    it->socket->abort();
    return id;
}

int DevControlServer::closeChannel(int channelId, int code)
{
    if (!isReceivableCloseCode(code))
        return -1;
    const int id = resolveChannel(channelId);
    const auto it = m_channels.find(id);
    if (it == m_channels.end())
        return -1;
    // Set before the close begins, so that the aboutToClose handler does not take it for the
    // peer's. The channel stays in m_channels until its transport ends.
    it->closeCode = code;
    it->socket->close(QWebSocketProtocol::CloseCode(code));
    return id;
}

void DevControlServer::answerChannelRequest(int channelId, const QString &text)
{
    const ChannelFrame request = ChannelFrame::parse(text);
    const QString name = request.messageName();
    // Responses and texts without a message name, such as keep-alives, get no answer.
    if (request.messageType() != QLatin1String("Request") || name.isEmpty())
        return;
    QJsonObject body;
    const ReplyScript::Reply reply = m_script.replyFor(name, QString());
    if (reply.scripted) {
        if (!reply.error.isEmpty()) {
            qWarning("velmora-devcontrol: cannot answer as scripted: %s", qPrintable(reply.error));
            return;
        }
        if (reply.drop)
            return;
        if (reply.bodyKind == ReplyScript::Reply::Body::Json) {
            QString channel;
            body = substitute(reply.body, &channel).toObject();
        } else {
            // A scripted reply with any other kind of body takes the built-in body. The result is
            // not checked, so a response goes out even for a name that has no built-in answer.
            ReplyScript::builtInChannelAnswer(name, &body);
        }
    } else if (!ReplyScript::builtInChannelAnswer(name, &body)) {
        return;
    }
    // The text is fixed on receipt, placeholders included, whereas an HTTP answer fills them in
    // when it is sent.
    const QString answer = ChannelFrame::responseTo(request, body).toText();
    // Holds the channel's id and no pointer: if the channel is gone when the delay ends,
    // sendText() finds nothing and sends nothing. Ids are not reused, so it cannot reach a later
    // channel.
    auto send = [this, channelId, answer, delayMs = reply.delayMs] {
        if (delayMs > 0)
            QTimer::singleShot(delayMs, this, [this, channelId, answer] { sendText(channelId, answer); });
        else
            sendText(channelId, answer);
    };
    // A held answer is tied to the channel's socket and lapses when that is deleted; the delay
    // starts after the release.
    if (reply.hold.isEmpty())
        send();
    else
        hold(reply.hold, m_channels.value(channelId).socket, send);
}

// A ping of the WebSocket protocol, which is not journaled, unlike the text "Ping" from
// sendPings().
bool DevControlServer::sendChannelPing(int channelId)
{
    const auto it = m_channels.constFind(resolveChannel(channelId));
    if (it == m_channels.constEnd())
        return false;
    it->socket->ping();
    return true;
}

bool DevControlServer::sendChannelText(int channelId, const QString &text)
{
    return sendText(resolveChannel(channelId), text);
}

// Takes an exact id, so -1 matches no channel here; callers that allow "the newest" resolve it
// first. True means the text was handed to the socket, not that the agent received it.
bool DevControlServer::sendText(int channelId, const QString &text)
{
    const auto it = m_channels.constFind(channelId);
    if (it == m_channels.constEnd())
        return false;
    it->socket->sendTextMessage(text);
    journalFrame(QStringLiteral("WS-SEND"), *it, text);
    return true;
}

// Negative values count as 0 and switch the pings off. Before the start the value is only stored;
// while listening, a new one restarts the timer.
void DevControlServer::setPingInterval(int ms)
{
    m_pingInterval = qMax(0, ms);
    if (m_pingInterval == 0)
        m_pingTimer.stop();
    else if (m_server.isListening())
        m_pingTimer.start(m_pingInterval);
}

void DevControlServer::sendPings()
{
    // A copy of the ids, because each send emits journaled and a slot may end channels during the
    // loop.
    const QList<int> ids = m_channels.keys();
    for (int id : ids)
        sendText(id, QStringLiteral("Ping"));
}

void DevControlServer::journalRequest(const HttpRequest &request, const QString &agentApiType)
{
    QJsonObject headers;
    for (const auto &header : request.headers) {
        const QString name = QString::fromLatin1(header.first);
        const QString value = QString::fromLatin1(header.second);
        // A repeated header is joined in order: "a" and then "b" become "a, b". Inserting alone
        // would keep only the last.
        const QString earlier = headers.value(name).toString();
        headers.insert(name, earlier.isEmpty() ? value : earlier + QStringLiteral(", ") + value);
    }
    QJsonObject entry{{QStringLiteral("time"), now()},
                      {QStringLiteral("method"), QString::fromLatin1(request.method)},
                      {QStringLiteral("path"), QString::fromUtf8(request.target)},
                      {QStringLiteral("headers"), headers},
                      {QStringLiteral("agentAPIType"), agentApiType}};
    // A decoder object is used because it can report bad bytes. Its call decodes only on
    // conversion to QString, so the QString type below is needed for hasError() to mean anything.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString body = decoder(request.body);
    entry.insert(QStringLiteral("body"), body);
    // The text then has replacement characters in it, and the base64 copy keeps the exact bytes.
    if (decoder.hasError())
        entry.insert(QStringLiteral("bodyBase64"), QString::fromLatin1(request.body.toBase64()));
    const QByteArray contentType = request.header("Content-Type");
    if (contentType.trimmed().toLower().startsWith("multipart/form-data")) {
        const QByteArray boundary = headerParameter(contentType, "boundary");
        if (!boundary.isEmpty())
            entry.insert(QStringLiteral("parts"), multipartParts(request.body, boundary));
    }
    append(entry);
}

void DevControlServer::journalFrame(const QString &method, const ChannelState &channel, const QString &text)
{
    // The headers and body are what parsing makes of the text; "frame" holds the text as it went
    // over the wire, also for one that is no proper frame.
    const ChannelFrame frame = ChannelFrame::parse(text);
    QJsonObject headers;
    for (auto it = frame.headers.cbegin(); it != frame.headers.cend(); ++it)
        headers.insert(it.key(), it.value());
    append({{QStringLiteral("time"), now()},
            {QStringLiteral("method"), method},
            {QStringLiteral("path"), channel.info.path},
            {QStringLiteral("channel"), channel.info.id},
            {QStringLiteral("frame"), text},
            {QStringLiteral("headers"), headers},
            {QStringLiteral("body"), frame.body}});
}

void DevControlServer::journalChannelEvent(const QString &method, const ChannelState &channel, int closeCode)
{
    QJsonObject entry{{QStringLiteral("time"), now()},
                      {QStringLiteral("method"), method},
                      {QStringLiteral("path"), channel.info.path},
                      {QStringLiteral("channel"), channel.info.id},
                      {QStringLiteral("peer"), channel.info.peer}};
    // WS-OPEN passes no code and so has no "code" key.
    if (closeCode >= 0)
        entry.insert(QStringLiteral("code"), closeCode);
    append(entry);
}

// Requests, frames and channel events all reach the journal through here. The signal follows the
// write, so a slot that reads the journal finds the entry there.
void DevControlServer::append(QJsonObject entry)
{
    m_journal.append(entry);
    Q_EMIT journaled(entry);
}

// Walks arrays and objects down to their texts and works on copies, so the script's own reply
// keeps its placeholders for next time. Object keys, numbers, booleans and null stay as they are.
QJsonValue DevControlServer::substitute(const QJsonValue &value, QString *channelUrl)
{
    if (value.isString())
        return substitute(value.toString(), channelUrl);
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            array[i] = substitute(array.at(i), channelUrl);
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = substitute(it.value(), channelUrl);
        return object;
    }
    return value;
}

QString DevControlServer::substitute(QString text, QString *channel)
{
    if (!text.contains(QLatin1Char('{')))
        return text;
    text.replace(QStringLiteral("{BASE}"), baseUrl().toString());
    if (text.contains(QStringLiteral("{WSURL}"))) {
        // Made only when the placeholder is there, so answers without it register no token.
        if (channel->isEmpty())
            *channel = channelUrl();
        text.replace(QStringLiteral("{WSURL}"), *channel);
    }
    return text;
}

}  // namespace devcontrol
