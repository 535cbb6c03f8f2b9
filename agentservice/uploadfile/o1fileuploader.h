#pragma once

#include "ilogsuploadrequest.h"

#include <QObject>

// The log-file upload request of the upload controller.
class O1FileUploader : public QObject, public ILogsUploadRequest {
    Q_OBJECT

public:
    explicit O1FileUploader(QObject *parent);
    ~O1FileUploader() override;
};
