#include "workflow/vmworkflowcontrol.h"

#include "controlcomm/vmagentapiregistermigratedvmwithtokenrequest.h"
#include "controlcomm/vmagentapiregistertemplaterequest.h"
#include "controlcomm/vmagentapiregistertemplatewithtokenrequest.h"
#include "controlcomm/vmagentapiregistervmrequest.h"
#include "controlcomm/vmagentapiregistervmwithtokenrequest.h"

#include <QDebug>

VMWorkFlowControl::VMWorkFlowControl(QObject *parent)
    : O1WorkFlowControl(parent)
{
}

VMWorkFlowControl::~VMWorkFlowControl()
{
    qWarning() << "VMWorkFlowControl::~VMWorkFlowControl";
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterTemplateRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterTemplateRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterTemplateWithTokenRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterTemplateWithTokenRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterVMRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterVMRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterVMWithTokenRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterVMWithTokenRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createRegisterMigratedVMWithTokenRequest(AgentModule *module)
{
    return new VMAgentAPIRegisterMigratedVMWithTokenRequest(module);
}
