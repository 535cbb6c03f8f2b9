#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of a template registration with the template user's name and password.
class AgentAPIRegisterTemplateRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIRegisterTemplateRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
