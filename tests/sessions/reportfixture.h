#pragma once

#include "modulefixture.h"

#include "devcontrolserver.h"
#include "powersavingmanager/powersavingmanager.h"
#include "rdsessions/rdsessionsmanager.h"
#include "vlconnectionmanager/vlconnectionmanager.h"
#include "workflow/vmworkflowcontrol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>

// How long a test waits for a report to reach the control server and for what follows its
// reply: a first TLS request of a process loads the system's authorities, which takes
// seconds on a loaded sanitizer build. Only a hang reaches it.
constexpr int ReportWaitMs = 60000;

// The fields of one session record, as a test lays them out.
struct SessionFields {
    QString sessionID;
    QString state;
    QString userName;
    QString sessionName;
    QString sessionType = QStringLiteral("RDP");
};

// Hands out fresh records of the sessions and processes a test sets, and counts the
// records still alive so a test sees that every list was released.
class FixtureSessionsManager : public RDSessionsManager {
    Q_OBJECT

public:
    using RDSessionsManager::RDSessionsManager;

    QList<O1SessionInfo *> getRDPSessionsList() override;
    QList<O1ProcessInfo *> getRDPProcessList(quint32 sessionID) const override;

    QList<SessionFields> sessions;
    int processesPerSession = 2;
    int sessionListCalls = 0;
    mutable int liveRecords = 0;

private:
    void track(QObject *record) const;
};

// The connection ids a connection manager recorded, as a test sets them.
class FixtureConnectionManager : public VLConnectionManager {
    Q_OBJECT

public:
    using VLConnectionManager::VLConnectionManager;

    QString getUserConnectionId(int sessionID) const override { return ids.value(sessionID); }

    QMap<int, QString> ids;
};

// A power-saving manager that records the reply to its pause request.
class FixturePowerSavingManager : public PowerSavingManager {
    Q_OBJECT

public:
    using PowerSavingManager::PowerSavingManager;

    void onReply(const QByteArray &reply) override
    {
        PowerSavingManager::onReply(reply);
        ++replies;
    }

    int replies = 0;
};

// The module with the state the reports read open to the tests.
class ReportModule : public TestModule {
    Q_OBJECT

public:
    using AgentModule::m_agentGoingDownEvent;
    using AgentModule::m_monitoringStarted;
    using AgentModule::m_multiUserHost;
    using AgentModule::m_serviceEndpoints;
    using AgentModule::m_vmRegKey;
    using VMAgentModule::createCalenderManager;
    using VMAgentModule::onSetVLConnectionConfigHandler;
    using VMAgentModule::onStopVLConnectionActivity;
    using VMAgentModule::stopSessionPolicyManagers;
    using VMAgentModule::m_desktopId;
    using VMAgentModule::m_powerSavingManager;
    using VMAgentModule::m_rdSessionsManager;
    using VMAgentModule::stopMachineAction;
    using VMAgentModule::m_timeStampedGPUPerfData;
    using VMAgentModule::m_tsSessionLogonData;
    using VMAgentModule::m_tsSessionPerfData;
    using VMAgentModule::m_tsSessionRemoteFxData;
    using VMAgentModule::m_vlConnectionManager;
    using TestModule::TestModule;
};

// A monitored module on a simulated host with its workflow, reporting to the development
// control server over TLS on 127.0.0.1.
// A report body as indented text, for comparisons that show where two bodies differ.
inline QByteArray indentedJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

class ReportHarness {
public:
    ReportHarness();
    ~ReportHarness();

    bool isValid() const { return m_valid; }
    ModuleHost &host() { return *m_host; }
    devcontrol::DevControlServer &server() { return *m_server; }
    ReportModule &module() { return *m_module; }
    VMWorkFlowControl &workflow() { return *m_workflow; }
    FixtureSessionsManager &sessions() { return *m_sessions; }

    // A connection manager for the module (owned by the module).
    FixtureConnectionManager *addConnectionManager();
    // A service endpoint of the server under its own path.
    QString setEndpoint(const QString &dataType);

    // The n-th request of that name that reached the server (waits for it): its journal
    // entry, and its body.
    QJsonObject request(const QString &agentApiType, int n = 0);
    QJsonObject body(const QString &agentApiType, int n = 0);
    int requestCount(const QString &agentApiType) const;

    // The body without what changes from run to run; fails the test when "apiTimestamp"
    // is not the decimal time.
    static QJsonObject withoutTimestamp(QJsonObject body);

private:
    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    std::unique_ptr<ReportModule> m_module;
    VMWorkFlowControl *m_workflow = nullptr;
    FixtureSessionsManager *m_sessions = nullptr;
    bool m_valid = false;
};
