#include "controlcomm/vmagentapiupdatetemplateinforequest.h"

#include "baseagentmodule/agentmodule.h"

VMAgentAPIUpdateTemplateInfoRequest::VMAgentAPIUpdateTemplateInfoRequest(AgentModule *agentModule)
    : AgentAPIUpdateTemplateInfoRequest(agentModule)
{
}

QJsonObject VMAgentAPIUpdateTemplateInfoRequest::formRequest()
{
    return AgentAPIUpdateTemplateInfoRequest::formRequest();
}
