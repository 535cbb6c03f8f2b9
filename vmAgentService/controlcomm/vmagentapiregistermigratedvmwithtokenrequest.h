#pragma once

#include "controlcomm/agentapiregistermigratedvmwithtokenrequest.h"

// The migrated-VM registration of a virtual desktop: the base body with the machine's
// settings.
class VMAgentAPIRegisterMigratedVMWithTokenRequest : public AgentAPIRegisterMigratedVMWithTokenRequest {
public:
    explicit VMAgentAPIRegisterMigratedVMWithTokenRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;
};
