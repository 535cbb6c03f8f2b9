#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of a VM's unregistration. It names the machine by the MAC address stored at
// registration, which the control server knows even after the adapter changed.
class AgentAPIUnRegisterVMRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIUnRegisterVMRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
