/*
 * Lifts inherited AgentModule and VMAgentModule members into a public section by
 * using-declarations, so a test can set or read them directly on the real object; it adds no state
 * of its own, and a member made private in its base would stop this compiling.
 */
#pragma once

#include "modulefixture.h"

// The module fixture with the state of the reports and monitoring open as well.
class MonitoringModule : public TestModule {
public:
    using AgentModule::m_agentGoingDownEvent;
    using AgentModule::m_autoRestart;
    using AgentModule::m_gcpVmSelfLink;
    using AgentModule::m_ipAddress;
    using AgentModule::m_lastUpdateReason;
    using AgentModule::m_monitoringStarted;
    using AgentModule::m_serviceEndpoints;
    using AgentModule::m_startUpScriptManager;
    using AgentModule::m_systemInfoRetryTimer;
    using AgentModule::m_updateInfoTimer;
    using AgentModule::m_velmoraPolicyRetryTimer;
    using VMAgentModule::m_sessionUserUPNs;
    using VMAgentModule::m_systemPowerResumed;

    explicit MonitoringModule(QObject *parent = nullptr)
        : TestModule(parent)
    {
    }
};
