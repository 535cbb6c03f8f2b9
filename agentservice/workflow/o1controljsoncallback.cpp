/*
 * Builds the JSON body of a control-server request and gives each answer its plain outcome: a
 * reply is parsed into m_replyDocument, a failure is written to the log. A caller fills the
 * request document through setRequestData before posting; derived classes read the reply document
 * or override the failure handlers. No handler here retries or emits a signal.
 */
#include "workflow/o1controljsoncallback.h"

#include "common/commonfuncs.h"
#include "o1loggableurl.h"

#include <QDateTime>
#include <QDebug>
#include <QLoggingCategory>

QJsonObject createAgentAPIJson(const QString &agentApiType)
{
    return QJsonObject{{QStringLiteral("agentAPIType"), agentApiType},
                       {QStringLiteral("apiTimestamp"), QString::number(QDateTime::currentMSecsSinceEpoch())}};
}

O1ControlJsonCallback::O1ControlJsonCallback(QObject *parent)
    : O1HttpJsonCallback(getControlUrl(), m_requestDocument, parent)
{
}

O1ControlJsonCallback::O1ControlJsonCallback(QObject *parent, const QString &url)
    : O1HttpJsonCallback(url, m_requestDocument, parent)
{
}

void O1ControlJsonCallback::setRequestData(const QJsonObject &request)
{
    // Replaces the whole object, so no member of an earlier request stays in the body;
    // requestDocumentChanged runs after it and so sees the new one.
    m_requestDocument.setObject(request);
    requestDocumentChanged();
}

void O1ControlJsonCallback::onReply(const QByteArray &reply)
{
    m_replyDocument = QJsonDocument::fromJson(reply);
}

void O1ControlJsonCallback::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    qWarning() << "Network error " << errorStr << "[" << errorName(err) << "]"
               << "for URL " << o1LoggableUrl(getUrl());
}

void O1ControlJsonCallback::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr,
                                              int retryAfterSeconds)
{
    // The wait is only logged; keeping to it is up to an override.
    qWarning() << "Network error " << errorStr << "[" << errorName(err) << "]"
               << "  ,Retry After time: " << retryAfterSeconds;
}

void O1ControlJsonCallback::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    qCWarning(o1TraceLoggingCategory()) << "[" << "SERVICE_COMMUNICATION" << "]" << "Authentication error "
                                        << errorStr << "[" << err << "]" << "Response: [" << errorResp;
}

void O1ControlJsonCallback::onSSLError(const QList<QSslError> &errors)
{
    if (errors.isEmpty())
        return;
    QString joined;
    for (const QSslError &error : errors) {
        // Entries without a real error or a text are left out; errors "a" and "b" give
        // "a,\r\nb,\r\n".
        if (error.error() != QSslError::NoError && !error.errorString().isEmpty())
            joined += error.errorString() + QLatin1String(",\r\n");
    }
    qWarning() << "SSL error was encountered while communicating with the control server. Velmora Agent will not "
                  "function."
               << joined;
}
