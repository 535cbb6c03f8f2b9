#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkRequest;

// The builder of a crash-report request, implemented by the agent's crash-report
// uploader. Called on the upload controller's thread.
class ICrashDumpUploadRequest {
public:
    virtual ~ICrashDumpUploadRequest() = default;

    virtual QUrl getUploadUrl() = 0;
    // Fills the headers and appends the body for the dump; false when nothing is to be sent.
    virtual bool formUploadRequest(QNetworkRequest &request, QByteArray &body, const QString &filePath) = 0;
};
