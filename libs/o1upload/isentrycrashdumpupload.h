#pragma once

#include <QString>
#include <QUrl>

// The uploader of a minidump to the crash-report service. Called on the upload
// controller's thread, which it blocks for the whole exchange.
class ISentryCrashDumpUpload {
public:
    virtual ~ISentryCrashDumpUpload() = default;

    virtual QUrl getUploadUrl() = 0;
    // Sends the dump; true when the service accepted it.
    virtual bool uploadAppCrash(const QString &filePath) = 0;
};
