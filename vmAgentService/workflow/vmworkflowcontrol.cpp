#include "workflow/vmworkflowcontrol.h"

#include "controlcomm/vmagentapiregistermigratedvmwithtokenrequest.h"
#include "controlcomm/vmagentapiregistertemplaterequest.h"
#include "controlcomm/vmagentapiregistertemplatewithtokenrequest.h"
#include "controlcomm/vmagentapiregistervmrequest.h"
#include "controlcomm/vmagentapiregistervmwithtokenrequest.h"
#include "controlcomm/vmagentapiupdateinformationrequest.h"
#include "controlcomm/vmagentapiupdatetemplateinforequest.h"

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

IAgentAPIRequest *VMWorkFlowControl::createUpdateInformationRequest(AgentModule *module)
{
    return new VMAgentAPIUpdateInformationRequest(module);
}

IAgentAPIRequest *VMWorkFlowControl::createUpdateTemplateInfoRequest(AgentModule *module)
{
    return new VMAgentAPIUpdateTemplateInfoRequest(module);
}

VMAgentModule *VMWorkFlowControl::vmModule() const
{
    return qobject_cast<VMAgentModule *>(m_agentModule);
}

void VMWorkFlowControl::getSessionInfo(int sessionID, QString &domain, QString &user, QString &upn)
{
    Q_UNUSED(sessionID)
    Q_UNUSED(domain)
    Q_UNUSED(user)
    Q_UNUSED(upn)
}

bool VMWorkFlowControl::findSessionID(const QString &instanceName, QString &sessionID)
{
    Q_UNUSED(instanceName)
    Q_UNUSED(sessionID)
    return false;
}

void VMWorkFlowControl::onUpdateVMSessionsToControl(SessionUpdateReason updateReason)
{
    Q_UNUSED(updateReason)
}

void VMWorkFlowControl::onUpdateSessionPerfCounters()
{
}

void VMWorkFlowControl::onUpdateGPUPerfCounters()
{
}

void VMWorkFlowControl::onSendLogonTimeAnalysis()
{
}

void VMWorkFlowControl::onHandleGetProcessList(int sessionID)
{
    Q_UNUSED(sessionID)
}

void VMWorkFlowControl::onUpdateTemplateAppList()
{
}

void VMWorkFlowControl::onSendFileMonitorAuditEvents(int sessionID, AuditList fileList)
{
    Q_UNUSED(sessionID)
    Q_UNUSED(fileList)
}

void VMWorkFlowControl::onNotifySessionAction(SessionAction action, QString domain, QString user, QString upn)
{
    Q_UNUSED(action)
    Q_UNUSED(domain)
    Q_UNUSED(user)
    Q_UNUSED(upn)
}

void VMWorkFlowControl::onSendPauseRequest(QJsonObject jsonObj)
{
    Q_UNUSED(jsonObj)
}

void VMWorkFlowControl::onPostVLConnectionData(QJsonArray vlConnectionsArray)
{
    Q_UNUSED(vlConnectionsArray)
}
