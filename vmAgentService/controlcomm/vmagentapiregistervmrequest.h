#pragma once

#include "controlcomm/agentapiregistervmrequest.h"

// The VM registration of a virtual desktop: the base body with the kind of domain join.
class VMAgentAPIRegisterVMRequest : public AgentAPIRegisterVMRequest {
public:
    explicit VMAgentAPIRegisterVMRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
