#pragma once

#include <QString>
#include <memory>

namespace vplat {

// The facilities are declared only: a caller includes the header of each facility it uses.
enum class HostMode;
struct HostConfig;
class Accounts;
class CertificateStores;
class ChildPrograms;
class ComputerIdentity;
class CredentialStore;
class DataProtection;
class DirectoryServices;
class EventLog;
class Faults;
class Files;
class HostWatcher;
class Journal;
class NamedEvents;
class NetworkFacts;
class OsFacts;
class PerfCounters;
class Registry;
class RemoteDesktop;
class ServiceControl;
class ServiceDispatcher;
class ShellItems;
class SignatureTrust;
class StateFiles;
class UserProcesses;
class WmiLocator;

// The process-wide host: the mode and host root of this process and one object per
// facility. Created on first use from HostConfig::fromEnvironment(); tests install their
// own configuration. The facility objects live as long as the process, and a later
// install() keeps them: they read the host root at each call.
class Host {
public:
    static Host &instance();
    // Replaces the configuration (tests: before the code under test runs) and the time
    // scale. Restarts the watcher on the new root; subscriptions stay. Sets
    // VELMORA_PLATFORM, VELMORA_HOST_ROOT and VELMORA_TIME_SCALE in this process's
    // environment, so the programs it starts (tools, stubs, services) share its host.
    static void install(const HostConfig &config);

    HostMode mode() const;
    QString hostRoot() const;     // empty when none is configured
    HostConfig config() const;

    // false with a message when the process has no usable host root: the caller logs it
    // and decides (the agent ends; a tool reports it).
    bool checkReady(QString *error = nullptr) const;

    // The absolute path of a file or folder under the host root; empty without a root.
    QString path(const QString &relative) const;

    Files &files();
    OsFacts &os();
    ChildPrograms &programs();
    ServiceControl &services();
    ServiceDispatcher &dispatcher();
    NamedEvents &namedEvents();
    ComputerIdentity &identity();
    WmiLocator &wmi();
    ShellItems &shell();

    // The host state of the current root.
    StateFiles state() const;
    Faults faults() const;
    Journal journal() const;
    HostWatcher &watcher();
    CertificateStores certificates() const;
    SignatureTrust signatureTrust() const;
    DataProtection dataProtection() const;
    NetworkFacts network() const;
    CredentialStore credentials() const;
    DirectoryServices directory() const;
    Registry registry() const;
    PerfCounters pdh() const;
    EventLog eventLog() const;
    Accounts accounts() const;
    RemoteDesktop wts() const;
    UserProcesses userProcesses() const;

    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    ~Host();

private:
    Host();
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace vplat
