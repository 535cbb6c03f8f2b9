#pragma once

#include "vplat/wait.h"

#include <QThread>

class AgentModule;

// Watches the machine's IP addresses on a thread of its own until the agent goes down or
// stop() ends it.
class IPMonitor : public QThread {
    Q_OBJECT

public:
    explicit IPMonitor(AgentModule *module, QObject *parent = nullptr);
    ~IPMonitor() override;

    bool initialize();
    // Ends the thread and waits for it.
    void stop();

Q_SIGNALS:
    void ipAddressChanged();

protected:
    void run() override;

private:
    AgentModule *m_module;
    vplat::Event m_stopEvent;
};
