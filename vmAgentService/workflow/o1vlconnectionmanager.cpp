#include "workflow/o1vlconnectionmanager.h"

#include "o1log.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "vmagentmodule.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

O1VLConnectionManager::O1VLConnectionManager(QObject *parent, const QString &url, VMAgentModule *module)
    : O1OneShotReporter(parent, url)
    , m_manager(module ? module->connectionManager() : nullptr)
{
}

// The manager posts one batch at a time and waits for its outcome: a handler that goes
// without one (its workflow deleted, an authentication error) must not leave it waiting.
O1VLConnectionManager::~O1VLConnectionManager()
{
    logDebug(0) << "~O1VLConnectionManager()";
    if (!m_settled)
        copyFailedConnectionsForRetry();
}

QJsonArray O1VLConnectionManager::connections() const
{
    return m_requestDocument.object().value(QStringLiteral("connections")).toArray();
}

void O1VLConnectionManager::replied(const QString &status, const QJsonObject &root)
{
    logDebug(0) << "Got reply for REST request ";
    logDebug(0) << "Root: " << loggableReply(root);
    // The events count as delivered whatever the server said of them.
    if (status != QLatin1String("Success"))
        qWarning() << "Unexpected status code";
    m_settled = true;
    if (m_manager)
        m_manager->connectionsDelivered(connections());
}

void O1VLConnectionManager::networkFailed(int err, const QString &errorStr)
{
    if (err == QNetworkReply::ServiceUnavailableError)
        logDebug(0) << "Received ServiceUnavailableError";
    O1OneShotReporter::networkFailed(err, errorStr);
    copyFailedConnectionsForRetry();
}

void O1VLConnectionManager::onRefused(int httpStatus, QNetworkReply::NetworkError err, const QString &errorStr)
{
    if (isFinished())
        return;
    O1ControlJsonCallback::onNetworkError(err, errorStr);
    // The workflow hears of it as of any failed post; the events do not come back.
    O1OneShotReporter::networkFailed(int(err), errorStr);
    const QJsonArray refused = connections();
    qWarning().noquote() << QStringLiteral("The server refused the velmora connection report with HTTP status %1: "
                                           "its %2 events are dropped")
                                .arg(httpStatus)
                                .arg(refused.size());
    m_settled = true;
    if (m_manager)
        m_manager->connectionsRefused(refused);
    finish();
}

void O1VLConnectionManager::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                              int retryAfterSeconds)
{
    if (isFinished())
        return;
    // The connection manager's next report is the retry, timed no sooner than the server asked.
    logDebug(0) << "Received Retry-After time from control: " << retryAfterSeconds << " seconds";
    m_retryAfterSeconds = retryAfterSeconds;
    O1OneShotReporter::networkFailed(int(err), errorStr);
    copyFailedConnectionsForRetry();
    finish();
}

void O1VLConnectionManager::onServiceUnavailable(QNetworkReply::NetworkError err, const QString &errorStr,
                                                 int retryAfterSeconds)
{
    if (isFinished())
        return;
    if (retryAfterSeconds > 0)
        logDebug(0) << "Received Retry-After time from control: " << retryAfterSeconds << " seconds";
    m_retryAfterSeconds = retryAfterSeconds;
    onNetworkError(err, errorStr);
}

void O1VLConnectionManager::onSSLError(const QList<QSslError> &errors)
{
    if (!isFinished())
        O1ControlJsonCallback::onSSLError(errors);
}

void O1VLConnectionManager::copyFailedConnectionsForRetry()
{
    logDebug(0) << "O1VLConnectionManager::copyFailedConnectionsForRetry";
    m_settled = true;
    if (m_manager)
        m_manager->addPendingConnections(connections(), m_retryAfterSeconds);
}
