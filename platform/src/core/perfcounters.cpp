/*
 * Emulates PDH performance counter queries over a JSON table in the host's state. A caller opens a
 * query, adds counters by path, collects, and then reads the items; reading before the first
 * collection gives HrPdhNoData. Collecting copies the table's values into each counter, so reads
 * return that snapshot until the next collection. The query's state owns its counters, they point
 * back to it weakly, and its lock guards the collected data. The query calls also ask Faults for a
 * code, which they return in place of doing the work.
 */
#include "vplat/perfcounters.h"

#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"

#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>

#include <optional>

namespace vplat {

// Once open turns false it stays so: openQuery makes a new State instead of reviving an old one.
struct PdhQuery::State {
    QMutex lock;
    bool open = true;
    QList<std::shared_ptr<PdhCounter::State>> counters;
};

// The weak pointer avoids an ownership cycle with the query's counter list, and its expiry is how
// a read learns that the query is gone. The fields collected and items are touched only under the
// query's lock.
struct PdhCounter::State {
    QString path;
    std::weak_ptr<PdhQuery::State> query;
    bool collected = false;
    QList<PdhItem> items;
};

namespace {

struct PdhPath {
    QString object;
    QString instance;   // empty when the path names none
    QString counter;
};

// "\Object(instance)\Counter" or "\Object\Counter"; a machine prefix "\\name" is dropped.
bool parsePdhPath(const QString &text, PdhPath *path)
{
    // The instance group is greedy, so it may itself hold parentheses: "\Process(a(1))\Id" gives
    // object "Process", instance "a(1)" and counter "Id".
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(?:\\\\[^\\]+)?\\([^\\(]+)(?:\((.*)\))?\\([^\\]+)$)"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    path->object = match.captured(1);
    path->instance = match.captured(2);
    path->counter = match.captured(3);
    return true;
}

QString pdhRoot(const QString &hostRoot)
{
    return hostRoot.isEmpty() ? Host::instance().hostRoot() : hostRoot;
}

std::optional<qint64> pdhFault(const QString &hostRoot, const char *operation, const QVariantMap &arguments = {})
{
    return Faults(pdhRoot(hostRoot)).take(QStringLiteral("pdh"), QLatin1String(operation), arguments);
}

// The items of a path, or false when the table has no counter it can stand for.
bool lookUp(const QString &hostRoot, const QString &path, QList<PdhItem> *items)
{
    // On each path that returns false the caller's items are left as they were; collectQueryData
    // relies on this to get an empty list.
    PdhPath parsed;
    if (!parsePdhPath(path, &parsed))
        return false;
    const QJsonObject counters =
        StateFiles(pdhRoot(hostRoot)).read(PerfCounters::fileName()).value(QLatin1String("counters")).toObject();
    // Scans all keys because a direct QJsonObject lookup is case-sensitive, while paths here match
    // in any case.
    const auto find = [&counters](const QString &wanted) -> std::optional<QJsonObject> {
        for (auto it = counters.constBegin(); it != counters.constEnd(); ++it) {
            if (it.key().compare(wanted, Qt::CaseInsensitive) == 0)
                return it.value().toObject();
        }
        return std::nullopt;
    };
    const auto collect = [items](const QJsonObject &instances, const QRegularExpression *filter) {
        items->clear();
        for (auto it = instances.constBegin(); it != instances.constEnd(); ++it) {
            if (!filter || filter->match(it.key()).hasMatch())
                items->append({it.key(), it.value().toDouble()});
        }
    };
    // An entry spelled like the whole path wins over the wildcard entry, and its instances are
    // taken unfiltered. This also serves paths that literally ask for "(*)".
    if (const auto exact = find(path.trimmed())) {
        collect(*exact, nullptr);
        return true;
    }
    if (parsed.instance.isEmpty())
        return false;
    // The two-argument arg() substitutes both strings in one pass, so a percent sign inside an
    // object or counter name is not taken for a place marker.
    const auto all = find(QStringLiteral("\\%1(*)\\%2").arg(parsed.object, parsed.counter));
    if (!all)
        return false;
    // The conversion is unanchored, so the anchors are added by hand to make the pattern cover the
    // whole name: "sv*" matches "svchost" but not "xsvchost".
    const QRegularExpression filter(QRegularExpression::wildcardToRegularExpression(
                                        parsed.instance, QRegularExpression::UnanchoredWildcardConversion)
                                        .prepend(QLatin1Char('^'))
                                        .append(QLatin1Char('$')),
                                    QRegularExpression::CaseInsensitiveOption);
    // A filter that matches no instance still succeeds, with an empty list; only a missing table
    // entry is a failure.
    collect(*all, &filter);
    return true;
}

// The bytes PDH would need: the item records plus their names in UTF-16 with the null.
quint32 arrayBytes(const QList<PdhItem> &items)
{
    quint32 bytes = 0;
    for (const PdhItem &item : items)
        bytes += 24 + quint32(item.instanceName.size() + 1) * 2;
    return bytes;
}

}  // namespace

PerfCounters::PerfCounters(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString PerfCounters::fileName()
{
    return QStringLiteral("pdh.json");
}

qint32 PerfCounters::openQuery(PdhQuery *query)
{
    if (!query)
        return HrPdhInvalidArgument;
    if (const auto code = pdhFault(m_hostRoot, "openQuery"))
        return qint32(*code);
    query->m_state = std::make_shared<PdhQuery::State>();
    return 0;
}

qint32 PerfCounters::addCounter(PdhQuery &query, const QString &path, PdhCounter *counter)
{
    if (!query.m_state || !counter)
        return HrPdhInvalidArgument;
    if (const auto code = pdhFault(m_hostRoot, "addCounter", {{QStringLiteral("path"), path}}))
        return qint32(*code);
    PdhPath parsed;
    // Parsed here as well as in lookUp, whose plain false could not tell a malformed path
    // (HrPdhNoCounter) from a well-formed one without a table entry (HrPdhNoObject).
    if (!parsePdhPath(path, &parsed))
        return HrPdhNoCounter;
    QList<PdhItem> items;
    if (!lookUp(m_hostRoot, path, &items))
        return HrPdhNoObject;
    // Taken after the table has been read, so the file access does not hold up other users of the
    // query. The open check must sit under the lock, or a concurrent close could slip in before
    // the append.
    const QMutexLocker locker(&query.m_state->lock);
    if (!query.m_state->open)
        return HrPdhInvalidHandle;
    auto state = std::make_shared<PdhCounter::State>();
    state->path = path;
    state->query = query.m_state;
    query.m_state->counters.append(state);
    counter->m_state = state;
    return 0;
}

qint32 PerfCounters::addEnglishCounter(PdhQuery &query, const QString &path, PdhCounter *counter)
{
    return addCounter(query, path, counter);
}

qint32 PerfCounters::collectQueryData(PdhQuery &query)
{
    if (!query.m_state)
        return HrPdhInvalidHandle;
    if (const auto code = pdhFault(m_hostRoot, "collectQueryData"))
        return qint32(*code);
    const QMutexLocker locker(&query.m_state->lock);
    if (!query.m_state->open)
        return HrPdhInvalidHandle;
    if (query.m_state->counters.isEmpty())
        return HrPdhNoData;
    for (const auto &counter : std::as_const(query.m_state->counters)) {
        QList<PdhItem> items;
        // A counter whose object went away since it was added reads as no instances.
        lookUp(m_hostRoot, counter->path, &items);
        counter->items = items;
        counter->collected = true;
    }
    return 0;
}

qint32 PerfCounters::formattedCounterArray(const PdhCounter &counter, quint32 format, quint32 *bufferBytes,
                                           QList<PdhItem> *items)
{
    Q_UNUSED(format)
    if (!counter.m_state || !bufferBytes)
        return HrPdhInvalidArgument;
    if (const auto code = pdhFault(m_hostRoot, "formattedCounterArray"))
        return qint32(*code);
    // The strong reference keeps the state, and the mutex inside it, alive until the locker
    // declared after it has been released.
    const std::shared_ptr<PdhQuery::State> query = counter.m_state->query.lock();
    if (!query)
        return HrPdhInvalidHandle;
    const QMutexLocker locker(&query->lock);
    if (!query->open)
        return HrPdhInvalidHandle;
    if (!counter.m_state->collected)
        return HrPdhNoData;
    const quint32 needed = arrayBytes(counter.m_state->items);
    // Supports the usual two calls: the first, with 0 bytes or no items pointer, learns the needed
    // size and gets HrPdhMoreData; the second passes that size and receives the items. A
    // collection that grew in between just yields HrPdhMoreData again.
    if (*bufferBytes < needed || !items) {
        *bufferBytes = needed;
        return HrPdhMoreData;
    }
    *items = counter.m_state->items;
    return 0;
}

qint32 PerfCounters::closeQuery(PdhQuery &query)
{
    if (!query.m_state)
        return HrPdhInvalidHandle;
    if (const auto code = pdhFault(m_hostRoot, "closeQuery"))
        return qint32(*code);
    const QMutexLocker locker(&query.m_state->lock);
    if (!query.m_state->open)
        return HrPdhInvalidHandle;
    // The state itself lives on while a handle refers to it, so later calls find it closed and
    // return HrPdhInvalidHandle, as does a second close.
    query.m_state->open = false;
    query.m_state->counters.clear();
    return 0;
}

bool PerfCounters::currentItems(const QString &path, QList<PdhItem> *items) const
{
    // Reads the table directly, with no query, collection or pdhFault involved. A null items
    // pointer merely asks whether the path resolves, and on failure the caller's list is
    // untouched.
    QList<PdhItem> found;
    if (!lookUp(m_hostRoot, path, &found))
        return false;
    if (items)
        *items = found;
    return true;
}

}  // namespace vplat
