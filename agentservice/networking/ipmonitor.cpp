#include "networking/ipmonitor.h"

#include "baseagentmodule/agentmodule.h"

IPMonitor::IPMonitor(AgentModule *module, QObject *parent)
    : QThread(parent)
    , m_module(module)
{
    setObjectName(QStringLiteral("O1IPMonitorThread"));
}

IPMonitor::~IPMonitor()
{
    if (isRunning())
        stop();
}

bool IPMonitor::initialize()
{
    m_stopEvent = vplat::Event::create(true, false);
    return m_stopEvent.isValid();
}

void IPMonitor::stop()
{
    m_stopEvent.set();
    wait();
}

void IPMonitor::run()
{
    // Ends on the agent going down or stop(); a handle that is missing or gone ends it too.
    vplat::waitForAny({m_module->getAgentGoingDownEvent(), m_stopEvent}, vplat::Infinite);
}
