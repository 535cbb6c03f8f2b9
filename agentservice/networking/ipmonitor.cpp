#include "networking/ipmonitor.h"

#include "baseagentmodule/agentmodule.h"
#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/networkfacts.h"
#include "vplat/threadjoin.h"

#include <QtDebug>

IPMonitor::IPMonitor(AgentModule *module, QObject *parent)
    : QThread(parent)
    , m_module(module)
{
}

IPMonitor::~IPMonitor()
{
    if (isRunning())
        stop();
}

bool IPMonitor::initialize()
{
    logDebug(0) << "Ip monitoring initialized";
    setObjectName(QStringLiteral("O1IPMonitorThread"));
    m_stopEvent = vplat::Event::create(true, false);
    return m_stopEvent.isValid();
}

bool IPMonitor::stop()
{
    logDebug(0) << "Ip monitoring will be stopped";
    // An event that is closed or was never made fails the thread's wait at once, which ends
    // the thread as the set does.
    static_cast<void>(m_stopEvent.set());
    vplat::joinThread(this);
    logDebug(0) << "Ip monitoring stopped";
    return true;
}

void IPMonitor::run()
{
    const vplat::ThreadEndTrace endTrace(this);
    logDebug(0) << "Ip monitoring started";
    const vplat::Event goingDown = m_module ? m_module->getAgentGoingDownEvent() : vplat::Event();
    const vplat::NetworkFacts network;
    bool last = false;
    bool armedBefore = false;
    while (!last) {
        // Each pass arms a fresh watch on a fresh event and gives both back before the next,
        // so a long run of changes leaves one armed watch, not one per change.
        vplat::Event changed = vplat::Event::create(true, false);
        vplat::AddressChangeWatch watch = network.watchAddressChanges();
        if (!watch.arm(changed)) {
            qWarning() << "Failed to watch for IP address changes, error: " << vplat::lastError();
        } else if (!armedBefore) {
            armedBefore = true;
            logDebug(0) << "IP address watch armed";
            Q_EMIT watchArmed();
        }
        const quint32 result = vplat::waitForAny({changed, goingDown, m_stopEvent}, vplat::Infinite);
        if (result == vplat::WaitObject0) {
            logDebug(0) << "IP Address table changed..";
            Q_EMIT ipAddressChanged();
        } else if (result == vplat::WaitObject0 + 1) {
            qWarning() << "Agent module unInitializing got close event, will stop IP monitoring";
            last = true;
        } else if (result == vplat::WaitObject0 + 2) {
            last = true;
        } else if (result == vplat::WaitFailed) {
            // A handle that is gone fails every later wait at once: going on would spin.
            qWarning() << "Wait for IP address change failed, will stop IP monitoring, error: "
                       << vplat::lastError();
            last = true;
        }
        watch.cancel();
        changed.close();
    }
    logDebug(0) << "Ip monitoring thread stopped";
}
