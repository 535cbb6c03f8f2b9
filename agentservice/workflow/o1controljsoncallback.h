#pragma once

#include "o1httpjsoncallback.h"

#include <QJsonDocument>
#include <QJsonObject>

// The request envelope that starts every control-server body: the request's name and the
// current UTC time in milliseconds, as text.
QJsonObject createAgentAPIJson(const QString &agentApiType);

// The handler of a control-server request: the control server's API URL unless given a
// service endpoint, the request and reply documents, and default error handlers that log.
// Derived classes report errors through the two signals (on themselves or their parent).
class O1ControlJsonCallback : public O1HttpJsonCallback {
    Q_OBJECT

public:
    explicit O1ControlJsonCallback(QObject *parent);
    O1ControlJsonCallback(QObject *parent, const QString &url);

    void setRequestData(const QJsonObject &request);

    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override;
    // Parses the reply; bytes that are no JSON leave an empty document.
    void onReply(const QByteArray &reply) override;

public Q_SLOTS:
    void onSSLError(const QList<QSslError> &errors) override;

Q_SIGNALS:
    void controlCommNetworkError(int err, QString errorStr);
    void endpointAuthenticationError(int err, QString errorStr, QString errorResp);

protected:
    QJsonDocument m_requestDocument;
    QJsonDocument m_replyDocument;
};
