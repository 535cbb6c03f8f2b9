/*
 * Answers WMI class lookups from two sources: tables kept in the wmi.json state file, and built-in
 * classes computed from facts about the host. classTable looks in the file first and falls back to
 * a built-in, so a stored table hides the built-in class of the same name. putInstance and
 * deleteInstance refuse built-ins and go through editTable, which changes the file inside one
 * update callback. valueFromJson and valueToJson translate at the edge of the file and recurse for
 * embedded objects. Namespace and class names are matched without case.
 */
#include "core/wmiproviders.h"

#include "core/sessionsmodel.h"
#include "linux/wmi_linux.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/hostconfig.h"
#include "vplat/osfacts.h"
#include "vplat/statefiles.h"
#include "vplat/wmi.h"
#include "vplat/computeridentity.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <functional>
#include <limits>

namespace vplat::wmiprov {

namespace {

const QString kNamespaces = QStringLiteral("namespaces");
const QString kInstances = QStringLiteral("instances");
const QString kKeys = QStringLiteral("keys");
const QString kClassMember = QStringLiteral("__CLASS");
const QString kCimV2 = QStringLiteral("root\\cimv2");

using Properties = QList<QPair<QString, WmiValue>>;

// Key properties of the classes the agent addresses by path or writes.
QStringList knownKeys(const QString &className)
{
    // Used when a stored table lists no keys, and for the built-in classes. A class that is not
    // here gets an empty list, which makes putInstance append instead of looking for a row to
    // update.
    static const QList<QPair<QString, QString>> table{
        {QStringLiteral("Win32_Processor"), QStringLiteral("DeviceID")},
        {QStringLiteral("Win32_VideoController"), QStringLiteral("DeviceID")},
        {QStringLiteral("Win32_TerminalService"), QStringLiteral("Name")},
        {QStringLiteral("Win32_TSPublishedApplication"), QStringLiteral("Alias")},
        {QStringLiteral("Win32_ComputerSystem"), QStringLiteral("Name")},
    };
    for (const auto &entry : table) {
        if (entry.first.compare(className, Qt::CaseInsensitive) == 0)
            return {entry.second};
    }
    return {};
}

bool simulatedWmi()
{
    return Host::instance().mode() == HostMode::Simulated;
}

// Read in simulated mode only, where it can override the clock speed and the UUID that wmilinux
// would report.
QJsonObject machine()
{
    return Host::instance().state().read(QStringLiteral("machine.json"));
}

// Builds the CIM text form: local time, a fraction in microseconds and the signed UTC offset in
// minutes. 45 ms gives ".045000"; two hours ahead of UTC gives "+120", and three and a half hours
// behind gives "-210".
QString cimDateTime(qint64 utcMs)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs).toLocalTime();
    const int offsetMinutes = local.offsetFromUtc() / 60;
    return local.toString(QStringLiteral("yyyyMMddHHmmss"))
           + QStringLiteral(".%1").arg(qint64(local.time().msec()) * 1000, 6, 10, QLatin1Char('0'))
           + (offsetMinutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
           + QStringLiteral("%1").arg(qAbs(offsetMinutes), 3, 10, QLatin1Char('0'));
}

// 3000000000 comes out as -1294967296, and a reader gets it back by casting to quint32. Anything
// above 4294967295 is clamped first instead of wrapping round to a small number.
WmiValue uint32Value(quint64 value)
{
    // WMI hands uint32 properties out as VT_I4 with the same bits.
    return WmiValue::fromI4(qint32(quint32(qMin<quint64>(value, std::numeric_limits<quint32>::max()))));
}

QList<WmiObject> processors()
{
    OsFacts &os = Host::instance().os();
    const QList<int> load = os.cpuLoadPercent();
    // The larger of the two counts, so that neither a package nor a load reading is dropped: two
    // packages with one reading give CPU0 its load and CPU1 a null.
    const int packages = qMax(os.processorPackages(), int(load.size()));
    const int simulatedClock =
        simulatedWmi() ? machine().value(QLatin1String("cpu")).toObject().value(QLatin1String("maxClockSpeedMHz")).toInt()
                    : 0;
    QList<WmiObject> result;
    for (int i = 0; i < packages; ++i) {
        // A simulated clock applies to every package; a missing or zero one falls through to the
        // host's value for package i.
        const int clock = simulatedClock > 0 ? simulatedClock : wmilinux::maxClockSpeedMHz(i);
        result << WmiObject(QStringLiteral("Win32_Processor"),
                            Properties{{QStringLiteral("DeviceID"), WmiValue::fromBstr(QStringLiteral("CPU%1").arg(i))},
                                       {QStringLiteral("LoadPercentage"),
                                        i < load.size() ? WmiValue::fromI4(load.at(i)) : WmiValue::null()},
                                       {QStringLiteral("MaxClockSpeed"), uint32Value(quint64(qMax(clock, 0)))}});
    }
    return result;
}

// The name is null when netbiosName fails. The memory size is text because WMI hands out 64-bit
// integers as strings.
QList<WmiObject> computerSystem()
{
    OsFacts &os = Host::instance().os();
    QString name;
    const bool named = Host::instance().identity().netbiosName(&name);
    return {WmiObject(QStringLiteral("Win32_ComputerSystem"),
                      Properties{{QStringLiteral("Name"), named ? WmiValue::fromBstr(name) : WmiValue::null()},
                                 {QStringLiteral("NumberOfProcessors"), uint32Value(quint64(os.processorPackages()))},
                                 {QStringLiteral("TotalPhysicalMemory"),
                                  WmiValue::fromBstr(QString::number(os.totalPhysicalMemoryBytes()))}})};
}

QList<WmiObject> operatingSystem()
{
    OsFacts &os = Host::instance().os();
    const OsFacts::Version v = os.version();
    // A boot time of zero or less counts as unknown and yields null instead of a date around the
    // epoch.
    const qint64 boot = os.lastBootUtcMs();
    return {WmiObject(
        QStringLiteral("Win32_OperatingSystem"),
        Properties{{QStringLiteral("Caption"), WmiValue::fromBstr(os.caption())},
                   {QStringLiteral("Version"), WmiValue::fromBstr(QStringLiteral("%1.%2.%3").arg(v.major).arg(v.minor).arg(v.build))},
                   {QStringLiteral("FreePhysicalMemory"), WmiValue::fromBstr(QString::number(os.freePhysicalMemoryKiB()))},
                   {QStringLiteral("LastBootUpTime"), boot > 0 ? WmiValue::fromBstr(cimDateTime(boot)) : WmiValue::null()}})};
}

QList<WmiObject> computerSystemProduct()
{
    // The simulated UUID wins when there is one, otherwise the host is asked. If that is empty
    // too, the property is null and not an empty string.
    QString uuid = simulatedWmi() ? machine().value(QLatin1String("biosUuid")).toString() : QString();
    if (uuid.isEmpty())
        uuid = wmilinux::productUuid();
    return {WmiObject(QStringLiteral("Win32_ComputerSystemProduct"),
                      Properties{{QStringLiteral("UUID"), uuid.isEmpty() ? WmiValue::null() : WmiValue::fromBstr(uuid)}})};
}

// The performance-counter instances of the Remote Desktop sessions that have a user on
// them, named as the system names them: a connected session by its WinStation, in lower
// case with a blank for "#" ("rdp-tcp 0"), a disconnected one by its id and "Disc". The
// counters come from the session's "perf" member; a counter it lacks reads 0.
QList<WmiObject> sessionCounterInstances(const QString &className, const QStringList &dwordCounters,
                                         const QStringList &qwordCounters)
{
    const auto model = sessionsmodel::load(Host::instance().hostRoot());
    QList<WmiObject> result;
    for (const sessionsmodel::Session &session : model->sessions) {
        // Sessions in the WtsDown or WtsReset state are left out even when they still have a user.
        if (!session.hasUser() || session.state == int(WtsDown) || session.state == int(WtsReset))
            continue;
        const QString name = session.state == int(WtsDisconnected)
                                 ? QStringLiteral("%1 Disc").arg(session.id)
                                 : session.station.toLower().replace(QLatin1Char('#'), QLatin1Char(' '));
        Properties properties{{QStringLiteral("Name"), WmiValue::fromBstr(name)}};
        // The two lists differ in the default for an absent counter: the number 0 here, the text
        // "0" below, as 64-bit values travel as strings. A counter stored as null stays null.
        for (const QString &counter : dwordCounters) {
            const QJsonValue value = session.perf.value(counter);
            properties.append({counter, value.isUndefined() ? WmiValue::fromI4(0) : valueFromJson(value)});
        }
        for (const QString &counter : qwordCounters) {
            const QJsonValue value = session.perf.value(counter);
            properties.append({counter, value.isUndefined() ? WmiValue::fromBstr(QStringLiteral("0")) : valueFromJson(value)});
        }
        result << WmiObject(className, properties);
    }
    return result;
}

// The second list holds the counters handled as 64-bit, so a session without perf data still
// reports PrivateBytes as the text "0".
QList<WmiObject> terminalServicesSessions()
{
    return sessionCounterInstances(
        QStringLiteral("Win32_PerfFormattedData_TermService_TerminalServicesSession"),
        {QStringLiteral("HandleCount"), QStringLiteral("PageFaultsPersec"), QStringLiteral("PercentUserTime"),
         QStringLiteral("ThreadCount")},
        {QStringLiteral("PageFileBytes"), QStringLiteral("PercentProcessorTime"), QStringLiteral("PrivateBytes")});
}

QList<WmiObject> remoteFxNetwork()
{
    return sessionCounterInstances(
        QStringLiteral("Win32_PerfFormattedData_Counters_RemoteFXNetwork"),
        {QStringLiteral("CurrentTCPRTT"), QStringLiteral("CurrentUDPRTT"), QStringLiteral("CurrentTCPBandwidth"),
         QStringLiteral("CurrentUDPBandwidth"), QStringLiteral("TotalReceivedRate"), QStringLiteral("TotalSentRate"),
         QStringLiteral("TCPReceivedRate"), QStringLiteral("TCPSentRate"), QStringLiteral("UDPReceivedRate"),
         QStringLiteral("UDPSentRate"), QStringLiteral("LossRate"), QStringLiteral("RetransmissionRate")},
        {});
}

// Holds a function instead of rows, so the values are worked out anew each time classTable falls
// back to a built-in.
struct BuiltIn {
    const char *className;
    QList<WmiObject> (*instances)();
};

// builtInOf offers these in root\cimv2 only. A new class that has a key also needs an entry in
// knownKeys, or its table comes back without keys.
constexpr BuiltIn kBuiltIns[] = {
    {"Win32_Processor", &processors},
    {"Win32_ComputerSystem", &computerSystem},
    {"Win32_OperatingSystem", &operatingSystem},
    {"Win32_ComputerSystemProduct", &computerSystemProduct},
    {"Win32_PerfFormattedData_TermService_TerminalServicesSession", &terminalServicesSessions},
    {"Win32_PerfFormattedData_Counters_RemoteFXNetwork", &remoteFxNetwork},
};

// The member of object whose name matches without case; empty when none.
QString memberName(const QJsonObject &object, const QString &name)
{
    // An exact match is taken first, so it wins over a member that differs only in case.
    if (object.contains(name))
        return name;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return {};
}

QString namespaceMember(const QJsonObject &namespaces, const QString &ns)
{
    for (auto it = namespaces.constBegin(); it != namespaces.constEnd(); ++it) {
        // Only the stored name is normalised here; callers have to pass ns in normal form already.
        if (WmiLocator::normalNamespace(it.key()).compare(ns, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return {};
}

QJsonObject wmiFile()
{
    return Host::instance().state().read(WmiLocator::fileName());
}

WmiObject objectFromJson(const QString &className, const QJsonObject &row)
{
    Properties properties;
    for (auto it = row.constBegin(); it != row.constEnd(); ++it) {
        // The class name is passed in separately, so it must not show up as a property as well.
        if (it.key() != kClassMember)
            properties.append({it.key(), valueFromJson(it.value())});
    }
    return WmiObject(className, properties);
}

QJsonObject objectToJson(const WmiObject &object)
{
    QJsonObject row;
    const QStringList names = object.propertyNames();
    for (const QString &name : names) {
        WmiValue value;
        object.get(name, &value);
        row.insert(name, valueToJson(value));
    }
    return row;
}

QStringList keysOf(const QString &className, const QJsonObject &table)
{
    QStringList keys;
    // Keys listed in the file take precedence over knownKeys; a missing or empty list falls back
    // to it.
    const QJsonArray listed = table.value(kKeys).toArray();
    for (const QJsonValue &key : listed)
        keys << key.toString();
    return keys.isEmpty() ? knownKeys(className) : keys;
}

bool sameKeys(const QStringList &keys, const WmiObject &a, const WmiObject &b)
{
    // With no keys the loop does not run and any two objects count as equal, so putInstance rules
    // that case out before it calls.
    for (const QString &key : keys) {
        WmiValue left;
        WmiValue right;
        if (failed(a.get(key, &left)) || failed(b.get(key, &right)))
            return false;
        // Compared as text because the types can differ between the file and the caller: the
        // number 5 and the string "5" are the same key. A value that cannot be converted matches
        // nothing.
        WmiValue leftText;
        WmiValue rightText;
        if (failed(left.changeType(WmiValue::Bstr, &leftText)) || failed(right.changeType(WmiValue::Bstr, &rightText))
            || leftText.data().toString().compare(rightText.data().toString(), Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

// Edits the class table of wmi.json that the namespace and class name select, creating
// both when create is set.
HResult editTable(const QString &ns, const QString &className, bool create,
                  const std::function<HResult(QJsonObject &table, const QString &storedClass)> &edit)
{
    HResult result = HrOk;
    const bool written = Host::instance().state().update(WmiLocator::fileName(), [&](QJsonObject &file) {
        // QJsonObject hands out copies, so each level is taken out here, edited, and put back from
        // the inside outwards below. Leaving early drops the copies, and file keeps its old
        // content.
        QJsonObject namespaces = file.value(kNamespaces).toObject();
        QString nsMember = namespaceMember(namespaces, ns);
        QJsonObject classes = namespaces.value(nsMember).toObject();
        QString classMember = nsMember.isEmpty() ? QString() : memberName(classes, className);
        // An existing member is used under its stored spelling; the caller's spelling serves only
        // for a new one. Otherwise "win32_foo" would start a second table beside "Win32_Foo".
        if (classMember.isEmpty()) {
            if (!create) {
                result = HrWbemNotFound;
                return false;
            }
            if (nsMember.isEmpty())
                nsMember = ns;
            classMember = className;
        }
        QJsonObject table = classes.value(classMember).toObject();
        result = edit(table, classMember);
        if (failed(result))
            return false;
        classes.insert(classMember, table);
        namespaces.insert(nsMember, classes);
        file.insert(kNamespaces, namespaces);
        return true;
    });
    return written ? result : HrWbemFailed;
}

const BuiltIn *builtInOf(const QString &ns, const QString &className)
{
    if (ns.compare(kCimV2, Qt::CaseInsensitive) != 0)
        return nullptr;
    for (const BuiltIn &builtIn : kBuiltIns) {
        if (className.compare(QLatin1String(builtIn.className), Qt::CaseInsensitive) == 0)
            return &builtIn;
    }
    return nullptr;
}

}  // namespace

bool namespaceExists(const QString &ns)
{
    // These two exist without an entry in the file; the built-in classes need the first even when
    // nothing has been stored.
    if (ns.compare(kCimV2, Qt::CaseInsensitive) == 0
        || ns.compare(QLatin1String("root\\cimv2\\TerminalServices"), Qt::CaseInsensitive) == 0)
        return true;
    return !namespaceMember(wmiFile().value(kNamespaces).toObject(), ns).isEmpty();
}

std::optional<ClassTable> classTable(const QString &ns, const QString &className)
{
    const QJsonObject namespaces = wmiFile().value(kNamespaces).toObject();
    const QJsonObject classes = namespaces.value(namespaceMember(namespaces, ns)).toObject();
    const QString member = memberName(classes, className);
    // A stored table is used even when it has no instances, and its rows are not mixed with
    // built-in ones.
    if (!member.isEmpty()) {
        const QJsonObject table = classes.value(member).toObject();
        ClassTable result;
        result.className = member;
        result.keys = keysOf(member, table);
        const QJsonArray rows = table.value(kInstances).toArray();
        for (const QJsonValue &row : rows)
            result.instances << objectFromJson(member, row.toObject());
        return result;
    }
    // The rows are computed at this moment and have no place in the file. The builtIn flag tells
    // putInstance and deleteInstance to refuse them.
    if (const BuiltIn *builtIn = builtInOf(ns, className)) {
        ClassTable result;
        result.className = QLatin1String(builtIn->className);
        result.keys = knownKeys(result.className);
        result.instances = builtIn->instances();
        result.builtIn = true;
        return result;
    }
    return std::nullopt;
}

// Derives the class definition from its data: the keys first, then each property name seen in an
// instance, taken once whatever its case. With the key Name, rows holding {Name, Mode} and {name,
// Level} give Name, Mode, Level, all null.
WmiObject classObject(const ClassTable &table)
{
    Properties properties;
    const auto add = [&properties](const QString &name) {
        for (const auto &existing : std::as_const(properties)) {
            if (existing.first.compare(name, Qt::CaseInsensitive) == 0)
                return;
        }
        properties.append({name, WmiValue::null()});
    };
    for (const QString &key : table.keys)
        add(key);
    for (const WmiObject &instance : table.instances) {
        const QStringList names = instance.propertyNames();
        for (const QString &name : names)
            add(name);
    }
    // Marked as a class so that spawnInstance accepts it.
    return WmiObject(table.className, properties, true);
}

HResult putInstance(const QString &ns, const WmiObject &instance)
{
    if (!instance.isValid() || instance.isClass())
        return HrInvalidArg;
    // A row stored for a built-in would create a table that hides the computed values from then
    // on. A class found in neither source is accepted, and the edit creates it.
    const std::optional<ClassTable> existing = classTable(ns, instance.className());
    if (existing && existing->builtIn)
        return HrWbemProviderNotCapable;
    return editTable(ns, instance.className(), true, [&](QJsonObject &table, const QString &storedClass) {
        // Each key needs a value, or the row could not be found again by its key. The check
        // returns before the table is changed.
        const QStringList keys = keysOf(storedClass, table);
        for (const QString &key : keys) {
            WmiValue value;
            if (failed(instance.get(key, &value)) || value.type() == WmiValue::Null
                || value.type() == WmiValue::Empty)
                return HrInvalidArg;
        }
        QJsonArray rows = table.value(kInstances).toArray();
        const QJsonObject row = objectToJson(instance);
        int index = -1;
        // Without keys there is nothing to tell rows apart, so the search is skipped and the row
        // is appended.
        for (int i = 0; i < rows.size() && !keys.isEmpty(); ++i) {
            if (sameKeys(keys, objectFromJson(storedClass, rows.at(i).toObject()), instance)) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            rows.append(row);
        } else {
            // An update keeps the properties the new instance does not carry.
            QJsonObject merged = rows.at(index).toObject();
            // Updating {Name: A, Mode: 1} with {Name: A, Level: 2} gives {Name: A, Mode: 1, Level:
            // 2}. A null carried by the new instance does replace the stored value.
            for (auto it = row.constBegin(); it != row.constEnd(); ++it)
                merged.insert(it.key(), it.value());
            rows.replace(index, merged);
        }
        table.insert(kInstances, rows);
        return HrOk;
    });
}

HResult deleteInstance(const QString &ns, const wql::ObjectPath &path)
{
    const std::optional<ClassTable> existing = classTable(ns, path.className);
    if (!existing)
        return HrWbemNotFound;
    if (existing->builtIn)
        return HrWbemProviderNotCapable;
    // create is false here, so a deletion cannot leave a new, empty namespace or class behind.
    return editTable(ns, path.className, false, [&](QJsonObject &table, const QString &storedClass) {
        QJsonArray rows = table.value(kInstances).toArray();
        for (int i = 0; i < rows.size(); ++i) {
            const WmiObject instance = objectFromJson(storedClass, rows.at(i).toObject());
            // A singleton path takes the first row without comparing keys. At most one row is
            // removed, and returning at once means the indexes shifted by removeAt are not used
            // again.
            if (path.singleton || wql::matchesKeys(path, instance)) {
                rows.removeAt(i);
                table.insert(kInstances, rows);
                return HrOk;
            }
        }
        return HrWbemNotFound;
    });
}

WmiValue valueFromJson(const QJsonValue &json)
{
    switch (json.type()) {
    case QJsonValue::String:
        return WmiValue::fromBstr(json.toString());
    case QJsonValue::Bool:
        return WmiValue::fromBool(json.toBool());
    // JSON has one number type, so the WMI type follows from the value: 1.5 becomes R8, -5 and 7
    // become I4, 4294967295 becomes an I4 of -1, and 5000000000 becomes the text "5000000000".
    case QJsonValue::Double: {
        const double number = json.toDouble();
        // The finite test is needed because floor leaves an infinity equal to itself, which would
        // then pass as a whole number.
        if (!std::isfinite(number) || std::floor(number) != number)
            return WmiValue::fromR8(number);
        // qint64 ends near 9.22e18, so numbers from here on are turned into text before the cast
        // below could overflow.
        if (std::fabs(number) >= 9.0e18)
            return WmiValue::fromBstr(QString::number(number, 'f', 0));
        const qint64 integer = qint64(number);
        // The range joins the signed and the unsigned 32-bit ranges, since both travel as I4 with
        // the same bits, as in uint32Value.
        if (integer >= std::numeric_limits<qint32>::min() && integer <= std::numeric_limits<quint32>::max())
            return WmiValue::fromI4(qint32(quint32(integer)));
        return WmiValue::fromBstr(QString::number(integer));
    }
    case QJsonValue::Object: {
        const QJsonObject object = json.toObject();
        // objectFromJson calls back here for each member, so objects nested in objects are
        // converted as well.
        return WmiValue::fromObject(objectFromJson(object.value(kClassMember).toString(), object));
    }
    // Arrays end up here too and are read as null.
    default:
        return WmiValue::null();
    }
}

QJsonValue valueToJson(const WmiValue &value)
{
    switch (value.type()) {
    case WmiValue::I4:
    case WmiValue::Int:
        return value.data().toInt();
    case WmiValue::UI4:
        // Widened to qint64 so that values above 2147483647 stay positive in the file.
        return qint64(value.data().toUInt());
    case WmiValue::Bool:
        // Any non-zero number counts as true, which covers the -1 that VARIANT_TRUE stands for on
        // Windows.
        return value.data().toInt() != 0;
    case WmiValue::Bstr:
        return value.data().toString();
    case WmiValue::R8:
        return value.data().toDouble();
    case WmiValue::Object: {
        const WmiObject object = value.object();
        QJsonObject json = objectToJson(object);
        // Stores the class name beside the properties, where valueFromJson looks for it when the
        // object is read back.
        json.insert(kClassMember, object.className());
        return json;
    }
    // Both share one JSON form, so an Empty value reads back as Null.
    case WmiValue::Empty:
    case WmiValue::Null:
        break;
    }
    return QJsonValue::Null;
}

}  // namespace vplat::wmiprov
