#pragma once

#include "isentrycrashdumpupload.h"

#include <QObject>

// The minidump uploader of the upload controller.
class O1SentryCrashUploader : public QObject, public ISentryCrashDumpUpload {
    Q_OBJECT

public:
    explicit O1SentryCrashUploader(QObject *parent);
    ~O1SentryCrashUploader() override;
};
