/*
 * Serves WMI-style calls from the class tables of wmiprov. WmiLocator::connectServer creates the
 * state behind a WmiServices, whose methods look up a table and hand out objects or a
 * WmiEnumerator over a list fixed at that moment. High-performance reads take another path:
 * createRefresher, addEnum, then refresh, which replaces the object list shared with the caller's
 * WmiHiPerfEnum, and finally WmiObjectAccess reads by property handle. Most operations count
 * themselves first, check state and arguments, ask for an injected fault and only then do the
 * work. Call counts, property handles and the refresh hook are shared by the whole process.
 */
#include "vplat/wmi.h"

#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "core/callcounter.h"
#include "core/wmiproviders.h"
#include "core/wmiquery.h"

#include <QHash>
#include <QMutex>
#include <atomic>

namespace vplat {

namespace {

// The authentication level a local connection starts with (packet privacy).
constexpr quint32 kDefaultAuthnLevel = 6;
constexpr quint32 kDefaultImpersonationLevel = 2;

// Built on first use, so it does not depend on the order in which static objects are initialised.
// The counts cover all connections and refreshers together.
CallCounter &wmiCallCounts()
{
    static CallCounter counts;
    return counts;
}

void countCall(const char *operation)
{
    wmiCallCounts().count(operation);
}

// An empty optional means no fault applies. Apart from WmiHiPerfEnum::objects, callers return a
// present code as it is, so even a success code ends the call before any result is written.
std::optional<qint64> wmiFault(const char *operation, const QVariantMap &arguments)
{
    return Host::instance().faults().take(QStringLiteral("wmi"), QLatin1String(operation), arguments);
}

}  // namespace

// The namespace is set before the state is handed to a WmiServices and stays fixed, so it needs no
// lock. The other fields can change during the connection and are atomic.
struct WmiServices::State {
    QString ns;
    std::atomic<quint32> authnLevel{kDefaultAuthnLevel};
    std::atomic<quint32> impersonationLevel{kDefaultImpersonationLevel};
    std::atomic<bool> released{false};
};

// One instance is shared by a refresher entry and the caller's enumerator. The refresher replaces
// objects under the lock, and the enumerator reads them under the same lock.
struct WmiHiPerfEnum::State {
    QMutex lock;
    QList<WmiObject> objects;
    // What the getObjects fault point matches on; set before the enumerator is handed out.
    QString ns;
    QString className;
};

struct WmiRefresher::State {
    struct Entry {
        qint32 id = 0;
        QString ns;
        QString className;
        // Sharing this state is how refresh() reaches the caller's enumerator. It also keeps the
        // enumerator's last objects alive after the entry or the refresher is gone.
        std::shared_ptr<WmiHiPerfEnum::State> hiPerfEnum;
    };
    QMutex lock;
    // Ids keep counting up and are not reused after a removal, so an old id cannot hit a newer
    // entry.
    qint32 nextId = 1;
    QList<Entry> entries;
};

namespace {

// Handles are handed out per property name for the life of the process.
struct WmiPropertyHandles {
    // Guards both containers, which have to grow together: byName finds the handle for a name,
    // names finds the name for a handle.
    QMutex lock;
    QHash<QString, qint32> byName;
    QStringList names;   // handle n is names[n - 1]
};

WmiPropertyHandles &propertyHandles()
{
    static WmiPropertyHandles handles;
    return handles;
}

QMutex &refreshHookLock()
{
    static QMutex lock;
    return lock;
}

std::function<void()> &refreshHook()
{
    static std::function<void()> hook;
    return hook;
}

// Accepts 32-bit types only. An I4 of -1 becomes 4294967295, because the cast to quint32 comes
// before the widening to 64 bits; widening first would give a far larger number.
bool wholeUnsigned(const WmiValue &value, quint64 *result)
{
    switch (value.type()) {
    case WmiValue::I4:
    case WmiValue::Int:
        // WMI hands uint32 out as VT_I4 with the same bits.
        *result = quint32(value.data().toInt());
        return true;
    case WmiValue::UI4:
        *result = value.data().toUInt();
        return true;
    default:
        return false;
    }
}

}  // namespace

WmiObjectAccess::WmiObjectAccess(const WmiObject &object)
    : m_object(object)
{
}

// The property must exist on this object, but the handle stands for the name alone and can be used
// on other objects. Names differing only in case share a handle.
HResult WmiObjectAccess::propertyHandle(const QString &name, qint32 *handle) const
{
    if (!handle)
        return HrInvalidArg;
    *handle = 0;
    WmiValue value;
    if (isNull() || failed(m_object.get(name, &value)))
        return HrWbemNotFound;
    WmiPropertyHandles &handles = propertyHandles();
    const QMutexLocker locker(&handles.lock);
    const QString key = name.toLower();
    auto it = handles.byName.constFind(key);
    if (it == handles.byName.constEnd()) {
        // Appending first makes the new size the handle: the first name gets 1 and is found at
        // index 0. Handle 0 stays free to mean "none".
        handles.names << key;
        it = handles.byName.insert(key, qint32(handles.names.size()));
    }
    *handle = it.value();
    return HrOk;
}

// Shared first step of the read methods. Names are stored in lower case, so this relies on
// WmiObject::get finding properties regardless of case.
HResult WmiObjectAccess::valueOf(qint32 handle, WmiValue *value) const
{
    QString name;
    {
        WmiPropertyHandles &handles = propertyHandles();
        const QMutexLocker locker(&handles.lock);
        // Checked before the null object test, so an unknown handle gives HrInvalidArg even on a
        // null object. The name is copied out to let the lock go before the object is read.
        if (handle <= 0 || handle > handles.names.size())
            return HrInvalidArg;
        name = handles.names.at(handle - 1);
    }
    if (isNull())
        return HrPointer;
    return m_object.get(name, value);
}

// A NULL or text property is a type mismatch, not zero. A null value pointer is allowed and leaves
// just the check.
HResult WmiObjectAccess::readDword(qint32 handle, quint32 *value) const
{
    WmiValue raw;
    if (const HResult hr = valueOf(handle, &raw); failed(hr))
        return hr;
    quint64 whole = 0;
    if (!wholeUnsigned(raw, &whole))
        return HrWbemTypeMismatch;
    if (value)
        *value = quint32(whole);
    return HrOk;
}

HResult WmiObjectAccess::readQword(qint32 handle, quint64 *value) const
{
    WmiValue raw;
    if (const HResult hr = valueOf(handle, &raw); failed(hr))
        return hr;
    quint64 whole = 0;
    // WMI hands 64-bit integers out as text, so "8589934592" is parsed to that number here. Empty
    // or non-numeric text is a mismatch; 32-bit values take the other branch.
    if (raw.type() == WmiValue::Bstr) {
        bool ok = false;
        whole = raw.data().toString().toULongLong(&ok);
        if (!ok)
            return HrWbemTypeMismatch;
    } else if (!wholeUnsigned(raw, &whole)) {
        return HrWbemTypeMismatch;
    }
    if (value)
        *value = whole;
    return HrOk;
}

// NULL reads as an empty string with HrOk, unlike in the numeric reads, where it is a mismatch.
// Numbers are not converted to text.
HResult WmiObjectAccess::readText(qint32 handle, QString *value) const
{
    WmiValue raw;
    if (const HResult hr = valueOf(handle, &raw); failed(hr))
        return hr;
    if (raw.type() == WmiValue::Null || raw.type() == WmiValue::Empty) {
        if (value)
            *value = QString();
        return HrOk;
    }
    if (raw.type() != WmiValue::Bstr)
        return HrWbemTypeMismatch;
    if (value)
        *value = raw.data().toString();
    return HrOk;
}

// Returns what the last refresh stored; between addEnum and the first refresh the list is empty.
// The caller's list is cleared even when a fault then ends the call.
HResult WmiHiPerfEnum::objects(QList<WmiObjectAccess> *objects) const
{
    if (!m_state)
        return HrPointer;
    if (!objects)
        return HrInvalidArg;
    objects->clear();
    bool nullFirst = false;
    if (const auto code = wmiFault("getObjects", {{QStringLiteral("namespace"), m_state->ns},
                                                  {QStringLiteral("class"), m_state->className}})) {
        // A failing code is returned, while a success code asks for a null object in front. Three
        // stored objects still give three entries, the first one null; an empty list gives a
        // single null entry.
        if (failed(HResult(*code)))
            return HResult(*code);
        nullFirst = true;
    }
    const QMutexLocker locker(&m_state->lock);
    for (const WmiObject &object : std::as_const(m_state->objects))
        objects->append(WmiObjectAccess(object));
    if (nullFirst) {
        if (objects->isEmpty())
            objects->append(WmiObjectAccess());
        else
            objects->first() = WmiObjectAccess();
    }
    return HrOk;
}

// Counted only while there is state to drop, so a repeated release adds nothing. Enumerators
// already handed out keep their objects.
void WmiRefresher::release()
{
    if (m_state)
        countCall("releaseRefresher");
    m_state.reset();
}

// Registers a class for later refreshes. Both the refresher and the connection must be usable, and
// the id output is optional.
HResult WmiRefresher::addEnum(const WmiServices &services, const QString &className, WmiHiPerfEnum *hiPerfEnum,
                              qint32 *id)
{
    countCall("addEnum");
    if (!m_state)
        return HrPointer;
    if (const HResult hr = services.ready(); failed(hr))
        return hr;
    if (!hiPerfEnum)
        return HrInvalidArg;
    const QString ns = services.namespacePath();
    if (const auto code = wmiFault("addEnum", {{QStringLiteral("namespace"), ns},
                                               {QStringLiteral("class"), className}}))
        return HResult(*code);
    // Only the existence of the class matters here; its instances are not stored until refresh()
    // runs.
    if (!wmiprov::classTable(ns, className))
        return HrWbemInvalidClass;
    State::Entry entry;
    entry.ns = ns;
    entry.className = className;
    entry.hiPerfEnum = std::make_shared<WmiHiPerfEnum::State>();
    entry.hiPerfEnum->ns = ns;
    entry.hiPerfEnum->className = className;
    // The entry is complete before it becomes visible to refresh(). Taking the id and appending
    // under one lock keeps ids unique across threads.
    const QMutexLocker locker(&m_state->lock);
    entry.id = m_state->nextId++;
    m_state->entries.append(entry);
    hiPerfEnum->m_state = entry.hiPerfEnum;
    if (id)
        *id = entry.id;
    return HrOk;
}

// The caller's enumerator stays readable after this but gets no further updates. An unknown or
// already removed id gives HrWbemNotFound.
HResult WmiRefresher::remove(qint32 id, quint32 flags)
{
    Q_UNUSED(flags)
    countCall("remove");
    if (!m_state)
        return HrPointer;
    if (const auto code = wmiFault("remove", {{QStringLiteral("id"), id}}))
        return HResult(*code);
    const QMutexLocker locker(&m_state->lock);
    for (qsizetype i = 0; i < m_state->entries.size(); ++i) {
        if (m_state->entries.at(i).id == id) {
            m_state->entries.removeAt(i);
            return HrOk;
        }
    }
    return HrWbemNotFound;
}

HResult WmiRefresher::refresh(quint32 flags)
{
    Q_UNUSED(flags)
    countCall("refresh");
    {
        // The hook runs before any check, so it is called even on a refresher without state, and
        // data it changes is picked up by this same refresh. It runs with the lock held and
        // therefore must not call refresh() or setRefreshHook() itself.
        const QMutexLocker locker(&refreshHookLock());
        if (refreshHook())
            refreshHook()();
    }
    if (!m_state)
        return HrPointer;
    if (!comInitializedOnThisThread())
        return HrCoNotInitialized;
    if (const auto code = wmiFault("refresh", {}))
        return HResult(*code);
    QList<State::Entry> entries;
    {
        const QMutexLocker locker(&m_state->lock);
        // Working on a copy frees the refresher's lock while tables are fetched. An entry removed
        // meanwhile is still updated, since the copy keeps its state alive.
        entries = m_state->entries;
    }
    for (const State::Entry &entry : std::as_const(entries)) {
        // The table is fetched before the enumerator's lock is taken, so readers wait just for the
        // exchange of the list. A class that has disappeared leaves an empty list and does not
        // fail the refresh.
        const std::optional<wmiprov::ClassTable> table = wmiprov::classTable(entry.ns, entry.className);
        const QMutexLocker locker(&entry.hiPerfEnum->lock);
        entry.hiPerfEnum->objects = table ? table->instances : QList<WmiObject>();
    }
    return HrOk;
}

// An empty function switches the hook off. The call waits for a running hook to finish.
void WmiRefresher::setRefreshHook(const std::function<void()> &hook)
{
    const QMutexLocker locker(&refreshHookLock());
    refreshHook() = hook;
}

HResult WmiEnumerator::next(int timeoutMs, WmiObject *object)
{
    Q_UNUSED(timeoutMs)
    countCall("next");
    if (!m_objects || !m_position)
        return HrPointer;
    if (!object)
        return HrInvalidArg;
    if (const auto code = wmiFault("next", {{QStringLiteral("namespace"), m_namespace},
                                            {QStringLiteral("class"), m_className}}))
        return HResult(*code);
    // At the end the position stays where it is and the caller's object is left untouched, so a
    // further call reports HrFalse again.
    if (*m_position >= m_objects->size())
        return HrFalse;
    *object = m_objects->at((*m_position)++);
    return HrOk;
}

QString WmiServices::namespacePath() const
{
    return m_state ? m_state->ns : QString();
}

// Sets a flag and keeps the state, so users of the same state see the release through ready(),
// while namespacePath() still answers.
void WmiServices::release()
{
    if (m_state) {
        countCall("release");
        m_state->released = true;
    }
}

// Gate for the calls that need a live connection. COM is initialised per thread, so a connection
// opened on one thread is refused on another that has not initialised COM.
HResult WmiServices::ready() const
{
    if (!m_state || m_state->released)
        return HrRpcDisconnected;
    if (!comInitializedOnThisThread())
        return HrCoNotInitialized;
    return HrOk;
}

HResult WmiServices::queryAuthenticationLevel(quint32 *level) const
{
    countCall("queryAuthenticationLevel");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    if (level)
        *level = m_state->authnLevel;
    return HrOk;
}

// The new authentication level is what queryAuthenticationLevel reports from then on. A refused
// call changes neither level.
HResult WmiServices::setProxyBlanket(quint32 authnLevel, quint32 impersonationLevel)
{
    countCall("setProxyBlanket");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    m_state->authnLevel = authnLevel;
    m_state->impersonationLevel = impersonationLevel;
    return HrOk;
}

HResult WmiServices::createInstanceEnum(const QString &className, quint32 flags, WmiEnumerator *enumerator)
{
    Q_UNUSED(flags)
    countCall("createInstanceEnum");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    if (!enumerator)
        return HrInvalidArg;
    if (const auto code = wmiFault("createInstanceEnum", {{QStringLiteral("namespace"), m_state->ns},
                                                          {QStringLiteral("class"), className}}))
        return HResult(*code);
    const std::optional<wmiprov::ClassTable> table = wmiprov::classTable(m_state->ns, className);
    if (!table)
        return HrWbemInvalidClass;
    // The enumerator walks its own list, so instances added or deleted later do not show up in it.
    enumerator->m_objects = std::make_shared<QList<WmiObject>>(table->instances);
    enumerator->m_position = std::make_shared<int>(0);
    enumerator->m_namespace = m_state->ns;
    // Takes the spelling from the table, not from the caller, so faults matched in next() see one
    // form of the name.
    enumerator->m_className = table->className;
    return HrOk;
}

HResult WmiServices::execQuery(const QString &language, const QString &query, quint32 flags,
                               WmiEnumerator *enumerator)
{
    Q_UNUSED(flags)
    countCall("execQuery");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    if (!enumerator)
        return HrInvalidArg;
    wql::Query parsed;
    // Parsed before the fault is asked for, because the fault can match on the class. An invalid
    // query leaves the class name empty, and the fault still gets its turn before
    // HrWbemInvalidQuery is returned.
    const bool valid = wql::parseQuery(query, &parsed);
    if (const auto code = wmiFault("execQuery", {{QStringLiteral("namespace"), m_state->ns},
                                                 {QStringLiteral("query"), query},
                                                 {QStringLiteral("class"), parsed.className}}))
        return HResult(*code);
    if (!valid || language.compare(QLatin1String("WQL"), Qt::CaseInsensitive) != 0)
        return HrWbemInvalidQuery;
    const std::optional<wmiprov::ClassTable> table = wmiprov::classTable(m_state->ns, parsed.className);
    if (!table)
        return HrWbemInvalidClass;
    // Filtering happens here in full, so next() has no conditions left to test.
    auto objects = std::make_shared<QList<WmiObject>>();
    for (const WmiObject &instance : table->instances) {
        if (wql::matches(parsed, instance))
            objects->append(instance);
    }
    enumerator->m_objects = objects;
    enumerator->m_position = std::make_shared<int>(0);
    enumerator->m_namespace = m_state->ns;
    enumerator->m_className = table->className;
    return HrOk;
}

// A class path returns the class object, other paths the first matching instance. An unknown class
// gives HrWbemNotFound here, not HrWbemInvalidClass as in the enumerating calls.
HResult WmiServices::getObject(const QString &objectPath, WmiObject *object)
{
    countCall("getObject");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    if (!object)
        return HrInvalidArg;
    wql::ObjectPath path;
    const bool valid = wql::parseObjectPath(objectPath, &path);
    if (const auto code = wmiFault("getObject", {{QStringLiteral("namespace"), m_state->ns},
                                                 {QStringLiteral("path"), objectPath},
                                                 {QStringLiteral("class"), path.className}}))
        return HResult(*code);
    if (!valid)
        return HrWbemInvalidObjectPath;
    const std::optional<wmiprov::ClassTable> table = wmiprov::classTable(m_state->ns, path.className);
    if (!table)
        return HrWbemNotFound;
    if (path.isClass()) {
        *object = wmiprov::classObject(*table);
        return HrOk;
    }
    for (const WmiObject &instance : table->instances) {
        // A singleton path has no keys to compare, so it takes the first instance of the table.
        if (path.singleton || wql::matchesKeys(path, instance)) {
            *object = instance;
            return HrOk;
        }
    }
    return HrWbemNotFound;
}

HResult WmiServices::putInstance(const WmiObject &instance, quint32 flags)
{
    Q_UNUSED(flags)
    countCall("putInstance");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    if (const auto code = wmiFault("putInstance", {{QStringLiteral("namespace"), m_state->ns},
                                                   {QStringLiteral("class"), instance.className()}}))
        return HResult(*code);
    return wmiprov::putInstance(m_state->ns, instance);
}

HResult WmiServices::deleteInstance(const QString &objectPath)
{
    countCall("deleteInstance");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    wql::ObjectPath path;
    const bool valid = wql::parseObjectPath(objectPath, &path);
    if (const auto code = wmiFault("deleteInstance", {{QStringLiteral("namespace"), m_state->ns},
                                                      {QStringLiteral("class"), path.className}}))
        return HResult(*code);
    // A class path has no keys and would match any instance, so it is refused before it reaches
    // the provider. A singleton path is passed on.
    if (!valid || path.isClass())
        return HrWbemInvalidObjectPath;
    return wmiprov::deleteInstance(m_state->ns, path);
}

QString WmiLocator::fileName()
{
    return QStringLiteral("wmi.json");
}

// Reduces the spellings of a local namespace to one: "//./root/cimv2" becomes "root\cimv2". Letter
// case is kept. The result is empty if another machine is named or no namespace remains.
QString WmiLocator::normalNamespace(const QString &namespacePath)
{
    QString path = namespacePath.trimmed();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (path.startsWith(QLatin1String("\\\\"))) {
        // The search starts at index 2, behind the two leading backslashes. For "\\.\root" it
        // finds index 3, so the server is "." and the path continues at index 4.
        const int end = path.indexOf(QLatin1Char('\\'), 2);
        const QString server = path.mid(2, end < 0 ? -1 : end - 2);
        if (server != QLatin1String(".") && server.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return {};
        path = end < 0 ? QString() : path.mid(end + 1);
    }
    // Dropping empty parts removes doubled, leading and trailing separators.
    QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('\\'));
}

HResult WmiLocator::connectServer(const QString &namespacePath, WmiServices *services)
{
    countCall("connectServer");
    if (!comInitializedOnThisThread())
        return HrCoNotInitialized;
    if (!services)
        return HrInvalidArg;
    const QString ns = normalNamespace(namespacePath);
    // An empty namespace has two causes, so the raw text decides: leading backslashes point to a
    // server that cannot be reached, anything else is an invalid namespace.
    if (ns.isEmpty())
        return namespacePath.trimmed().startsWith(QLatin1String("\\\\")) ? HrRpcServerUnavailable
                                                                          : HrWbemInvalidNamespace;
    if (const auto code = wmiFault("connectServer", {{QStringLiteral("namespace"), ns}}))
        return HResult(*code);
    if (!wmiprov::namespaceExists(ns))
        return HrWbemInvalidNamespace;
    // Created only after all checks have passed, so a failed connect leaves the caller's existing
    // connection as it was.
    auto state = std::make_shared<WmiServices::State>();
    state->ns = ns;
    services->m_state = std::move(state);
    return HrOk;
}

// Needs COM on this thread but no connection, since addEnum receives one per class. On success the
// refresher starts with no entries, whatever it held before.
HResult WmiLocator::createRefresher(WmiRefresher *refresher)
{
    countCall("createRefresher");
    if (!comInitializedOnThisThread())
        return HrCoNotInitialized;
    if (!refresher)
        return HrInvalidArg;
    if (const auto code = wmiFault("createRefresher", {}))
        return HResult(*code);
    refresher->m_state = std::make_shared<WmiRefresher::State>();
    return HrOk;
}

// Operations go by the names passed to countCall, such as "execQuery"; releasing a refresher is
// counted as "releaseRefresher", releasing a connection as "release".
quint64 WmiLocator::callCount(const QString &operation)
{
    return wmiCallCounts().value(operation);
}

void WmiLocator::resetCallCounts()
{
    wmiCallCounts().reset();
}

}  // namespace vplat
