#pragma once

#include "controlcomm/agentapiregistertemplatewithtokenrequest.h"

// The token template registration of a virtual desktop: the base body with the machine's
// settings, a multi-user template's applications when asked for, and the automatic-template
// mark.
class VMAgentAPIRegisterTemplateWithTokenRequest : public AgentAPIRegisterTemplateWithTokenRequest {
public:
    explicit VMAgentAPIRegisterTemplateWithTokenRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
