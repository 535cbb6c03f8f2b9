#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of the VM-information report: the machine's facts and why they are sent.
class AgentAPIUpdateInformationRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIUpdateInformationRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
