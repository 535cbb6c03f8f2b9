#pragma once

#include <QList>
#include <QString>
#include <QThread>

// Watches keys under HKEY_LOCAL_MACHINE on a thread of its own and signals each time a
// subkey is created or deleted anywhere below one of them. Its parent must be the agent
// module, whose going-down event ends it; stop() only waits for that.
class RegistryMonitor : public QThread {
    Q_OBJECT

public:
    RegistryMonitor(QObject *parent, QList<QString> keys);
    ~RegistryMonitor() override;

    // Waits for the thread without a time limit; the owner sets the going-down event first.
    bool stop();

Q_SIGNALS:
    void registryChangeDetected();

protected:
    void run() override;

private:
    QList<QString> keys;
};
