#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of a VM registration with the template's registration key.
class AgentAPIRegisterVMRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIRegisterVMRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
