#include "controlcomm/vmagentapiupdateinformationrequest.h"

#include "baseagentmodule/agentmodule.h"

VMAgentAPIUpdateInformationRequest::VMAgentAPIUpdateInformationRequest(AgentModule *agentModule)
    : AgentAPIUpdateInformationRequest(agentModule)
{
}

QJsonObject VMAgentAPIUpdateInformationRequest::formRequest()
{
    return AgentAPIUpdateInformationRequest::formRequest();
}
