/*
 * Takes the base template body, sets the machine's settings and, where appsListWanted() agrees,
 * passes the body on for the applications.
 */
#include "controlcomm/vmagentapiregistertemplaterequest.h"

#include "controlcomm/vmagentapibodyvalues.h"
#include "o1log.h"
#include "workflow/o1vmagentutils.h"

VMAgentAPIRegisterTemplateRequest::VMAgentAPIRegisterTemplateRequest(AgentModule *agentModule)
    : AgentAPIRegisterTemplateRequest(agentModule)
{
}

QJsonObject VMAgentAPIRegisterTemplateRequest::formRequest()
{
    QJsonObject body = AgentAPIRegisterTemplateRequest::formRequest();
    body.insert(QStringLiteral("localMachineSettings"), localMachineSettings());
    // Asked for each body, so a change in the module's state shows in the next request.
    if (appsListWanted(m_agentModule)) {
        logDebug(0) << "Since Multi-user template, apps list will be sent with register template";
        O1VMAgentUtils::populateUpdateAppsList(body);
    }
    return body;
}
