#pragma once

#include "controlcomm/agentapiregistertemplaterequest.h"

// The template registration of a virtual desktop: the base body with the machine's
// settings and, for a multi-user template, its applications.
class VMAgentAPIRegisterTemplateRequest : public AgentAPIRegisterTemplateRequest {
public:
    explicit VMAgentAPIRegisterTemplateRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
