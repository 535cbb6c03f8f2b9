#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of a template registration with an authentication token.
class AgentAPIRegisterTemplateWithTokenRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIRegisterTemplateWithTokenRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
