#pragma once

#include "controlcomm/agentapiupdatetemplateinforequest.h"

// The virtual-desktop form of the body: the base body and the machine's own additions.
class VMAgentAPIUpdateTemplateInfoRequest : public AgentAPIUpdateTemplateInfoRequest {
public:
    explicit VMAgentAPIUpdateTemplateInfoRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
