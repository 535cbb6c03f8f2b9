/*
 * Forms a body with just what identifies the template: its registration key, MAC address, BIOS
 * GUID and full host name. The values are read while the body is formed, so the module must still
 * hold the key when formRequest() runs.
 */
#include "controlcomm/agentapiunregistertemplaterequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIUnRegisterTemplateRequest::AgentAPIUnRegisterTemplateRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUnRegisterTemplate")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUnRegisterTemplateRequest::formRequest()
{
    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("templateRegKey"), m_agentModule->templateRegKey());
    body.insert(QStringLiteral("macAddress"), getMacAddress());
    body.insert(QStringLiteral("vmUUID"), O1AgentUtils::getBiosGUID());
    body.insert(QStringLiteral("hostName"), O1SystemInfo::getFQDN());
    return body;
}
