/*
 * Leaves the whole body to vmWithTokenBody(), so a key added there reaches this request and that
 * of a VM registering with a token alike.
 */
#include "controlcomm/agentapiregistermigratedvmwithtokenrequest.h"

#include "controlcomm/agentapibodyvalues.h"

AgentAPIRegisterMigratedVMWithTokenRequest::AgentAPIRegisterMigratedVMWithTokenRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterMigratedVMWithToken")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterMigratedVMWithTokenRequest::formRequest()
{
    QJsonObject body = vmWithTokenBody(m_apiName, m_agentModule);
    return body;
}
