#pragma once

#include "workflow/o1controljsoncallback.h"

class AgentModule;

// The registration and reporting workflow of the agent module.
class O1WorkFlowControl : public O1ControlJsonCallback {
    Q_OBJECT

public:
    O1WorkFlowControl(AgentModule *module, QObject *parent);
    ~O1WorkFlowControl() override;

    virtual bool initialize();
    virtual void unInitialize();

protected:
    AgentModule *m_agentModule;
};
