#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of the resource-usage report: the latest loads, with the samples when asked.
class AgentAPIUpdateResourceUsageRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIUpdateResourceUsageRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

    // Set between construction and formRequest(): whether the CPU and memory samples go along.
    void setSamplesFlag(bool withSamples) { m_withSamples = withSamples; }

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
    bool m_withSamples = false;
};
