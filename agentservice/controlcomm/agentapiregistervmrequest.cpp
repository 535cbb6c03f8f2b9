/*
 * Forms the registration from the template's key, the machine's addresses and BIOS GUID, the agent
 * version and a cloud link; unlike vmWithTokenBody() it sends no operating-system facts and no
 * multi-user flag.
 */
#include "controlcomm/agentapiregistervmrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "controlcomm/agentapibodyvalues.h"
#include "o1networkfacts.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIRegisterVMRequest::AgentAPIRegisterVMRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterVM")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterVMRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("templateRegKey"), m_agentModule->templateRegKey());
    body.insert(QStringLiteral("ipAddress"), m_agentModule->getIPAddress());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    // The link is optional: outside the three clouds no key is added and the body goes without
    // one.
    insertVMSelfLink(body, m_agentModule);
    return body;
}
