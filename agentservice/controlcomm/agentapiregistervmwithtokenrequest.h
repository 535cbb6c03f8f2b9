#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of a VM registration of a template that registered with a token.
class AgentAPIRegisterVMWithTokenRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIRegisterVMWithTokenRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
