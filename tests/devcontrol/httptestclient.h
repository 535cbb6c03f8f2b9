#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QUrl>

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

    static QList<QPair<QByteArray, QByteArray>> agentHeaders(const QByteArray &body);

    QNetworkReply *startPost(const QUrl &url, const QByteArray &body,
                             const QList<QPair<QByteArray, QByteArray>> &headers);
    QNetworkReply *startGet(const QUrl &url);
    Result wait(QNetworkReply *reply, int timeoutMs = 20000);

    Result post(const QUrl &url, const QByteArray &body) { return wait(startPost(url, body, agentHeaders(body))); }
    Result postJson(const QUrl &url, const QJsonObject &body);

private:
    QNetworkRequest request(const QUrl &url) const;

    QNetworkAccessManager m_manager;
    QList<QSslCertificate> m_extraCas;
};
