/*
 * Keeps a simulated host's directory, user accounts and machine identity as JSON in state files
 * under a root directory, and plays out a restart of that host. Changes go through StateFiles, and
 * queries read the file again on each call, so the files are the only shared state and nothing is
 * cached here. A domain holds its accounts and containers; a container is reached by first
 * matching the end of its distinguished name to a domain. The restart ties the parts together: it
 * ends running services, waits for their ends to be journalled, moves the pending host name and
 * the joined domain's DNS suffix into the machine file, and then starts the automatic services. A
 * join or rename therefore has to be stored before the restart that is to apply it.
 */
#include "vplat/sim/simhost.h"

#include "vplat/codes.h"
#include "vplat/directoryservices.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/accounts.h"
#include "vplat/journal.h"
#include "vplat/scm.h"
#include "vplat/statefiles.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <csignal>
#include <sys/types.h>

namespace vplat::sim {

namespace {

const QString kDirectory = DirectoryServices::fileName();
const QString kDomains = QStringLiteral("domains");
const QString kContainers = QStringLiteral("containers");
const QString kMachineFile = QStringLiteral("machine.json");
// How long a restart waits for a service to end after the shutdown control.
constexpr int ServiceShutdownWaitMs = 20000;

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Whether the runner of the service's process has journalled that process's end.
bool endJournalled(const QString &root, const QString &service, qint64 pid)
{
    // The journal is read afresh on each call, since callers poll for an entry that another
    // process adds. Service and process id must both match, so an earlier run of the same service
    // does not count, nor does the "killed" entry that reboot() writes itself.
    const QList<QJsonObject> entries = vplat::Journal(root).entries(QStringLiteral("scm"));
    return std::any_of(entries.cbegin(), entries.cend(), [&](const QJsonObject &entry) {
        const QString event = entry.value(QLatin1String("event")).toString();
        return (event == QLatin1String("exited") || event == QLatin1String("crashed"))
               && entry.value(QLatin1String("processId")).toInteger() == pid
               && sameText(entry.value(QLatin1String("service")).toString(), service);
    });
}

// Takes either the flat or the DNS name, in any case, and gives -1 when no domain has it.
int domainIndex(const QJsonArray &domains, const QString &name)
{
    for (int i = 0; i < domains.size(); ++i) {
        const QJsonObject domain = domains.at(i).toObject();
        if (sameText(domain.value(QLatin1String("flat")).toString(), name)
            || sameText(domain.value(QLatin1String("dns")).toString(), name))
            return i;
    }
    return -1;
}

// The domain whose DC components end the distinguished name.
int domainOfDn(const QJsonArray &domains, const QString &dn)
{
    // Case and spaces are dropped so that spelling variants compare equal: "OU=Web Servers,
    // DC=Corp" becomes "ou=webservers,dc=corp".
    const QString wanted = dn.toLower().remove(QLatin1Char(' '));
    for (int i = 0; i < domains.size(); ++i) {
        const QString suffix = DirectoryServices::domainComponents(
                                   domains.at(i).toObject().value(QLatin1String("dns")).toString())
                                   .toLower();
        // The comma makes the suffix start at a component boundary, so a longer component that
        // merely ends in the same letters does not match. An empty suffix is passed over because
        // it would match an empty name or one ending in a comma.
        if (!suffix.isEmpty() && (wanted == suffix || wanted.endsWith(QLatin1Char(',') + suffix)))
            return i;
    }
    return -1;
}

// Finds one domain and changes it within a single update, so the index and the edit refer to the
// same state. The result is true only if the domain was found and the file was written; the
// separate flag keeps a missing domain a failure whatever update() returns.
bool editDomain(const QString &root, const std::function<int(const QJsonArray &)> &find,
                const std::function<void(QJsonObject &)> &edit)
{
    bool found = false;
    const bool written = StateFiles(root).update(kDirectory, [&](QJsonObject &state) {
        QJsonArray domains = state.value(kDomains).toArray();
        const int index = find(domains);
        if (index < 0)
            return false;
        found = true;
        QJsonObject domain = domains.at(index).toObject();
        edit(domain);
        // The Qt JSON types are values, so the edited domain is a copy and has to be put back into
        // the array, and the array into the state, or the edit would be lost.
        domains.replace(index, domain);
        state.insert(kDomains, domains);
        return true;
    });
    return found && written;
}

// Gives the spelling under which the container is already stored, ignoring case and spaces, or the
// name as passed if there is none. Callers can use the result both to look up and to insert
// without creating a second entry for the same container.
QString containerKey(const QJsonObject &containers, const QString &dn)
{
    const QString wanted = dn.toLower().remove(QLatin1Char(' '));
    for (auto it = containers.constBegin(); it != containers.constEnd(); ++it) {
        if (it.key().toLower().remove(QLatin1Char(' ')) == wanted)
            return it.key();
    }
    return dn;
}

}  // namespace

// Fails on an empty name or one already in use. A new domain starts with no accounts and one empty
// Computers container, so computers can be added before any organizational unit exists.
bool SimHost::Directory::addDomain(const QString &flat, const QString &dns)
{
    if (flat.isEmpty() || dns.isEmpty())
        return false;
    bool added = false;
    const bool written = StateFiles(root).update(kDirectory, [&](QJsonObject &state) {
        QJsonArray domains = state.value(kDomains).toArray();
        // Both new names are checked against the flat and DNS names alike, so a name given to
        // domainIndex() fits at most one of the domains added here.
        if (domainIndex(domains, flat) >= 0 || domainIndex(domains, dns) >= 0)
            return false;
        added = true;
        domains.append(QJsonObject{
            {QStringLiteral("flat"), flat},
            {QStringLiteral("dns"), dns},
            {QStringLiteral("accounts"), QJsonArray()},
            {kContainers,
             QJsonObject{{QStringLiteral("CN=Computers,") + DirectoryServices::domainComponents(dns), QJsonArray()}}}});
        state.insert(kDomains, domains);
        return true;
    });
    return added && written;
}

// The account is appended without a look for the same user, so a repeated call stores a second
// entry.
bool SimHost::Directory::addAccount(const QString &flat, const QString &user, const QString &password)
{
    return editDomain(
        root, [&](const QJsonArray &domains) { return domainIndex(domains, flat); },
        [&](QJsonObject &domain) {
            QJsonArray accounts = domain.value(QLatin1String("accounts")).toArray();
            accounts.append(QJsonObject{{QStringLiteral("user"), user}, {QStringLiteral("password"), password}});
            domain.insert(QStringLiteral("accounts"), accounts);
        });
}

// Adding a unit that exists succeeds and keeps its computers and its stored spelling. Parent
// containers are neither required nor created.
bool SimHost::Directory::addOu(const QString &dn)
{
    return editDomain(
        root, [&](const QJsonArray &domains) { return domainOfDn(domains, dn); },
        [&](QJsonObject &domain) {
            QJsonObject containers = domain.value(kContainers).toObject();
            // When no spelling matches, containerKey() returns the name itself, which is then not
            // among the keys, and the empty container is inserted.
            if (!containers.contains(containerKey(containers, dn)))
                containers.insert(dn, QJsonArray());
            domain.insert(kContainers, containers);
        });
}

// A container not yet stored is created by the insert, because looking up a missing key yields an
// empty array. Only an unknown domain or a failed write makes the call fail.
bool SimHost::Directory::addComputer(const QString &containerDn, const QString &name, const QStringList &children)
{
    return editDomain(
        root, [&](const QJsonArray &domains) { return domainOfDn(domains, containerDn); },
        [&](QJsonObject &domain) {
            QJsonObject containers = domain.value(kContainers).toObject();
            const QString key = containerKey(containers, containerDn);
            QJsonArray objects = containers.value(key).toArray();
            objects.append(
                QJsonObject{{QStringLiteral("cn"), name}, {QStringLiteral("children"), QJsonArray::fromStringList(children)}});
            containers.insert(key, objects);
            domain.insert(kContainers, containers);
        });
}

// An unknown domain, an unknown container and an absent computer all give false. Only the named
// container is searched, not those below it.
bool SimHost::Directory::computerExists(const QString &containerDn, const QString &name) const
{
    const QJsonArray domains = StateFiles(root).read(kDirectory).value(kDomains).toArray();
    const int index = domainOfDn(domains, containerDn);
    if (index < 0)
        return false;
    const QJsonObject containers = domains.at(index).toObject().value(kContainers).toObject();
    for (const QJsonValue &object : containers.value(containerKey(containers, containerDn)).toArray()) {
        if (sameText(object.toObject().value(QLatin1String("cn")).toString(), name))
            return true;
    }
    return false;
}

// The name is stored as given, without checking that such a domain was added. Its DNS suffix
// reaches the machine file only at the next reboot().
bool SimHost::Directory::setJoined(const QString &flat)
{
    return StateFiles(root).merge(kDirectory, QJsonObject{{QStringLiteral("join"),
                                                           QJsonObject{{QStringLiteral("status"), QStringLiteral("domain")},
                                                                       {QStringLiteral("name"), flat}}}});
}

// An empty result means the host is in no domain; reboot() relies on that to leave the DNS suffix
// alone.
QString SimHost::Directory::joinedDomain() const
{
    const QJsonObject join = StateFiles(root).read(kDirectory).value(QLatin1String("join")).toObject();
    return sameText(join.value(QLatin1String("status")).toString(), QStringLiteral("domain"))
               ? join.value(QLatin1String("name")).toString()
               : QString();
}

bool SimHost::Directory::setAzureADJoined(bool joined)
{
    return StateFiles(root).merge(kDirectory, QJsonObject{{DirectoryServices::azureADJoinedKey(), joined}});
}

// A host for which the flag was never stored counts as not joined, since a missing value converts
// to false.
bool SimHost::Directory::isAzureADJoined() const
{
    return StateFiles(root).read(kDirectory).value(DirectoryServices::azureADJoinedKey()).toBool();
}

QStringList SimHost::Directory::groupMembers(const QString &group) const
{
    const QJsonObject groups = StateFiles(root).read(kDirectory).value(QLatin1String("localGroups")).toObject();
    // Looking up a key in a JSON object is case-sensitive, so the groups are walked to compare
    // names without case. An unknown group and one without members both give an empty list.
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
        if (sameText(it.key(), group)) {
            QStringList members;
            for (const QJsonValue &member : it.value().toArray())
                members << member.toString();
            return members;
        }
    }
    return {};
}

// Calling again with the same group name replaces its members instead of adding to them.
bool SimHost::Directory::addLocalGroup(const QString &group, const QStringList &members)
{
    return StateFiles(root).update(kDirectory, [&](QJsonObject &state) {
        QJsonObject groups = state.value(QLatin1String("localGroups")).toObject();
        groups.insert(group, QJsonArray::fromStringList(members));
        state.insert(QStringLiteral("localGroups"), groups);
        return true;
    });
}

// Entries are appended, so one vault name may appear several times with different application
// credentials; keyVaultResult() tries each of them.
bool SimHost::Directory::addKeyVault(const QString &name, const QString &appId, const QString &appKey,
                                     const QString &domainUser, const QString &domainPassword)
{
    return StateFiles(root).update(kDirectory, [&](QJsonObject &state) {
        QJsonArray vaults = state.value(QLatin1String("keyVaults")).toArray();
        vaults.append(QJsonObject{{QStringLiteral("name"), name},
                                  {QStringLiteral("appId"), appId},
                                  {QStringLiteral("appKey"), appKey},
                                  {QStringLiteral("domainUser"), domainUser},
                                  {QStringLiteral("domainPassword"), domainPassword}});
        state.insert(QStringLiteral("keyVaults"), vaults);
        return true;
    });
}

// The answer is an array with one object: Result 1 with the domain user and password, or Result 0
// with an Error text.
QJsonArray SimHost::Directory::keyVaultResult(const QString &name, const QString &appId, const QString &appKey) const
{
    const QJsonArray vaults = StateFiles(root).read(kDirectory).value(QLatin1String("keyVaults")).toArray();
    bool vaultFound = false;
    for (const QJsonValue &value : vaults) {
        const QJsonObject vault = value.toObject();
        if (!sameText(vault.value(QLatin1String("name")).toString(), name))
            continue;
        // A refused entry does not end the search, as a later one of the same name may accept the
        // credentials. The flag only decides which error is reported at the end.
        vaultFound = true;
        // Unlike the vault name, the id and key must match exactly, including case.
        if (vault.value(QLatin1String("appId")).toString() == appId
            && vault.value(QLatin1String("appKey")).toString() == appKey)
            return QJsonArray{QJsonObject{{QStringLiteral("Result"), 1},
                                          {QStringLiteral("DomainUser"), vault.value(QLatin1String("domainUser"))},
                                          {QStringLiteral("DomainPassword"), vault.value(QLatin1String("domainPassword"))}}};
    }
    const QString error = vaultFound ? QStringLiteral("The application id or key was refused by the key vault ") + name
                                     : QStringLiteral("No key vault named ") + name;
    return QJsonArray{QJsonObject{{QStringLiteral("Result"), 0}, {QStringLiteral("Error"), error}}};
}

// Builds a copy of the state fit for display, with passwords and application keys masked; the
// stored file is not changed. A new secret field in the directory state has to be masked here as
// well.
QJsonObject SimHost::Directory::shown() const
{
    QJsonObject state = StateFiles(root).read(kDirectory);
    const QString hidden = QStringLiteral("***");
    QJsonArray domains = state.value(kDomains).toArray();
    for (int i = 0; i < domains.size(); ++i) {
        QJsonObject domain = domains.at(i).toObject();
        QJsonArray accounts = domain.value(QLatin1String("accounts")).toArray();
        for (int a = 0; a < accounts.size(); ++a) {
            QJsonObject account = accounts.at(a).toObject();
            account.insert(QStringLiteral("password"), hidden);
            accounts.replace(a, account);
        }
        domain.insert(QStringLiteral("accounts"), accounts);
        domains.replace(i, domain);
    }
    // The key is written back only if it was there, so that a state without domains is not shown
    // with an empty list. The vaults below are treated the same way.
    if (state.contains(kDomains))
        state.insert(kDomains, domains);
    QJsonArray vaults = state.value(QLatin1String("keyVaults")).toArray();
    for (int v = 0; v < vaults.size(); ++v) {
        QJsonObject vault = vaults.at(v).toObject();
        vault.insert(QStringLiteral("appKey"), hidden);
        vault.insert(QStringLiteral("domainPassword"), hidden);
        vaults.replace(v, vault);
    }
    if (state.contains(QLatin1String("keyVaults")))
        state.insert(QStringLiteral("keyVaults"), vaults);
    return state;
}

QString SimHost::Users::add(const QString &domain, const QString &name, const QString &upn)
{
    QString sid;
    const bool stored = StateFiles(root).update(Accounts::fileName(), [&](QJsonObject &state) {
        QJsonArray users = state.value(QLatin1String("users")).toArray();
        for (const QJsonValue &value : std::as_const(users)) {
            const QJsonObject user = value.toObject();
            if (sameText(user.value(QLatin1String("domain")).toString(), domain)
                && sameText(user.value(QLatin1String("name")).toString(), name)) {
                // The user is already listed, compared without case. The stored entry stays as it
                // is, and a different upn passed now is not taken over.
                sid = user.value(QLatin1String("sid")).toString();
                return false;
            }
        }
        // The last number is 1100 plus the count of users before this one: the first gets 1100,
        // the third 1102. Numbers stay unique as long as users are only appended, so removing
        // entries would need another scheme.
        sid = QStringLiteral("S-1-5-21-1-2-3-%1").arg(1100 + users.size());
        QJsonObject user{{QStringLiteral("sid"), sid},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("domain"), domain},
                         {QStringLiteral("profile"), QStringLiteral("Users/") + name}};
        if (!upn.isEmpty())
            user.insert(QStringLiteral("upn"), upn);
        users.append(user);
        state.insert(QStringLiteral("users"), users);
        return true;
    });
    // A user the file did not take was not added.
    if (!stored)
        return QString();
    // Creates the directory that the "profile" value refers to, relative to the root. The two
    // paths must be kept in step.
    if (!sid.isEmpty())
        QDir().mkpath(root + QStringLiteral("/Users/") + name + QStringLiteral("/AppData/Local"));
    return sid;
}

// Empty when no rename is waiting. The value lasts until reboot() makes it the host name and
// removes it.
QString SimHost::Machine::pendingComputerName() const
{
    return StateFiles(root)
        .read(kMachineFile)
        .value(QLatin1String("identity"))
        .toObject()
        .value(QLatin1String("pendingHostName"))
        .toString();
}

// Runs in a fixed order: send shutdown controls, wait and kill, wait for the journal, update the
// machine file, start services. The identity changes while the old services are down, so those
// started afterwards find the new one. Returns true only if the machine file was written and each
// attempted start succeeded.
bool SimHost::Machine::reboot()
{
    ServiceControl &services = Host::instance().services();
    const QStringList names = services.serviceNames();
    // Services with a process of their own get the shutdown control, as at a restart.
    QList<QPair<QString, qint64>> stopping;
    for (const QString &name : names) {
        ServiceStatus status;
        qint64 pid = 0;
        // Requiring a positive process id also protects the kill below: kill() with zero or a
        // negative id addresses a process group or many processes instead of one.
        if (!services.status(name, &status, &pid) || pid <= 0 || status.currentState == ServiceStopped)
            continue;
        ServiceHandle manager = services.openManager(ScManagerConnect);
        // The shutdown control is not the stop control: it needs its own access right.
        ServiceHandle service =
            services.openService(manager, name, ServiceStop | ServiceQueryStatus | ServiceUserDefinedControl);
        ServiceStatus reply;
        // A service that takes no shutdown control now is waited for, and killed past the
        // wait, as one that took it and did not end.
        if (!services.control(service, ServiceControlShutdown, &reply))
            qWarning().noquote() << "platform: the restart's shutdown control did not reach" << name << "(error"
                                 << lastError() << ")";
        services.close(service);
        services.close(manager);
        // The process id is remembered so that later steps deal with this very process, not with
        // one that has replaced it.
        stopping << qMakePair(name, pid);
    }
    const qint64 waitMs = scaledMs(ServiceShutdownWaitMs);
    // One deadline covers all services together. With 20000 ms before scaling, a first service
    // that takes 15000 ms leaves 5000 ms for the rest; as the controls have all been sent already,
    // they shut down side by side.
    QDeadlineTimer deadline(waitMs);
    // The manager's own view of the process: it tells one that ended and waits to be reaped,
    // and one whose pid was given to another process since, from the service's.
    const auto stillRuns = [&services](const QString &name, qint64 pid) {
        ServiceStatus status;
        qint64 now = 0;
        return services.status(name, &status, &now) && now == pid && status.currentState != ServiceStopped;
    };
    for (const auto &[name, pid] : std::as_const(stopping)) {
        while (stillRuns(name, pid) && !deadline.hasExpired())
            QThread::msleep(20);
        // The state is checked again because the loop also ends when the process does. A failing
        // kill(), for instance because the process has just gone, skips the entry below, so
        // "killed" is recorded only where the signal was sent.
        if (!stillRuns(name, pid) || ::kill(pid_t(pid), SIGKILL) != 0)
            continue;
        // Its runner journals the end as a crash; this entry says the restart killed it.
        qWarning().noquote() << QStringLiteral("platform: the restart killed service %1 (process %2), not ended %3 ms "
                                               "after its shutdown control")
                                    .arg(name)
                                    .arg(pid)
                                    .arg(waitMs);
        const QJsonObject entry{{QStringLiteral("service"), name},
                                {QStringLiteral("event"), QStringLiteral("killed")},
                                {QStringLiteral("processId"), pid},
                                {QStringLiteral("reason"), QStringLiteral("restart")},
                                {QStringLiteral("waitedMs"), waitMs}};
        // Only the tests read the journal; appendLine warns of an entry it could not add.
        static_cast<void>(vplat::Journal(root).append(QStringLiteral("scm"), entry));
    }
    // This pass goes over all names, not just those sent a control, and so also covers a service
    // that got its process after the first pass. It uses what remains of the same deadline.
    for (const QString &name : names) {
        ServiceStatus status;
        qint64 pid = 0;
        while (services.status(name, &status, &pid) && pid > 0 && status.currentState != ServiceStopped
               && !QDeadlineTimer(deadline).hasExpired())
            QThread::msleep(20);
    }
    // A runner records its process's end once the process is gone; a launch before that
    // would make it drop the record, and the old instance's end would go unjournalled.
    const QDeadlineTimer recorded(waitMs);
    // The records get a wait of their own, because the first deadline is used up when a service
    // had to be killed. The two waits together may take about twice the scaled time. If a record
    // still does not come, the restart goes on without it.
    for (const auto &[name, pid] : std::as_const(stopping)) {
        while (!endJournalled(root, name, pid) && !recorded.hasExpired())
            QThread::msleep(20);
    }

    const QString joined = Directory{root}.joinedDomain();
    QString dnsSuffix;
    if (!joined.isEmpty()) {
        const QJsonArray domains = StateFiles(root).read(kDirectory).value(kDomains).toArray();
        const int index = domainIndex(domains, joined);
        // A joined name that matches no stored domain leaves the suffix empty, and the machine
        // file then keeps the suffix it had.
        if (index >= 0)
            dnsSuffix = domains.at(index).toObject().value(QLatin1String("dns")).toString();
    }
    // Name, suffix and boot time change in one update, so they are stored together. With hostName
    // "A" and pendingHostName "B", the file ends up with hostName "B" and no pending name, and a
    // further restart changes the name no more.
    const bool renamed = StateFiles(root).update(kMachineFile, [&](QJsonObject &machine) {
        QJsonObject identity = machine.value(QLatin1String("identity")).toObject();
        const QString pending = identity.value(QLatin1String("pendingHostName")).toString();
        if (!pending.isEmpty())
            identity.insert(QStringLiteral("hostName"), pending);
        identity.remove(QStringLiteral("pendingHostName"));
        if (!dnsSuffix.isEmpty())
            identity.insert(QStringLiteral("dnsSuffix"), dnsSuffix);
        machine.insert(QStringLiteral("identity"), identity);
        machine.insert(QStringLiteral("bootTimeMs"), QDateTime::currentMSecsSinceEpoch());
        return true;
    });

    bool started = true;
    for (const QString &name : names) {
        ServiceConfig config;
        ServiceStatus status;
        qint64 pid = 0;
        // Only services that start automatically, are not marked for deletion and are reported
        // stopped are started. The others are passed over without making the restart fail.
        if (!services.config(name, &config) || config.startType != ServiceAutoStart || services.isMarkedForDelete(name)
            || !services.status(name, &status, &pid) || status.currentState != ServiceStopped)
            continue;
        ServiceHandle manager = services.openManager(ScManagerConnect);
        ServiceHandle service = services.openService(manager, name, ServiceStart);
        // The call stands before the && on purpose: the other way round, one failed start would
        // short-circuit and keep the remaining services from being started.
        started = services.start(service, {}) && started;
        services.close(service);
        services.close(manager);
    }
    // A failed write of the machine file does not hold back the services; it shows only in this
    // result.
    return renamed && started;
}

}  // namespace vplat::sim
