/*
 * Forms a body with just what identifies the VM, under the VM's own key and not the template's.
 */
#include "controlcomm/agentapiunregistervmrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIUnRegisterVMRequest::AgentAPIUnRegisterVMRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUnRegisterVM")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUnRegisterVMRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("vmRegKey"), m_agentModule->vmRegKey());
    // Taken from the module and not from getMacAddress(), which the template's request uses: a
    // fresh read could name another adapter than the one registered.
    body.insert(QStringLiteral("macAddress"), m_agentModule->vmMacAddress());
    body.insert(QStringLiteral("hostName"), O1SystemInfo::getFQDN());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    return body;
}
