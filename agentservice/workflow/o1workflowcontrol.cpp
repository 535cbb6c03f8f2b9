#include "workflow/o1workflowcontrol.h"

O1WorkFlowControl::O1WorkFlowControl(AgentModule *module, QObject *parent)
    : O1ControlJsonCallback(parent)
    , m_agentModule(module)
{
}

O1WorkFlowControl::~O1WorkFlowControl() = default;

bool O1WorkFlowControl::initialize()
{
    return true;
}

void O1WorkFlowControl::unInitialize()
{
}
