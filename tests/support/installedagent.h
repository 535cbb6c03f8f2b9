#pragma once

#include "devcontrolserver.h"
#include "testinstall.h"

#include "vplat/sim/simhost.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

// The agent installed from the build on a simulated machine without a cloud, pointed by
// "override.ini" at a local control server that the machine trusts; its scripts are
// signed by the publisher and its Windows programs are velmora-progstub.
class InstalledAgent {
public:
    // A wait for the first effect of a start: the service's process started under the
    // sanitizers on a loaded machine, then its registration and its channel.
    static constexpr int kStartBoundMs = 120000;

    InstalledAgent() = default;
    // Tears down what setUp left running, on every path: a failed check returns from the
    // test function early and leaves only this destructor to end the agent.
    ~InstalledAgent();
    InstalledAgent(const InstalledAgent &) = delete;
    InstalledAgent &operator=(const InstalledAgent &) = delete;

    // The least bound on the agent's network work that setUp writes to its platform.ini,
    // the tests' usual one unless set before: a test whose agent makes a new TLS
    // connection for a step it checks (a download, a one-shot report) gives it the first
    // connections' bound (tests/support/networkbound.h), as a loaded machine's handshake
    // outlasts the usual one.
    void setLeastNetworkBoundMs(qint64 ms) { m_leastNetworkBoundMs = ms; }
    // network: the simulated machine's network.json.
    bool setUp(double timeScale, const QJsonObject &network, QString *error);
    // A virtual desktop: one network card with that MAC and IPv4 address, and the built-in
    // control host resolving to this machine.
    bool setUpVM(double timeScale, QString *error, const QString &mac = QStringLiteral("52:54:00:12:34:56"),
                 const QString &address = QStringLiteral("10.0.0.5"));
    // How long the teardown waits for the service's process to end after its stop:
    // unscaled, as a loaded machine slows the agent's end whatever the test's scale.
    static constexpr int kServiceEndBoundMs = 60000;

    // Stops the service and waits up to serviceEndBoundMs until its process and its
    // runner have ended, removes it, ends the server, then kills whatever still runs on
    // this simulated machine (the programs the agent started). A service process or
    // runner that had to be killed, or a connection outside loopback that the guard
    // refused, fails the test that runs, naming it, or, where no test function runs, the
    // phase's last test (leftovers/end).
    void tearDown(int serviceEndBoundMs = kServiceEndBoundMs);

    // Runs the installed agent with the arguments in environment().
    TestInstall::Result agent(const QStringList &arguments);
    // The environment every program of this machine runs in: the clean one, with the
    // connect guard (connectguard.h) noting in refusedConnectionsLog(). Inherited by the
    // service runner, the service and the programs they start.
    QProcessEnvironment environment() const;
    QString refusedConnectionsLog() const;
    // Makes the simulated machine's DNS answer the host name with the loopback address
    // (`velmora-hostctl network dns`), as the built-in control host needs.
    TestInstall::Result resolveToLoopback(const QString &hostName);
    // Installs the service and starts it registering as a VM with a token.
    bool installAndRegisterWithToken();
    // The service's state as the simulated service control knows it; 0 when unknown.
    quint32 serviceState() const;
    // Every log file of the agent's data folder, oldest name first, as one listing showed
    // them all. The agent writes its log on a thread of its own, so a line it has logged
    // may reach the file a while later: a test waits for a line with waitForLog; a plain
    // read only shows that a line is absent, and only once a line logged after it would
    // have been has been seen.
    QString log() const;
    // Keeps the agent's whole log as it is now, under the name of the test and of its
    // function that runs, in the phase's Testing/agent-logs folder (the current folder
    // outside CTest): the host root, the log with it, is gone once the test ends. The
    // file's path; empty when there is no log or it could not be written.
    QString keepLog() const;
    // Waits up to ms for the log to hold text at least `times` times; false, with a
    // warning naming the text, when it does not.
    bool waitForLog(const QString &text, int ms = 60000, qsizetype times = 1) const;
    // Waits up to ms until the log holds a line and no process of this machine that has
    // written to it, nor any agent or service runner that may yet write, runs any longer:
    // the log then holds all it will ever hold. For after the service has stopped.
    bool waitForLogWritersToEnd(int ms = 60000) const;
    // The same without a line in the log: for after a run that may have taken the log
    // away with the data folder.
    bool waitForAgentsToEnd(int ms = 60000) const;
    // Waits up to ms until the server's journal shows the command channel open and the
    // agent's "Ready" on its newest connection: before that, a frame from the server may
    // find no connection, or an agent whose own frames are still queued.
    bool waitForChannelReady(int ms = kStartBoundMs);

    TestInstall &install() { return m_install; }
    devcontrol::DevControlServer &server() { return *m_server; }
    vplat::sim::SimHost &host() { return m_host; }

private:
    // The processes of this machine's services as the manager launched them, and their
    // runners, that still run: each pid with the service it belongs to.
    QHash<qint64, QString> serviceProcesses();
    // The service's state as this process's control reads it; false when it cannot, or
    // when another host was installed in this process since.
    bool controlledServiceState(quint32 *state);
    // Waits up to ms until serviceProcesses() is empty; what still runs then. A stop that
    // came before the service ran (stopAgainOnceRunning) is sent once more when it runs.
    QHash<qint64, QString> waitForServicesToEnd(int ms, bool stopAgainOnceRunning);
    bool waitForWritersToEnd(int ms, bool needLine) const;
    // One reading of the log folder's files, named in order, into m_logText; false when a
    // file could not be opened or read.
    bool readLogFiles(const QString &dir, const QStringList &names, QList<quint64> *identities,
                      QString *partialLine) const;

    // What the last reading of the log took from each file: its name and identity, the
    // bytes taken and its first bytes, and all their text in m_logText. Tests poll the log
    // every few tens of milliseconds while it grows to megabytes: a reading that finds the
    // same files, only the last one grown, reads only what that one gained.
    struct LogFileTaken {
        QString    name;
        quint64    identity = 0;
        qint64     taken = 0;
        QByteArray head;
    };
    mutable QString             m_logDir;
    mutable QList<LogFileTaken> m_logFiles;
    mutable QString             m_logText;

    TestInstall m_install;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    bool m_set = false;
    qint64 m_leastNetworkBoundMs = velmora::test::kLeastNetworkBoundMs;
};
