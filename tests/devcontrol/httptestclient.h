#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>

// A plain Qt HTTPS client as the agent's is: POST with raw headers, GET, the server's CA
// added to the system's, redirects reported rather than followed, and an event-loop wait
// bounded in time (the server runs on the same thread).
class HttpTestClient {
public:
    struct Result {
        bool finished = false;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int status = 0;
        QByteArray body;
        QList<QNetworkReply::RawHeaderPair> headers;
        qint64 elapsedMs = 0;
        QSslCertificate peerCertificate;

        QByteArray header(const QByteArray &name) const;
        QJsonObject json() const;
    };

    // No CA: only the system's trust, which does not know the server's.
    explicit HttpTestClient(const QList<QSslCertificate> &extraCas = {});
    // Returns once the manager's thread has ended (see networkThreadsEndMs).
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient &) = delete;
    HttpTestClient &operator=(const HttpTestClient &) = delete;

    // The network threads of the process (Qt's manager runs its HTTP on a thread of its
    // own), by thread id.
    static QSet<QString> networkThreads();
    // How long the destructor waits for the thread to end.
    static constexpr int NetworkThreadEndMs = 30000;

    static QList<QPair<QByteArray, QByteArray>> agentHeaders(const QByteArray &body);

    QNetworkReply *startPost(const QUrl &url, const QByteArray &body,
                             const QList<QPair<QByteArray, QByteArray>> &headers);
    QNetworkReply *startGet(const QUrl &url);
    Result wait(QNetworkReply *reply, int timeoutMs = 20000);

    Result post(const QUrl &url, const QByteArray &body) { return wait(startPost(url, body, agentHeaders(body))); }
    Result postJson(const QUrl &url, const QJsonObject &body);

private:
    QNetworkRequest request(const QUrl &url) const;

    std::unique_ptr<QNetworkAccessManager> m_manager = std::make_unique<QNetworkAccessManager>();
    QList<QSslCertificate> m_extraCas;
    bool m_used = false;   // a request made: the manager has its thread
};
