#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QString>

class AgentModule;

// Follows the policy hashes the control server announces and decides whether the policy
// must be fetched: only a hash that differs from the one last applied (or none) asks
// for it.
class O1PolicyManager : public O1ControlJsonCallback {
    Q_OBJECT

public:
    O1PolicyManager();
    ~O1PolicyManager() override;

    // Takes the hash of the policy the agent applied last, as the settings store keeps it.
    bool initialize(AgentModule *module);

    QString appliedPolicyHash() const { return m_appliedPolicyHash; }
    QString pendingPolicyHash() const { return m_pendingPolicyHash; }

public Q_SLOTS:
    virtual void onGetUpdatedPolicy(const QString &policyHash);

protected:
    virtual void handlePolicyResponse() = 0;

    QString m_appliedPolicyHash;
    QString m_pendingPolicyHash;
    AgentModule *m_agentModule = nullptr;
};
