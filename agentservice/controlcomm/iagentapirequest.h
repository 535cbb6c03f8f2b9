#pragma once

#include <QJsonObject>

// The body of one control-server call. Every value is read when the body is formed, so
// forming it twice reads everything twice.
class IAgentAPIRequest {
public:
    // The whole body, request envelope included. May block: several values come from WMI.
    virtual QJsonObject formRequest() = 0;
    virtual ~IAgentAPIRequest() = default;
};
