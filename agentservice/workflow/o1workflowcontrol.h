#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QJsonObject>
#include <QList>

class AgentModule;
class IAgentAPIRequest;
class O1NetworkAccessManager;

// The registration workflow of the agent module: chooses the job at start (unregister,
// register a template, register a VM, or nothing), runs it one REST request per step and
// reports the outcome to the module through signals. Every step runs from process(); each
// reply or failure queues the next call, so steps never nest.
class O1WorkFlowControl : public O1ControlJsonCallback {
    Q_OBJECT

public:
    enum WorkflowState {
        StateIdle = 0,
        StateRegisterTemplate = 2,
        StateRegisterTemplateVerification = 4,
        StateRegisterVM = 5,
        StateRegisterVMVerification = 6,
        StateUnregisterAgent = 14,
        StateUnregisterAgentVerification = 15,
    };

    // parent: the agent module.
    explicit O1WorkFlowControl(QObject *parent);
    O1WorkFlowControl(AgentModule *module, QObject *parent);
    ~O1WorkFlowControl() override;

    virtual bool initialize();
    virtual void unInitialize();
    bool findWorkFlowState();
    void performPreVMRegistrationTasksAndSetNextState();

    // callback: null posts the workflow itself.
    void postJsonRequest(const QJsonObject &request, O1ControlJsonCallback *callback = nullptr);

    int workflowState() const { return m_workflowState; }
    // The "Retry-After" of the last too-many-requests answer to a registration step, in
    // seconds; 0 when the last failure had none. The module's retry never comes sooner.
    int retryAfterSeconds() const { return m_retryAfterSeconds; }
    O1NetworkAccessManager *networkAccessManager() const { return m_networkAccessManager; }

    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override;
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int retryAfterSeconds) override;
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override;
    void onReply(const QByteArray &reply) override;

    // Each returns a new request built on the module; the caller deletes it.
    virtual IAgentAPIRequest *createRegisterTemplateRequest(AgentModule *module);
    virtual IAgentAPIRequest *createRegisterTemplateWithTokenRequest(AgentModule *module);
    virtual IAgentAPIRequest *createUnRegisterTemplateRequest(AgentModule *module);
    virtual IAgentAPIRequest *createRegisterVMRequest(AgentModule *module);
    virtual IAgentAPIRequest *createRegisterVMWithTokenRequest(AgentModule *module);
    virtual IAgentAPIRequest *createUnRegisterVMRequest(AgentModule *module);
    virtual IAgentAPIRequest *createUpdateInformationRequest(AgentModule *module);
    virtual IAgentAPIRequest *createUpdateTemplateInfoRequest(AgentModule *module);
    virtual IAgentAPIRequest *createUpdateResourceUsageRequest(AgentModule *module);
    virtual IAgentAPIRequest *createRegisterMigratedVMWithTokenRequest(AgentModule *module);

Q_SIGNALS:
    void templateRegistrationNetworkError(int err, QString errorStr);
    void templateRegistrationControlError(QString err, QString errorStr);
    void templateRegistrationSucceeded(QString regKey, bool bGenerateNewPIN, QString upgradeURL);
    void vmRegistrationNetworkError(int err, QString errorStr);
    void vmRegistrationControlError(QString err, QString errorStr);
    void vmRegistrationSucceeded(QString vmRegKey, QString vmName, bool nonPersistent, QJsonObject response);
    void agentUnregistrationNetworkError(int err, QString errorStr);
    void agentUnregistrationControlError(QString err, QString errorStr);
    void agentUnregistrationSucceeded();
    void checkForSysprepCompleteStatus();
    void setRdpSessionsSentStatus(bool isSessionSent);
    void retrySessionUpdateForSSLShutdownError();
    void updateServiceEndpoints(QString serviceEndpointResponse);
    void handleUpdateInfoResponse(QString resp);
    void retryVMUpdateInfo();
    void handleResponseForDataCollection(QString payLoadType, int frequency);
    void dataCollectionSentFailed(QString payLoadType, QJsonObject payLoad);
    void sendSystemInfoDataToDCS();

public Q_SLOTS:
    virtual void onUpdateVMInfoToControl(QString updateReason);
    void onRetryVMRegistration();
    void onRetryTemplateRegistration();
    void onUpdateConfigErrorToControl(const QString errDescription);
    void onUpdateTemplateConfigErrorToControl(const QString errDescription);
    void onUpdateConfigStatusToControl(QString configType, QString operationStatus, QString operationDetail,
                                       QString statusInfo);
    void onUpdateTemplateInformation();
    void onUpdateResourceReport();
    void onUpdateResourceReportNoSamples();
    void onSendPendingPatchesInfo(QString path);
    void onReportDataCollection(QJsonObject dataPayload, QString dataType);
    void process();

protected:
    // The reporter of a report with a service endpoint: for that endpoint, or for the API
    // URL while the server has given none.
    template <typename Reporter>
    Reporter *createReporter(const QString &endpoint)
    {
        return endpoint.isEmpty() ? new Reporter(this) : new Reporter(this, endpoint);
    }
    // How a report's log line names its target: "default" for the API URL.
    static QString endpointForLog(const QString &endpoint);

    void stepRegisterTemplate();
    void stepRegisterTemplateVerification();
    void stepRegisterVM();
    void stepRegisterVMVerification();
    void stepUnregisterAgent();
    void stepUnRegisterAgentTemplate();
    void stepUnRegisterAgentVM();
    void stepUnRegisterAgentVerification();

    AgentModule *m_agentModule;
    O1NetworkAccessManager *m_networkAccessManager;
    int m_workflowState = StateIdle;

private:
    // The reply's "status" is "Success"; otherwise the warning names the step and the
    // reply's code and message.
    bool verifyReply(const char *step, const char *failure, QString &errorCode, QString &errorMessage) const;
    void postRequest(IAgentAPIRequest *request);
    void routeFailure(int err, const QString &errorStr, const QString *errorResp);
    // The resource-usage report; withSamples adds the CPU and memory sample arrays.
    void updateResourceReportHelper(bool withSamples);
    // Posts the oldest configuration status waiting, unless one is still on its way.
    void postNextConfigStatus();

    int m_retryAfterSeconds = 0;
    // Configuration statuses go out one at a time in the order they were raised: the
    // server reads the latest one as the machine's state.
    QList<QJsonObject> m_configStatusQueue;
    bool m_configStatusInFlight = false;
};
