#include "resourceusage/perfmonitor.h"

#include "baseagentmodule/agentmodule.h"

#include "vplat/timescale.h"

namespace {

constexpr int SamplePeriodMs = 30000;

}  // namespace

PerfMonitor::PerfMonitor(AgentModule *module, QObject *parent)
    : QThread(parent)
    , m_module(module)
    , m_stopEvent(vplat::Event::create(true, false))
{
    setObjectName(QStringLiteral("O1PerfMonitorThread"));
}

PerfMonitor::~PerfMonitor()
{
    if (isRunning())
        stop();
}

void PerfMonitor::stop()
{
    m_stopEvent.set();
    wait();
}

void PerfMonitor::run()
{
    const QList<vplat::WaitHandle> handles{m_module->getAgentGoingDownEvent(), m_stopEvent};
    // Anything but the sampling period ending (the agent going down, stop(), a handle
    // that is gone) ends the loop.
    while (vplat::waitForAny(handles, vplat::scaledMs(SamplePeriodMs)) == vplat::WaitTimeout) {
    }
}
