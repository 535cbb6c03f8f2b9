/*
 * Refreshes the module's IP address first and then forms the template's report from the module and
 * the system helpers, so forming the body also changes the module's state.
 */
#include "controlcomm/agentapiupdatetemplateinforequest.h"

#include "baseagentmodule/agentmodule.h"
#include "common/commonfuncs.h"
#include "o1log.h"
#include "o1networkfacts.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "workflow/o1controljsoncallback.h"

AgentAPIUpdateTemplateInfoRequest::AgentAPIUpdateTemplateInfoRequest(AgentModule *agentModule)
    : m_apiName(QStringLiteral("AgentAPIUpdateTemplateInfo")), m_agentModule(agentModule)
{
}

QJsonObject AgentAPIUpdateTemplateInfoRequest::formRequest()
{
    // A changed address is reported on its own by the module, before this body goes.
    const QStringList addresses = getIPv4Addresses();
    // first() may not be called on an empty list. When no address is found the module keeps the
    // one it had, and the report goes out with that.
    if (addresses.isEmpty())
        logDebug(0) << "Couldn't get IP address";
    else
        m_agentModule->setIPAddress(addresses.first());

    QJsonObject body = createAgentAPIJson(m_apiName);
    body.insert(QStringLiteral("templateRegKey"), m_agentModule->templateRegKey());
    body.insert(QStringLiteral("hostName"), O1SystemInfo::getFQDN());
    // Read back from the module, so setIPAddress() above has to run before this line for a new
    // address to be in the report.
    body.insert(QStringLiteral("ipAddress"), m_agentModule->currentIPAddress());
    body.insert(QStringLiteral("osVersion"), getOSVersionString());
    body.insert(QStringLiteral("osDescription"), O1AgentUtils::getOSDescription());
    body.insert(QStringLiteral("agentVersion"), getAgentVersion());
    return body;
}
