#pragma once

#include "baseagentmodule/agentmodule.h"
#include "filemonitor/auditlist.h"
#include "moduleworkers.h"
#include "logonanalysis/o1sessionlogoninfo.h"
#include "resourceusage/gpuperfmonitor.h"
#include "resourceusage/tsperfmonitor.h"
#include "util/vmoverridesettings.h"
#include "windowspowernotify.h"

#include "vplat/clock.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class BRTLMaintenanceManager;
class FileMonitor;
class RedirectedDriveMonitor;
class VLScriptManager;
class O1CalenderManager;
class O1LogonAnalysisMonitor;
class O1ProcessInfo;
class O1SessionInfo;
class RegistryMonitor;
class PowerSavingManager;
class RDSessionsManager;
class TimeLimitManager;
class VLConnectionManager;
class VMPolicyManager;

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

    // Construction, initialisation, monitoring start and stop (vmagentmodule.cpp).
    bool initialize(QMap<QString, QString> &params) override;
    void unInitialize() override;
    QString getAgentType() override;
    bool isOnPremDeployment() override;
    void disconnectResourceMonitoring() override;
    void connectResourceMonitoring() override;
    void readInitParams(QMap<QString, QString> &params) override;
    bool isPersistentVM() override;
    void onVMStartMonitoring() override;
    void onVMStopMonitoring() override;
    bool createWebSocketManager() override;
    QString getCloudProviderType() override;
    qint64 getDesktopId() override;
    void onUpgradeFailed() override;
    void onUpgradeNotAvailable() override;
    void onUpdateServiceEndpoints(QString resp) override;
    void onHandleUpdateInfoResponse(QString resp) override;
    void onAgentReadyToTakeOn() override;
    GPUPerfMonitor *gpuPerfMonitor() const { return m_gpuPerfMonitor; }
    TSPerfMonitor *tsPerfMonitor() const { return m_tsPerfMonitor; }
    // The latest batches, kept until the next one replaces them.
    TimestampedSessionPerfData tsSessionPerfData() const { return m_tsSessionPerfData; }
    TimestampedSessionRemoteFxData tsSessionRemoteFxData() const { return m_tsSessionRemoteFxData; }
    TimestampedGPUPerfData timeStampedGPUPerfData() const { return m_timeStampedGPUPerfData; }
    TimestampedSessionLogonInfoMap tsSessionLogonData() const { return m_tsSessionLogonData; }
    // Made by initialize, run while monitoring; null once monitoring stopped.
    O1LogonAnalysisMonitor *logonAnalysisMonitor() const { return m_logonAnalysisMonitor; }
    bool isUpdateAppList() const { return m_updateAppList; }
    bool isOverrideMultiuser() const { return m_overrideMultiuser; }

    // Sessions: reports, actions and messages, remote assistance (vmagentmodule_sessions.cpp).
    void takeActionOnSessions(int sessionID, SessionAction action, bool auditEvent) override;
    void sendMessageToSessions(int sessionID, const QString &title, const QString &message, int timeout) override;
    void onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                    int timeGapForAction, SessionAction action, bool auditEvent) override;
    // Tests an idle-session action (4 to 7) again just before it is carried out: the action
    // to take (log off or disconnect), or SessionActionInvalid when the session is in use
    // again or no manager can tell. On the module's thread only: a policy may replace the
    // manager asked at any moment there.
    SessionAction recheckIdleSessionAction(int sessionID, SessionAction action);
    static bool isIdleSessionAction(SessionAction action)
    {
        return action >= SessionActionIdleLogoff && action <= SessionActionIdleDisconnect;
    }
    // New records of the current sessions and of a session's processes (-1: of every
    // session); the caller owns the records and releases each of them.
    QList<O1SessionInfo *> getRDPSessionsList();
    QList<O1ProcessInfo *> getRDPProcessList(int sessionID);
    RDSessionsManager *rdSessionsManager() const { return m_rdSessionsManager; }
    ModuleWorkers &workers() { return m_workers; }
    // The connection id the connection manager recorded for a session; empty when none.
    QString getUserConnectionId(int sessionID);
    QMap<QString, QString> sessionUserUPNs() const override { return m_sessionUserUPNs; }
    void updateSessionUserUPNs() override;

    // Machine actions and connection admission (vmagentmodule_actions.cpp).
    void takeVMSuspendAction(bool suspend) override;
    void onTakeMachineActionHandler(const QString &messageID, const QString &title, const QString &message,
                                    int totalTimeout, int totalWarnings, MachineAction actionOnMachine) override;
    void onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                   MachineAction actionOnMachine) override;
    bool canTakeSessionshandler(QString &reason);
    // A deletion's clean-up leaves a mark in the settings store, with the request's message
    // id, before its directory step, and removes it only once the deletion is recorded and
    // answered: a stop that cuts the clean-up leaves the mark for the next start, and the
    // machine in its delete clean-up mode until then. On the module's thread; false when
    // the mark could not be stored.
    bool markDeletionInProgress(const QString &messageId);
    // The end of a deletion's clean-up, in this order: the records of a deleted machine,
    // the answer (when there is a message id), the mark gone. On the module's thread.
    void completeDeletion(const QString &messageId, long errorCode, const QString &errorText);
    // At a service start and at a monitoring start: a deletion whose clean-up a stop cut is
    // recorded at once. One that is to be answered holds the machine in its delete
    // clean-up mode until the channel is open (answerCutDeletion); one that is not ends
    // here, and then true: the machine no longer talks to Control.
    bool resumeCutDeletion();
    // Once the channel is open: the deletion a stop cut is answered, and ends.
    void answerCutDeletion();

    // Power suspend and resume, and the start-up scripts' results (vmagentmodule_power.cpp).
    bool isSystemPowerResumed() override;
    bool isCustomStartupScriptSupported() override;
    void performPostCustomStartupScriptActivity() override;
    void performPostStartupScriptActivity() override;
    void onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot) override;
    void onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode, const QString &errorString,
                                          int bStopOnFailure) override;
    void onVLStartUpScriptProcessFinished(QString strFileName) override;
    void onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode) override;
    void onVLStartUpScriptNotExecuted() override;
    // Milliseconds since the last pause and since the last resume after a long pause; -1
    // (logged) before the first.
    qint64 timeSinceLastPause() const;
    qint64 timeSinceResumed() const;
    bool isSystemPaused() const { return m_systemPaused; }
    // The delay of the maintenance check after a long pause: what was left of it at the
    // pause, counted from the pause, within 15 minutes and a day (scaled).
    int getRemainingTimeForMaintenanceOnResume();
    WindowsPowerNotify &windowsPowerNotify() { return m_windowsPowerNotify; }

    // Policy managers, the session-policy managers and the display-protocol plugin
    // (vmagentmodule_policies.cpp).
    bool startPolicyManagerHelper();
    // The command channel asks for these when the policy that drives the manager is gone;
    // they act on objects of the module's thread.
    virtual void stopPowerSavingManager();
    virtual void stopTimeLimitsManager();
    VMPolicyManager *policyManager() const { return m_policyManager; }
    // Each may be absent (null).
    PowerSavingManager *powerSavingManager() const { return m_powerSavingManager; }
    VLConnectionManager *connectionManager() const { return m_vlConnectionManager; }
    // The display-protocol plugin's maintenance manager, made by the first policy that
    // names the plugin (on the policy thread).
    void startBRTLMaintenanceManager();
    BRTLMaintenanceManager *brtlMaintenanceManager() const { return m_brtlMaintenanceManager; }

    // Work hours and session time limits (vmagentmodule_timelimits.cpp). The calendar is
    // made by initialize, the time-limit manager by the first time-limit policy; both go
    // with monitoring.
    O1CalenderManager *calenderManager() const { return m_calenderManager; }
    TimeLimitManager *timeLimitManager() const { return m_timeLimitManager; }
    // Whether power saving, or the time limits, already warned the session for idleness.
    bool isIdleShownConnectionInPowerSaving(const int &sessionID);
    bool isIdleShownConnectionInTimeLimit(const int &sessionID);
    // The idle warning of a session warned before a maintenance restart, shortened by the
    // time it has been idle past the limit since.
    int getRemainingIdleMessageTimeout(const int &sessionID, const int &idleTimeout, const int &messageTimeout);
    // Power saving and user connections (vmagentmodule_powersaving.cpp): each manager is
    // linked once, however often its policy comes; both go with monitoring.
    const VMOverrideSettings &vmOverrideSettings() const { return m_vmOverrideSettings; }
    // The wall-clock time (UTC milliseconds) at which this service started: the managers
    // take state handed over by a maintenance restart only when it was saved shortly before.
    qint64 startedAtMs() const { return m_startedAtMs; }
    void initPowerSavingManager();
    // Removes the links whose sender or receiver is the power-saving manager, and no other.
    void uninitPowerSavingManager();
    void connectVLConnectionManager();
    void disConnectVLConnectionManager();
    // deleteNow: at the module's end, when no event loop runs to delete the tracker later.
    void stopPowerSavingAndConnectionManagers(bool deleteNow = false);
    // "EventFileMonitorDown": ends the file-audit and redirected-drive monitors of a session.
    vplat::Event fileMonitorDownEvent() const { return m_fileMonitorDownEvent; }
    // Sets the stop event, stops and deletes the watcher pair, closes the event.
    void stopFileMonitorOperations();
    // The id of the first "ACTIVE" session the tracker lists; false when there is none.
    bool getActiveRDPSessionIDForFileMonitor(int &sessionID);
    FileMonitor *fileMonitor() const { return m_fileMonitor; }
    RedirectedDriveMonitor *redirectedDriveMonitor() const { return m_redirectedDriveMonitor; }

    // Registration, first boot and migration (vmagentmodule_provisioning.cpp).
    void onAgentUnregistrationDone() override;
    void onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                   QJsonObject response) override;
    void performSetupCompleteChecks() override;
    void putVelmoraConfigDetails(O1SettingsStore &store) const override;
    // Status 2: the pre-set-up script with the deployment's options.
    void startPreSetupScript();
    void initPreSetupScriptManager();

    // System information, reboot status and the registry monitor (vmagentmodule_systeminfo.cpp).
    void constructSystemInfoPayload(QJsonObject &payload) override;
    // The reboot status last reported for a change of it: only performChecksAndSendAPI
    // moves it, so a status that another report carried first still brings its own.
    QString lastRebootStatus() const { return m_lastRebootStatus; }
    // Watches the reboot-pending keys; a created or deleted marker leads to
    // performChecksAndSendAPI.
    void startRegistryMonitoring();
    RegistryMonitor *registryMonitor() const { return m_registryMonitor; }
    int rebootStatusChangeCount() const { return m_rebootStatusChangeCount; }
    // The installed display-protocol plugin's version and folder from its Uninstall entry
    // (both left alone when it is not installed).
    void getInstalledBRTLPluginInfo(QString &version, QString &installLocation);

    // Data collections (vmagentmodule_datacollection.cpp): started once the sessions were
    // first scanned (until the session tracker runs, a fixed time after monitoring starts).
    void performPostSessionUpdateMonitoring();
    void startDataCollection();

    // Start-up, session-list fingerprint and VM information (vmagentmodule_startup.cpp).
    // The session list as the fingerprint reads it: eleven fields of each record.
    QJsonArray getRDPSessionsListJson();
    // Lower-case hexadecimal MD5 of the array's indented JSON text.
    static QString sessionsFingerprint(const QJsonArray &sessions);
    void enableCompleteMemoryDump();
    // Single-user desktops: the power-schemes script on a thread of its own until the stop.
    void startPowerSchemesSettingsMonitor();
    // Set by the connection admission when it owes a report; the next report clears it.
    void setSessionUpdateAfterCanTake(bool owed) { m_sessionUpdateAfterCanTake = owed; }
    bool sessionUpdateAfterCanTake() const { return m_sessionUpdateAfterCanTake; }
    QString rdpSessionsHash() const { return m_rdpSessionsHash; }
    int aadJoinCount() const { return m_aadJoinCount; }
    int aadPkgUninstallCount() const { return m_aadPkgUninstallCount; }

Q_SIGNALS:
    // A session report is due; queued to onHandleUpdateVMSessionsToControl.
    void updateVMSessionsToControl(SessionUpdateReason updateReason);
    void sendVMSessionsToControl(SessionUpdateReason updateReason);
    void sendSessionPerfCounters();
    void sendGPUPerfCounters();
    void sendLogonTimeAnalysis();
    void sendFileMonitorAuditEvents(int sessionID, AuditList fileList);
    // An audit batch arrived: the time-limit manager's grace period learns of the transfer.
    void handleFileUploadDownloadAction();
    void notifySessionActionToControl(SessionAction action, QString domain, QString user, QString upn);
    void sendPowerStatusToControl(const QString updateReason);
    void updateSSLCertToControl(const QString updateReason);
    void sendCanTakeSessionResponse(QString messageId, bool bCanTake, QString reason);
    void sendStartSessionAssistanceResponse(const QString &messageId, int errCode, const QString &errDesc,
                                            const QString &ticket);
    // The machine resumed: true after sleep, false after hibernation.
    void systemPowerResumed(bool bSleep);
    // The connection policy for the user-connection tracker, and its withdrawal.
    void updateVLConnectionPolicy(QJsonObject jsonPayload);
    void stopVLConnectionSessionMonitoring();

public Q_SLOTS:
    void onSessionUpdateSent();
    // The maintenance manager is about to restart the service or upgrade the agent: stores
    // the fingerprint the next start compares the sessions with.
    void onServiceMaintenanceRestart();
    void onHandleSessionUpdateOnTimer();
    void onSSLCertCheckTimer();
    // The session tracker's first scan, its map changes and a resume (queued from its thread).
    void onRDSessionManagerInitialized();
    void onHandleSessionUpdateOnStateChange();
    void onHandleSessionUpdateOnResume();
    void onHandleUpdateVMSessionsToControl(SessionUpdateReason updateReason);
    // Keeps the user's principal name under the session id and user name.
    void onSessionLogonDetected(int sessionID, const QString &domainName, const QString &userName,
                                const QString &userUPN);
    void onSetRdpSessionsSentStatus(const bool isSessionSent);
    void onRetrySessionUpdateForSSLShutdownError();
    void onAppsListUpdateSent();
    void onHandleCanTakeConnection(QString messageId);
    void onHandleStartSessionAssistance(const QString &messageId, int sessionID, const QString &password);
    void onTakeVMSuspendAction(bool isVMSuspend);
    void onHandleVelmoraNameExtension(const bool isRegister);
    // File audit of the active session of a single-user desktop and its redirected drives
    // (vmagentmodule_fileaudit.cpp): the time-limit policy asks for it, a logon starts the
    // watcher pair, any disconnection stops it.
    void onSetupFileMonitorActivity();
    void onLogonDetectedForFileMonitor(int sessionID, bool isNewSession);
    void onSessionDisconnectedForFileMonitor(int sessionID);
    void onVelmoraAuditFileDetected(AuditList fileList, int sessionID);
    void onHideRedirectedDriveForSession(const int sessionID, const QString sid);
    void onSetCalenderHoursHandler(const QJsonObject &jsonPayload);
    void onSetTimeLimitsHandler(const QJsonObject &jsonPayload);
    void onSetPowerSavingConfigHandler(const QJsonObject &jsonPayload);
    void onSetVLConnectionConfigHandler(const QJsonObject &jsonPayload);
    void onStopVLConnectionActivity();
    void onSendVelmoraPolicyDataToDCS(const QJsonObject &jsonPayload);
    // The retry timer's: sends the time-limit policy held again.
    void retryVelmoraPolicyInfo();
    // A watched registry key changed: reports the system information again when the reboot
    // status changed, at most 10 times per process.
    void performChecksAndSendAPI();
    void onBRTLPluginUpgradeFailed();
    void onBRTLPluginUpgradeSuccess();
    void onBRTLPluginUpgradeNotAvailable();
    void onBRTLPluginConfigSucceeded();
    void onBRTLPluginConfigFailed();
    void onBRTLPluginMaintenanceStarted();
    // The batches of the session and GPU monitors, handed over on the module's thread.
    void onTSPerfCountersAvailable(TimestampedSessionPerfData tsSessionPerfData,
                                   TimestampedSessionRemoteFxData tsSessionRemoteFxData);
    void onGPUResourceUsageAvailable(TimestampedGPUPerfData timeStampedGPUPerfData);
    // The logon-analysis batch: kept for the report, which it asks for
    // (vmagentmodule_sessions.cpp).
    void onLogonTimeAnalysisAvailable(TimestampedSessionLogonInfoMap tsSessionLogonData);
    // Power: the system pauses and resumes; power saving's pause request went through; the
    // machine was suspended by the control server (vmagentmodule_power.cpp).
    void onSystemPowerPausing();
    void onSystemPowerResumed();
    void onPauseRequestSuccess();
    void onHandleSuspendVM();

private Q_SLOTS:
    void onTakesMachineActionFinished();
    void onTakesSessionActionFinished();
    void onGetRemoteAssistanceInvitationFinished(QString messageId, int errCode, QString errMessage,
                                                 QString invitation);

protected:
    void createWorkFlowControl() override;
    // The report signals to the workflow, made once monitoring has started.
    void connectReports();
    // The command channel's requests and standing orders to the module, the policy
    // manager and the workflow, and the module's answers back.
    void connectChannelRequests() override;
    // Cancels the running machine action and lets its thread end; forgets it.
    void stopMachineAction();
    // Logs the warning of a machine action that is not carried out; a deletion is answered
    // with it.
    void refuseMachineAction(const QString &messageID, MachineAction actionOnMachine, const char *warning);
    // The end of a recorded deletion: its answer (when there is a message id), its mark
    // gone. On the module's thread.
    void closeDeletion(const QString &messageId, long errorCode, const QString &errorText);
    // The power notification's signals to the module and the command channel.
    void connectPowerNotifications();
    // The maintenance timer's only link, to its check (queued).
    void reconnectMaintenanceCheck();
    // After the start-up scripts of a resume from a long pause.
    void postStartupScriptActivityForResume();
    // After the going-down event is set.
    void stopRegistryMonitoring();
    // Stops and deletes the policy manager, then the plugin maintenance manager.
    void stopPolicyManagers();
    // The session tracker: made at initialisation and again by a start after a stop,
    // started once monitoring runs, stopped and deleted with it.
    void createSessionTracker();
    void startSessionTracker();
    void stopSessionTracker();
    // The data collections start a fixed time after the first session report.
    void armPostSessionUpdateMonitoring();
    // The session and GPU monitors, started with monitoring and stopped with it.
    void startResourceMonitoringHelper();
    void startPerfMonitors();
    void stopPerfMonitors();
    // Made on the current going-down event, which ends its thread.
    void createLogonAnalysisMonitor();
    // After the going-down event is set.
    void stopLogonAnalysisMonitor();
    void stopPowerSchemesSettingsMonitor();
    // The maintenance manager's restart and upgrade notices, once each.
    void connectMaintenanceRestart();
    // Reads the listener certificate a fixed time later, retrying up to a bound.
    void armSSLCertCheck();
    void createCalenderManager();
    // Their monitors ask the session tracker for sessions: they end before it goes.
    void stopSessionPolicyManagers();

    // Read once, when the service makes its module.
    const qint64 m_startedAtMs = vplat::Clock::currentMSecsSinceEpoch();
    VMOverrideSettings m_vmOverrideSettings;
    bool m_overrideMultiuser = false;
    bool m_updateAppList = false;
    bool m_nonPersistentVM = false;
    bool m_systemPowerResumed = false;
    QString m_cloudProviderType;
    qint64 m_desktopId = 0;
    QString m_lastRebootStatus = QStringLiteral("REBOOT_NOT_PENDING");
    int m_rebootStatusChangeCount = 0;
    RegistryMonitor *m_registryMonitor = nullptr;
    RDSessionsManager *m_rdSessionsManager = nullptr;
    PowerSavingManager *m_powerSavingManager = nullptr;
    VLConnectionManager *m_vlConnectionManager = nullptr;
    GPUPerfMonitor *m_gpuPerfMonitor = nullptr;
    TSPerfMonitor *m_tsPerfMonitor = nullptr;
    TimestampedSessionPerfData m_tsSessionPerfData;
    TimestampedSessionRemoteFxData m_tsSessionRemoteFxData;
    TimestampedGPUPerfData m_timeStampedGPUPerfData;
    TimestampedSessionLogonInfoMap m_tsSessionLogonData;
    O1LogonAnalysisMonitor *m_logonAnalysisMonitor = nullptr;
    QTimer m_sessionUpdateTimer;
    bool m_lastSessionUpdateSent = true;
    VMPolicyManager *m_policyManager = nullptr;
    BRTLMaintenanceManager *m_brtlMaintenanceManager = nullptr;
    // The running machine action: its thread (in the workers' registry), its cancel flag
    // and its action bit.
    QPointer<QThread> m_machineActionThread;
    std::shared_ptr<std::atomic<bool>> m_machineActionCancel;
    int m_machineActionRunning = 0;
    // How far the deletion that runs, or that a stop cut, has come: until its mark a cancel
    // ends it unperformed and answers it; from its mark on only its completion ends it.
    enum class DeletionStep { None, Requested, Marked };
    DeletionStep m_deletionStep = DeletionStep::None;
    QString m_deletionMessageId;
    // The message id of a deletion a stop cut, to answer once the channel is open.
    QString m_cutDeletionMessageId;
    QJsonObject m_vlConnectionPolicy;
    QJsonObject m_velmoraPolicyData;
    // Session id, "@" and user name without domain, to the user's principal name.
    QMap<QString, QString> m_sessionUserUPNs;
    QTimer m_postSessionUpdateTimer;
    O1CalenderManager *m_calenderManager = nullptr;
    TimeLimitManager *m_timeLimitManager = nullptr;
    vplat::Event m_fileMonitorDownEvent;
    FileMonitor *m_fileMonitor = nullptr;
    RedirectedDriveMonitor *m_redirectedDriveMonitor = nullptr;
    // The session-action, remote-assistance and machine-action workers.
    ModuleWorkers m_workers;
    // Power suspend and resume; m_systemPowerResumed is set while the module handles a
    // resume after a long pause.
    WindowsPowerNotify m_windowsPowerNotify;
    QDateTime m_systemPauseTime;
    // The monotonic reading at the last resume after a long pause: the guard it sets holds
    // whatever a time sync does to the wall clock right after the resume.
    std::optional<qint64> m_systemResumeMonotonicMs;
    bool m_systemPaused = false;
    int m_remainingTimeOnPause = -1;
    // Start-up, monitoring life cycle, session reports and VM information.
    static constexpr int SessionUpdateIntervalMs = 1800000;
    bool m_sessionUpdateAfterCanTake = false;
    QString m_rdpSessionsHash;
    int m_aadJoinCount = 0;
    int m_aadPkgUninstallCount = 0;
    VLScriptManager *m_powerSchemesScriptManager = nullptr;
    QThread *m_powerSchemesThread = nullptr;
    QTimer m_sslCertCheckTimer;
    int m_sslCertCheckCount = 0;

    // First boot: Azure AD join, package clean-up, pool migration and the OS partition
    // resize (vmagentmodule_aadjoin.cpp, vmagentmodule_provisioning.cpp).
public:
    // Runs "VLPreSetupComplete.ps1 -Operation ResizeOSPartition"; next runs once the
    // script ended or its bound passed (then the script is killed), or at once when it did
    // not start. The main thread is never held meanwhile.
    void resizeOSPartition(const std::function<void()> &next);
    void initAADJoinScriptManager();
    void checkAADJoinStatus();
    void cleanupBPRT();
    void uninstallAADPackage();
    void handleVMMigrationWithAADJoin();
    void handleVMMigrationWithADJoin();
    void handleVMMigrationWithoutADandAADJoin();
    VLScriptManager *aadJoinScriptManager() const { return m_aadJoinScriptManager; }

public Q_SLOTS:
    void onPerformAADJoin();
    void onVLAADJoinScriptProcessfinished(const QString &scriptPath);
    void onVLAADJoinScriptFinishedWithError(const QString &scriptPath, int errorCode);

protected:
    // Status 12 to 15 of the set-up checks.
    void performAADJoinStep();
    // The set-up step's runner of "VLAADJoin.ps1", started with the arguments; the token,
    // when one is held, goes to the script's standard input. A refusal is reported. false
    // only when a look at the script failed: the step then waits for its next try.
    bool startAADJoinScript(const QStringList &arguments);
    // A plain file name of a folder: no separator, drive or parent step.
    static bool isPlainFileName(const QString &name);
    // The configured join package in the Config folder; empty when none or not plain.
    QString configuredAADPackagePath() const;
    // Overwrites the token in place before it is let go.
    void clearBPRTToken();
    // The stored token into the token member; false with the read's code and text.
    bool readBPRTToken(long &errorCode, QString &errorText);
    void onResizeOSPartitionEnded();

    void loadModuleRegistrationSettings(O1SettingsStore &store) override;
    // The start once the base start has taken the override file's values: this module's
    // own, then the stored registration (or the wait for its files).
    bool initializeAfterOverride();
    // The start once the stored registration has been read, or there is none to read.
    bool initializeWithRegistration();
    // A start whose registration's files (the override file, the secrets file, the vault's
    // key files, the passphrase file, the settings store and its backup, or an old
    // version's tree still to be carried over) are there and do not read waits for them: a
    // few reads with growing pauses, then, without registering, one read at a slow pace
    // until they read or the module stops. An unregistration ends after the first few.
    void waitForRegistrationFiles();
    void armRegistrationRead();
    void onRegistrationRead();
    // After a try that did not read them: logs the try and arms the next one, or ends an
    // unregistration once the start's tries are spent.
    void readRegistrationFilesLater();
    // Whether one of the registration's files is there and did not read at this try (named
    // in m_unreadRegistrationFile); otherwise the registration settings are loaded.
    bool registrationFilesUnread();

    // Set once the module stops: a set-up step started now would be cut off midway, so
    // the set-up goes on at the next start from its stored status.
    bool m_stopping = false;
    QTimer m_registrationReadTimer;
    int m_registrationReadTries = 0;
    QString m_bprtToken;
    bool m_aadJoinRetry = false;
    // A retry of the join from status 14 that the retry count has not taken yet.
    bool m_aadJoinRetryUncounted = false;
    VLScriptManager *m_aadJoinScriptManager = nullptr;
    VLScriptManager *m_aadPkgUninstallScriptManager = nullptr;
    VLScriptManager *m_resizeScriptManager = nullptr;
    QTimer m_resizeWaitTimer;
    std::function<void()> m_afterResize;
};
