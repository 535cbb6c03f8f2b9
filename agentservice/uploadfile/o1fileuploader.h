#pragma once

#include "ilogsuploadrequest.h"

#include <QObject>

// The log-file upload request of the upload controller: the machine's identity and the
// gzip-compressed file in one multipart body for the built-in control host. Created by
// the agent module as its child; reaches the module through its parent.
class O1FileUploader : public QObject, public ILogsUploadRequest {
    Q_OBJECT

public:
    explicit O1FileUploader(QObject *parent);
    ~O1FileUploader() override;

    QUrl getUploadUrl() override;
    bool formUploadRequest(QNetworkRequest &request, QByteArray &body, const QString &filePath) override;
};
