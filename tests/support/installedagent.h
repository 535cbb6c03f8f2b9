#pragma once

#include "devcontrolserver.h"
#include "testinstall.h"

#include "vplat/sim/simhost.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

// The agent installed from the build on a simulated machine without a cloud, pointed by
// "override.ini" at a local control server that the machine trusts; its scripts are
// signed by the publisher and its Windows programs are velmora-progstub.
class InstalledAgent {
public:
    InstalledAgent() = default;
    // Tears down what setUp left running, on every path: a failed check returns from the
    // test function early and leaves only this destructor to end the agent.
    ~InstalledAgent();
    InstalledAgent(const InstalledAgent &) = delete;
    InstalledAgent &operator=(const InstalledAgent &) = delete;

    // network: the simulated machine's network.json.
    bool setUp(double timeScale, const QJsonObject &network, QString *error);
    // A virtual desktop: one network card with that MAC and IPv4 address, and the built-in
    // control host resolving to this machine.
    bool setUpVM(double timeScale, QString *error, const QString &mac = QStringLiteral("52:54:00:12:34:56"),
                 const QString &address = QStringLiteral("10.0.0.5"));
    // Stops and removes the service, then the server, then kills whatever still runs on
    // this simulated machine (the agent if it did not stop, the programs it started).
    void tearDown();

    TestInstall::Result agent(const QStringList &arguments);
    // Makes the simulated machine's DNS answer the host name with the loopback address
    // (`velmora-hostctl network dns`), as the built-in control host needs.
    TestInstall::Result resolveToLoopback(const QString &hostName);
    // Installs the service and starts it registering as a VM with a token.
    bool installAndRegisterWithToken();
    // The service's state as the simulated service control knows it; 0 when unknown.
    quint32 serviceState() const;
    // Every log file of the agent's data folder, oldest name first.
    QString log() const;

    TestInstall &install() { return m_install; }
    devcontrol::DevControlServer &server() { return *m_server; }
    vplat::sim::SimHost &host() { return m_host; }

private:
    TestInstall m_install;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    bool m_set = false;
};
