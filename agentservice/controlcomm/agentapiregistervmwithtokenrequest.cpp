/*
 * Extends the body of vmWithTokenBody() by the cloud link, which, besides the API name, is what
 * sets it apart from the migrated VM's request.
 */
#include "controlcomm/agentapiregistervmwithtokenrequest.h"

#include "controlcomm/agentapibodyvalues.h"

AgentAPIRegisterVMWithTokenRequest::AgentAPIRegisterVMWithTokenRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterVMWithToken")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterVMWithTokenRequest::formRequest()
{
    QJsonObject body = vmWithTokenBody(m_apiName, m_agentModule);
    insertVMSelfLink(body, m_agentModule);
    return body;
}
