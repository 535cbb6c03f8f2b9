/*
 * Has the base class build the token VM body first and then sets localMachineSettings on it,
 * asking for the machine's status anew at each request.
 */
#include "controlcomm/vmagentapiregistervmwithtokenrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/vmagentapibodyvalues.h"

VMAgentAPIRegisterVMWithTokenRequest::VMAgentAPIRegisterVMWithTokenRequest(AgentModule *agentModule)
    : AgentAPIRegisterVMWithTokenRequest(agentModule)
{
}

QJsonObject VMAgentAPIRegisterVMWithTokenRequest::formRequest()
{
    QJsonObject body = AgentAPIRegisterVMWithTokenRequest::formRequest();
    body.insert(QStringLiteral("localMachineSettings"), localMachineSettings());
    return body;
}
