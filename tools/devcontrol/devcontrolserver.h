#pragma once

#include "devcontrolca.h"
#include "devcontroljournal.h"
#include "httprequest.h"
#include "replyscript.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslServer>
#include <QTimer>
#include <QUrl>
#include <QWebSocketServer>

#include <functional>
#include <memory>

class QWebSocket;

namespace devcontrol {

class HttpConnection;

// The control server's side of the agent's traffic, on 127.0.0.1 over TLS: REST requests
// (POST of JSON) and downloads (GET) answered from a reply script, the command channel as a
// WebSocket on the same port, a journal of every request and frame, and an admin interface
// under /admin/.
//
// With a directory it keeps its CA there (ca.pem, ca-key.pem), writes "url" once it
// listens, appends to "journal.jsonl", answers from "replies.json" and serves the files a
// reply names ("bodyFile"). It lives on one thread: use it from the thread it belongs to.
class DevControlServer : public QObject {
    Q_OBJECT

public:
    struct Channel {
        int id = 0;
        QString path;
        QString peer;
        QString host;  // the opening handshake's "Host" header
        QDateTime openedAt;
    };

    explicit DevControlServer(QObject *parent = nullptr);
    ~DevControlServer() override;

    // Before start(); empty (the default): nothing is written, the CA lives in memory.
    void setDirectory(const QString &dir) { m_dir = dir; }
    QString directory() const { return m_dir; }

    // Before start(): the one name the server's certificate is issued for, in place of
    // 127.0.0.1 and localhost (a certificate of the right CA for another host).
    void setCertificateHostName(const QString &name) { m_certificateHostName = name; }
    // Port 0 picks a free one.
    bool start(quint16 port = 0, QString *error = nullptr);
    void stop();
    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QUrl baseUrl() const;                        // https://127.0.0.1:PORT/
    QSslCertificate caCertificate() const { return m_ca.certificate(); }
    QByteArray caCertificatePem() const { return m_ca.certificatePem(); }

    // A fresh address of the command channel (wss://127.0.0.1:PORT/channel/TOKEN); only
    // addresses handed out here are accepted. "{WSURL}" in a reply makes one too.
    QString channelUrl();

    // Scripted replies (see ReplyScript), by request name or path (a GET: by path only);
    // these win over replies.json.
    void setReply(const QString &nameOrPath, const QJsonValue &entry);
    void clearReplies();

    // Answers held by an entry's "hold" (REST and channel alike) go out when their name is
    // released, in the order they were held; an answer whose connection has ended is
    // dropped. Returns how many were released.
    int releaseHeld(const QString &hold);
    // The answers of that name still held for a connection that is open.
    int heldAnswers(const QString &hold) const;
    // A held answer nobody releases goes out on its own after this long, with a warning,
    // so that a forgotten release never holds a client for good.
    static constexpr int HeldAnswerLimitMs = 10 * 60 * 1000;
    // A client that has not finished its TLS handshake, or its WebSocket upgrade, by then
    // is cut off.
    static constexpr int HandshakeLimitMs = 60 * 1000;

    // Journal entries in memory (all of them unless switched off).
    void setKeepJournalInMemory(bool keep) { m_journal.setKeepInMemory(keep); }
    QList<QJsonObject> journal() const { return m_journal.entries(); }
    QList<QJsonObject> journalFor(const QString &agentApiType) const;
    void clearJournal() { m_journal.clearEntries(); }

    // Command channel.
    QList<Channel> channels() const;
    // Sends a Request frame; channelId -1: the newest connection. Returns its
    // "Message-Id", empty when there is no such connection.
    QString sendChannelRequest(const QString &name, const QJsonObject &body = {}, int channelId = -1);
    // A frame of either type ("Request" or "Response"), e.g. the answer to one of the
    // agent's own requests; an empty messageId gets a fresh one. Returns its "Message-Id",
    // empty when there is no such connection.
    QString sendChannelMessage(const QString &name, const QString &type, const QString &messageId,
                               const QJsonObject &body = {}, int channelId = -1);
    // Any text frame, for frames the agent must cope with.
    bool sendChannelText(int channelId, const QString &text);
    // A protocol-level ping frame (not the text "Ping"); false when there is no such
    // connection.
    bool sendChannelPing(int channelId);
    // Closes a connection with that close code; channelId -1: the newest connection.
    // Returns the connection's id, -1 when there is no such connection or the code is not
    // one a receiver may get (see isReceivableCloseCode).
    int closeChannel(int channelId, int code = 1000);
    // Breaks a connection off without a close frame, as a lost network does; the journal
    // shows 1006. Returns the connection's id, -1 when there is no such connection.
    int dropChannel(int channelId);
    // 1000-1003, 1007-1011 and 3000-4999: the codes a close frame may carry (RFC 6455
    // 7.4); 1005, 1006 and 1015 only ever describe a closure locally.
    static bool isReceivableCloseCode(int code);
    // The largest frame this server sends to a new connection (Qt's default: 512 KiB);
    // a larger message goes out in several frames.
    void setOutgoingFrameSize(quint64 bytes) { m_outgoingFrameSize = bytes; }
    // Whether new connections acknowledge a request's pieces at once (default) or leave
    // the kernel's delayed acknowledgements alone, as a plain production server does.
    void setQuickAcknowledgement(bool on) { m_quickAcknowledgement = on; }
    // Keep-alive "Ping" to every connection; 0 stops it. Default 30000 ms.
    void setPingInterval(int ms);
    int pingInterval() const { return m_pingInterval; }

    static QString urlFileName() { return QStringLiteral("url"); }
    static QString journalFileName() { return QStringLiteral("journal.jsonl"); }
    static QString repliesFileName() { return QStringLiteral("replies.json"); }

Q_SIGNALS:
    void journaled(const QJsonObject &entry);
    void channelOpened(int channelId);
    void channelClosed(int channelId);
    void frameReceived(int channelId, const QString &text);
    // An answer is now held under that name.
    void answerHeld(const QString &hold);

private:
    struct HeldAnswer {
        quint64 id = 0;
        QString hold;
        QPointer<QObject> connection;    // the answer goes nowhere once this is gone
        std::function<void()> answer;
    };

    struct ChannelState {
        Channel info;
        QWebSocket *socket = nullptr;
        int closeCode = -1;          // set when this server closed the connection
        bool brokeOff = false;       // the transport failed before a close
        bool dropped = false;        // this server broke the transport off (admin/drop)
        // Set once the peer's close frame has been read; the socket reads frames in a
        // queued step, which may run after the transport has ended.
        std::shared_ptr<bool> peerClosed = std::make_shared<bool>(false);
    };

    void acceptConnections();
    void handleRequest(HttpConnection *connection, const HttpRequest &request);
    void answerScripted(HttpConnection *connection, const ReplyScript::Reply &reply, bool get);
    bool readBodyFile(const QString &name, QByteArray *bytes, QString *error) const;
    void handleUpgrade(HttpConnection *connection, const HttpRequest &request);
    void handleAdmin(HttpConnection *connection, const HttpRequest &request);
    void acceptChannels();
    // The channel's transport ended: it goes, and its close is journaled once the frames
    // that came with the end were read.
    void transportEnded(int channelId);
    void sendPings();
    void answerChannelRequest(int channelId, const QString &text);
    bool sendText(int channelId, const QString &text);
    void journalRequest(const HttpRequest &request, const QString &agentApiType);
    void journalFrame(const QString &method, const ChannelState &channel, const QString &text);
    void journalChannelEvent(const QString &method, const ChannelState &channel, int closeCode = -1);
    void endChannel(const ChannelState &closed);
    void append(QJsonObject entry);
    QJsonValue substitute(const QJsonValue &value, QString *channelUrl);
    QString substitute(QString text, QString *channelUrl);
    int resolveChannel(int channelId) const;
    void closeAll();
    void hold(const QString &name, QObject *connection, std::function<void()> answer);
    void releaseHeldAnswer(quint64 id);

    QString m_dir;
    QString m_certificateHostName;
    QSslServer m_server;
    QWebSocketServer m_channelServer;
    DevControlCa m_ca;
    DevControlJournal m_journal;
    ReplyScript m_script;
    QSet<QString> m_channelTokens;
    QHash<int, ChannelState> m_channels;
    QList<ChannelState> m_ending;        // disconnected, their close not yet journaled
    QList<HeldAnswer> m_held;            // in the order they were held
    quint64 m_lastHeldId = 0;
    int m_lastChannelId = 0;
    QTimer m_pingTimer;
    int m_pingInterval = 30000;
    quint64 m_outgoingFrameSize = 0;   // 0: Qt's default
    bool m_quickAcknowledgement = true;
};

}  // namespace devcontrol
