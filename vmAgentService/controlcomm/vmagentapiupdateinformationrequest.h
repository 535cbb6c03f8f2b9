#pragma once

#include "controlcomm/agentapiupdateinformationrequest.h"

// The virtual-desktop form of the body: the base body and the machine's own additions.
class VMAgentAPIUpdateInformationRequest : public AgentAPIUpdateInformationRequest {
public:
    explicit VMAgentAPIUpdateInformationRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
