#pragma once

// The builder of a crash-report request, implemented by the agent's crash-report uploader.
class ICrashDumpUploadRequest {
public:
    virtual ~ICrashDumpUploadRequest() = default;
};
