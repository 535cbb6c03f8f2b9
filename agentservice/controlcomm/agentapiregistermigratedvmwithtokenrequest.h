#pragma once

#include "controlcomm/iagentapirequest.h"

#include <QString>

class AgentModule;

// The body of the registration of a VM that moved to another pool; it carries no
// cloud self link and no host name.
class AgentAPIRegisterMigratedVMWithTokenRequest : public IAgentAPIRequest {
public:
    explicit AgentAPIRegisterMigratedVMWithTokenRequest(AgentModule *agentModule);

    QJsonObject formRequest() override;

protected:
    QString m_apiName;
    AgentModule *m_agentModule;
};
