#pragma once

#include "modulefixture.h"

#include "devcontrolserver.h"
#include "maintenancemgr/brtlmaintenancemanager.h"
#include "policy/vmpolicymanager.h"
#include "rdsessions/rdsessionsmanager.h"

#include <QJsonObject>
#include <QStringList>

#include <memory>

// How long a test waits for work that involves the control server or a child program: a
// first TLS request of a process loads the system's authorities, which takes seconds on a
// loaded sanitizer build. Only a hang reaches it.
constexpr int PolicyWaitMs = 60000;

// Hands out as many session records as a test asks for.
class PolicySessions : public RDSessionsManager {
public:
    using RDSessionsManager::RDSessionsManager;
    QList<O1SessionInfo *> getRDPSessionsList() override;
    int count = 0;
};

class PolicyModule : public TestModule {
public:
    using VMAgentModule::m_brtlMaintenanceManager;
    using VMAgentModule::m_policyManager;
    using VMAgentModule::m_rdSessionsManager;
    using TestModule::TestModule;
};

// A module with its policy manager against a local control server over TLS, on a
// simulated host whose programs are the platform's stand-in.
class PolicyHarness {
public:
    PolicyHarness();
    ~PolicyHarness();

    bool isValid() const { return m_valid; }
    ModuleHost &host() { return *m_host; }
    devcontrol::DevControlServer &server() { return *m_server; }
    PolicyModule &module() { return *m_module; }
    PolicySessions &sessions() { return *m_sessions; }
    VMPolicyManager *policyManager() { return m_module->m_policyManager; }

    // Starts the policy manager as monitoring does.
    bool startPolicyManager();
    // An announcement as the command channel makes it (queued onto the policy thread).
    void announce(const QString &hash);
    int policyRequests() const;
    QJsonObject policyRequestBody(int n) const;

    // The plugin's Uninstall entry; an empty version removes it.
    bool setInstalledPlugin(const QString &version, const QString &installLocation);
    // Published applications as "alias|name|path|requiredCommandLine", sorted.
    QStringList publishedApps() const;
    bool setPublishedApps(const QList<QVariantMap> &rows);

private:
    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<PolicyModule> m_module;
    PolicySessions *m_sessions = nullptr;
    bool m_valid = false;
};

inline QVariantMap publishedApp(const QString &alias, const QString &name = QString(), const QString &path = QString())
{
    return {{QStringLiteral("Alias"), alias},
            {QStringLiteral("Name"), name.isEmpty() ? alias : name},
            {QStringLiteral("Path"), path.isEmpty() ? QStringLiteral("C:\\Apps\\") + alias + QStringLiteral(".exe") : path},
            {QStringLiteral("CommandLineSetting"), 0}};
}

inline const QString kPublishedAppsNamespace = QStringLiteral("root\\cimv2\\TerminalServices");
inline const QString kUninstallKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
