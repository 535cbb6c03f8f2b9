#pragma once

#include "policy/o1policymanager.h"

// The policy manager of virtual desktops and multi-user session hosts.
class VMPolicyManager : public O1PolicyManager {
    Q_OBJECT

public:
    VMPolicyManager();
    ~VMPolicyManager() override;

protected:
    void handlePolicyResponse() override;
};
