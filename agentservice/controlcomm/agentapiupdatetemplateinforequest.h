/*
 * Declares the request whose formRequest() also stores the machine's current address in the module
 * before it reads the facts.
 */
#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of the template-information report.
class AgentAPIUpdateTemplateInfoRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIUpdateTemplateInfoRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
