#pragma once

#include "filemonitor/auditlist.h"
#include "vmagentmodule.h"
#include "workflow/o1workflowcontrol.h"

#include <QJsonArray>
#include <QJsonObject>

class VMAgentModule;

// The workflow of the virtual-desktop agent: the registration steps of the base with the
// virtual-desktop request bodies, and the virtual-desktop reports.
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
    IAgentAPIRequest *createUpdateInformationRequest(AgentModule *module) override;
    IAgentAPIRequest *createUpdateTemplateInfoRequest(AgentModule *module) override;
    IAgentAPIRequest *createRegisterMigratedVMWithTokenRequest(AgentModule *module) override;

    // The user of a session; the outputs stay as they were when the session is not found.
    void getSessionInfo(int sessionID, QString &domain, QString &user, QString &upn);
    // The session a performance-counter instance belongs to; sessionID stays as it was
    // when none is found.
    bool findSessionID(const QString &instanceName, QString &sessionID);

Q_SIGNALS:
    void sessionUpdateSent();
    void updateLastSessionUpdateTime(int sessionID, QString timeText);

public Q_SLOTS:
    void onUpdateVMSessionsToControl(SessionUpdateReason updateReason);
    void onUpdateSessionPerfCounters();
    void onUpdateGPUPerfCounters();
    void onSendLogonTimeAnalysis();
    void onHandleGetProcessList(int sessionID);
    void onUpdateTemplateAppList();
    void onSendFileMonitorAuditEvents(int sessionID, AuditList fileList);
    void onNotifySessionAction(SessionAction action, QString domain, QString user, QString upn);
    void onSendPauseRequest(QJsonObject jsonObj);
    void onPostVLConnectionData(QJsonArray vlConnectionsArray);

private:
    VMAgentModule *vmModule() const;
};
