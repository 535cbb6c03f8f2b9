#pragma once

#include "resourceusage/resourceusagetypes.h"
#include "util/o1overridesettings.h"
#include "util/o1velmoraconfigmgr.h"
#include "workflow/o1websocketmanager.h"

#include "vplat/files.h"
#include "vplat/wait.h"

#include <QHostInfo>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <mutex>

struct ossl_provider_st;

class AWSInstanceInfo;
class AzureInstanceInfo;
class DataCollection;
class GCPInstanceInfo;
class IPMonitor;
class O1FileUploadController;
class O1FileUploader;
class O1HockeyAppCrashRequestCreator;
class O1MaintenanceManager;
class O1ScriptManager;
class O1SettingsStore;
class O1SentryCrashUploader;
class O1WorkFlowControl;
class PerfMonitor;
class VLScriptManager;

// The agent's central object: holds the state the subsystems share, owns their managers
// and worker threads and wires them together. The object itself stays on the main thread,
// so its slots and its children run there; its own thread only runs an event loop. The
// virtual-desktop layer specialises it through the virtual operations.
// Replaces every sample above 100 by previousLoad; average becomes the mean of the
// (repaired) samples, and stays as it was for no samples. true when a sample was replaced.
bool checkAndSetIfResourceUsageOutOfRange(unsigned long previousLoad, TimestampedResourceUsageSamples &samples,
                                          int &average);
// Logs the first timestamp of previous that current repeats; true when there is one.
bool checkIfRepeatedTimestamp(const TimestampedResourceUsageSamples &previous,
                              const TimestampedResourceUsageSamples &current);

// The provisioning step a machine is at, kept across restarts as "configStatus"; the
// run status of a set-up script takes 0 to 6.
enum AgentConfigStatus {
    CONFIG_COMPLETE = 0,
    SHELL_SETUP_PENDING = 1,
    PRE_SETUP_PENDING = 2,
    PRE_SETUP_FAILED = 3,
    PRE_SETUP_DONE = 4,
    SETUP_COMPLETE_FAILED = 5,
    SETUP_COMPLETE_DONE = 6,
    DOMAIN_JOIN_PENDING = 7,
    DOMAIN_JOIN_FAILED = 8,
    RUN_ONCE_PENDING = 9,
    RUN_ONCE_FAILED = 10,
    RUN_ONCE_DONE = 11,
    AAD_JOIN_IN_PROGRESS = 12,
    AAD_JOIN_DONE = 13,
    AAD_JOIN_FAILED = 14,
    AAD_JOIN_PENDING = 15
};

// The outcome of a credential test, as indented JSON in "adsconnectstatus.txt" beside the
// executable.
void writeStatusForADSConnect(bool result, const QString &message);

class AgentModule : public QThread {
    Q_OBJECT
    // The workflow reads the registration facts and writes the few it owns.
    friend class O1WorkFlowControl;
    // The maintenance check reads the machine's state and marks its restart in the flags.
    friend class O1MaintenanceManager;

    // -----------------------------------------------------------------------------------
    // Lifecycle, initialisation and parameters (agentmodule.cpp)
public:
    explicit AgentModule(QObject *parent = nullptr);
    ~AgentModule() override;

    virtual bool initialize(QMap<QString, QString> &params);
    virtual void unInitialize();
    virtual void readInitParams(QMap<QString, QString> &params);
    virtual QString getAgentType() = 0;
    virtual bool isOnPremDeployment();
    virtual bool isPersistentVM() = 0;
    virtual qint64 getDesktopId() = 0;
    virtual QString getCloudProviderType();
    virtual bool isSystemPowerResumed();

    // The going-down event of the current run of monitoring: unnamed, manual reset, set
    // when that run stops; a later start makes a fresh one. The monitor threads wait on it
    // together with their own objects, and may take it on their own threads.
    vplat::Event getAgentGoingDownEvent() const;

    bool checkAndLoadOpenSSLProvider();
    bool configureLogUploadController();
    bool startFileUploadControllerHelper();

    // What the upload requests tell about the machine. They run on the upload thread, so
    // they take one consistent copy, made under the lock that guards these texts.
    struct UploadIdentity {
        // The VM key, or the template key before a VM registration (setRegistrationKey).
        QString registrationKey;
        QString adminEmail;
        QString vmName;
        QString agentType;
        bool multiUserHost = false;
    };
    UploadIdentity uploadIdentity();
    // The identity of the module that owns an upload request; empty texts without one.
    static UploadIdentity uploadIdentityOf(QObject *owner);
    // What one attempt to carry the old version's tree over found: its files carried over
    // (the old tree gone), read and not deciphered (nothing in it can be carried over), or
    // a failure that may pass (a file that did not read, a copy or a write that failed),
    // named in *failure for the log.
    enum class OldTreeCopy { Copied, Undecipherable, Failed };
    OldTreeCopy copyOldSettingstoNewFolder(QString *failure);

    const O1OverrideSettings &overrideSettings() const { return m_overrideSettings; }
    bool isMultiUserHost() const { return m_multiUserHost; }
    O1WorkFlowControl *workFlowControl() const { return m_workFlowControl; }

    // What the control-server request bodies read.
    QString templateRegKey() const { return m_templateRegKey; }
    // The key an unregistration posts: the VM's, or else the template's; empty when the
    // machine holds no registration.
    QString unregistrationKey() const;
    QString authToken() const { return m_authToken; }
    QString userName() const { return m_userName; }
    QString password() const { return m_password; }
    bool isRegisterWithToken() const { return m_registerWithToken; }
    bool isControlAutoTemplate() const { return m_controlAutoTemplate; }
    const O1VelmoraConfigMgr &velmoraConfig() const { return m_velmoraConfigMgr; }

protected:
    void run() override;
    // Sets the values in the user settings store and writes it; false when it is not
    // written.
    [[nodiscard]] bool storeSettings(const QMap<QString, QString> &values);

    // Makes this layer's workflow control, with the module's own links to it, in place of
    // any earlier one: at initialisation, and at a start of monitoring after a stop deleted
    // it.
    virtual void createWorkFlowControl() = 0;

private:
    void stopInstanceInfoThread(QThread *thread, const char *running, const char *stopped);
    // Waits for the log upload's thread to end (a going-down signal or a quit ends it; its
    // end deletes the controller), then deletes the uploader. Both pointers are null after.
    void joinLogUploadThread();

    // -----------------------------------------------------------------------------------
    // Monitoring: start and stop, resources, the address and the VM-information updates
    // (agentmodule_monitoring.cpp)
public:
    virtual void stopVMMonitoring();
    virtual void disconnectResourceMonitoring();
    virtual void connectResourceMonitoring();
    virtual bool createWebSocketManager() = 0;
    virtual void startUpdateVMInfo();
    virtual void stopUpdateVMInfo();
    virtual void constructSystemInfoPayload(QJsonObject &payload);

    bool startWebsocketManagerHelper();
    // The links of a layer's own channel requests; made before the channel's thread starts.
    virtual void connectChannelRequests();
    void startResourceMonitoringHelper();
    // Stores a resource batch, loads outside 0 to 100 repaired; true for the first one
    // since the module was created.
    bool setResourceUsageData(const ResourceUsageMap &report, const TimestampedResourceUsageSamples &cpu,
                              const TimestampedResourceUsageSamples &memory);
    // The latest resource batch: memory samples second, CPU samples third.
    void getResourceUsageData(ResourceUsageMap &report, TimestampedResourceUsageSamples &memorySamples,
                              TimestampedResourceUsageSamples &cpuSamples);
    void pauseMonitoring();
    void resumeMonitoring();
    bool isMonitoringStarted() const { return m_monitoringStarted; }

    QString getIPAddress();
    void setIPAddress(const QString &ipAddress);
    // Forgets the reported address, so that the next one counts as the first.
    void clearIPAddress();
    void getUpdatedNetworkDetails();
    // The address last set through setIPAddress; empty until one was set. Read from the
    // command channel's thread as well.
    QString currentIPAddress() const;

    // Why the next VM-information report is sent; the workflow sets it before each body.
    QString lastUpdateReason() const { return m_lastUpdateReason; }
    void setLastUpdateReason(const QString &reason) { m_lastUpdateReason = reason; }

public Q_SLOTS:
    virtual void onVMStartMonitoring() = 0;
    virtual void onVMStopMonitoring() = 0;
    virtual void onHandleUpdateInfoResponse(QString resp);
    virtual void onAgentReadyToTakeOn();

    void onIPAddressChanged();
    void onWebSocketConnected();
    void onHostLookedUp(QHostInfo host);
    void onHostLookedUpOnceWatched(QHostInfo host);
    void onFQDNResolveResult(QHostInfo host);
    void onRetryGetUpdatedNetworkDetails();
    void onEndpointAuthenticationError(int err, const QString &errorStr, const QString &errorResp);
    void onControlCommNetworkError(int err, const QString &errorStr);
    void onResourceUsageAvailable(ResourceUsageMap resourceUsageReport, TimestampedResourceUsageSamples cpuSample,
                                  TimestampedResourceUsageSamples memorySamples);
    void onRetryUpdateInfo();
    void sendVMUpdateInfo();

Q_SIGNALS:
    void updateIPAddress(QString updateReason);
    void updateNetworkChange();
    void vmStopMonitoring();
    void sendResourceUsageData();
    void sendResourceUsageDataAtInterval();
    void checkForUpgradeAvailability();
    void agentReadyToTakeOn();
    void agentGoingDown();
    void wsAgentReadyToTakeOn();

private:
    void stopScriptRunner(VLScriptManager *&runner, QThread *&thread, const char *stopping, const char *stopped);
    // The links of the VM-information updates to the workflow control.
    void connectVMInfoUpdates();

    // -----------------------------------------------------------------------------------
    // Registration: template and VM registration and unregistration, the stored
    // registration settings, cloud self links, the domain-join type
    // (agentmodule_registration.cpp)
public:
    virtual bool loadRegistrationSettings();
    virtual void performSetupCompleteChecks();
    // Stores the deployment configuration; false when the store refused it. A
    // configuration not stored keeps its file, and its values go into the registration's
    // own write (writeWithVelmoraConfig), so that the two land together or not at all.
    bool saveVelmoraConfigDetails();
    // A configuration's credential answered after the configuration was saved: the record,
    // which now names what the credential store keeps, is saved again. Before the
    // registration's write, a save the store refuses goes with that write; after it, the
    // configuration file waited for this answer (removeReadVelmoraConfigFile): a save that
    // lands ends it, one refused keeps it for the next start and takes the new credential
    // back, since nothing names it.
    void saveLateVelmoraConfigCredential();
    // The configuration's values the settings store keeps, the credentials they replace
    // listed for their delete (a layer adds its own).
    virtual void putVelmoraConfigDetails(O1SettingsStore &store) const;

    // The digest of the last template information the server accepted, kept in the
    // settings store.
    void setTemplateLastInfoHash(const QString &hash);
    QString templateLastInfoHash() const { return m_templateLastInfoHash; }
    QString templateFQDN() const { return m_templateFQDN; }

    // Start a cloud instance-information collection on a thread of its own.
    void startAWSInstanceInfoCollector();
    void startAzureInstanceInfoCollector();
    void startGCPInstanceInfoCollector();

    // Registration: the next try after a failure, the self-link check of a machine on the
    // template's own address, and what the settings store keeps for a VM registration.
    void attemptTemplateRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs);
    void attemptVMRegistration(const QString &errorCode, const QString &errorText, int baseDelayMs);
    void collectSelfLinkForVmReg();
    QString getDefaultScriptPathFromStore();
    void readNStoreVelmoraConfig();
    // Read from the command channel's thread as well.
    QString vmRegKey() const;
    void setDomainCredentials();
    void testDomainCredentials();
    void setKeyVaultCredentials();
    void testKeyVaultCredentials();

    // What the settings store names once a credential write is over: the credential kept
    // (the new one, the earlier one, or none) and the refused write's code kept in its place.
    struct KeptCredential {
        QString key;
        long writeError = 0;
    };
    // Provisioning (agentmodule_credentials.cpp, agentmodule_provisioning.cpp). The helpers
    // replace the stored credential, a write the store refuses tried again from a timer
    // (O1AgentUtils::O1CredWriteWithRetries), and overwrite the secret's characters with
    // "0" after the last try once the vault opened. done (when given) gets, once the write
    // is over, an empty text when the credential was stored, otherwise why not: the
    // machine's earlier credential then stays; where it had none, a write the store
    // refused leaves its code in the key's place ("credentialsWriteError",
    // "keyvaultcredentialsWriteError"), which the join reports; kept names what the
    // settings store keeps then. A caller that needs the key takes it from done, whenever
    // the answer comes: the store may not read, and a later try may still replace it.
    using CredentialStored = std::function<void(const QString &failure, const KeptCredential &kept)>;
    void setDomainCredentialsHelper(QString &account, QString &password, CredentialStored done = {});
    void setKeyVaultCredentialsHelper(const QString &appId, const QString &appKey, CredentialStored done = {});
    void readNStoreVelmoraConfigFromRegResp(const QJsonObject &response);
    void performDomainJoinForTemplate();
    // true once the status is in the settings store as well.
    bool saveVelmoraConfigStatus(const AgentConfigStatus status);
    void setInitialSetupComplete();
    int configStatus() const { return m_configStatus; }

    QString vmMacAddress() const { return m_vmMacAddr; }
    // The outcome a waiting installer reads; the application object keeps the copy that
    // it writes.
    int installerResult() const { return m_installerResult; }
    QString installerMessage() const { return m_installerMessage; }
    // The self link that the module's collector of that cloud composed (true: the
    // template's, false: the instance's); empty without a collector of that cloud.
    QString getAWSSelfLink(bool bTemplate);
    QString getGCPSelfLink(bool bTemplate);
    QString getAzureSelfLink();
    // "AAD", "AD" or "NO_AD".
    QString getDomainJoinType();
    bool isAADJoinRequired();
    // Opens the vault with the platform-stored PIN, as keeping a registration needs.
    bool openRegistrationVault();

    // The stored settings: the deployment configuration's values, the backup of the
    // settings store and the migration of an old tree (agentmodule_settings.cpp).
    void eraseVelmoraConfig();
    // The text stored under the key, once the vault opened; empty on any failure, *why
    // (when given) saying which. A null key only opens the vault.
    QString getCredentialKeyForSecureVault(const char *key, QString *why = nullptr);
    // The key that accompanies log uploads.
    void setRegistrationKey(QString key);
    void setBiosGUIDOnceForOldVM();
    void backupUserClientSettings();
    // false when nothing was restored; when it is because the backup or the store is there
    // and did not read, m_unreadRegistrationFile names it.
    bool restoreUserClientSettings();
    bool isUserClientSettingsBackupPresent();

public Q_SLOTS:
    virtual void onAgentUnregistrationDone();
    virtual void onVMRegistrationSucceeded(QString vmRegKey, QString vmName, bool bIsNonPersistent,
                                           QJsonObject response);
    virtual void onVMRegistrationNetworkError(int error, const QString &errorStr);
    virtual void onVMRegistrationControlError(const QString &errorCode, const QString &errorMessage);
    virtual void onVMRegistrationFailed(bool uploadLogs);

    void onAgentUnregistrationNetworkError(int error, const QString &errorStr);
    void onAgentUnregistrationControlError(const QString &errorCode, const QString &errorMessage);
    void onAgentUnregistrationSucceeded();
    void onTemplateRegistrationSucceeded(QString regKey, bool bGenerateNewPIN, QString templateURL);
    void onTemplateRegistrationNetworkError(int error, const QString &errorStr);
    void onTemplateRegistrationControlError(const QString &errorCode, const QString &errorMessage);
    void onTemplateRegistrationDone();
    void onPerformVelmoraConfigCommands();
    void onCheckForSysprepCompleteStatus();
    void onPerformDomainJoin();
    void removeLocalGroupInfo();
    void compareSelfLinkandPerformVMReg(QString vmTemplateSelfLink);
    void onSelfLinkNotAvailableForVMReg();
    void onRetrySelfLinkCollection();
    void onCheckAndDomainJoinTemplate();

Q_SIGNALS:
    void templateRegistrationDone();
    void retryTemplateRegistration();
    void retryVMRegistration();
    void vmRegistrationFailed(bool uploadLogs);
    void updateTemplateInformation();
    void agentUnregistrationDone();

protected Q_SLOTS:
    void onRetryVMRegistration();
    void onRetryTemplateRegistration();

protected:
    // true when a restart may follow; otherwise warned and reported to the control server.
    bool statusStoredForRestart(bool stored);
    // A set-up step whose look at its script, or read of its credential, failed knows
    // nothing of it: it leaves the status where it was, and the set-up checks try it again,
    // kSetupStepRetryMs apart (scaled) for kSetupStepRetryLimit tries a start for one
    // status, then every kSetupStepSlowRetryMs (scaled) for as long as the service runs,
    // with one warning as the pace slows; it reports no failure. Any run of the checks
    // ends a try that is still due. unread says what did not answer ("script could not be
    // looked at").
    static constexpr int kSetupStepRetryMs = 10000;
    static constexpr int kSetupStepRetryLimit = 30;
    static constexpr int kSetupStepSlowRetryMs = 300000;
    static constexpr const char *kScriptUnread = "script could not be looked at";
    void retrySetupStepLater(const char *step, const char *unread);
    // Counts a try of a step that did not read (tries), starts its single-shot timer at the
    // pace that count gives, the fast one first, then the slow one, and says so: each fast
    // try with its count, the slow pace once, the later slow tries at debug level.
    // pending heads the line ("…, tried again in 10 seconds (1/30)").
    void retryUnreadLater(int &tries, QTimer &timer, const QString &pending);
    // A start that goes on after initialize returned and then fails ends as the service
    // ends one whose initialisation failed.
    void endFailedStart();
    // Records what made the start fail (the first reason given) and answers false, as a
    // failed initialize does.
    bool failStart(const QString &why);
    // An unregistration that cannot read the registration's files (or meets an old
    // version's tree not carried over yet) ends with the control error and deletes
    // nothing, so that it can be run again.
    void refuseUnregistrationWithUnreadKeys();
    // Decides afresh, at each call, what to do with the old version's tree, and does it:
    // carried over (Migrated), or what is left of it removed when nothing in it deciphers
    // (then Lost: the start ends, as one that finds it so). Nothing to carry over (Gone):
    // no old tree, or one beside a settings store; when that store holds, whole, the
    // registration the old tree holds, an earlier start carried it over and the old tree's
    // removal is finished now. An old tree or a settings store there that did not read, or
    // any other failure, keeps the old tree and leaves the migration pending
    // (m_migrationPending), with m_migrationFailure naming what failed. The vault is left
    // on the data tree's folder whatever happened.
    enum class OldTreeMigration { Migrated, Lost, Pending, Gone };
    OldTreeMigration migrateOldTree();
    // Whether the data tree's settings store reads whole, is marked as carried over and
    // holds the registration the old tree holds (read with the old vault): the migration
    // finished its write. Anything that does not read or differs says no.
    bool oldTreeCarriedOver();
    // The old tree's safety copy made whole, then the old tree removed.
    bool removeCarriedOverOldTree();
    // The module's own values of the stored registration, from the settings store that
    // the load read and found holding one: a second read of the file could give another
    // answer than the first.
    virtual void loadModuleRegistrationSettings(O1SettingsStore &store);
    // The first of the files the registration lives in (the secrets file, the passphrase
    // file, the vault's key entries and those of the stores, the settings store and its
    // backup) that is there and does not read now, named for the log; empty when each one
    // read or is absent. Reads bytes only, and the secrets file's values.
    QString findUnreadRegistrationFile() const;
    // What keeps the start from the stored registration, for the log and the installer:
    // the registration's files that could not be read (the override file first), or the
    // old version's files that could not be carried over; the detail names the file or
    // what failed.
    QString registrationFault() const;
    QString registrationFaultDetail() const;

    // What the last load of the registration settings or restore found there and could
    // not read, for the log; empty when each file read or was absent. A start that meets
    // one waits for it rather than register anew over it.
    QString m_unreadRegistrationFile;
    // The old version's tree is still to be carried over: the start waits for it.
    bool m_migrationPending = false;
    // What stopped the last try to carry it over (a file that did not read, a copy that
    // failed, no room on the disk), for the log.
    QString m_migrationFailure;
    // The override file as this start read it: read once, and both modules take their
    // values from that read. While it is there and unread, the start waits for it
    // (m_overrideUnread, with m_unreadRegistrationFile naming it): nothing the file may
    // change has run, and each try of the wait reads it again (readOverrideFileAgain).
    O1OverrideFile m_overrideFile;
    bool m_overrideUnread = false;
    // The override file read anew: false, m_unreadRegistrationFile naming it, while it is
    // there and does not read.
    bool readOverrideFileAgain();
    // The rest of the base start, from the override file's values on: once the file read
    // or is absent. false as initialize.
    bool initializeWithOverride();
    // The physical DNS host name set to the module's VM name (taking effect at the next
    // start); a failure is logged with the system's text and nothing more.
    void renameComputerToVMName();

private:
    bool generateVaultPin();
    // A credential command that stored nothing: the installer's result says why.
    void refuseCredentialCommand(const QString &failure);
    // A credential command's write is over (failure empty once stored): the run ends.
    void endCredentialCommand(const char *what, const QString &failure, bool startWentOn);
    // The template's join flag, once its join ran to an answer.
    void clearTemplateJoinFlag();
    void setInstallerResult(int code, const QString &message);
    // Starts again each collector whose link is not of the form a registration needs
    // (template or instance), unless its thread still runs.
    void refreshSelfLinksForRetry(bool bTemplate);
    // The set-up-complete or run-once script as its step finds it: checkIfScriptExists'
    // answer, -1 also when the choice of its form met a look that failed.
    int lookAtSetupScript(O1VelmoraConfigMgr::O1ScriptDetails &script);
    void onRetrySetupStep();
    // One failure counted into the registration schedule; false when it gave up.
    bool scheduleRegistrationRetry(const char *head, const QString &errorCode, int firstDelayMs, QTimer &timer);
    template <typename Collector>
    void connectSelfLinkCollector(Collector *collector);
    template <typename Collector>
    void disconnectSelfLinkCollector(Collector *collector);
    bool writeCertificateFile();
    // Removes the data folder, the settings store last and only once nothing else stays;
    // false with what stays in left.
    bool removeDataFolder(const QString &basePath, vplat::Files::TreeLeft *left);
    // The deployment's configuration file goes once its values are used; one that did not
    // read at this start was never used and stays, and so does one whose values are not
    // stored.
    void removeReadVelmoraConfigFile();
    // Writes a registration's store, with the configuration's values when their own write
    // did not land; settles the configuration's credentials on the answer.
    bool writeWithVelmoraConfig(O1SettingsStore &store);

    // -----------------------------------------------------------------------------------
    // Actions: machine and session actions, the dangling, deleted and suspended states,
    // the watchdog and maintenance (agentmodule_actions.cpp)
public:
    // The whole clean-up on the caller's thread: the directory step, the answer, the
    // records, the address released, then the stop of monitoring.
    virtual void takeVMDeleteCleanupAction(const QString &messageId);
    // The clean-up's steps, for a worker that keeps the directory work (a key vault's
    // script may take minutes) off the module's thread. The directory step reads only the
    // configuration it is given: the machine's account removed from its domain, or the
    // machine leaving Azure AD; on any thread.
    static void removeFromDirectory(const O1VelmoraConfigMgr &config, long &errorCode, QString &errorText);
    // The configuration the directory step reads, without the secrets the record may still
    // hold. On the module's thread.
    O1VelmoraConfigMgr directoryRemovalConfig() const;
    // The records of a deleted machine: its stored domain credentials go, its mode ends,
    // it is stored as deleted and dangling. On the module's thread.
    void recordDeletedVM();
    // The two halves of the records. The first leaves the machine talking to Control; the
    // second, its mode's end and the dangling state, closes the channel from the next
    // start on, so nothing may wait for the channel after it.
    void storeDeletedVM();
    void endDeletedVM();
    // The stored domain credential's delete; a failure is logged and the next start of a
    // machine marked deleted tries it again.
    void deleteDeletedVMCredential();
    virtual void takeVMSuspendAction(bool suspend);
    virtual void takeActionOnSessions(int sessionID, SessionAction action, bool auditEvent) = 0;
    virtual void takeShutdownAction();
    virtual void takeRestartAction();
    virtual void sendMessageToSessions(int sessionID, const QString &title, const QString &message,
                                       int timeout) = 0;

    void setDanglingVM(int state, const QString &reason);
    void markAsDeletedVM();
    void setVMSuspendConfig(bool suspend);
    void setLastMaintenanceTime(const QString &maintenanceCheckTime);
    void registerWatchDog();
    void restartWatchDog();
    void unRegisterWatchDog();
    static void leaveAzureAD();

    int danglingState() const { return m_danglingState; }
    // From this dangling state on the control server no longer takes the machine for one of
    // its own (a changed BIOS, deleted by Control, its authentication refused).
    bool noLongerRegistered() const;
    bool isDeletedVM() const { return m_deletedVM; }
    bool isSuspendedVM() const { return m_suspendedVM; }
    // Whether initialisation got as far as a credential command (which then ends the run
    // with its own outcome); false when it failed before.
    bool credentialCommandRan() const { return m_credentialCommandRan; }
    // A credential command whose write waits for its next try: the start goes on until
    // its answer, which ends the run.
    bool credentialCommandPending() const { return m_credentialCommandPending; }
    // What made the start fail, for the installer; empty when nothing said.
    QString startFailure() const { return m_startFailure; }
    // Whether a connection test left its status file in this start: its outcome, or why
    // it did not run.
    bool credentialTestStatusWritten() const { return m_credentialTestStatusWritten; }
    // A connection test that did not run writes its status file all the same: the one of an
    // earlier test must not pass for its outcome.
    void credentialTestDidNotRun(const QString &why);
    // An unregistration whose start failed has no keys: it deletes nothing, tells the
    // server nothing and ends with the control error naming the failure, to be run again.
    void refuseFailedUnregistration();

public Q_SLOTS:
    virtual void onTakeSessionActionHandler(int sessionID, const QString &title, const QString &message,
                                            int timeGapForAction, SessionAction action, bool auditEvent) = 0;
    virtual void onTakeMachineActionHandler(const QString &messageID, const QString &title, const QString &message,
                                            int totalTimeout, int totalWarnings, MachineAction actionOnMachine) = 0;
    virtual void onBelatedDrainModeHandler(const QString &drainModeStartTime, int totalTimeout, int totalWarnings,
                                           MachineAction actionOnMachine) = 0;
    virtual void onUpgradeFailed();
    virtual void onUpgradeNotAvailable();

    void onTimeoutUpload();
    void onMaintenanceCheck(const QString &maintenanceCheckTime);
    void onSaveServiceAutoRestartFlag();

Q_SIGNALS:
    // Asks the application object to stop the service; true when an installer waits for
    // the result.
    void readyToCloseService(bool bInstallReport);
    void uploadAllLogFiles();
    void copyAllLogFiles(const QString &destPath);
    void restartServiceForMaintenance();
    void startAgentUpgrade(QString upgradeUrl);
    void updateConfigErrorToControl(QString errDescription);
    void updateConfigStatusToControl(QString configType, QString operationStatus, QString operationDetail,
                                     QString statusInfo);
    void sendVMDeleteActionResponse(QString messageId, long errCode, QString errDesc);
    void handleSuspendVM();
    void resetFileUploadTimer(const int pendingTimeout);

private:
    void runWatchDog(const QString &operation, const char *waitFailedWarning);

    // -----------------------------------------------------------------------------------
    // Scripts: the start-up, custom start-up, patch and invoked scripts
    // (agentmodule_scripts.cpp)
public:
    virtual bool isCustomStartupScriptSupported();
    virtual void performPostCustomStartupScriptActivity();
    virtual void performPostCustomStartupScriptFailureActivity();
    virtual void performPostStartupScriptActivity();

    // The start-up script: its runner is created once, then each start runs it once under
    // a time limit; its outcome continues the module's start-up.
    void initVLStartUpScriptManager();
    void startVLStartUpScript();
    // True when the deployment's custom start-up script was started (the start-up then
    // goes on when it ends).
    virtual bool startVLCustomStartupScript();

    // Cleared while a failed custom start-up script with stop-on-failure holds the machine.
    bool isVMInfoReportingAllowed() const { return m_vmInfoReportingAllowed; }

    // The patch-information, patch-installation and invoked-script runners, each on a
    // worker thread of its own, made once when monitoring starts, before any request.
    void initPatchAndInvokeScriptManagers();
    void startPatchesInfoCollection();
    // The first 1000 bytes of the invoked script's log; empty without one.
    QString getInvokeScriptLogs();

public Q_SLOTS:
    virtual void onScriptProcessFinished(const QString &scriptPath, const QString &scriptOutput, int bNeedsReboot);
    virtual void onScriptProcessFinishedWithError(const QString &scriptPath, int exitCode,
                                                  const QString &errorString, int bStopOnFailure);
    virtual void onVLScriptExecutionStarted(QString fileName);
    virtual void onVLScriptFinishedWithError(QString strFileName, int exitCode);
    virtual void onVLPatchesInfoScriptProcessfinished(QString strFileName);
    virtual void onVLPatchesInfoScriptProcessFinishedWithError(QString strFileName, int exitCode);
    virtual void onVLPatchesInfoScriptProcesstNotExecuted();
    virtual void onVLPatchesUpdateScriptProcessFinished(QString strFileName);
    virtual void onVLPatchesUpdateScriptFinishedWithError(QString strFileName, int exitCode);
    virtual void onVLPatchesUpdateScriptOutputAvailable(QString output);
    virtual void onVLPatchesUpdateScriptNotExecuted();
    virtual void onVLStartUpScriptProcessFinished(QString strFileName);
    virtual void onVLStartUpScriptFinishedWithError(QString strFileName, int exitCode);
    virtual void onVLStartUpScriptOutputAvailable(QString output);
    virtual void onVLStartUpScriptNotExecuted();
    virtual void onVLStartUpScriptTimeout();
    virtual void onInstallPatchesAction(QString jsonPayload);
    virtual void onPatchesUpdateTimeout();

    void onScriptExecutionStarted(const QString &fileName);
    void onInvokeScriptStarted(QString fileName);
    void onInvokeScriptProcessFinished(QString strFileName);
    void onInvokeScriptFinishedWithError(QString strFileName, int exitCode);
    void onInvokeScriptNotExecuted();
    void onVLPreSetupScriptProcessfinished(QString scriptPath);
    void onVLPreSetupScriptFinishedWithError(QString scriptPath, int errorCode);

public:
    // The set-up scripts' outcomes and run statuses (agentmodule_setupscripts.cpp).
    void setupCompleteScriptFinished(const QString &statusText, int bNeedsReboot);
    void runOnceScriptFinished(const QString &statusText, int bNeedsReboot);
    void customStartupScriptFinished(const QString &statusText);
    void setupCompleteScriptFinishedWithError(int exitCode, const QString &errorText, int bStopOnFailure);
    void runOnceScriptFinishedWithError(int exitCode, const QString &errorText, int bStopOnFailure);
    void customStartupScriptFinishedWithError(int exitCode, const QString &errorText, int bStopOnFailure);
    void setPreSetupCompleteRunStatus(int status, const QString &text);
    void setSetupCompleteRunStatus(int status, const QString &text);
    void setRunOnceRunStatus(int status, const QString &text);
    void saveCustomScriptRunStatus(const int value);

public Q_SLOTS:
    virtual void onInvokeScriptAction(QString jsonPayload);
    void onInvokeScriptTimeout();
    void onDoneInvokeScriptDownloadThread();
    void onInvokeFileDownloadFailed(QUrl url, QString localPath, QString errorText);
    void onInvokeFileDownloaded(QString downloadPath);

Q_SIGNALS:
    void sendPendingPatchesInfo(QString path);

protected:
    // After the start-up scripts: monitoring starts unless it runs already.
    void continueStartUp();
    // A start after a stop gives the new run a going-down event of its own: the stop's
    // event stays set for any thread of the earlier run that outlived its bound.
    void renewAgentGoingDownEvent();

private:
    // Ends the running installation, patch-information run or invoked script: its time
    // limit and its thread. false when no run of that kind is under way (a time-out that
    // was on its way when the run ended), which is then ignored.
    bool endPatchInstallation();
    bool endPatchesInfoRun();
    bool endInvokeScriptRun();
    void cleanUpInvokeScript();
    // Names the runner's next run with a new id and makes it the current run of its kind.
    void beginScriptRun(VLScriptManager *runner, quint64 &current);

    // -----------------------------------------------------------------------------------
    // Endpoints: the service endpoints the control server hands out and the data
    // collections they carry (agentmodule_endpoints.cpp)
public:
    // The service endpoints the control server handed out with its VM-information reply:
    // the URL stored under a data type ("perfData", "sessionData", "rusageData", "gpuData",
    // "patchesData", "connectionData", "genericData"); empty when none was given.
    QString serviceEndpoint(const QString &dataType) const;
    // The data-collection URL of a payload type; empty when no endpoint can carry it.
    QString getServiceEndpointURL(const QString &dataType) const;
    // The session users' principal names, keyed by session id, "@" and the user name
    // without its domain: a copy for the "processData" collection. None in the base.
    virtual QMap<QString, QString> sessionUserUPNs() const { return {}; }
    // Drops the entries whose session no longer belongs to their user.
    virtual void updateSessionUserUPNs() {}

public Q_SLOTS:
    virtual void onUpdateServiceEndpoints(QString resp);
    virtual void onHandleResponseForDataCollection(QString payLoadType, int frequency);
    virtual void onDataCollectionSentFailed(QString payLoadType, QJsonObject payLoad);

    void collectSystemInfo();

Q_SIGNALS:
    void handleDiagnosticTraceFailure(QJsonObject payLoad);

    // -----------------------------------------------------------------------------------
    // State
protected:
    O1WebSocketManager *m_webSocketManager = nullptr;
    O1WorkFlowControl *m_workFlowControl = nullptr;
    O1MaintenanceManager *m_maintenanceManager = nullptr;
    O1FileUploadController *m_fileUploadController = nullptr;
    QThread *m_fileUploadThread = nullptr;
    O1FileUploader *m_fileUploader = nullptr;
    O1HockeyAppCrashRequestCreator *m_crashRequestCreator = nullptr;
    O1SentryCrashUploader *m_sentryCrashUploader = nullptr;
    O1ScriptManager *m_scriptManager = nullptr;
    GCPInstanceInfo *m_gcpInstanceInfo = nullptr;
    AWSInstanceInfo *m_awsInstanceInfo = nullptr;
    AzureInstanceInfo *m_azureInstanceInfo = nullptr;
    QThread *m_gcpInstanceInfoThread = nullptr;
    QThread *m_awsInstanceInfoThread = nullptr;
    QThread *m_azureInstanceInfoThread = nullptr;
    IPMonitor *m_ipMonitor = nullptr;
    PerfMonitor *m_perfMonitor = nullptr;
    VLScriptManager *m_patchInfoScriptManager = nullptr;
    QThread *m_patchInfoThread = nullptr;
    VLScriptManager *m_patchUpdateScriptManager = nullptr;
    QThread *m_patchUpdateThread = nullptr;
    VLScriptManager *m_invokeScriptManager = nullptr;
    QThread *m_invokeScriptThread = nullptr;
    QThread *m_invokeScriptDownloadThread = nullptr;
    // The payload of the last accepted invoke request, and the input file of the running
    // patch installation.
    QString m_invokeScriptRequest;
    QString m_patchInputFile;
    // Each run of the start-up, patch-information, patch-installation and invoked scripts
    // gets the next id; the id of the run of each kind under way, 0 while none is. Only
    // the current run's events reach its slots, so a late event of an earlier run never
    // ends a later one or reports a second outcome.
    quint64 m_lastScriptRunId = 0;
    quint64 m_startUpRunId = 0;
    quint64 m_patchInfoRunId = 0;
    quint64 m_patchUpdateRunId = 0;
    quint64 m_invokeRunId = 0;
    VLScriptManager *m_startUpScriptManager = nullptr;
    VLScriptManager *m_preSetupScriptManager = nullptr;
    QMap<QString, DataCollection *> m_dataCollections;
    O1VelmoraConfigMgr m_velmoraConfigMgr;
    // The configuration's last save did not land: its file stays and its credentials are
    // not settled until a registration's write takes it.
    bool m_velmoraConfigUnstored = false;
    // The registration is stored and the configuration file is due to go, but a credential
    // write of the configuration still waits for its answer: the file goes once that answer
    // is stored.
    bool m_velmoraConfigFileDue = false;
    O1OverrideSettings m_overrideSettings;
    QTimer m_patchInstallTimer;
    QTimer m_dataCollectionTimer;
    QTimer m_dataCollectionRetryTimer;
    QTimer m_invokeScriptTimer;
    QTimer m_startUpScriptTimer;
    vplat::Event m_agentGoingDownEvent;

    bool m_firstConnection = true;
    bool m_resumeConnection = false;
    // Read from the command channel's thread as well.
    std::atomic<bool> m_multiUserHost{false};
    std::atomic<bool> m_monitoringStarted{false};
    int m_danglingState = 0;
    bool m_deletedVM = false;
    bool m_suspendedVM = false;
    // The machine-action modes in force; changed on the main thread and on the thread of
    // a machine action, one bit at a time.
    std::atomic<int> m_pendingMachineActions{0};
    QString m_credentialsKey;
    int m_configStatus = -1;
    // Provisioning: a sysprep check found sysprep unfinished in this run; join retries
    // scheduled in this run.
    bool m_sysprepInProgress = false;
    int m_domainJoinAttemptCount = 0;
    // The domain join's tries that met a credential store or key-vault fetch that did not
    // read, counted apart from the network codes' limit, and the timer of its next try.
    int m_domainJoinUnreadTries = 0;
    QTimer m_domainJoinRetryTimer;
    // The join under way is the template's, whose flag goes once the join answered.
    bool m_templateJoinRunning = false;
    // The set-up step that waits for a look at its script: its status, its tries in this
    // start, and the timer of the next try.
    QTimer m_setupStepRetryTimer;
    int m_setupStepRetryStatus = -1;
    int m_setupStepRetries = 0;
    bool m_customStartupScriptPreviouslyFailed = false;
    bool m_vmInfoReportingAllowed = true;
    QString m_ipAddress;
    QString m_lastUpdateReason;
    bool m_autoRestart = false;
    // Whether the watchdog script is restarted before a maintenance restart or an upgrade.
    bool m_useWatchDog = false;
    // The UTC time text of the last maintenance check, as stored.
    QString m_lastMaintenanceTime;
    QMap<QString, QString> m_serviceEndpoints;
    bool m_serviceEndpointsReceived = false;
    QTimer *m_updateInfoTimer = nullptr;
    QTimer m_systemInfoRetryTimer;
    // A report asked for while one is being built runs once more after it, so the newest
    // reason is the one sent last.
    bool m_collectingSystemInfo = false;
    bool m_collectSystemInfoAgain = false;
    QTimer m_velmoraPolicyRetryTimer;
    ResourceUsageMap m_resourceUsageReport;
    TimestampedResourceUsageSamples m_cpuSamples;
    TimestampedResourceUsageSamples m_memorySamples;

    // Stored registration settings.
    QString m_vmRegKey;
    QString m_adminEmail;
    QString m_vmName;
    QString m_templateLastInfoHash;
    QString m_templateMacAddr;
    QString m_templateFQDN;
    QString m_vmMacAddr;
    QString m_vmBiosGuid;
    QString m_awsTemplateSelfLink;
    QString m_awsVmSelfLink;
    QString m_gcpTemplateSelfLink;
    QString m_gcpVmSelfLink;
    QString m_azureTemplateSelfLink;
    QString m_azureVmSelfLink;
    bool m_templateDomainJoinAfterUpgrade = false;
    QString m_templateVMName;
    QTimer m_templateRegistrationRetryTimer;
    QTimer m_vmRegistrationRetryTimer;
    QTimer m_selfLinkRetryTimer;
    // The retry schedule's counters; they live as long as the process.
    int m_registrationAttemptCount = 0;
    qint64 m_registrationRetryInterval = 0;
    bool m_firstBPRTNotReady = true;
    int m_selfLinkAttemptCount = 0;
    qint64 m_selfLinkRetryInterval = 0;
    int m_installerResult = 0;
    QString m_installerMessage;
    // From the VM registration reply.
    QString m_certificateContent;
    QString m_certificateSecret;
    QString m_localAdminUser;
    QString m_localAdminPWD;

    // Initialisation parameters.
    QString m_templateRegKey;
    QString m_authToken;
    QString m_userName;
    QString m_password;
    QString m_authType;
    QString m_scriptsPath;
    bool m_registerWithToken = false;
    bool m_directVMRegister = false;
    bool m_registerTemplate = false;
    bool m_unregisterAgent = false;
    bool m_controlAutoTemplate = false;
    bool m_vmPoolMigration = false;
    bool m_saveAuthToken = false;
    bool m_securedCredentials = false;
    bool m_testCredentials = false;
    bool m_securedKeyVaultCredentials = false;
    bool m_testKeyVaultCredentials = false;
    bool m_credentialCommandRan = false;
    bool m_credentialCommandPending = false;
    // A connection test's status file was written in this start, its outcome or why it did
    // not run.
    bool m_credentialTestStatusWritten = false;
    QString m_startFailure;
    // The key whose unregistration the control server took ("unregistrationAcceptedKey"
    // in the settings store): while it is still the machine's key, an unregistration run
    // again finishes without asking the server again. Every registration's write removes it.
    QString m_unregistrationAcceptedKey;

    // From the VM registration reply: its authentication type and the credential target of
    // its BPRT token.
    QString m_vmRegistrationAuthType;
    QString m_bprtCredentialsKey;
    // The error of the credential write that refused the registration's BPRT token (0 when
    // none): stored as "bprtWriteError" in place of a key, so that the Azure AD join it was
    // sent for fails with it.
    long m_bprtWriteError = 0;

    // Further stored registration settings.
    QString m_keyVaultCredentialsKey;
    bool m_initialSetupComplete = false;
    int m_setupCompleteRun = 0;
    int m_runOnceRun = 0;
    QString m_vmSuspendTimestamp;
    QString m_appliedPolicyHash;
    QString m_preMigrationVMRegKey;
    bool m_customStartupStopOnFailure = false;
    bool m_customScriptRunOnResume = false;

    // Writes a text that other threads read through a getter.
    void setSharedText(QString &field, const QString &value);

private:
    // Guards the texts other threads read (the VM key, the administrator e-mail, the VM
    // name, the upload key and the IP address).
    mutable std::mutex m_sharedTextLock;
    QString m_registrationKey;
    // Guards the going-down event's handle, replaced on the module's thread while other
    // threads take copies of it.
    mutable std::mutex m_goingDownLock;
    void setAgentGoingDownEvent(const vplat::Event &event);

    ossl_provider_st *m_legacyProvider = nullptr;
    ossl_provider_st *m_defaultProvider = nullptr;
    // Whether the old per-account tree was backed up before a failed migration: only
    // then may start-up discard it.
    bool m_oldTreeBackedUp = false;
};
