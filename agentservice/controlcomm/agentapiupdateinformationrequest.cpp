#include "controlcomm/agentapiupdateinformationrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIUpdateInformationRequest::AgentAPIUpdateInformationRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUpdateInformation")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUpdateInformationRequest::formRequest()
{
    return createAgentAPIJson(m_apiName);
}
