#include "controlcomm/agentapiregistermigratedvmwithtokenrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "controlcomm/agentapibodyvalues.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIRegisterMigratedVMWithTokenRequest::AgentAPIRegisterMigratedVMWithTokenRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIRegisterMigratedVMWithToken")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIRegisterMigratedVMWithTokenRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("osVersion"), getOSVersionString());
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("multiUser"), multiUserText(m_agentModule->isMultiUserHost()));
    body.insert(QStringLiteral("templateRegKey"), m_agentModule->templateRegKey());
    body.insert(QStringLiteral("ipAddress"), m_agentModule->getIPAddress());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    return body;
}
