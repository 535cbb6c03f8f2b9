/*
 * Holds the process's one host configuration and hands out the platform services that work on it.
 * The first instance() call loads the configuration; install() can replace it later and passes
 * mode, time scale and root on to child programs through environment variables. Services made from
 * the root are built anew on each call, while those kept in Private live as long as the host and
 * are returned by reference. The mutex guards the configuration and the watcher's started flag,
 * and is not held while a kept service is used.
 */
#include "vplat/host.h"
#include "vplat/certificatestores.h"
#include "vplat/childprograms.h"
#include "vplat/accounts.h"
#include "vplat/userprocesses.h"
#include "vplat/computeridentity.h"
#include "vplat/credentialstore.h"
#include "vplat/dataprotection.h"
#include "vplat/directoryservices.h"
#include "vplat/eventlog.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/hostwatcher.h"
#include "vplat/journal.h"
#include "vplat/networkfacts.h"
#include "vplat/osfacts.h"
#include "vplat/registry.h"
#include "vplat/remotedesktop.h"
#include "vplat/shellitems.h"
#include "vplat/signaturetrust.h"
#include "vplat/statefiles.h"
#include "vplat/perfcounters.h"
#include "vplat/wmi.h"

#include "vplat/timescale.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QtDebug>

namespace vplat {

struct Host::Private {
    mutable QMutex lock;
    HostConfig config;
    Files files;
    OsFacts os;
    ChildPrograms programs;
    ComputerIdentity identity;
    WmiLocator wmi;
    ShellItems shell;
    HostWatcher watcher;
    // True once watcher() was asked for, even if there was no root to watch then, so that
    // install() knows to start it when a root comes.
    bool watcherStarted = false;
};

namespace {

// A missing host root is reported by the calls that need one (checkReady), so a process
// that installs its own configuration first logs nothing about the one it replaces.
void logConfig(const HostConfig &config)
{
    for (const QString &warning : config.warnings)
        qWarning().noquote() << "platform:" << warning;
}

}  // namespace

Host::Host()
    : d(new Private)
{
    d->config = HostConfig::fromEnvironment();
    logConfig(d->config);
}

Host::~Host() = default;

Host &Host::instance()
{
    // Threads that meet here on the first call wait until the constructor is done. Nothing the
    // constructor reaches may call instance() again, which is why loading the configuration takes
    // its faults from Faults::ofEnvironmentRoot() and not from this host.
    static Host host;
    return host;
}

void Host::install(const HostConfig &config)
{
    Host &host = instance();
    bool restartWatcher = false;
    {
        // Held just for the swap and the flag's copy. The mutex is not recursive, so anything
        // called under it that came back to mode(), hostRoot() or config() would deadlock.
        QMutexLocker locker(&host.d->lock);
        host.d->config = config;
        restartWatcher = host.d->watcherStarted;
    }
    setTimeScale(config.timeScale);
    // Programs this process starts (tools, stubs, services) share its host.
    qputenv("VELMORA_PLATFORM", HostConfig::modeName(config.mode).toUtf8());
    qputenv("VELMORA_TIME_SCALE", QByteArray::number(config.timeScale));
    // An empty root removes the variable instead of setting it to nothing: HostConfig::load lets a
    // variable that is present, even an empty one, replace the hostRoot of platform.ini.
    if (config.hostRoot.isEmpty())
        qunsetenv("VELMORA_HOST_ROOT");
    else
        qputenv("VELMORA_HOST_ROOT", config.hostRoot.toUtf8());
    // A watcher nobody has asked for stays unstarted; watcher() will start it with the root
    // installed by then.
    if (restartWatcher) {
        if (config.hostRoot.isEmpty())
            host.d->watcher.stop();
        else
            host.d->watcher.start(config.hostRoot);
    }
}

HostMode Host::mode() const
{
    QMutexLocker locker(&d->lock);
    return d->config.mode;
}

QString Host::hostRoot() const
{
    QMutexLocker locker(&d->lock);
    return d->config.hostRoot;
}

HostConfig Host::config() const
{
    QMutexLocker locker(&d->lock);
    return d->config;
}

// Not a pure query: a host root that does not exist yet is created here, with its parent folders.
bool Host::checkReady(QString *error) const
{
    // One copy serves all the checks, so an install() on another thread cannot mix two
    // configurations in one answer.
    const HostConfig current = config();
    const QString &root = current.hostRoot;
    QString problem;
    if (!current.installationProblem.isEmpty())
        problem = current.installationProblem;
    else if (root.isEmpty())
        problem = QStringLiteral("no host root is configured (VELMORA_HOST_ROOT, or hostRoot= in %1 beside "
                                 "the executable)")
                      .arg(HostConfig::iniFileName());
    else if (!QFileInfo(root).isDir() && !QDir().mkpath(root))
        problem = QStringLiteral("the host root %1 cannot be created").arg(root);
    // Written on success too, which clears a text left from an earlier call.
    if (error)
        *error = problem;
    return problem.isEmpty();
}

QString Host::path(const QString &relative) const
{
    const QString root = hostRoot();
    // Without a root the answer is empty, not "/" and the relative part, which would name a place
    // in the machine's own file system.
    return root.isEmpty() ? QString() : root + QLatin1Char('/') + relative;
}

Files &Host::files()
{
    return d->files;
}

OsFacts &Host::os()
{
    return d->os;
}

ChildPrograms &Host::programs()
{
    return d->programs;
}

StateFiles Host::state() const
{
    // Made for the root of this moment, as are the other services built from hostRoot(); a caller
    // that is to follow a later install() asks again.
    return StateFiles(hostRoot());
}

Faults Host::faults() const
{
    return Faults(hostRoot());
}

CertificateStores Host::certificates() const
{
    return CertificateStores(hostRoot());
}

SignatureTrust Host::signatureTrust() const
{
    return SignatureTrust(hostRoot());
}

DataProtection Host::dataProtection() const
{
    return DataProtection(hostRoot());
}

NetworkFacts Host::network() const
{
    return NetworkFacts();
}

CredentialStore Host::credentials() const
{
    return CredentialStore(hostRoot());
}

DirectoryServices Host::directory() const
{
    return DirectoryServices(hostRoot());
}

Registry Host::registry() const
{
    return Registry(hostRoot());
}

PerfCounters Host::pdh() const
{
    return PerfCounters(hostRoot());
}

EventLog Host::eventLog() const
{
    return EventLog(hostRoot());
}

Accounts Host::accounts() const
{
    return Accounts(hostRoot());
}

RemoteDesktop Host::wts() const
{
    return RemoteDesktop(hostRoot());
}

UserProcesses Host::userProcesses() const
{
    return UserProcesses(hostRoot());
}

ComputerIdentity &Host::identity()
{
    return d->identity;
}

WmiLocator &Host::wmi()
{
    return d->wmi;
}

ShellItems &Host::shell()
{
    return d->shell;
}

Journal Host::journal() const
{
    return Journal(hostRoot());
}

HostWatcher &Host::watcher()
{
    QString root;
    {
        QMutexLocker locker(&d->lock);
        if (d->watcherStarted)
            return d->watcher;
        // Set under the lock and before the start, so that two first calls at once start the
        // watcher a single time.
        d->watcherStarted = true;
        root = d->config.hostRoot;
    }
    if (!root.isEmpty())
        d->watcher.start(root);
    return d->watcher;
}

}  // namespace vplat
