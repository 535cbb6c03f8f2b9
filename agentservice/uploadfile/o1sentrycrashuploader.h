#pragma once

#include "isentrycrashdumpupload.h"

#include <QObject>

// The minidump uploader of the upload controller: sends one dump with the machine's
// identity to the crash-report service's minidump endpoint and deletes it once accepted.
// Created by the agent module as its child; reaches the module through its parent.
class O1SentryCrashUploader : public QObject, public ISentryCrashDumpUpload {
    Q_OBJECT

public:
    explicit O1SentryCrashUploader(QObject *parent);
    ~O1SentryCrashUploader() override;

    QUrl getUploadUrl() override;
    bool uploadAppCrash(const QString &filePath) override;
};
