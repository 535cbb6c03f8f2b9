#include "o1networkaccessmanager.h"

#include "o1httpcallback.h"
#include "o1loggableurl.h"
#include "o1trustedroots.h"

#include "vplat/lowdelay.h"
#include "vplat/timescale.h"

#include <QDebug>
#include <QNetworkRequest>
#include <exception>
#include <limits>

namespace {

constexpr int HttpTooManyRequests = 429;
constexpr int HttpServiceUnavailable = 503;
constexpr int HttpUnauthorized = 401;
// Neither says anything of the body: a proxy on the way wants credentials, or the server
// gave up waiting for the request. The same body may be taken later.
constexpr int HttpProxyAuthenticationRequired = 407;
constexpr int HttpRequestTimeout = 408;
// These judge the route, not the body: an endpoint not deployed yet, a method or a caller a
// proxy on the way turns away. The same body may be taken once the route is back.
constexpr int HttpForbidden = 403;
constexpr int HttpNotFound = 404;
constexpr int HttpMethodNotAllowed = 405;
constexpr int HttpGone = 410;

// A 4xx answer: the server read this body and will not take it, however often it comes.
bool refusesBody(int status)
{
    switch (status) {
    case HttpUnauthorized:
    case HttpForbidden:
    case HttpNotFound:
    case HttpMethodNotAllowed:
    case HttpProxyAuthenticationRequired:
    case HttpRequestTimeout:
    case HttpGone:
    case HttpTooManyRequests:
        return false;
    default:
        return status >= 400 && status < 500;
    }
}

}  // namespace

O1NetworkAccessManager::O1NetworkAccessManager(QObject *parent)
    : QObject(parent)
{
    o1TrustMachineRoots();
    connect(&m_networkManager, &QNetworkAccessManager::finished, this, &O1NetworkAccessManager::requestFinished);
    sendWithoutDelay(m_networkManager);
}

void O1NetworkAccessManager::sendWithoutDelay(QNetworkAccessManager &manager)
{
    // The stack writes a request's head and each 16 KiB of its body apart and sets no
    // low-delay option, so a larger body's last piece waits for the server's (delayed)
    // acknowledgement. The stack's own thread waits for this signal's handlers, before the
    // new connection's first request: the option is set in time.
    // Behind a proxy the connection leads to the proxy's port, and without /proc no
    // connection can be looked at: the option is then set on none, which is said once
    // per manager.
    connect(&manager, &QNetworkAccessManager::encrypted, &manager, [reported = false](QNetworkReply *reply) mutable {
        const quint16 port = quint16(reply->url().port(443));
        if (vplat::sendWithoutDelayToPort(port) == 0 && !reported) {
            reported = true;
            qDebug().noquote() << "No connection to port" << port
                               << "found to send without delay; requests may wait for the server's acknowledgement";
        }
    });
}

O1NetworkAccessManager::~O1NetworkAccessManager()
{
    m_networkManager.blockSignals(true);
    disconnect(&m_networkManager, &QNetworkAccessManager::finished, this, &O1NetworkAccessManager::requestFinished);
    for (auto it = m_pendingReplies.cbegin(); it != m_pendingReplies.cend(); ++it) {
        qDebug() << "HTTP JSON handler: still pending replies. Closing now";
        QNetworkReply *reply = it.key();
        reply->close();
        reply->blockSignals(true);
        delete reply;
    }
    m_pendingReplies.clear();
}

void O1NetworkAccessManager::post(O1HttpCallback *callback)
{
    if (!callback)
        return;
    QNetworkRequest request(QUrl(callback->getUrl(), QUrl::TolerantMode));
    const QByteArray body = callback->getRequestData();
    request.setRawHeader("User-Agent", "VelMora client");
    request.setRawHeader("Content-Type", callback->getContentType());
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    request.setRawHeader("accept-language", "en-US,*");
    request.setTransferTimeout(transferTimeoutMs());

    QNetworkReply *reply = nullptr;
    try {
        reply = m_networkManager.post(request, body);
        m_pendingReplies.insert(reply, QPointer<O1HttpCallback>(callback));
    } catch (...) {
        qInfo() << "Caught Exception while posting message";
        return;
    }
    connect(reply, &QNetworkReply::sslErrors, callback, &O1HttpCallback::onSSLError);
}

int O1NetworkAccessManager::transferTimeoutMs()
{
    return transferTimeoutMs(TransferTimeoutMs);
}

int O1NetworkAccessManager::transferTimeoutMs(qint64 boundMs)
{
    const qint64 bound = qMax(vplat::scaledMs(boundMs), vplat::leastNetworkBoundMs());
    return int(qMin(bound, qint64(std::numeric_limits<int>::max())));
}

int O1NetworkAccessManager::retryAfterSeconds(const QList<QNetworkReply::RawHeaderPair> &headers)
{
    for (const auto &header : headers) {
        // Header names are case-insensitive; HTTP/2 always sends them in lower case.
        if (header.first.compare("Retry-After", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const int seconds = header.second.toInt(&ok, 10);
            return ok ? seconds : 0;
        }
    }
    return 0;
}

void O1NetworkAccessManager::requestFinished(QNetworkReply *reply)
{
    if (!reply)
        return;
    QPointer<O1HttpCallback> callback;
    const auto it = m_pendingReplies.find(reply);
    if (it != m_pendingReplies.end()) {
        callback = it.value();
        m_pendingReplies.erase(it);
    }

    // A handler may take its owner, and with it this client and the reply, down with it.
    const QPointer<QNetworkReply> guard(reply);
    if (callback) {
        const QNetworkReply::NetworkError error = reply->error();
        if (error == QNetworkReply::NoError) {
            callback->onReply(reply->readAll());
        } else {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            qDebug() << "HTTP status code : " << status;
            // The stack's error texts can name the URL, whose query may hold a signature.
            const QString errorText = o1LoggableText(reply->errorString(), reply->url());
            if (status == HttpTooManyRequests) {
                callback->onTooManyRequests(error, errorText, retryAfterSeconds(reply->rawHeaderPairs()));
            } else if (status == HttpServiceUnavailable) {
                callback->onServiceUnavailable(error, errorText, retryAfterSeconds(reply->rawHeaderPairs()));
            } else if (status == HttpUnauthorized) {
                const QString body = QString::fromUtf8(reply->readAll());
                qWarning() << "Received authentication error string: " << errorText << " Reply: " << body;
                callback->onAuthenticationError(int(error), errorText, body);
            } else if (refusesBody(status)) {
                callback->onRefused(status, error, errorText);
            } else {
                callback->onNetworkError(error, errorText);
            }
            if (!guard)
                return;
            qWarning() << "Aborting request that got error";
            reply->abort();
            reply->close();
        }
    }
    if (guard)
        reply->deleteLater();
}
