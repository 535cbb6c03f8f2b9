#pragma once

#include "httprequest.h"

#include <QObject>

class QSslSocket;

namespace devcontrol {

// One client connection of the control server: reads HTTP/1.1 requests off a TLS socket
// one at a time (keep-alive and pipelining included) and writes their responses in order.
// The request line and headers are only peeked at until they are known not to open a
// WebSocket, so an upgrade request can be handed on with every byte still unread.
class HttpConnection : public QObject {
    Q_OBJECT

public:
    // Takes ownership of the socket. Without quick acknowledgement the connection leaves
    // the kernel's delayed acknowledgements alone, as a plain server does.
    HttpConnection(QSslSocket *socket, QObject *parent = nullptr, bool quickAcknowledgement = true);
    ~HttpConnection() override;

    // Answers the request handed out by requestReady; "Content-Length" and "Connection"
    // are added here. Reading resumes with the next request afterwards.
    void respond(int status, const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body);
    // A connection that breaks mid-reply: announces the whole body, sends its first
    // bytesToSend bytes (the whole body when it is shorter) and closes.
    void respondTruncated(int status, const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body,
                          qint64 bytesToSend);
    // Ends the connection without an answer.
    void drop();
    // Gives the socket, with the upgrade request still unread, to the caller; the
    // connection object deletes itself afterwards.
    QSslSocket *takeSocket();

    static QByteArray reasonPhrase(int status);

    static constexpr qint64 MaxHeaderBytes = 64 * 1024;
    static constexpr qint64 MaxBodyBytes = 64 * 1024 * 1024;

Q_SIGNALS:
    void requestReady(const devcontrol::HttpRequest &request);
    void upgradeRequested(const devcontrol::HttpRequest &request);

private:
    enum class State { Headers, Body, Answering, Done };

    void processInput();
    void processRequests();
    bool parseHead(const QByteArray &head, HttpRequest *request) const;
    void fail(int status);
    void write(int status, const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body,
               qint64 bytesToSend, bool breakOff);

    QSslSocket *m_socket;
    bool m_quickAcknowledgement = true;
    State m_state = State::Headers;
    HttpRequest m_request;
    qint64 m_bodyRemaining = 0;
    bool m_closeAfterResponse = false;
    bool m_inProcess = false;   // an answer given from within requestReady needs no new turn
};

}  // namespace devcontrol
