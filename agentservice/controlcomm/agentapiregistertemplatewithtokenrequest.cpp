/*
 * Forms the token-based template registration from the same shared facts and cloud link as the
 * password-based one, without that one's pause before the link is read.
 */
#include "controlcomm/agentapiregistertemplatewithtokenrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/agentapibodyvalues.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIRegisterTemplateWithTokenRequest::AgentAPIRegisterTemplateWithTokenRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterTemplateWithToken")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterTemplateWithTokenRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("authToken"), m_agentModule->authToken());
    insertTemplateMachineFacts(body, m_agentModule);
    insertTemplateSelfLink(body, m_agentModule);
    // Goes in with the field's own type and not through multiUserText(), so it is not turned into
    // text as "multiUser" is.
    body.insert(QStringLiteral("domainJoinTemplate"), m_agentModule->velmoraConfig().needsTemplateJoin);
    return body;
}
