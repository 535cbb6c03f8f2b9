#pragma once

#include "controlcomm/agentapiregistervmwithtokenrequest.h"

// The token VM registration of a virtual desktop: the base body with the machine's settings.
class VMAgentAPIRegisterVMWithTokenRequest : public AgentAPIRegisterVMWithTokenRequest {
public:
    explicit VMAgentAPIRegisterVMWithTokenRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
