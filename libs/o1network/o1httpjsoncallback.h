#pragma once

#include "o1httpcallback.h"

#include <QJsonDocument>

// A handler whose request body is a JSON document, sent compact as "application/json".
class O1HttpJsonCallback : public O1HttpCallback {
    Q_OBJECT

public:
    // requestDocument belongs to the derived class and must outlive this object.
    O1HttpJsonCallback(const QString &url, QJsonDocument &requestDocument, QObject *parent);

    // The body is serialised once per document: logging a request and posting it share it.
    QByteArray getRequestData() override;
    QByteArray getContentType() override;

protected:
    // To be called whenever the derived class replaces its request document.
    void requestDocumentChanged();

private:
    QJsonDocument &m_requestDocument;
    QByteArray m_requestData;
    bool m_requestDataValid = false;
};
