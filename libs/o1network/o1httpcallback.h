#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>

// The handler of one HTTP request: it knows where the request goes and what it carries,
// and O1NetworkAccessManager hands it exactly one outcome.
class O1HttpCallback : public QObject {
    Q_OBJECT

public:
    O1HttpCallback(const QString &url, QObject *parent);

    const QString &getUrl() const { return m_url; }

    virtual void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr);
    // The server read the request and answered that it will not take that body (a 4xx
    // status other than those that say nothing of the body: 401, 407, 408, 429, nor those
    // that answer for the route: 403, 404, 405, 410). Sending the same body again gets the
    // same answer. By default it is handled as a network error.
    virtual void onRefused(int httpStatus, QNetworkReply::NetworkError err, const QString &errorStr);
    virtual void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds);
    // A 503 may ask, as a 429 does, how long to wait: retryAfterSeconds is 0 when it did
    // not. By default it is handled as the network error it is.
    virtual void onServiceUnavailable(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds);
    virtual void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp);
    virtual QByteArray getRequestData() = 0;
    virtual void onReply(const QByteArray &reply) = 0;
    virtual QByteArray getContentType() = 0;

    // The enumerator name of a reply error, as log lines show it.
    static const char *errorName(QNetworkReply::NetworkError err);

public Q_SLOTS:
    // Called during the TLS handshake; the request fails afterwards, as nothing ever tells
    // the network stack to ignore these errors.
    virtual void onSSLError(const QList<QSslError> &errors);

private:
    const QString m_url;
};
