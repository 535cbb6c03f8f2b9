/*
 * Supplies default handling for the failures of a request that goes no further than a debug line;
 * derived classes override what they want to act on. The refused and service-unavailable handlers
 * pass on to the virtual onNetworkError(), so one override of that covers them too.
 */
#include "o1httpcallback.h"

#include <QDebug>
#include <QMetaEnum>

O1HttpCallback::O1HttpCallback(const QString &url, QObject *parent)
    : QObject(parent), m_url(url)
{
}

const char *O1HttpCallback::errorName(QNetworkReply::NetworkError err)
{
    // valueToKey() gives null for a value that is no enumerator, hence the fallback name.
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(err);
    return name ? name : "UnknownError";
}

void O1HttpCallback::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    if (err != QNetworkReply::NoError)
        qDebug() << "O1HttpCallback::onNetworkError" << "errCode:" << errorName(err) << errorStr;
}

void O1HttpCallback::onRefused(int httpStatus, QNetworkReply::NetworkError err, const QString &errorStr)
{
    Q_UNUSED(httpStatus)
    onNetworkError(err, errorStr);
}

void O1HttpCallback::onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds)
{
    // The wait is only logged here; a handler that wants to honour it must override this.
    if (err != QNetworkReply::NoError) {
        qDebug() << "O1HttpCallback::onTooManyRequests" << "errCode:" << errorName(err) << errorStr
                 << " , Retry-After time: " << retryAfterSeconds;
    }
}

void O1HttpCallback::onServiceUnavailable(QNetworkReply::NetworkError err, const QString &errorStr,
                                          int retryAfterSeconds)
{
    Q_UNUSED(retryAfterSeconds)
    onNetworkError(err, errorStr);
}

void O1HttpCallback::onAuthenticationError(int err, const QString &errorStr, const QString &errorResp)
{
    // The code arrives as a plain int, where 0 is NoError.
    if (err != 0) {
        qDebug() << "O1HttpCallback::onAuthenticationError" << "errCode:" << err << errorStr
                 << " Error response: " << errorResp;
    }
}

void O1HttpCallback::onSSLError(const QList<QSslError> &/*errors*/)
{
}
