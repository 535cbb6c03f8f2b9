#include "controlcomm/agentapiregistertemplatewithtokenrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "controlcomm/agentapibodyvalues.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIRegisterTemplateWithTokenRequest::AgentAPIRegisterTemplateWithTokenRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterTemplateWithToken")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterTemplateWithTokenRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("authToken"), m_agentModule->authToken());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("hostName"), O1SystemInfo::getFQDN());
    body.insert(QStringLiteral("ipAddress"), m_agentModule->currentIPAddress());
    body.insert(QStringLiteral("osVersion"), getOSVersionString());
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    body.insert(QStringLiteral("multiUser"), multiUserText(m_agentModule->isMultiUserHost()));
    insertTemplateSelfLink(body, m_agentModule);
    body.insert(QStringLiteral("domainJoinTemplate"), m_agentModule->velmoraConfig().needsTemplateJoin);
    return body;
}
