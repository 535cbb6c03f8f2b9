#pragma once

#include "workflow/o1oneshotreporter.h"

#include <QJsonArray>
#include <QPointer>

class VLConnectionManager;
class VMAgentModule;

// The reply handler of one user-connection report. An answer tells the connection manager
// its events were delivered; a body the server read and refused is dropped, since it would
// be refused again; every other outcome (a failed post, an authentication error, or none
// before the handler goes) gives the events back to the manager, so they travel again with
// its next report, with the pause a 429 or 503 asked for. There is no timer of its own.
class O1VLConnectionManager : public O1OneShotReporter {
public:
    // url: the "connectionData" service endpoint; empty when the server handed out none.
    O1VLConnectionManager(QObject *parent, const QString &url, VMAgentModule *module);
    // Gives the events back when the manager heard of no outcome.
    ~O1VLConnectionManager() override;

    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onServiceUnavailable(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onRefused(int httpStatus, QNetworkReply::NetworkError err, const QString &errorStr) override;
    // Only logs: the request then fails as a network error, which gives the events back.
    void onSSLError(const QList<QSslError> &errors) override;

    void copyFailedConnectionsForRetry();

protected:
    void replied(const QString &status, const QJsonObject &root) override;
    void networkFailed(int err, const QString &errorStr) override;

private:
    QJsonArray connections() const;

    // The module's manager at the post: one made later never had these events.
    QPointer<VLConnectionManager> m_manager;
    // The manager was told the outcome: it awaits no other for these events.
    bool m_settled = false;
    // The server's "Retry-After" with the failure, in seconds; 0 when it asked for none.
    int m_retryAfterSeconds = 0;
};
