#pragma once

#include "workflow/o1workflowcontrol.h"

// The workflow of the virtual-desktop agent: the registration steps of the base with the
// virtual-desktop request bodies.
class VMWorkFlowControl : public O1WorkFlowControl {
    Q_OBJECT

public:
    // parent: the agent module.
    explicit VMWorkFlowControl(QObject *parent);
    ~VMWorkFlowControl() override;

    IAgentAPIRequest *createRegisterTemplateRequest(AgentModule *module) override;
    IAgentAPIRequest *createRegisterTemplateWithTokenRequest(AgentModule *module) override;
    IAgentAPIRequest *createRegisterVMRequest(AgentModule *module) override;
    IAgentAPIRequest *createRegisterVMWithTokenRequest(AgentModule *module) override;
    IAgentAPIRequest *createRegisterMigratedVMWithTokenRequest(AgentModule *module) override;
};
