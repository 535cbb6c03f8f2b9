/*
 * Works out request-body values from the state of the machine and the module at each call.
 */
#include "controlcomm/vmagentapibodyvalues.h"

#include "o1systeminfo.h"
#include "util/o1util.h"
#include "vmagentmodule.h"

QJsonObject localMachineSettings()
{
    return QJsonObject{{QStringLiteral("remoteAssistanceSetupStatus"),
                        remoteAssistanceStatusText(O1SystemInfo::isRemoteAssistanceAllowed())}};
}

bool appsListWanted(AgentModule *module)
{
    if (!module->isMultiUserHost())
        return false;
    const auto *vmModule = qobject_cast<VMAgentModule *>(module);
    // A module registered with a token that is no VMAgentModule casts to null and gets false.
    return !module->isRegisterWithToken() || (vmModule && vmModule->isUpdateAppList());
}
