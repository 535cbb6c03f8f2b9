#pragma once

#include "vplat/eventlog.h"
#include "vplat/hostconfig.h"
#include "vplat/networkfacts.h"
#include "vplat/osfacts.h"
#include "vplat/progstubrule.h"
#include "vplat/registry.h"
#include "vplat/remotedesktop.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace vplat::sim {

// The simulated host of one host root, as tests (in process) and velmora-hostctl (out of
// process) drive it: every call edits the host's state files under their lock, so a
// running agent sees the change through its watcher. Each facility's editor is a member
// of this class.
class SimHost {
public:
    // Creates the host folder: platform.json with the mode (always rewritten), default
    // machine.json, programs.json and faults.json where missing, and the folders
    // ProgramData, Users, StartMenu, journal and bin. A simulated machine also gets a
    // network.json where missing: one card "eth0" (index 2) that is up, with a locally
    // administered MAC drawn for this machine, the address 10.0.0.5/24 and the default
    // route over it. A test that wants a machine without a card says so
    // ({"interfaces": [], "routes": []}).
    static SimHost create(const QString &root, HostMode mode = HostMode::Simulated);
    static SimHost open(const QString &root);   // the mode from platform.json

    bool isValid() const { return m_valid; }
    QString root() const { return m_root; }
    HostMode mode() const { return m_mode; }

    // Host::install with this root and mode (keeping the process's time scale and other
    // settings); programs this process starts inherit the host through the environment.
    void installInThisProcess() const;

    // Declarative edits in the shape of the files: each member names a state file
    // ("machine" or "machine.json") and its object's members replace the file's members.
    bool apply(const QJsonObject &scenario);

    // Writes <installDir>/platform.ini pointing at this host (mode and host root); other
    // settings already in the file stay. A file there that does not read (or holds more
    // than 1 MiB) is left as it is, and the call fails.
    bool writePlatformIni(const QString &installDir) const;

    struct Machine {
        QString root;
        bool setOs(const QString &caption, const OsFacts::Version &version, bool workstation);
        bool setCpuLoad(int package, int percent);
        bool setMemory(quint64 totalBytes, quint64 freeKiB);
        bool setBootTime(qint64 utcMs);
        // The simulated computer's names (ComputerIdentity): host name and primary DNS suffix.
        bool setHostName(const QString &name, const QString &dnsSuffix = {});
        // The name a rename left for the next start; empty when none waits.
        QString pendingComputerName() const;
        // As a restart of the machine: the running services get the shutdown control (5)
        // and are waited for (killed when they do not end in time), the pending name and
        // the joined domain's DNS suffix take effect, the boot time is now, and the
        // automatic services start again.
        bool reboot();
    };
    // The directory of directory.json (DirectoryServices): domains with their accounts
    // and containers, the join, the local groups and the key vaults.
    struct Directory {
        QString root;
        bool addDomain(const QString &flat, const QString &dns);
        bool addAccount(const QString &flat, const QString &user, const QString &password);
        // An organisational unit ("OU=VDI,DC=corp,DC=example") of the domain its DC
        // components name.
        bool addOu(const QString &dn);
        // A computer object (with child objects of its own) in a container.
        bool addComputer(const QString &containerDn, const QString &name, const QStringList &children = {});
        bool computerExists(const QString &containerDn, const QString &name) const;
        bool setJoined(const QString &flat);
        QString joinedDomain() const;   // flat name; empty outside a domain
        // The Azure AD join ("aadJoined"), set by the join script's stand-in and cleared by
        // "dsregcmd /leave".
        bool setAzureADJoined(bool joined);
        bool isAzureADJoined() const;
        QStringList groupMembers(const QString &group) const;
        bool addLocalGroup(const QString &group, const QStringList &members = {});
        // A key vault that gives the domain account to the application id and key.
        bool addKeyVault(const QString &name, const QString &appId, const QString &appKey, const QString &domainUser,
                         const QString &domainPassword);
        // The key-vault script's result for a vault, id and key: [{"Result": 1,
        // "DomainUser", "DomainPassword"}], or [{"Result": 0, "Error"}].
        QJsonArray keyVaultResult(const QString &name, const QString &appId, const QString &appKey) const;
        // The file without secrets: passwords and keys read "***".
        QJsonObject shown() const;
    };
    // The users table of sessions.json (Accounts).
    struct Users {
        QString root;
        // Adds a user (or finds the one of that domain and name) with its profile folder
        // Users/<name>/AppData/Local; returns its SID.
        QString add(const QString &domain, const QString &name, const QString &upn = {});
    };
    // The sessions of sessions.json (RemoteDesktop). Each edit checks the session first
    // and leaves the file unchanged, with the reason in *error, when it does not apply.
    struct Sessions {
        QString root;
        struct LogonOptions {
            quint32 id = 0;              // 0: the next free id (2 or above)
            QString upn;                 // of a user the call adds
            QString initialProgram;
            QString client;              // IPv4 or IPv6 address; empty: unspecified
            bool redirectedDrives = false;   // the user's Namespace key of the session
            qint64 agoSeconds = 0;       // logon, connect and last input that long ago
        };
        // An active session of the user (added to the users table when missing) on a
        // WinStation of its own, with "explorer.exe" and "rdpclip.exe" of the user;
        // returns its id, 0 when refused (an id in use, 0 or the listener's).
        quint32 logon(const QString &domain, const QString &user, const LogonOptions &options,
                      QString *error = nullptr);
        quint32 logon(const QString &domain, const QString &user);
        bool disconnect(quint32 id, qint64 agoSeconds = 0, QString *error = nullptr);   // an active session
        bool reconnect(quint32 id, QString *error = nullptr);   // a disconnected one
        bool logoff(quint32 id, QString *error = nullptr);      // to Down, as the system's log-off
        bool reset(quint32 id, QString *error = nullptr);
        bool purge(quint32 id, QString *error = nullptr);       // removes the row
        bool setIdle(quint32 id, qint64 secondsAgo, QString *error = nullptr);   // last input
        bool setPerf(quint32 id, const QJsonObject &counters, QString *error = nullptr);
        bool addProcess(quint32 id, const WtsProcessEntry &process, QString *error = nullptr);
        // The answer of a waited-for message box of the session (IdOk 1, IdTimeout ...).
        bool answerMessages(quint32 id, quint32 response, QString *error = nullptr);
        QJsonArray list() const;
        static QString stateText(int state);   // "Active", "Disconnected", "Down" ...
        // The users table's SID of an account; empty when it has none.
        QString sidOf(const QString &domain, const QString &user) const;
    };
    // Registry edits by full key path ("HKEY_LOCAL_MACHINE\SOFTWARE\X" or "HKLM\...").
    struct Registry {
        QString root;
        bool createKey(const QString &path);
        bool deleteTree(const QString &path);
        bool setValue(const QString &path, const QString &name, const RegValue &value);   // creates the key
        bool deleteValue(const QString &path, const QString &name);
        std::optional<RegValue> value(const QString &path, const QString &name) const;
        bool keyExists(const QString &path) const;
    };
    // The instance tables of wmi.json (namespace as "root\cimv2" or "\\.\root\cimv2").
    struct Wmi {
        QString root;
        bool setInstances(const QString &ns, const QString &className, const QList<QVariantMap> &rows);
        QList<QVariantMap> instances(const QString &ns, const QString &className) const;
        // An installed component, for advertised installer shortcuts.
        bool addInstallerComponent(const QString &product, const QString &component, const QString &path);
    };
    // The counters of pdh.json (PerfCounters): a counter path with "(*)" and its
    // instances, instance name to value; replaces what the path held.
    struct Pdh {
        QString root;
        bool setCounter(const QString &path, const QMap<QString, double> &instances);
    };
    // network.json.
    struct Network {
        QString root;
        // Replaces the addresses of the interface of that name; false when no interface
        // has it. A running agent's armed address-change watches fire when an IPv4
        // address came, went or changed.
        bool setAddresses(const QString &interfaceName, const QList<NetAddress> &addresses);
    };
    // The channels and events of eventlog.json (EventLog). The builders lay the EventData
    // out in the order of the Windows schemas the agent indexes into.
    struct EventLog {
        QString root;
        bool addChannel(const QString &name);
        // Appends to the record's channel (created when missing), all in one write.
        bool add(const EvtRecord &event);
        bool add(const QList<EvtRecord> &events);
        // Every channel's events; the channels stay.
        bool clear();
        // Security 4624: TargetUserSid at 4, TargetLogonId at 7, LogonType at 8, ProcessId
        // (the logon process) at 16.
        EvtRecord logon4624(const QString &domain, const QString &user, const QString &sid, quint64 logonId,
                            quint32 pid, int logonType, qint64 utcMs) const;
        // Security 4688: SubjectLogonId at 3, NewProcessId at 4, NewProcessName at 5,
        // ProcessId (the creator) at 7, ParentProcessName at 13.
        EvtRecord process4688(const QString &newProcessName, const QString &parentName, quint64 subjectLogonId,
                              quint32 newPid, quint32 creatorPid, qint64 utcMs) const;
        // User Profile Service 1 (logon notification received) or 2 (processed), raised
        // under the user's SID.
        EvtRecord profileEvent(int id, const QString &userSid, qint64 utcMs) const;
        // Group Policy 4001/8001 (user policy start and end) or 4018/5018 (scripts start
        // and end, with their ScriptType) for the account "DOMAIN\user".
        EvtRecord groupPolicyEvent(int id, const QString &samName, int scriptType, qint64 utcMs) const;
        // System: Kernel-Power 41 (the machine restarted without a clean shutdown) and
        // EventLog 6008 (the previous shutdown was unexpected).
        EvtRecord kernelPower41(qint64 utcMs) const;
        EvtRecord unexpectedShutdown6008(qint64 utcMs) const;

        // One remote-desktop logon, phase by phase: the 4624 (type 10) at utcMs, then for
        // UserProfile, GPO, GPO Scripts and Pre Shell in turn a gap and the phase: profile
        // 1 and 2, group policy 4001 and 8001, 4018 and 5018 with ScriptType 1, 4688 of
        // userinit.exe (by winlogon.exe) and of explorer.exe, both in the logon session.
        struct Logon {
            QString domain;
            QString user;
            QString sid;
            qint64 utcMs = 0;
            QList<int> phasesMs{1000, 1000, 1000, 1000};
            QList<int> gapsMs{100, 100, 100, 100};
            quint64 logonId = 0x3e7a1;
            quint32 logonProcessId = 712;
        };
        QList<EvtRecord> logonRecords(const Logon &logon) const;
    };
    // Shortcuts (".desktop" files) in <root>/StartMenu.
    struct StartMenu {
        QString root;
        // Writes <root>/StartMenu/<relativePath> with the Name and Exec entries, plus
        // extra [Desktop Entry] keys; returns the file's path (empty on failure).
        QString addShortcut(const QString &relativePath, const QString &name, const QString &exec,
                            const QVariantMap &extraKeys = {});
    };
    struct Programs {
        QString root;
        bool map(const QString &windowsName, const QString &program, const QStringList &prefix = {});
        bool rule(const QString &windowsName, const ProgStubRule &rule);
        // Maps every Windows program the agent starts to velmora-progstub <name>.
        bool mapAllToStub(const QString &progstubPath);
    };
    struct Faults {
        QString root;
        bool inject(const QString &facility, const QString &operation, const QVariantMap &match, qint64 code,
                    int count = 1);
        int pending() const;
        // Ends every fault not yet taken.
        bool clear();
    };
    // Suspend and resume of the machine: events for the power callbacks of every process on
    // the host (inbox/power.jsonl).
    struct Power {
        QString root;
        bool suspend();
        bool resume();
        bool statusChange();
    };
    struct Journal {
        QString root;
        QList<QJsonObject> entries(const QString &kind) const;
        // Waits (without polling) until an entry of the journal satisfies the predicate.
        bool waitFor(const QString &kind, const std::function<bool(const QJsonObject &)> &predicate,
                     int timeoutMs) const;
    };

    // Code signing for SignatureTrust. The host's test CA, made on first use with its key
    // in <root>/signing and its certificate in LocalMachine\Root, issues a code-signing
    // certificate whose common name is the signer, and the file is signed in place (a
    // block it carries is replaced). untrusted: a second CA of the host, outside Root,
    // issues it. A file that does not read whole is not signed, and stays as it is. Fault
    // point: signing/read (match "path"), the read of the file to sign.
    struct Trust {
        QString root;
        bool sign(const QString &filePath, const QString &signer, bool untrusted = false);
        // Every file of the folder, not those of its subfolders.
        bool signFolder(const QString &folder, const QString &signer);
    };

    Machine &machine() { return m_machine; }
    Directory &directory() { return m_directory; }
    Users &users() { return m_users; }
    Sessions &sessions() { return m_sessions; }
    Programs &programs() { return m_programs; }
    Faults &faults() { return m_faults; }
    Journal &journal() { return m_journal; }
    Power &power() { return m_power; }
    Registry &registry() { return m_registry; }
    Wmi &wmi() { return m_wmi; }
    Pdh &pdh() { return m_pdh; }
    StartMenu &startMenu() { return m_startMenu; }
    Trust &trust() { return m_trust; }
    Network &network() { return m_network; }
    EventLog &eventLog() { return m_eventLog; }

private:
    explicit SimHost(const QString &root, HostMode mode, bool valid);

    QString m_root;
    HostMode m_mode = HostMode::Simulated;
    bool m_valid = false;
    Machine m_machine;
    Directory m_directory;
    Users m_users;
    Sessions m_sessions;
    Programs m_programs;
    Faults m_faults;
    Journal m_journal;
    Power m_power;
    Registry m_registry;
    Wmi m_wmi;
    Pdh m_pdh;
    StartMenu m_startMenu;
    Trust m_trust;
    Network m_network;
    EventLog m_eventLog;
};

}  // namespace vplat::sim
