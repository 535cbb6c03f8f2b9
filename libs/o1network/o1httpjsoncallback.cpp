#include "o1httpjsoncallback.h"

#include <QDebug>
#include <exception>

O1HttpJsonCallback::O1HttpJsonCallback(const QString &url, QJsonDocument &requestDocument, QObject *parent)
    : O1HttpCallback(url, parent), m_requestDocument(requestDocument)
{
}

QByteArray O1HttpJsonCallback::getRequestData()
{
    try {
        return m_requestDocument.toJson(QJsonDocument::Compact);
    } catch (...) {
        qDebug() << "Caught Exception in getRequestData()";
        return {};
    }
}

QByteArray O1HttpJsonCallback::getContentType()
{
    return QByteArrayLiteral("application/json");
}
