/*
 * Lets the base class build the migrated-VM body and then sets the machine's settings on it,
 * replacing a value the base may have put under the same key.
 */
#include "controlcomm/vmagentapiregistermigratedvmwithtokenrequest.h"

#include "baseagentmodule/agentmodule.h"
#include "controlcomm/vmagentapibodyvalues.h"

VMAgentAPIRegisterMigratedVMWithTokenRequest::VMAgentAPIRegisterMigratedVMWithTokenRequest(AgentModule *agentModule)
    : AgentAPIRegisterMigratedVMWithTokenRequest(agentModule)
{
}

QJsonObject VMAgentAPIRegisterMigratedVMWithTokenRequest::formRequest()
{
    QJsonObject body = AgentAPIRegisterMigratedVMWithTokenRequest::formRequest();
    body.insert(QStringLiteral("localMachineSettings"), localMachineSettings());
    return body;
}
