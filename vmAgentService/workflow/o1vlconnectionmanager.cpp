#include "workflow/o1vlconnectionmanager.h"

#include "o1log.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "vmagentmodule.h"
#include "workflow/o1workflowcontrol.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

O1VLConnectionManager::O1VLConnectionManager(QObject *parent, const QString &url, VMAgentModule *module)
    : O1OneShotReporter(parent, url)
    , m_module(module)
{
}

O1VLConnectionManager::~O1VLConnectionManager()
{
    logDebug(0) << "~O1VLConnectionManager()";
}

void O1VLConnectionManager::replied(const QString &status, const QJsonObject &root)
{
    logDebug(0) << "Got reply for REST request ";
    logDebug(0) << "Root: " << loggableReply(root);
    // The events count as delivered whatever the server said of them.
    if (status != QLatin1String("Success"))
        qWarning() << "Unexpected status code";
    if (m_module && m_module->connectionManager())
        m_module->connectionManager()->connectionsDelivered(
            m_requestDocument.object().value(QStringLiteral("connections")).toArray());
}

void O1VLConnectionManager::networkFailed(int err, const QString &errorStr)
{
    if (err == QNetworkReply::ServiceUnavailableError)
        logDebug(0) << "Received ServiceUnavailableError";
    O1OneShotReporter::networkFailed(err, errorStr);
    copyFailedConnectionsForRetry();
}

void O1VLConnectionManager::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                              int retryAfterSeconds)
{
    if (isFinished())
        return;
    // The next report of the connection manager is the retry; the server's delay is not kept.
    logDebug(0) << "Received Retry-After time from control: " << retryAfterSeconds << " seconds";
    O1OneShotReporter::networkFailed(int(err), errorStr);
    copyFailedConnectionsForRetry();
    finish();
}

void O1VLConnectionManager::onSSLError(const QList<QSslError> &errors)
{
    if (!isFinished())
        O1ControlJsonCallback::onSSLError(errors);
}

void O1VLConnectionManager::copyFailedConnectionsForRetry()
{
    logDebug(0) << "O1VLConnectionManager::copyFailedConnectionsForRetry";
    const QJsonArray connections = m_requestDocument.object().value(QStringLiteral("connections")).toArray();
    if (m_module && m_module->connectionManager())
        m_module->connectionManager()->addPendingConnections(connections);
}
