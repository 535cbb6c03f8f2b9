#pragma once

#include "baseagentmodule/agentmodule.h"
#include "filemonitor/auditlist.h"
#include "logonanalysis/o1sessionlogoninfo.h"
#include "resourceusage/gpuperfmonitor.h"
#include "resourceusage/tsperfmonitor.h"
#include "util/vmoverridesettings.h"

#include <QList>

class O1ProcessInfo;
class O1SessionInfo;
class PowerSavingManager;
class RDSessionsManager;
class VLConnectionManager;

// Why a session report is sent.
enum SessionUpdateReason {
    SessionUpdateFirstScanNoChange = 0,
    SessionUpdateFirstScan = 1,
    SessionUpdateResume = 3,
    SessionUpdateStateChange = 4,
    SessionUpdateTimer = 5,
    SessionUpdateResend = 6,
};
Q_DECLARE_METATYPE(SessionUpdateReason)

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
    // The connection id the connection manager recorded for a session; empty when none.
    QString getUserConnectionId(int sessionID);

    // Each may be absent (null).
    PowerSavingManager *powerSavingManager() const { return m_powerSavingManager; }
    VLConnectionManager *connectionManager() const { return m_vlConnectionManager; }
    GPUPerfMonitor *gpuPerfMonitor() const { return m_gpuPerfMonitor; }

    // The latest batches, kept until the next one replaces them.
    TimestampedSessionPerfData tsSessionPerfData() const { return m_tsSessionPerfData; }
    TimestampedSessionRemoteFxData tsSessionRemoteFxData() const { return m_tsSessionRemoteFxData; }
    TimestampedGPUPerfData timeStampedGPUPerfData() const { return m_timeStampedGPUPerfData; }
    TimestampedSessionLogonInfoMap tsSessionLogonData() const { return m_tsSessionLogonData; }

    // What the last VM-information report said of the listener certificate and a pending reboot.
    QString lastRdpCertificateThumbprint() const { return m_lastRdpCertificateThumbprint; }
    void setLastRdpCertificateThumbprint(const QString &thumbprint) { m_lastRdpCertificateThumbprint = thumbprint; }
    QString lastRebootStatus() const { return m_lastRebootStatus; }
    void setLastRebootStatus(const QString &status) { m_lastRebootStatus = status; }

    // Data collections: started once the sessions were first scanned (until the session
    // tracker runs, a fixed time after monitoring starts).
    void performPostSessionUpdateMonitoring();
    void startDataCollection();
    QMap<QString, QString> sessionUserUPNs() const override { return m_sessionUserUPNs; }
    void updateSessionUserUPNs() override;

    bool isUpdateAppList() const { return m_updateAppList; }
    bool isOverrideMultiuser() const { return m_overrideMultiuser; }

Q_SIGNALS:
    void sendVMSessionsToControl(SessionUpdateReason updateReason);
    void sendSessionPerfCounters();
    void sendGPUPerfCounters();
    void sendLogonTimeAnalysis();
    void sendFileMonitorAuditEvents(int sessionID, AuditList fileList);
    void notifySessionActionToControl(SessionAction action, QString domain, QString user, QString upn);
    void sendPowerStatusToControl(const QString updateReason);
    void updateSSLCertToControl(const QString updateReason);

public Q_SLOTS:
    void onSessionUpdateSent();
    void onSetRdpSessionsSentStatus(const bool isSessionSent);
    void onRetrySessionUpdateForSSLShutdownError();
    void onAppsListUpdateSent();

protected:
    // The report signals to the workflow, made once monitoring has started.
    void connectReports();

    VMOverrideSettings m_vmOverrideSettings;
    bool m_overrideMultiuser = false;
    bool m_updateAppList = false;
    bool m_nonPersistentVM = false;
    bool m_systemPowerResumed = false;
    QString m_cloudProviderType;
    qint64 m_desktopId = 0;
    QString m_lastRdpCertificateThumbprint;
    QString m_lastRebootStatus = QStringLiteral("REBOOT_NOT_PENDING");
    RDSessionsManager *m_rdSessionsManager = nullptr;
    PowerSavingManager *m_powerSavingManager = nullptr;
    VLConnectionManager *m_vlConnectionManager = nullptr;
    GPUPerfMonitor *m_gpuPerfMonitor = nullptr;
    TimestampedSessionPerfData m_tsSessionPerfData;
    TimestampedSessionRemoteFxData m_tsSessionRemoteFxData;
    TimestampedGPUPerfData m_timeStampedGPUPerfData;
    TimestampedSessionLogonInfoMap m_tsSessionLogonData;
    QTimer m_sessionUpdateTimer;
    bool m_lastSessionUpdateSent = false;
    // Session id, "@" and user name without domain, to the user's principal name.
    QMap<QString, QString> m_sessionUserUPNs;
    QTimer m_postSessionUpdateTimer;
};
