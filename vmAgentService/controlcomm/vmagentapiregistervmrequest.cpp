/*
 * Adds the join type and the template-join flag, both read from the module as the body is built;
 * unlike the token form it adds no localMachineSettings.
 */
#include "controlcomm/vmagentapiregistervmrequest.h"

#include "baseagentmodule/agentmodule.h"

VMAgentAPIRegisterVMRequest::VMAgentAPIRegisterVMRequest(AgentModule *agentModule)
    : AgentAPIRegisterVMRequest(agentModule)
{
}

QJsonObject VMAgentAPIRegisterVMRequest::formRequest()
{
    QJsonObject body = AgentAPIRegisterVMRequest::formRequest();
    body.insert(QStringLiteral("authType"), m_agentModule->getDomainJoinType());
    body.insert(QStringLiteral("domainJoinTemplate"), m_agentModule->velmoraConfig().needsTemplateJoin);
    return body;
}
