#pragma once

#include "baseagentmodule/agentmodule.h"
#include "util/vmoverridesettings.h"

#include <QList>

class O1ProcessInfo;
class O1SessionInfo;

// The agent module of virtual desktops and multi-user session hosts.
class VMAgentModule : public AgentModule {
    Q_OBJECT

public:
    explicit VMAgentModule(QObject *parent = nullptr);
    ~VMAgentModule() override;

    bool initialize(QMap<QString, QString> &params) override;
    void unInitialize() override;
    QString getAgentType() override;
    bool isOnPremDeployment() override;
    void disconnectResourceMonitoring() override;
    void connectResourceMonitoring() override;
    void takeVMSuspendAction(bool suspend) override;
    void takeActionOnSessions(int sessionID, SessionAction action, bool auditEvent) override;
    void sendMessageToSessions(int sessionID, const QString &title, const QString &message, int timeout) override;
    void readInitParams(QMap<QString, QString> &params) override;
    bool isPersistentVM() override;
    void onVMStartMonitoring() override;
    void onVMStopMonitoring() override;
    bool createWebSocketManager() override;
    bool isCustomStartupScriptSupported() override;
    void performPostCustomStartupScriptActivity() override;
    void performPostStartupScriptActivity() override;
    QString getCloudProviderType() override;
    void constructSystemInfoPayload(QJsonObject &payload) override;
    qint64 getDesktopId() override;
    bool isSystemPowerResumed() override;
    bool loadRegistrationSettings() override;
    void onAgentUnregistrationDone() override;
    void onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                   QJsonObject response) override;
    void onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                    int timeGapForAction, SessionAction action, bool auditEvent) override;
    void onTakeMachineActionHandler(const QString &messageID, const QString &title, const QString &message,
                                    int totalTimeout, int totalWarnings, MachineAction actionOnMachine) override;
    void onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                   MachineAction actionOnMachine) override;
    void onUpgradeFailed() override;
    void onUpgradeNotAvailable() override;
    void onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot) override;
    void onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode, const QString &errorString,
                                          int bStopOnFailure) override;
    void onVLStartUpScriptProcessFinished(QString strFileName) override;
    void onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode) override;
    void onVLStartUpScriptNotExecuted() override;
    void onUpdateServiceEndpoints(QString resp) override;
    void onHandleUpdateInfoResponse(QString resp) override;
    void onAgentReadyToTakeOn() override;
    void performSetupCompleteChecks() override;
    void saveVelmoraConfigDetails() override;

    // New records of the current sessions and of a session's processes; the caller owns
    // the records and releases each of them.
    QList<O1SessionInfo *> getRDPSessionsList();
    QList<O1ProcessInfo *> getRDPProcessList(int sessionID);

    bool isUpdateAppList() const { return m_updateAppList; }
    bool isOverrideMultiuser() const { return m_overrideMultiuser; }

protected:
    VMOverrideSettings m_vmOverrideSettings;
    bool m_overrideMultiuser = false;
    bool m_updateAppList = false;
    bool m_nonPersistentVM = false;
    bool m_systemPowerResumed = false;
    QString m_cloudProviderType;
    qint64 m_desktopId = 0;
    QString m_lastRdpCertificateThumbprint;
    QString m_lastRebootStatus = QStringLiteral("REBOOT_NOT_PENDING");
};
