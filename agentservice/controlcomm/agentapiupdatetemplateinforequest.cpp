#include "controlcomm/agentapiupdatetemplateinforequest.h"

#include "baseagentmodule/agentmodule.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIUpdateTemplateInfoRequest::AgentAPIUpdateTemplateInfoRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUpdateTemplateInfo")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUpdateTemplateInfoRequest::formRequest()
{
    return createAgentAPIJson(m_apiName);
}
