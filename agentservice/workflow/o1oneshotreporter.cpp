/*
 * Carries one report from its answer to its own deletion. The outcome that comes first runs the
 * base class's handler, then a hook or a signal to the workflow where there is one, then finish();
 * outcomes after that are dropped by the m_finished test at the top of each handler. Derived
 * reports can override replied() and networkFailed() and need not end the report there.
 */
#include "workflow/o1oneshotreporter.h"

#include "o1log.h"
#include "util/o1util.h"
#include "workflow/o1workflowcontrol.h"

#include <QJsonDocument>
#include <QJsonValue>

O1OneShotReporter::O1OneShotReporter(QObject *parent)
    : O1ControlJsonCallback(parent)
{
}

O1OneShotReporter::O1OneShotReporter(QObject *parent, const QString &url)
    : O1ControlJsonCallback(parent, url)
{
}

O1WorkFlowControl *O1OneShotReporter::workflow() const
{
    return qobject_cast<O1WorkFlowControl *>(parent());
}

void O1OneShotReporter::finish()
{
    // deleteLater frees the object only once control is back in the event loop, so the handler
    // still running can return; until then the flag keeps a second outcome out.
    m_finished = true;
    deleteLater();
}

void O1OneShotReporter::onReply(const QByteArray &reply)
{
    if (m_finished)
        return;
    O1ControlJsonCallback::onReply(reply);
    const QJsonObject root = m_replyDocument.object();
    const QJsonValue status = root.value(QStringLiteral("status"));
    // A "status" that is missing or no text, such as the number 200, reaches the hook as a null
    // string and so does not match "Success".
    replied(status.isString() ? status.toString() : QString(), root);
    finish();
}

void O1OneShotReporter::replied(const QString &status, const QJsonObject &root)
{
    Q_UNUSED(status)
    logDebug(0) << "Root:  " << loggableReply(root);
}

QByteArray O1OneShotReporter::loggableReply(const QJsonObject &root)
{
    return O1AgentUtils::obfuscatedJson(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

void O1OneShotReporter::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    if (m_finished)
        return;
    O1ControlJsonCallback::onNetworkError(err, errorStr);
    networkFailed(int(err), errorStr);
    finish();
}

void O1OneShotReporter::networkFailed(int err, const QString &errorStr)
{
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->controlCommNetworkError(err, errorStr);
}

void O1OneShotReporter::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                          int retryAfterSeconds)
{
    if (m_finished)
        return;
    // This outcome ends the report with a log line alone; the workflow gets no signal.
    O1ControlJsonCallback::onTooManyRequests(err, errorStr, retryAfterSeconds);
    finish();
}

void O1OneShotReporter::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    if (m_finished)
        return;
    O1ControlJsonCallback::onAuthenticationError(err, errorStr, errorResp);
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->endpointAuthenticationError(err, errorStr, errorResp);
    finish();
}

// The request fails after the handshake; by then the report has ended, so that failure
// reaches nothing.
void O1OneShotReporter::onSSLError(const QList<QSslError> &errors)
{
    if (m_finished)
        return;
    O1ControlJsonCallback::onSSLError(errors);
    finish();
}
