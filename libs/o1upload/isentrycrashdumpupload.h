#pragma once

// The uploader of a minidump to the crash-report service.
class ISentryCrashDumpUpload {
public:
    virtual ~ISentryCrashDumpUpload() = default;
};
