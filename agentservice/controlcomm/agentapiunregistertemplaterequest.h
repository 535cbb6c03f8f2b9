#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of a template's unregistration; it names the machine by its current MAC address.
class AgentAPIUnRegisterTemplateRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIUnRegisterTemplateRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
