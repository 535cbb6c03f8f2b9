#include "vplat/wmi.h"

#include "vplat/com.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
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

struct WmiCallCounts {
    QMutex lock;
    QHash<QString, quint64> counts;
};

WmiCallCounts &callCounts()
{
    static WmiCallCounts counts;
    return counts;
}

void countCall(const char *operation)
{
    WmiCallCounts &counts = callCounts();
    const QMutexLocker locker(&counts.lock);
    ++counts.counts[QLatin1String(operation)];
}

std::optional<qint64> injected(const char *operation, const QVariantMap &arguments)
{
    return Host::instance().faults().take(QStringLiteral("wmi"), QLatin1String(operation), arguments);
}

}  // namespace

struct WmiServices::State {
    QString ns;
    std::atomic<quint32> authnLevel{kDefaultAuthnLevel};
    std::atomic<quint32> impersonationLevel{kDefaultImpersonationLevel};
    std::atomic<bool> released{false};
};

struct WmiRefresher::State {
};

void WmiRefresher::release()
{
    if (m_state)
        countCall("releaseRefresher");
    m_state.reset();
}

HResult WmiEnumerator::next(int timeoutMs, WmiObject *object)
{
    Q_UNUSED(timeoutMs)
    countCall("next");
    if (!m_objects || !m_position)
        return HrPointer;
    if (!object)
        return HrInvalidArg;
    if (const auto code = injected("next", {{QStringLiteral("namespace"), m_namespace},
                                            {QStringLiteral("class"), m_className}}))
        return HResult(*code);
    if (*m_position >= m_objects->size())
        return HrFalse;
    *object = m_objects->at((*m_position)++);
    return HrOk;
}

QString WmiServices::namespacePath() const
{
    return m_state ? m_state->ns : QString();
}

void WmiServices::release()
{
    if (m_state) {
        countCall("release");
        m_state->released = true;
    }
}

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
    if (const auto code = injected("createInstanceEnum", {{QStringLiteral("namespace"), m_state->ns},
                                                          {QStringLiteral("class"), className}}))
        return HResult(*code);
    const std::optional<wmiprov::ClassTable> table = wmiprov::classTable(m_state->ns, className);
    if (!table)
        return HrWbemInvalidClass;
    enumerator->m_objects = std::make_shared<QList<WmiObject>>(table->instances);
    enumerator->m_position = std::make_shared<int>(0);
    enumerator->m_namespace = m_state->ns;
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
    const bool valid = wql::parseQuery(query, &parsed);
    if (const auto code = injected("execQuery", {{QStringLiteral("namespace"), m_state->ns},
                                                 {QStringLiteral("query"), query},
                                                 {QStringLiteral("class"), parsed.className}}))
        return HResult(*code);
    if (!valid || language.compare(QLatin1String("WQL"), Qt::CaseInsensitive) != 0)
        return HrWbemInvalidQuery;
    const std::optional<wmiprov::ClassTable> table = wmiprov::classTable(m_state->ns, parsed.className);
    if (!table)
        return HrWbemInvalidClass;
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

HResult WmiServices::getObject(const QString &objectPath, WmiObject *object)
{
    countCall("getObject");
    if (const HResult hr = ready(); failed(hr))
        return hr;
    if (!object)
        return HrInvalidArg;
    wql::ObjectPath path;
    const bool valid = wql::parseObjectPath(objectPath, &path);
    if (const auto code = injected("getObject", {{QStringLiteral("namespace"), m_state->ns},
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
    if (const auto code = injected("putInstance", {{QStringLiteral("namespace"), m_state->ns},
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
    if (const auto code = injected("deleteInstance", {{QStringLiteral("namespace"), m_state->ns},
                                                      {QStringLiteral("class"), path.className}}))
        return HResult(*code);
    if (!valid || path.isClass())
        return HrWbemInvalidObjectPath;
    return wmiprov::deleteInstance(m_state->ns, path);
}

QString WmiLocator::fileName()
{
    return QStringLiteral("wmi.json");
}

QString WmiLocator::normalNamespace(const QString &namespacePath)
{
    QString path = namespacePath.trimmed();
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (path.startsWith(QLatin1String("\\\\"))) {
        const int end = path.indexOf(QLatin1Char('\\'), 2);
        const QString server = path.mid(2, end < 0 ? -1 : end - 2);
        if (server != QLatin1String(".") && server.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            return {};
        path = end < 0 ? QString() : path.mid(end + 1);
    }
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
    if (ns.isEmpty())
        return namespacePath.trimmed().startsWith(QLatin1String("\\\\")) ? HrRpcServerUnavailable
                                                                          : HrWbemInvalidNamespace;
    if (const auto code = injected("connectServer", {{QStringLiteral("namespace"), ns}}))
        return HResult(*code);
    if (!wmiprov::namespaceExists(ns))
        return HrWbemInvalidNamespace;
    auto state = std::make_shared<WmiServices::State>();
    state->ns = ns;
    services->m_state = std::move(state);
    return HrOk;
}

HResult WmiLocator::createRefresher(WmiRefresher *refresher)
{
    countCall("createRefresher");
    if (!comInitializedOnThisThread())
        return HrCoNotInitialized;
    if (!refresher)
        return HrInvalidArg;
    if (const auto code = injected("createRefresher", {}))
        return HResult(*code);
    refresher->m_state = std::make_shared<WmiRefresher::State>();
    return HrOk;
}

quint64 WmiLocator::callCount(const QString &operation)
{
    WmiCallCounts &counts = callCounts();
    const QMutexLocker locker(&counts.lock);
    return counts.counts.value(operation);
}

void WmiLocator::resetCallCounts()
{
    WmiCallCounts &counts = callCounts();
    const QMutexLocker locker(&counts.lock);
    counts.counts.clear();
}

}  // namespace vplat
