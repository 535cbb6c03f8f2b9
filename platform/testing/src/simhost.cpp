/*
 * Sets up a host root directory and edits the JSON state files in it, which together describe a
 * simulated machine. A SimHost comes from create(), which fills in the folders and default files,
 * or from open(), which only reads; installInThisProcess() then points this process's Host at the
 * root. The nested classes for machine, registry, WMI, programs and so on are handed that root and
 * go to the files on every call, so they share state through the disk. Most setters follow one
 * pattern: copy a section out of the file's object, change it and insert it again within a single
 * StateFiles update.
 */
#include "vplat/sim/simhost.h"

#include "vplat/childprograms.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/inibytes.h"
#include "vplat/osfacts.h"
#include "vplat/registry.h"
#include "vplat/remotedesktop.h"
#include "vplat/hostwatcher.h"
#include "vplat/journal.h"
#include "vplat/networkfacts.h"
#include "vplat/statefiles.h"
#include "vplat/wait.h"
#include "vplat/perfcounters.h"
#include "vplat/powernotifications.h"
#include "vplat/wmi.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QtDebug>

#include <algorithm>
#include <climits>

namespace vplat::sim {

namespace {

const QString kPlatform = QStringLiteral("platform.json");
const QString kMachine = QStringLiteral("machine.json");

// An empty root must stay empty, because QDir would take it for the current directory and the host
// would then be set up there.
QString absoluteRoot(const QString &root)
{
    return root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absolutePath());
}

// An object without members counts as missing. Content that is already there wins over the
// defaults, which lets create() run again on an existing root without undoing earlier edits.
bool writeIfMissing(StateFiles &state, const QString &name, const QJsonObject &defaults)
{
    return state.update(name, [&defaults](QJsonObject &current) {
        if (!current.isEmpty())
            return false;
        current = defaults;
        return true;
    });
}

// The os section is written for every mode, with the numbers of a default-constructed Version.
// Boot time, processor and memory are invented for a simulated machine only.
QJsonObject defaultMachine(HostMode mode)
{
    const OsFacts::Version v;
    QJsonObject machine{{QStringLiteral("os"),
                         QJsonObject{{QStringLiteral("caption"), OsFacts::defaultCaption()},
                                     {QStringLiteral("major"), v.major},
                                     {QStringLiteral("minor"), v.minor},
                                     {QStringLiteral("build"), v.build},
                                     {QStringLiteral("workstation"), true}}}};
    if (mode == HostMode::Simulated) {
        // A small, quiet machine that booted when the host was created.
        machine.insert(QStringLiteral("bootTimeMs"), QDateTime::currentMSecsSinceEpoch());
        // The load array has one entry per package, so one package goes with one value;
        // setCpuLoad() keeps the two in step later.
        machine.insert(QStringLiteral("cpu"), QJsonObject{{QStringLiteral("packages"), 1},
                                                           {QStringLiteral("logical"), 2},
                                                           {QStringLiteral("load"), QJsonArray{5}}});
        // The two members use different units: the total is 8589934592 bytes, the free part
        // 4194304 KiB, which is half of it.
        machine.insert(QStringLiteral("memory"),
                       QJsonObject{{QStringLiteral("totalBytes"), qint64(8) * 1024 * 1024 * 1024},
                                   {QStringLiteral("freeKiB"), qint64(4) * 1024 * 1024}});
    }
    return machine;
}

// Every virtual desktop has a network card: one that is up, with one address and the
// default route over it. Its MAC is locally administered and drawn for each new machine,
// as a hypervisor gives every new VM its own; a machine without a card would share the
// empty MAC with every other and pass for the template it was cloned from.
QJsonObject defaultNetwork()
{
    QByteArray mac(6, '\0');
    for (char &byte : mac)
        byte = char(QRandomGenerator::global()->bounded(256));
    // Clearing the two lowest bits and setting 0x02 makes the address unicast and locally
    // administered. A drawn first byte of 0xB7 becomes 0xB4 and then 0xB6.
    mac[0] = char((quint8(mac.at(0)) & 0xFC) | 0x02);
    NetInterface card;
    card.index = 2;
    card.name = QStringLiteral("eth0");
    card.humanReadableName = QStringLiteral("Ethernet");
    card.hardwareAddress = QString::fromLatin1(mac.toHex(':').toUpper());
    card.up = true;
    card.running = true;
    card.addresses.append(NetAddress{QHostAddress(QStringLiteral("10.0.0.5")), 24});
    const QJsonObject defaultRoute{{QStringLiteral("destination"), QStringLiteral("0.0.0.0")},
                                   {QStringLiteral("prefixLength"), 0},
                                   {QStringLiteral("ifIndex"), card.index}};
    return QJsonObject{{QStringLiteral("interfaces"), QJsonArray{NetworkFacts::toJson(card)}},
                       {QStringLiteral("routes"), QJsonArray{defaultRoute}}};
}

// The sessions of every fresh machine, so that callers meet the rows the system always
// has: session 0 of the services, the console without a user and the listener.
QJsonObject defaultSessions()
{
    // The ids and states are unsigned, and QJsonValue has no unsigned constructor, hence the casts
    // to qint64.
    const auto row = [](quint32 id, quint32 state, const char *station) {
        return QJsonObject{{QStringLiteral("id"), qint64(id)},
                           {QStringLiteral("state"), qint64(state)},
                           {QStringLiteral("station"), QLatin1String(station)}};
    };
    return QJsonObject{{QStringLiteral("users"), QJsonArray()},
                       {QStringLiteral("sessions"), QJsonArray{row(0, WtsDisconnected, "Services"),
                                                               row(1, WtsConnected, "Console"),
                                                               row(65536, WtsListen, "RDP-Tcp")}}};
}

// Hands the edit a copy of one section of machine.json and puts it back, leaving the other
// sections alone. A section that is absent starts as an empty object and is created by the insert.
// The update reports a change even if the edit altered nothing.
bool editSection(const QString &root, const QString &sectionName,
                 const std::function<void(QJsonObject &section)> &edit)
{
    return StateFiles(root).update(kMachine, [&](QJsonObject &machine) {
        QJsonObject section = machine.value(sectionName).toObject();
        edit(section);
        machine.insert(sectionName, section);
        return true;
    });
}

}  // namespace

// The validity is decided by create() or open() and only recorded here; the constructor does not
// look at the disk.
SimHost::SimHost(const QString &root, HostMode mode, bool valid)
    : m_root(root)
    , m_mode(mode)
    , m_valid(valid)
    , m_machine{root}
    , m_directory{root}
    , m_users{root}
    , m_sessions{root}
    , m_programs{root}
    , m_faults{root}
    , m_journal{root}
    , m_power{root}
    , m_registry{root}
    , m_wmi{root}
    , m_pdh{root}
    , m_startMenu{root}
    , m_trust{root}
    , m_network{root}
    , m_eventLog{root}
{
}

// May be called on a root that already exists: the mode is merged into platform.json again, while
// the other files get their defaults only if they are empty. A machine first created in another
// mode therefore keeps its old machine.json.
SimHost SimHost::create(const QString &root, HostMode mode)
{
    const QString absolute = absoluteRoot(root);
    if (absolute.isEmpty() || !QDir().mkpath(absolute)) {
        qWarning().noquote() << "platform: cannot create the host root" << root;
        return SimHost(absolute, mode, false);
    }
    bool ok = true;
    // The call stands to the left of "&& ok" here and below, so each step still runs after an
    // earlier one has failed. The other way round, the first failure would skip the rest.
    for (const char *folder : {"ProgramData", "Users", "StartMenu", "journal", "bin"})
        ok = QDir().mkpath(absolute + QLatin1Char('/') + QLatin1String(folder)) && ok;
    StateFiles state(absolute);
    ok = state.merge(kPlatform, QJsonObject{{QStringLiteral("mode"), HostConfig::modeName(mode)}}) && ok;
    ok = writeIfMissing(state, kMachine, defaultMachine(mode)) && ok;
    // Only a simulated host gets an invented network card; for the other mode no network file is
    // written here.
    if (mode == HostMode::Simulated)
        ok = writeIfMissing(state, NetworkFacts::fileName(), defaultNetwork()) && ok;
    ok = writeIfMissing(state, ChildPrograms::fileName(),
                        QJsonObject{{QStringLiteral("programs"), QJsonObject()}, {QStringLiteral("rules"), QJsonObject()}})
         && ok;
    ok = writeIfMissing(state, vplat::Faults::fileName(), QJsonObject{{QStringLiteral("faults"), QJsonArray()}}) && ok;
    ok = writeIfMissing(state, RemoteDesktop::fileName(), defaultSessions()) && ok;
    return SimHost(absolute, mode, ok);
}

SimHost SimHost::open(const QString &root)
{
    const QString absolute = absoluteRoot(root);
    const QJsonObject platform = StateFiles(absolute).read(kPlatform);
    const bool valid = !absolute.isEmpty() && QFileInfo(absolute).isDir() && !platform.isEmpty();
    // Any text other than "linux" selects the simulated mode, and so does a missing mode.
    const HostMode mode = platform.value(QStringLiteral("mode")).toString() == QLatin1String("linux")
                              ? HostMode::Linux
                              : HostMode::Simulated;
    return SimHost(absolute, mode, valid);
}

// Starts from the configuration in force, so settings other than the mode and the root carry over.
// The warnings are dropped because they belong to the configuration being replaced.
void SimHost::installInThisProcess() const
{
    HostConfig config = Host::instance().config();
    config.mode = m_mode;
    config.hostRoot = m_root;
    config.warnings.clear();
    Host::install(config);
}

// Takes an object whose members are named after state files, with or without ".json", and merges
// each into its file. The members are independent: a rejected one makes the result false, but
// those before and after it are still merged.
bool SimHost::apply(const QJsonObject &scenario)
{
    StateFiles state(m_root);
    bool ok = true;
    for (auto it = scenario.constBegin(); it != scenario.constEnd(); ++it) {
        QString name = it.key();
        if (!name.endsWith(QLatin1String(".json")))
            name += QStringLiteral(".json");
        // The name becomes part of a path under the root, so one containing ".." is refused, even
        // where the dots are only part of a longer name. A null or an array is refused too, since
        // a state file holds an object.
        if (name.contains(QLatin1String("..")) || !it.value().isObject()) {
            qWarning().noquote() << "platform: scenario member" << it.key() << "is not a state file's object";
            ok = false;
            continue;
        }
        ok = state.merge(name, it.value().toObject()) && ok;
    }
    return ok;
}

bool SimHost::writePlatformIni(const QString &installDir) const
{
    if (!QDir().mkpath(installDir))
        return false;
    // A file that is there and does not read stays as it is: what it held is not known.
    const QString path = QDir(installDir).filePath(HostConfig::iniFileName());
    Files &files = Host::instance().files();
    QByteArray held;
    // A missing file is the normal first case and continues with empty content. lastError() has to
    // be asked directly after the failed read, before another call can change it.
    if (!files.readRegularFile(path, HostConfig::kMaxIniBytes, &held) && !isNotFoundError(lastError())) {
        qWarning().noquote() << "platform:" << path << "did not read, it is not written over";
        return false;
    }
    QByteArray edited;
    // Only the two platform keys are passed for editing, on top of the bytes just read. If the
    // edit fails, && stops before the file is replaced.
    return editIniBytes(held,
                        {{QStringLiteral("platform/mode"), HostConfig::modeName(m_mode)},
                         {QStringLiteral("platform/hostRoot"), m_root}},
                        &edited)
           && files.writeFileReplacing(path, edited);
}

bool SimHost::Network::setAddresses(const QString &interfaceName, const QList<NetAddress> &addresses)
{
    bool found = false;
    const bool written = StateFiles(root).update(NetworkFacts::fileName(), [&](QJsonObject &network) {
        QJsonArray interfaces = network.value(QLatin1String("interfaces")).toArray();
        for (qsizetype i = 0; i < interfaces.size(); ++i) {
            NetInterface card = NetworkFacts::fromJson(interfaces.at(i).toObject());
            // The comparison is exact, including case. The loop does not stop at a match, so cards
            // that share the name all get the addresses.
            if (card.name != interfaceName)
                continue;
            card.addresses = addresses;
            // Members the layer does not know stay as they were.
            QJsonObject object = interfaces.at(i).toObject();
            // The card is converted to JSON only to get the stored form of its addresses; the rest
            // of that conversion is thrown away.
            object.insert(QStringLiteral("addresses"), NetworkFacts::toJson(card).value(QLatin1String("addresses")));
            interfaces.replace(i, object);
            found = true;
        }
        if (!found)
            return false;
        network.insert(QStringLiteral("interfaces"), interfaces);
        return true;
    });
    // An interface name that matches no card has to be a failure whatever update() returns for an
    // edit without changes, hence the second condition.
    return written && found;
}

// Replaces all five members together, so a caller that wants to change only the build must pass
// the present caption and version as well.
bool SimHost::Machine::setOs(const QString &caption, const OsFacts::Version &version, bool workstation)
{
    return editSection(root, QStringLiteral("os"), [&](QJsonObject &os) {
        os.insert(QStringLiteral("caption"), caption);
        os.insert(QStringLiteral("major"), version.major);
        os.insert(QStringLiteral("minor"), version.minor);
        os.insert(QStringLiteral("build"), version.build);
        os.insert(QStringLiteral("workstation"), workstation);
    });
}

// Fills the gap up to the package with idle ones and limits the load to 0 to 100. With a load of
// [5], package 2 and 130 percent give [5, 0, 100], and packages rises from 1 to 3.
bool SimHost::Machine::setCpuLoad(int package, int percent)
{
    if (package < 0)
        return false;
    return editSection(root, QStringLiteral("cpu"), [&](QJsonObject &cpu) {
        QJsonArray load = cpu.value(QStringLiteral("load")).toArray();
        while (load.size() <= package)
            load.append(0);
        load.replace(package, qBound(0, percent, 100));
        cpu.insert(QStringLiteral("load"), load);
        // The package count is raised to cover the load entries but never lowered, so a machine
        // may have more packages than loads.
        if (cpu.value(QStringLiteral("packages")).toInt(0) < load.size())
            cpu.insert(QStringLiteral("packages"), int(load.size()));
    });
}

// The total is in bytes but the free memory in KiB. Both are stored as signed 64-bit numbers, so
// they must not exceed the qint64 range.
bool SimHost::Machine::setMemory(quint64 totalBytes, quint64 freeKiB)
{
    return editSection(root, QStringLiteral("memory"), [&](QJsonObject &memory) {
        memory.insert(QStringLiteral("totalBytes"), qint64(totalBytes));
        memory.insert(QStringLiteral("freeKiB"), qint64(freeKiB));
    });
}

// bootTimeMs is a direct member of machine.json and not part of a section, which is why this does
// not go through editSection().
bool SimHost::Machine::setBootTime(qint64 utcMs)
{
    return StateFiles(root).update(kMachine, [utcMs](QJsonObject &machine) {
        machine.insert(QStringLiteral("bootTimeMs"), utcMs);
        return true;
    });
}

// defaultMachine() writes no identity section, so the first call creates it.
bool SimHost::Machine::setHostName(const QString &name, const QString &dnsSuffix)
{
    return editSection(root, QStringLiteral("identity"), [&](QJsonObject &identity) {
        identity.insert(QStringLiteral("hostName"), name);
        identity.insert(QStringLiteral("dnsSuffix"), dnsSuffix);
    });
}

namespace {

// Reports an unusable path in the log, since in a test it is usually a typing mistake that would
// otherwise look like a missing key.
bool splitRegistryPath(const QString &path, RegRoot *hive, QString *subKey)
{
    if (vplat::Registry::parsePath(path, hive, subKey))
        return true;
    qWarning().noquote() << "platform: registry path" << path << "names no registry root";
    return false;
}

}  // namespace

// The path must be split before the key is created, because hive and subKey are filled in by the
// split; || keeps that order. The key is opened only to make it exist, so its handle is closed at
// once.
bool SimHost::Registry::createKey(const QString &path)
{
    RegRoot hive{};
    QString subKey;
    RegKey key;
    vplat::Registry registry(root);
    if (!splitRegistryPath(path, &hive, &subKey) || registry.createKey(hive, subKey, KeyAllAccess, &key) != 0)
        return false;
    registry.closeKey(key);
    return true;
}

bool SimHost::Registry::deleteTree(const QString &path)
{
    RegRoot hive{};
    QString subKey;
    return splitRegistryPath(path, &hive, &subKey) && vplat::Registry(root).deleteTree(hive, subKey) == 0;
}

// Uses createKey() where deleteValue() uses openKey(), so the caller need not create the key
// before writing a value to it.
bool SimHost::Registry::setValue(const QString &path, const QString &name, const RegValue &value)
{
    RegRoot hive{};
    QString subKey;
    RegKey key;
    vplat::Registry registry(root);
    if (!splitRegistryPath(path, &hive, &subKey) || registry.createKey(hive, subKey, KeyAllAccess, &key) != 0)
        return false;
    // The result is kept until the key is closed, so the handle is released when the write fails
    // as well.
    const bool ok = registry.setValue(key, name, value) == 0;
    registry.closeKey(key);
    return ok;
}

// Opens the key without creating it: deleting from a key that is not there returns false and
// leaves no empty key behind.
bool SimHost::Registry::deleteValue(const QString &path, const QString &name)
{
    RegRoot hive{};
    QString subKey;
    RegKey key;
    vplat::Registry registry(root);
    if (!splitRegistryPath(path, &hive, &subKey) || registry.openKey(hive, subKey, KeyAllAccess, &key) != 0)
        return false;
    const bool ok = registry.deleteValue(key, name) == 0;
    registry.closeKey(key);
    return ok;
}

// A bad path, a key that does not open and a value that cannot be read all give nullopt; only the
// bad path is also logged.
std::optional<RegValue> SimHost::Registry::value(const QString &path, const QString &name) const
{
    RegRoot hive{};
    QString subKey;
    RegKey key;
    vplat::Registry registry(root);
    if (!splitRegistryPath(path, &hive, &subKey) || registry.openKey(hive, subKey, KeyRead, &key) != 0)
        return std::nullopt;
    RegValue value;
    const bool found = registry.queryValue(key, name, &value) == 0;
    registry.closeKey(key);
    return found ? std::optional<RegValue>(value) : std::nullopt;
}

// Calls parsePath() directly, so asking about a malformed path answers false without the warning
// the other methods log.
bool SimHost::Registry::keyExists(const QString &path) const
{
    RegRoot hive{};
    QString subKey;
    RegKey key;
    vplat::Registry registry(root);
    if (!vplat::Registry::parsePath(path, &hive, &subKey) || registry.openKey(hive, subKey, KeyRead, &key) != 0)
        return false;
    registry.closeKey(key);
    return true;
}

namespace {

// The member of object whose name matches without case, as namespaces and classes are
// named; empty when none.
QString memberLike(const QJsonObject &object, const QString &name,
                   const std::function<QString(const QString &)> &normal = {})
{
    // The normaliser is applied to the wanted name and to each stored key, so two spellings of one
    // namespace meet. Without one, the names are compared as they are, apart from case.
    const QString wanted = normal ? normal(name) : name;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if ((normal ? normal(it.key()) : it.key()).compare(wanted, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return {};
}

}  // namespace

// Replaces the whole instance table of the counter, so instances missing from the map disappear. A
// path that differs only in case or outer spaces reaches the existing entry, whose spelling is
// kept.
bool SimHost::Pdh::setCounter(const QString &path, const QMap<QString, double> &instances)
{
    if (path.trimmed().isEmpty())
        return false;
    QJsonObject table;
    for (auto it = instances.constBegin(); it != instances.constEnd(); ++it)
        table.insert(it.key(), it.value());
    return StateFiles(root).update(PerfCounters::fileName(), [&](QJsonObject &file) {
        QJsonObject counters = file.value(QStringLiteral("counters")).toObject();
        const QString member = memberLike(counters, path.trimmed());
        counters.insert(member.isEmpty() ? path.trimmed() : member, table);
        file.insert(QStringLiteral("counters"), counters);
        return true;
    });
}

// Replaces the rows of one class. An empty list is valid and leaves the class in the file with no
// instances.
bool SimHost::Wmi::setInstances(const QString &ns, const QString &className, const QList<QVariantMap> &rows)
{
    const QString normalNs = WmiLocator::normalNamespace(ns);
    if (normalNs.isEmpty() || className.isEmpty())
        return false;
    QJsonArray instances;
    for (const QVariantMap &row : rows)
        instances.append(QJsonObject::fromVariantMap(row));
    return StateFiles(root).update(WmiLocator::fileName(), [&](QJsonObject &file) {
        QJsonObject namespaces = file.value(QStringLiteral("namespaces")).toObject();
        // A scenario may have written the namespace in another spelling. Reusing that member
        // avoids a second entry for the same namespace, of which lookups would find only one.
        QString nsMember = memberLike(namespaces, normalNs, &WmiLocator::normalNamespace);
        if (nsMember.isEmpty())
            nsMember = normalNs;
        QJsonObject classes = namespaces.value(nsMember).toObject();
        QString classMember = memberLike(classes, className);
        if (classMember.isEmpty())
            classMember = className;
        // Only "instances" is replaced, so other members of the class's table survive. As each
        // level is a copy, table, classes and namespaces must be put back from the inside out.
        QJsonObject table = classes.value(classMember).toObject();
        table.insert(QStringLiteral("instances"), instances);
        classes.insert(classMember, table);
        namespaces.insert(nsMember, classes);
        file.insert(QStringLiteral("namespaces"), namespaces);
        return true;
    });
}

// An unknown namespace or class gives an empty list and no error, because every missing level
// converts to an empty object or array.
QList<QVariantMap> SimHost::Wmi::instances(const QString &ns, const QString &className) const
{
    const QJsonObject namespaces = StateFiles(root).read(WmiLocator::fileName()).value(QStringLiteral("namespaces")).toObject();
    const QJsonObject classes =
        namespaces.value(memberLike(namespaces, WmiLocator::normalNamespace(ns), &WmiLocator::normalNamespace)).toObject();
    const QJsonArray rows =
        classes.value(memberLike(classes, className)).toObject().value(QStringLiteral("instances")).toArray();
    QList<QVariantMap> result;
    for (const QJsonValue &row : rows)
        result << row.toObject().toVariantMap();
    return result;
}

// Components are kept in the same file as the WMI instances but under their own "installer"
// member. Each call appends, so adding the same component twice gives two entries.
bool SimHost::Wmi::addInstallerComponent(const QString &product, const QString &component, const QString &path)
{
    return StateFiles(root).update(WmiLocator::fileName(), [&](QJsonObject &file) {
        QJsonObject installer = file.value(QStringLiteral("installer")).toObject();
        QJsonArray components = installer.value(QStringLiteral("components")).toArray();
        components.append(QJsonObject{{QStringLiteral("product"), product},
                                      {QStringLiteral("component"), component},
                                      {QStringLiteral("path"), path}});
        installer.insert(QStringLiteral("components"), components);
        file.insert(QStringLiteral("installer"), installer);
        return true;
    });
}

// relativePath includes the file name, and the folders above it are created as needed. Returns the
// full path of the shortcut, or an empty string on failure; an existing file is overwritten.
QString SimHost::StartMenu::addShortcut(const QString &relativePath, const QString &name, const QString &exec,
                                        const QVariantMap &extraKeys)
{
    const QString path = root + QStringLiteral("/StartMenu/") + relativePath;
    // The test for ".." comes first so that no folder is created for a refused path.
    if (relativePath.contains(QLatin1String("..")) || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return {};
    // The texts are written as given, one key per line, so names, commands and extra values must
    // not contain line breaks.
    QByteArray text = "[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=" + exec.toUtf8() + "\n";
    for (auto it = extraKeys.constBegin(); it != extraKeys.constEnd(); ++it)
        text += it.key().toUtf8() + '=' + it.value().toString().toUtf8() + '\n';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return {};
    return path;
}

bool SimHost::Programs::map(const QString &windowsName, const QString &program, const QStringList &prefix)
{
    return StateFiles(root).update(ChildPrograms::fileName(), [&](QJsonObject &state) {
        QJsonObject programs = state.value(QStringLiteral("programs")).toObject();
        // One entry per program, whatever spelling an earlier mapping used.
        const QString key = ChildPrograms::normalName(windowsName);
        // keys() returns a separate list, so removing entries from programs inside the loop does
        // not disturb the iteration.
        for (const QString &existing : programs.keys()) {
            if (ChildPrograms::normalName(existing) == key)
                programs.remove(existing);
        }
        // The entry is stored under the name as the caller wrote it, unlike rules, which are
        // stored under the normalised name.
        programs.insert(windowsName, QJsonObject{{QStringLiteral("program"), program},
                                                 {QStringLiteral("prefix"), QJsonArray::fromStringList(prefix)}});
        state.insert(QStringLiteral("programs"), programs);
        return true;
    });
}

// Adds to the end of the program's list, so earlier rules stay and the order of the calls is
// preserved. Spellings with the same normal name share one list.
bool SimHost::Programs::rule(const QString &windowsName, const ProgStubRule &rule)
{
    return StateFiles(root).update(ChildPrograms::fileName(), [&](QJsonObject &state) {
        QJsonObject rules = state.value(QStringLiteral("rules")).toObject();
        const QString key = ChildPrograms::normalName(windowsName);
        QJsonArray list = rules.value(key).toArray();
        list.append(rule.toJson());
        rules.insert(key, list);
        state.insert(QStringLiteral("rules"), rules);
        return true;
    });
}

bool SimHost::Programs::mapAllToStub(const QString &progstubPath)
{
    bool ok = true;
    const QStringList names = ChildPrograms::stubbedProgramNames();
    // One stub program stands in for all names. Its prefix argument is the Windows name, which
    // tells it which program it was started as.
    for (const QString &name : names)
        ok = map(name, progstubPath, {name}) && ok;
    return ok;
}

// The vplat:: prefix is needed here and in the other classes of this kind, since inside
// SimHost::Faults the plain name means the class itself.
bool SimHost::Faults::inject(const QString &facility, const QString &operation, const QVariantMap &match,
                             qint64 code, int count)
{
    return vplat::Faults(root).inject(facility, operation, match, code, count);
}

int SimHost::Faults::pending() const
{
    return vplat::Faults(root).pending();
}

bool SimHost::Faults::clear()
{
    return vplat::Faults(root).clear();
}

QList<QJsonObject> SimHost::Journal::entries(const QString &kind) const
{
    return vplat::Journal(root).entries(kind);
}

// Waits until one journal entry of the kind satisfies the predicate. Entries written before the
// call count too. The predicate sees the same entries again on every wake-up, so it must not count
// its own calls. A timeout of 0 checks once, and a negative one waits without limit.
bool SimHost::Journal::waitFor(const QString &kind, const std::function<bool(const QJsonObject &)> &predicate,
                               int timeoutMs) const
{
    const vplat::Journal journal(root);
    const auto satisfied = [&] {
        const QList<QJsonObject> list = journal.entries(kind);
        return std::any_of(list.cbegin(), list.cend(), predicate);
    };
    Event changed = Event::create(false, false);
    HostWatcher watcher;
    // The wait's own event, which nothing closes: it takes every set.
    watcher.listen(QStringLiteral("journal/") + kind + QStringLiteral(".jsonl"),
                   [changed](const QString &) mutable { static_cast<void>(changed.set()); });
    // The watcher starts before the first check, so an entry written between the check and the
    // wait still sets the event. Checking first could miss it and sleep until the timeout.
    watcher.start(root);
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // A wake-up only means that the journal may have changed, so the entries are read again
        // each time. This also gives one last check after the wait has timed out, before the
        // expired deadline ends the loop.
        if (satisfied())
            return true;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        // QDeadlineTimer reports -1 for a deadline that never expires, which becomes Infinite
        // here. Only a failed wait ends the loop at this point; a timeout goes round once more.
        if (waitForOne(changed, left < 0 ? Infinite : int(qMin<qint64>(left, INT_MAX))) == WaitFailed)
            return false;
    }
}

// Posts the notification and nothing else: no state is kept, so a test may send suspend and resume
// in whatever order it needs.
bool SimHost::Power::suspend()
{
    return PowerNotifications::post(root, PbtApmSuspend);
}

// Windows has a separate automatic resume event as well; a test that calls this gets only the
// resume-suspend one.
bool SimHost::Power::resume()
{
    return PowerNotifications::post(root, PbtApmResumeSuspend);
}

// The notification says only that something about the power status changed; it carries no new
// status.
bool SimHost::Power::statusChange()
{
    return PowerNotifications::post(root, PbtApmPowerStatusChange);
}

}  // namespace vplat::sim
