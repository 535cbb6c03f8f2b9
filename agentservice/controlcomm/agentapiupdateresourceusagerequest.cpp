#include "controlcomm/agentapiupdateresourceusagerequest.h"

#include "baseagentmodule/agentmodule.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIUpdateResourceUsageRequest::AgentAPIUpdateResourceUsageRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUpdateResourceUsage")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUpdateResourceUsageRequest::formRequest()
{
    return createAgentAPIJson(m_apiName);
}
