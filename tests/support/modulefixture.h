#pragma once

#include "scmjournal.h"
#include "temporarysimhost.h"

#include "vmagentmodule.h"

#include "vplat/sim/simhost.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <memory>

class FakeMetadataServer;
class O1NetworkAccessManager;
namespace devcontrol {
class DevControlServer;
}

// The module with its state open to the tests.
class TestModule : public VMAgentModule {
    Q_OBJECT

public:
    using AgentModule::m_adminEmail;
    using AgentModule::m_authToken;
    using AgentModule::m_credentialsKey;
    using AgentModule::m_dataCollections;
    using AgentModule::m_directVMRegister;
    using AgentModule::m_fileUploadController;
    using AgentModule::m_fileUploadThread;
    using AgentModule::m_firstConnection;
    using AgentModule::m_invokeScriptDownloadThread;
    using AgentModule::m_invokeScriptManager;
    using AgentModule::m_invokeScriptThread;
    using AgentModule::m_ipMonitor;
    using AgentModule::m_maintenanceManager;
    using AgentModule::m_multiUserHost;
    using AgentModule::m_patchInfoScriptManager;
    using AgentModule::m_patchInfoThread;
    using AgentModule::m_patchUpdateScriptManager;
    using AgentModule::m_patchUpdateThread;
    using AgentModule::m_pendingMachineActions;
    using AgentModule::m_perfMonitor;
    using AgentModule::m_registerTemplate;
    using AgentModule::m_registerWithToken;
    using AgentModule::m_resumeConnection;
    using AgentModule::m_scriptManager;
    using AgentModule::m_scriptsPath;
    using AgentModule::m_templateRegKey;
    using AgentModule::m_unregisterAgent;
    using AgentModule::m_configStatus;
    using AgentModule::m_danglingState;
    using AgentModule::m_vmName;
    using AgentModule::m_vmRegKey;
    using AgentModule::setSharedText;
    using AgentModule::m_vmInfoReportingAllowed;
    using AgentModule::m_velmoraConfigMgr;
    using AgentModule::m_autoRestart;
    using AgentModule::m_vmBiosGuid;
    using AgentModule::m_initialSetupComplete;
    using AgentModule::m_webSocketManager;
    using AgentModule::m_workFlowControl;
    using VMAgentModule::m_cloudProviderType;
    using VMAgentModule::m_nonPersistentVM;
    using AgentModule::m_customScriptRunOnResume;
    using AgentModule::m_ipAddress;
    using AgentModule::m_monitoringStarted;
    using AgentModule::m_startUpRunId;
    using VMAgentModule::connectPowerNotifications;
    using VMAgentModule::m_remainingTimeOnPause;
    using VMAgentModule::m_sessionUpdateTimer;
    using VMAgentModule::m_registrationReadTimer;
    using VMAgentModule::m_systemPauseTime;
    using VMAgentModule::m_systemPowerResumed;

    using AgentModule::m_customStartupScriptPreviouslyFailed;
    using AgentModule::m_lastMaintenanceTime;
    using AgentModule::m_serviceEndpointsReceived;
    using AgentModule::m_useWatchDog;

    using AgentModule::m_preMigrationVMRegKey;
    using AgentModule::m_templateDomainJoinAfterUpgrade;
    using AgentModule::m_templateVMName;
    using VMAgentModule::initPreSetupScriptManager;
    using AgentModule::kSetupStepRetryLimit;

    using VMAgentModule::armSSLCertCheck;
    using VMAgentModule::m_desktopId;
    using VMAgentModule::m_powerSchemesScriptManager;
    using VMAgentModule::m_powerSchemesThread;
    using VMAgentModule::m_rdSessionsManager;
    using VMAgentModule::m_registryMonitor;
    using VMAgentModule::m_sslCertCheckCount;
    using VMAgentModule::m_sslCertCheckTimer;
    using VMAgentModule::stopPowerSchemesSettingsMonitor;

    using AgentModule::m_bprtCredentialsKey;
    using AgentModule::m_vmRegistrationAuthType;
    using AgentModule::m_vmPoolMigration;
    using VMAgentModule::m_aadJoinCount;
    using VMAgentModule::m_aadJoinRetry;
    using VMAgentModule::m_aadPkgUninstallCount;
    using VMAgentModule::m_bprtToken;

    using VMAgentModule::VMAgentModule;

    // The maintenance manager's timers are held off: a day is 86 s at the tests' time
    // scale, which a test under a loaded sanitizer build outlasts, and the check's restart
    // starts the test program itself. A test of maintenance lets them go
    // (setTimersHeldOff(false)) or makes a manager of its own.
    bool initialize(QMap<QString, QString> &params) override;
    // The same hold, for a test that starts the module another way than initialize.
    void holdMaintenanceOff();
};

// A simulated host in a temporary folder, installed in this process with a small time
// scale, and the agent's data tree on it. A program the agent started on this host that
// has not ended by the fixture's end would have been waited for by its test: the folder
// goes only once it has ended, and one that had to be killed fails the phase, named,
// whatever test function ran (TemporaryHostDir).
class ModuleHost {
public:
    ModuleHost();
    ModuleHost(const ModuleHost &) = delete;
    ModuleHost &operator=(const ModuleHost &) = delete;

    bool isValid() const { return m_valid; }
    QString root() const { return m_dir.path(); }
    vplat::sim::SimHost &host() { return m_host; }
    // Maps every Windows program to velmora-progstub.
    bool mapProgramsToStub();
    // How long the fixture's end waits for the host's programs before it kills them; for
    // a test of that end.
    void setEndWaitMs(int waitMs) { m_dir.setEndWaitMs(waitMs); }
    // The main settings store's value of a key.
    QString storedValue(const QString &key) const;
    // Opens the data tree's vault as the module's start does: for tests that write
    // settings before a module starts.
    static void openVault();
    // Leaves the data tree as a registration does: a vault PIN in the platform secure
    // store (made once), the vault opened with it, and the values in the settings store.
    static bool storeRegistration(const QMap<QString, QString> &values);
    static const QString &vaultPin();
    // Loads the crypto providers the vault needs, as a module's start does, once for the
    // rest of the process: for tests that lay out a registration before any module starts.
    static bool loadCryptoProviders();
    // The processes the agent started: the program's base name and its arguments, one
    // text each.
    QStringList startedProcesses(ProgramName name = ProgramName::Base) const;

    // The 19 keys the application object always passes, all empty or "0", with changes.
    static QMap<QString, QString> params(const QMap<QString, QString> &changes = {});
    // The same with changes from a test's data row, each value as text.
    static QMap<QString, QString> paramsFrom(const QVariantMap &changes);

private:
    TemporaryHostDir m_dir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    bool m_valid = false;
};

// Posts a request named "AgentAPISentinel" to the control server's API URL through the
// client and waits for its outcome, whichever it is. Whatever the test's code had set
// going before has come through by then: the way to show that nothing more happened.
bool postSentinel(O1NetworkAccessManager *client);

class LogCapture;
// The set-up statuses the module stored, in the order of their "Status value to storage"
// lines in the log.
QList<int> savedStatuses(const LogCapture &log);

// The servers a module's registration talks to: a metadata server that answers for every
// cloud and a trusted control server, with this process's host configuration and the
// agent's control URL pointed at them. False when either did not start.
bool startRegistrationServers(std::unique_ptr<FakeMetadataServer> &metadata,
                              std::unique_ptr<devcontrol::DevControlServer> &server);
