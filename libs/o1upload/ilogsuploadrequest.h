#pragma once

// The builder of a log-file upload request, implemented by the agent's log uploader.
class ILogsUploadRequest {
public:
    virtual ~ILogsUploadRequest() = default;
};
