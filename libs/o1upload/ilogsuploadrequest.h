#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkRequest;

// The builder of a log-file upload request, implemented by the agent's log uploader.
// Called on the upload controller's thread.
class ILogsUploadRequest {
public:
    virtual ~ILogsUploadRequest() = default;

    virtual QUrl getUploadUrl() = 0;
    // Fills the request's headers and appends the body for the file; false when nothing is
    // to be sent.
    virtual bool formUploadRequest(QNetworkRequest &request, QByteArray &body, const QString &filePath) = 0;
};
