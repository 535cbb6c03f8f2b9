#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QJsonObject>

class O1WorkFlowControl;

// The reply handler of one report: posted once by the workflow that is its parent, it turns
// the outcome into the workflow's signals and deletes itself. Every report shares this
// outcome handling; a report only adds what it does on a reply or a network error.
class O1OneShotReporter : public O1ControlJsonCallback {
    Q_OBJECT

public:
    // parent: the workflow control. Without url the report goes to the control server's API URL.
    explicit O1OneShotReporter(QObject *parent);
    O1OneShotReporter(QObject *parent, const QString &url);

    void onReply(const QByteArray &reply) override;
    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override;

public Q_SLOTS:
    void onSSLError(const QList<QSslError> &errors) override;

protected:
    // A reply without a transport error; status: its top-level "status" as text. The
    // default logs the reply.
    virtual void replied(const QString &status, const QJsonObject &root);
    // After the default network-error log. The default emits the workflow's
    // controlCommNetworkError.
    virtual void networkFailed(int err, const QString &errorStr);
    // A reply as the log may show it: with its secrets masked, as every logged body.
    static QByteArray loggableReply(const QJsonObject &root);
    // The workflow control that created the report; null when its parent is something else.
    O1WorkFlowControl *workflow() const;
    // Ends the report: later outcomes of the same request are ignored and the object goes.
    void finish();
    bool isFinished() const { return m_finished; }

private:
    bool m_finished = false;
};
