/*
 * Extends the base token body in up to three steps, the machine's settings always and the other
 * two by the module's state.
 */
#include "controlcomm/vmagentapiregistertemplatewithtokenrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/vmagentapibodyvalues.h"
#include "o1log.h"
#include "workflow/o1vmagentutils.h"

VMAgentAPIRegisterTemplateWithTokenRequest::VMAgentAPIRegisterTemplateWithTokenRequest(AgentModule *agentModule)
    : AgentAPIRegisterTemplateWithTokenRequest(agentModule)
{
}

QJsonObject VMAgentAPIRegisterTemplateWithTokenRequest::formRequest()
{
    QJsonObject body = AgentAPIRegisterTemplateWithTokenRequest::formRequest();
    body.insert(QStringLiteral("localMachineSettings"), localMachineSettings());
    if (appsListWanted(m_agentModule)) {
        logDebug(0) << "Since Multi-user template, apps list will be sent with register template";
        // The registration without a token calls populateUpdateAppsList() here instead, so the two
        // are not interchangeable.
        O1VMAgentUtils::onUpdateAppsList(body);
    }
    if (m_agentModule->isControlAutoTemplate()) {
        logDebug(0) << "Control auto template registration is set";
        // Added only when true; otherwise this step leaves the key out and does not send false.
        body.insert(QStringLiteral("autoTemplate"), true);
    }
    return body;
}
