/*
 * Sets the machine's settings on the body the base class has built, so the base has to run first
 * for its keys to be there.
 */
#include "controlcomm/vmagentapiupdatetemplateinforequest.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/vmagentapibodyvalues.h"

VMAgentAPIUpdateTemplateInfoRequest::VMAgentAPIUpdateTemplateInfoRequest(AgentModule *agentModule)
    : AgentAPIUpdateTemplateInfoRequest(agentModule)
{
}

QJsonObject VMAgentAPIUpdateTemplateInfoRequest::formRequest()
{
    QJsonObject body = AgentAPIUpdateTemplateInfoRequest::formRequest();
    body.insert(QStringLiteral("localMachineSettings"), localMachineSettings());
    return body;
}
