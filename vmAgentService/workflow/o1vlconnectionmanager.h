#pragma once

#include "workflow/o1oneshotreporter.h"

#include <QPointer>

class VMAgentModule;

// The reply handler of one user-connection report. Events of a post that did not reach the
// server go back to the connection manager, so they travel again with its next report;
// an answer tells it they were delivered. There is no timer of its own.
class O1VLConnectionManager : public O1OneShotReporter {
public:
    // url: the "connectionData" service endpoint; empty when the server handed out none.
    O1VLConnectionManager(QObject *parent, const QString &url, VMAgentModule *module);
    ~O1VLConnectionManager() override;

    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    // Only logs: the request then fails as a network error, which gives the events back.
    void onSSLError(const QList<QSslError> &errors) override;

    void copyFailedConnectionsForRetry();

protected:
    void replied(const QString &status, const QJsonObject &root) override;
    void networkFailed(int err, const QString &errorStr) override;

private:
    QPointer<VMAgentModule> m_module;
};
