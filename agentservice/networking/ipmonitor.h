#pragma once

#include "vplat/wait.h"

#include <QThread>

class AgentModule;

// Waits on a thread of its own for changes of the machine's IPv4 address table and
// reports each one, until the agent goes down or stop() ends it.
class IPMonitor : public QThread {
    Q_OBJECT

public:
    explicit IPMonitor(AgentModule *module, QObject *parent = nullptr);
    ~IPMonitor() override;

    bool initialize();
    // Ends the thread and waits for it.
    bool stop();

Q_SIGNALS:
    void ipAddressChanged();
    // Once, when the first watch is armed: a change made before it is not reported as a
    // change, so whoever holds an address reads it again from here on.
    void watchArmed();

protected:
    void run() override;

private:
    AgentModule *m_module;
    // Ends the thread where the going-down event is not set, as when a later start of
    // monitoring replaces this monitor.
    vplat::Event m_stopEvent;
};
