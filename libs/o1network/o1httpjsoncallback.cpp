/*
 * Serialises the JSON document on the first request for the body and serves the stored bytes from
 * then on. The document is held by reference, so a change to it shows only after
 * requestDocumentChanged().
 */
#include "o1httpjsoncallback.h"

#include <QDebug>
#include <exception>

O1HttpJsonCallback::O1HttpJsonCallback(const QString &url, QJsonDocument &requestDocument, QObject *parent)
    : O1HttpCallback(url, parent), m_requestDocument(requestDocument)
{
}

QByteArray O1HttpJsonCallback::getRequestData()
{
    if (m_requestDataValid)
        return m_requestData;
    try {
        m_requestData = m_requestDocument.toJson(QJsonDocument::Compact);
        m_requestDataValid = true;
        return m_requestData;
    } catch (...) {
        qDebug() << "Caught Exception in getRequestData()";
        // The flag stays false, so the next call tries again.
        return {};
    }
}

void O1HttpJsonCallback::requestDocumentChanged()
{
    m_requestData.clear();
    m_requestDataValid = false;
}

QByteArray O1HttpJsonCallback::getContentType()
{
    return QByteArrayLiteral("application/json");
}
