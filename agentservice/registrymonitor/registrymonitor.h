#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include "vplat/wait.h"

// Watches keys under HKEY_LOCAL_MACHINE on a thread of its own and signals each time a
// subkey is created or deleted anywhere below one of them. Its parent must be the agent
// module, whose going-down event ends it; stop() ends it as well, and so does deleting it.
class RegistryMonitor : public QThread {
    Q_OBJECT

public:
    RegistryMonitor(QObject *parent, QList<QString> keys);
    ~RegistryMonitor() override;

    // Wakes the thread and waits for it to end; the monitor may be started again after.
    bool stop();

Q_SIGNALS:
    void registryChangeDetected();

protected:
    void run() override;

private:
    QList<QString> keys;
    // Ends the wait of this monitor alone, whatever the agent's going-down event says.
    vplat::Event m_stopEvent = vplat::Event::create(true, false);
};
