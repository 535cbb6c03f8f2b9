/*
 * Answers event-log queries from a JSON state file below a host root, and turns the records found
 * into values or XML. A query text is parsed, the index for the file's current version is fetched
 * or built, and the handle's state gets a list of candidate positions and a cursor that later
 * reads move along. A built index is not changed again and is held by shared pointer, so an open
 * query keeps its version while newer ones replace it in the cache. Query, read, render and close
 * calls add to process-wide call counts and CPU time; failures leave their code as the last error.
 */
#include "vplat/eventlog.h"

#include "core/callcounter.h"
#include "vplat/errors.h"
#include "vplat/evtquery.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>
#include <QVector>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace vplat {

// One version of eventlog.json, read once; queries keep the version they were made on.
struct EventLogChannel {
    QString name;                        // as the file writes it
    QVector<EvtRecord> records;          // oldest first; the file's order for equal times
    QVector<int> all;                    // 0 … n-1
    QHash<quint32, QVector<int>> byId;   // positions in records, oldest first
};

// Treated as read-only once buildIndex returns it: query states keep raw pointers to its channels
// and position lists, and an insert into the hash could move them.
struct EventLogIndex {
    QHash<QString, EventLogChannel> channels;   // by lower-case name
};

namespace {

// FILETIME of 1970-01-01T00:00:00Z.
constexpr qint64 kUnixEpochFileTime = 116444736000000000LL;

// A function-local static is built on first use, so it is ready whenever the first call comes and
// its construction is thread-safe.
CallCounter &eventLogCallCounts()
{
    static CallCounter counts;
    return counts;
}

// Nanoseconds summed over calls from all threads; atomic because several CallScope destructors may
// add at the same time.
std::atomic<qint64> g_cpuNs{0};

// This clock runs only while the calling thread executes, so waiting for a mutex or the disk adds
// nothing. Differences make sense only between two readings on the same thread.
qint64 threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Counts a call and adds the thread time it takes.
class CallScope {
public:
    // The start is read in the initializer list, before the body runs, so the cost of counting is
    // part of the measured time.
    explicit CallScope(const char *operation)
        : m_start(threadCpuNs())
    {
        eventLogCallCounts().count(operation);
    }
    // Runs on every way out of a method, so early error returns are timed as well.
    ~CallScope() { g_cpuNs += threadCpuNs() - m_start; }
    // A copy would add the same span to the total a second time.
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

private:
    qint64 m_start;
};

// Gives query states an empty list to point at when a channel or event id has no records, so the
// candidates pointer never has to be null. It must outlive each state, hence the static.
const QVector<int> &noPositions()
{
    static const QVector<int> none;
    return none;
}

// An empty root is resolved at the time of the call, not when the EventLog is constructed.
QString rootOf(const QString &hostRoot)
{
    return hostRoot.isEmpty() ? Host::instance().hostRoot() : hostRoot;
}

// An injected failure of the call: its code becomes the last error.
bool faulted(const QString &hostRoot, const char *operation, const QString &channel)
{
    // Callers return their failure right after this without setting another error, so the injected
    // code stays the last one.
    const std::optional<qint64> code =
        Faults(rootOf(hostRoot))
            .take(QStringLiteral("eventlog"), QLatin1String(operation), QVariantMap{{QStringLiteral("channel"), channel}});
    if (code)
        setLastError(Win32Error(*code));
    return code.has_value();
}

// Read in both directions: valueFromJson looks up a type by name, valueToJson a name by type. A
// type missing here cannot be read from the file.
const QList<QPair<QString, quint32>> &typeNames()
{
    static const QList<QPair<QString, quint32>> names{
        {QStringLiteral("Null"), EvtVarTypeNull},         {QStringLiteral("String"), EvtVarTypeString},
        {QStringLiteral("Byte"), EvtVarTypeByte},         {QStringLiteral("UInt16"), EvtVarTypeUInt16},
        {QStringLiteral("UInt32"), EvtVarTypeUInt32},     {QStringLiteral("UInt64"), EvtVarTypeUInt64},
        {QStringLiteral("Guid"), EvtVarTypeGuid},         {QStringLiteral("FileTime"), EvtVarTypeFileTime},
        {QStringLiteral("Sid"), EvtVarTypeSid},           {QStringLiteral("HexInt32"), EvtVarTypeHexInt32},
        {QStringLiteral("HexInt64"), EvtVarTypeHexInt64},
    };
    return names;
}

// The types whose values are held as unsigned integers. FileTime is not among them although it is
// stored as an integer too, because its JSON form is a time.
bool isNumberType(quint32 type)
{
    return type == EvtVarTypeByte || type == EvtVarTypeUInt16 || type == EvtVarTypeUInt32
           || type == EvtVarTypeUInt64 || type == EvtVarTypeHexInt32 || type == EvtVarTypeHexInt64;
}

// Takes a JSON number or a text, decimal or with a 0x prefix: "0x1F" gives 31. A failed text
// conversion may still overwrite *number, so callers must look at the result first.
bool numberFromJson(const QJsonValue &value, quint64 *number)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Doubles hold whole numbers exactly up to 2^53, so larger ones have to be written as
        // text. The range is tested before the cast because converting a double outside qint64 is
        // undefined. The last test refuses fractions: 1.5 is cut to 1 and no longer equal.
        if (d < 0 || d > 9007199254740992.0 || d != double(qint64(d)))
            return false;
        *number = quint64(d);
        return true;
    }
    if (!value.isString())
        return false;
    const QString text = value.toString().trimmed();
    bool ok = false;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        *number = text.mid(2).toULongLong(&ok, 16);
    else
        *number = text.toULongLong(&ok, 10);
    return ok;
}

// A number is milliseconds since 1970, a text is the SystemTime form with a trailing Z.
bool timeFromJson(const QJsonValue &value, qint64 *fileTime)
{
    if (value.isDouble()) {
        // Milliseconds from 1970 to the end of year 9999.
        const double ms = value.toDouble();
        // The negated form also refuses NaN, and the upper limit keeps the multiplication by 10000
        // in fileTimeFromMs within qint64. A fraction of a millisecond is dropped by the cast.
        if (!(ms >= 0 && ms <= 253402300799999.0))
            return false;
        *fileTime = EventLog::fileTimeFromMs(qint64(ms));
        return true;
    }
    return value.isString() && EventLog::parseSystemTime(value.toString(), fileTime);
}

// Fills type and value from one "data" item. A missing "type", or one that is not a text, counts
// as String; an unknown name fails even when the value is null, since the name is checked first.
bool valueFromJson(const QJsonObject &object, EvtValue *value, QString *error)
{
    const QString typeName = object.value(QLatin1String("type")).toString(QStringLiteral("String"));
    const auto named = std::find_if(typeNames().cbegin(), typeNames().cend(), [&typeName](const auto &entry) {
        return entry.first.compare(typeName, Qt::CaseInsensitive) == 0;
    });
    if (named == typeNames().cend()) {
        *error = QStringLiteral("unknown value type \"%1\"").arg(typeName);
        return false;
    }
    value->type = named->second;
    const QJsonValue raw = object.value(QLatin1String("value"));
    // A null or missing value turns the item into Null whatever type it names, so later code never
    // meets a typed value without content.
    if (value->type == EvtVarTypeNull || raw.isNull() || raw.isUndefined()) {
        value->type = EvtVarTypeNull;
        value->value = QVariant();
        return true;
    }
    if (isNumberType(value->type)) {
        quint64 number = 0;
        if (!numberFromJson(raw, &number)) {
            *error = QStringLiteral("value of \"%1\" is not a number").arg(object.value(QLatin1String("name")).toString());
            return false;
        }
        // The 64-bit types are held as quint64; Byte, UInt16 and the 32-bit types share quint32.
        // Readers go through toULongLong, which works for both.
        if (value->type == EvtVarTypeUInt64 || value->type == EvtVarTypeHexInt64)
            value->value = QVariant::fromValue<quint64>(number);
        else
            value->value = QVariant::fromValue<quint32>(quint32(number));
        return true;
    }
    if (value->type == EvtVarTypeFileTime) {
        qint64 time = 0;
        if (!timeFromJson(raw, &time)) {
            *error = QStringLiteral("value of \"%1\" is not a time").arg(object.value(QLatin1String("name")).toString());
            return false;
        }
        // Stored unsigned, as Windows has it; the renderers cast back to qint64, so a negative
        // time survives the round trip.
        value->value = QVariant::fromValue<quint64>(quint64(time));
        return true;
    }
    // String, Guid and Sid are left here. Their text is kept as written, with no check of its
    // form.
    if (!raw.isString()) {
        *error = QStringLiteral("value of \"%1\" is not a text").arg(object.value(QLatin1String("name")).toString());
        return false;
    }
    value->value = raw.toString();
    return true;
}

// Writes the form valueFromJson reads back. UInt64 goes out as decimal text because numberFromJson
// takes plain numbers only up to 2^53; hex types go out as text with their prefix, so 255 becomes
// "0xff".
QJsonObject valueToJson(const QString &name, const EvtValue &value)
{
    QString typeName = QStringLiteral("Null");
    for (const auto &entry : typeNames()) {
        if (entry.second == value.type)
            typeName = entry.first;
    }
    QJsonObject object{{QStringLiteral("name"), name}, {QStringLiteral("type"), typeName}};
    if (value.type == EvtVarTypeHexInt32 || value.type == EvtVarTypeHexInt64)
        object.insert(QStringLiteral("value"), QStringLiteral("0x") + QString::number(value.value.toULongLong(), 16));
    else if (value.type == EvtVarTypeUInt64)
        object.insert(QStringLiteral("value"), QString::number(value.value.toULongLong()));
    else if (isNumberType(value.type))
        object.insert(QStringLiteral("value"), qint64(value.value.toULongLong()));
    else if (value.type == EvtVarTypeFileTime)
        object.insert(QStringLiteral("value"), EventLog::systemTimeText(qint64(value.value.toULongLong())));
    else if (value.type == EvtVarTypeNull)
        object.insert(QStringLiteral("value"), QJsonValue::Null);
    else
        object.insert(QStringLiteral("value"), value.value.toString());
    return object;
}

// Turns the parsed file into lookup tables. A record that cannot be read is logged and skipped, so
// one bad entry does not hide the rest of its channel. If "channels" is missing or not an object,
// the index is empty.
std::shared_ptr<const EventLogIndex> buildIndex(const QString &path, const QJsonObject &log)
{
    auto index = std::make_shared<EventLogIndex>();
    const QJsonObject channels = log.value(QLatin1String("channels")).toObject();
    for (auto it = channels.constBegin(); it != channels.constEnd(); ++it) {
        EventLogChannel channel;
        channel.name = it.key();
        const QJsonArray records = it.value().toArray();
        channel.records.reserve(records.size());
        for (qsizetype i = 0; i < records.size(); ++i) {
            EvtRecord record;
            QString error;
            if (!EventLog::recordFromJson(records.at(i).toObject(), it.key(), &record, &error)) {
                qWarning().noquote() << "platform: event" << i + 1 << "of channel" << it.key() << "in" << path
                                     << "is skipped:" << error;
                continue;
            }
            // The id is the 1-based place in the file, set before sorting and counting skipped
            // entries. With three entries of which the second is bad, the others get 1 and 3.
            record.recordId = quint64(i + 1);
            channel.records.append(record);
        }
        // Must come before the position lists are filled, since these refer to the sorted order.
        // Both the binary search in query and the last-position lookup in newest depend on
        // ascending times.
        std::stable_sort(channel.records.begin(), channel.records.end(),
                         [](const EvtRecord &a, const EvtRecord &b) { return a.timeCreated < b.timeCreated; });
        channel.all.reserve(channel.records.size());
        for (int i = 0; i < channel.records.size(); ++i) {
            channel.all.append(i);
            channel.byId[channel.records.at(i).eventId].append(i);
        }
        // Lookups lower-case the requested name in the same way. Names that differ only in case
        // share one key, and the later insert replaces the earlier one.
        index->channels.insert(it.key().toLower(), channel);
    }
    return index;
}

// The index of the current version of the root's event log.
std::shared_ptr<const EventLogIndex> currentIndex(const QString &root)
{
    // One cache and one lock serve all EventLog objects in the process, with one entry per root.
    static QMutex lock;
    static QHash<QString, QPair<quint64, std::shared_ptr<const EventLogIndex>>> cache;
    quint64 generation = 0;
    const StateFiles state(root);
    // The file is read on each call to learn its generation; what the cache saves is the building
    // of the index.
    const QJsonObject log = state.read(EventLog::fileName(), &generation);
    // Held while building, so threads that find the same new version wait for the first one and
    // then take its result.
    const QMutexLocker locker(&lock);
    const auto cached = cache.constFind(root);
    // Generation 0 is never accepted as a hit, so the index is rebuilt on each call as long as the
    // read reports it.
    if (cached != cache.cend() && cached->first == generation && generation != 0)
        return cached->second;
    std::shared_ptr<const EventLogIndex> index = buildIndex(state.filePath(EventLog::fileName()), log);
    // Replaces the root's older index. Queries still open on that one hold their own reference, so
    // it is freed when the last of them goes.
    cache.insert(root, qMakePair(generation, index));
    return index;
}

bool isStandardChannel(const QString &channel)
{
    for (const QString &name : EventLog::standardChannels()) {
        if (name.compare(channel, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString xmlText(const QString &text)
{
    return text.toHtmlEscaped();
}

// The text of a value inside an XML Data element. Null gives an empty element, hex types get the
// 0x prefix, and the default branch covers plain numbers and texts.
QString valueText(const EvtValue &value)
{
    switch (value.type) {
    case EvtVarTypeHexInt32:
    case EvtVarTypeHexInt64:
        return QStringLiteral("0x") + QString::number(value.value.toULongLong(), 16);
    case EvtVarTypeFileTime:
        return EventLog::systemTimeText(qint64(value.value.toULongLong()));
    case EvtVarTypeNull:
        return QString();
    default:
        return value.value.toString();
    }
}

}  // namespace

// The lock guards cursor and closed, the two fields that change after query returns. The other
// fields are set before the handle is given out and are read without changes afterwards.
struct EvtQueryHandle::State {
    QMutex lock;
    std::shared_ptr<const EventLogIndex> index;   // keeps the records below alive
    // Points into index, as candidates may too, so neither may be used without that reference.
    const EventLogChannel *channel = nullptr;   // null: no event was ever written to it
    const QVector<int> *candidates = &noPositions();
    evtquery::Query query;
    // An exclusive bound in FILETIME ticks: an event at exactly this time does not qualify. Unset
    // if the query has no time clause.
    std::optional<qint64> after;
    bool reverse = false;
    qsizetype cursor = 0;                    // the next candidate; past the end when done
    bool closed = false;
};

EventLog::EventLog(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString EventLog::fileName()
{
    return QStringLiteral("eventlog.json");
}

// These channels exist even when the file has no entry for them: querying one gives a valid handle
// without events, while other unknown names fail with ErrorEvtChannelNotFound.
QStringList EventLog::standardChannels()
{
    return {QStringLiteral("Application"),
            QStringLiteral("Security"),
            QStringLiteral("Setup"),
            QStringLiteral("System"),
            QStringLiteral("Microsoft-Windows-User Profile Service/Operational"),
            QStringLiteral("Microsoft-Windows-GroupPolicy/Operational")};
}

// The channel comes from the Path inside the query text, not from channelPath. On failure the
// handle has no state and the last error tells why. The clauses are not run here; this only
// chooses candidates and a starting point.
EvtQueryHandle EventLog::query(const QString &channelPath, const QString &queryText, quint32 flags)
{
    Q_UNUSED(channelPath)
    const CallScope scope("query");
    EvtQueryHandle handle;
    evtquery::Query parsed;
    QString unparsed;
    // Parsing comes first because the fault check and the channel lookup both need the channel
    // name from the text.
    if (!evtquery::parse(queryText, &parsed, &unparsed)) {
        qDebug().noquote() << "platform: event-log query outside the supported subset at:" << unparsed;
        setLastError(ErrorEvtInvalidQuery);
        return handle;
    }
    if (faulted(m_hostRoot, "query", parsed.channel))
        return handle;
    const std::shared_ptr<const EventLogIndex> index = currentIndex(rootOf(m_hostRoot));
    const auto channel = index->channels.constFind(parsed.channel.toLower());
    // A standard channel without an entry goes on with a null channel and the empty candidate
    // list.
    if (channel == index->channels.cend() && !isStandardChannel(parsed.channel)) {
        setLastError(ErrorEvtChannelNotFound);
        return handle;
    }
    auto state = std::make_shared<EvtQueryHandle::State>();
    state->index = index;
    state->query = parsed;
    state->after = evtquery::earliestAfter(parsed);
    state->reverse = (flags & EvtQueryReverseDirection) != 0;
    if (channel != index->channels.cend()) {
        state->channel = &channel.value();
        // An event id narrows the candidates to that id's positions. This is just a shortcut: next
        // still tests every clause, so a second, different EventID clause leaves no match.
        if (const auto id = evtquery::eventId(parsed)) {
            const auto positions = channel->byId.constFind(*id);
            state->candidates = positions == channel->byId.cend() ? &noPositions() : &positions.value();
        } else {
            state->candidates = &channel->all;
        }
    }
    const QVector<EvtRecord> *records = state->channel ? &state->channel->records : nullptr;
    if (state->reverse) {
        // Starts at the newest candidate. An empty list gives -1, which next takes as the end.
        state->cursor = state->candidates->size() - 1;
    } else if (state->after && records) {
        // Oldest first from the first event past the bound.
        const qint64 after = *state->after;
        // The search works because candidates are in ascending time order. With times 10, 20, 20,
        // 30 and a bound of 20 the cursor becomes 3; if nothing is later than the bound it equals
        // the size and the query is already at its end.
        state->cursor = std::partition_point(state->candidates->cbegin(), state->candidates->cend(),
                                             [records, after](int i) { return records->at(i).timeCreated <= after; })
                        - state->candidates->cbegin();
    }
    handle.m_state = state;
    return handle;
}

// Hands out the next matches, at most count of them, and continues at the cursor on the following
// call. A short batch still returns true; the end is reported by an empty one, with
// ErrorNoMoreItems.
bool EventLog::next(EvtQueryHandle &query, int count, QList<EvtRecord> *events)
{
    const CallScope scope("next");
    // Cleared before the checks, so a failed call never leaves the previous batch in the list.
    events->clear();
    EvtQueryHandle::State *state = query.m_state.get();
    if (!state) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    // Held for the whole batch, so two threads reading one handle get different events, and close
    // waits until the batch is done.
    const QMutexLocker locker(&state->lock);
    if (state->closed) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    if (count < 1) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    // Checked before the cursor moves, so a repeated call after an injected failure misses no
    // event.
    if (faulted(m_hostRoot, "next", state->query.channel))
        return false;
    const QVector<int> &candidates = *state->candidates;
    while (events->size() < count && state->cursor >= 0 && state->cursor < candidates.size()) {
        // The channel cannot be null here: without one the candidate list is empty and the loop is
        // not entered.
        const EvtRecord &record = state->channel->records.at(candidates.at(state->cursor));
        if (state->reverse) {
            // Newest first: everything from here on is older than the bound.
            if (state->after && record.timeCreated <= *state->after) {
                // The cursor is saved as ended, so later calls stop at once too. The forward
                // direction needs no such test because query has already moved past the bound.
                state->cursor = -1;
                break;
            }
            --state->cursor;
        } else {
            ++state->cursor;
        }
        // The cursor has already moved on, so a record that does not match is passed over once and
        // not tested again by the next call.
        if (evtquery::matches(state->query, record))
            events->append(record);
    }
    if (events->isEmpty()) {
        setLastError(ErrorNoMoreItems);
        return false;
    }
    return true;
}

// The result has one slot per system property, indexed by property id. Properties the record lacks
// keep a default EvtValue, so positions never shift. On an injected failure *values stays as it
// was.
bool EventLog::renderSystem(const EvtRecord &event, QList<EvtValue> *values) const
{
    const CallScope scope("renderSystem");
    if (faulted(m_hostRoot, "renderSystem", event.channel))
        return false;
    QList<EvtValue> rendered(EvtSystemPropertyIdEnd);
    const auto text = [](const QString &value) {
        return value.isEmpty() ? EvtValue{} : EvtValue{EvtVarTypeString, value};
    };
    rendered[EvtSystemProviderName] = text(event.provider);
    // The slot is a 16-bit type, so the id is cut to its low 16 bits; ids read from the file are
    // at most 65535 and pass unchanged.
    rendered[EvtSystemEventID] = EvtValue{EvtVarTypeUInt16, QVariant::fromValue<quint32>(event.eventId & 0xFFFFu)};
    if (event.qualifiers)
        rendered[EvtSystemQualifiers] = EvtValue{EvtVarTypeUInt16, QVariant::fromValue<quint32>(*event.qualifiers)};
    rendered[EvtSystemTimeCreated] = EvtValue{EvtVarTypeFileTime, QVariant::fromValue<quint64>(quint64(event.timeCreated))};
    rendered[EvtSystemEventRecordId] = EvtValue{EvtVarTypeUInt64, QVariant::fromValue<quint64>(event.recordId)};
    rendered[EvtSystemProcessID] = EvtValue{EvtVarTypeUInt32, QVariant::fromValue<quint32>(event.processId)};
    rendered[EvtSystemChannel] = text(event.channel);
    if (!event.userSid.isEmpty())
        rendered[EvtSystemUserID] = EvtValue{EvtVarTypeSid, event.userSid};
    *values = rendered;
    return true;
}

// Gives the data values in record order without their names, so callers have to know the order of
// the event's fields.
bool EventLog::renderUser(const EvtRecord &event, QList<EvtValue> *values) const
{
    const CallScope scope("renderUser");
    if (faulted(m_hostRoot, "renderUser", event.channel))
        return false;
    // Cleared after the fault check, so an injected failure leaves the caller's list alone.
    values->clear();
    values->reserve(event.data.size());
    for (const auto &item : event.data)
        values->append(item.second);
    return true;
}

// Builds the document in a local string and assigns it at the end, so *xml is unchanged when a
// fault is injected.
bool EventLog::renderXml(const EvtRecord &event, QString *xml) const
{
    const CallScope scope("renderXml");
    if (faulted(m_hostRoot, "renderXml", event.channel))
        return false;
    QString text = QStringLiteral("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>");
    text += QStringLiteral("<Provider Name='%1'/>").arg(xmlText(event.provider));
    if (event.qualifiers)
        text += QStringLiteral("<EventID Qualifiers='%1'>%2</EventID>").arg(*event.qualifiers).arg(event.eventId);
    else
        text += QStringLiteral("<EventID>%1</EventID>").arg(event.eventId);
    text += QStringLiteral("<TimeCreated SystemTime='%1'/>").arg(systemTimeText(event.timeCreated));
    text += QStringLiteral("<EventRecordID>%1</EventRecordID>").arg(event.recordId);
    text += QStringLiteral("<Execution ProcessID='%1'/>").arg(event.processId);
    text += QStringLiteral("<Channel>%1</Channel>").arg(xmlText(event.channel));
    // The Security element is written even without a SID; only its attribute is left out.
    text += event.userSid.isEmpty() ? QStringLiteral("<Security/>")
                                    : QStringLiteral("<Security UserID='%1'/>").arg(xmlText(event.userSid));
    text += QStringLiteral("</System><EventData>");
    for (const auto &item : event.data) {
        // Passing both texts to one arg call replaces the markers in a single pass. Chained calls
        // would also replace a "%2" that happens to stand in a name.
        text += QStringLiteral("<Data Name='%1'>%2</Data>").arg(xmlText(item.first), xmlText(valueText(item.second)));
    }
    text += QStringLiteral("</EventData></Event>");
    *xml = text;
    return true;
}

// Marks the state as closed instead of freeing it, so a later next on it fails with
// ErrorInvalidHandle. The index stays referenced until the state itself is destroyed. Closing
// again, or closing a handle without state, changes nothing.
void EventLog::close(EvtQueryHandle &query)
{
    const CallScope scope("close");
    if (EvtQueryHandle::State *state = query.m_state.get()) {
        const QMutexLocker locker(&state->lock);
        state->closed = true;
    }
}

// Standard names are answered without reading the file. This call is neither counted nor open to
// injected faults.
bool EventLog::channelExists(const QString &channel) const
{
    return isStandardChannel(channel) || currentIndex(rootOf(m_hostRoot))->channels.contains(channel.toLower());
}

// Finds the latest event with one of the ids, at or after fromUtcMs. The start is inclusive,
// unlike the time clause of a query. An unknown channel or an empty id list gives no result.
std::optional<EvtRecord> EventLog::newest(const QString &channel, const QList<quint32> &eventIds,
                                          qint64 fromUtcMs) const
{
    const std::shared_ptr<const EventLogIndex> index = currentIndex(rootOf(m_hostRoot));
    const auto found = index->channels.constFind(channel.toLower());
    if (found == index->channels.cend())
        return std::nullopt;
    const qint64 from = fileTimeFromMs(fromUtcMs);
    const EvtRecord *best = nullptr;
    for (const quint32 id : eventIds) {
        const QVector<int> positions = found->byId.value(id);
        if (positions.isEmpty())
            continue;
        // Positions ascend in time, so the last one is the newest of this id. If it is too old, so
        // are the others, and no scan is needed.
        const EvtRecord &latest = found->records.at(positions.last());
        // On equal times the id later in eventIds wins: with newest events at 50 for both entries,
        // the second one's is returned.
        if (latest.timeCreated >= from && (!best || latest.timeCreated >= best->timeCreated))
            best = &latest;
    }
    // Returned as a copy, because the index may be freed once this method lets go of it.
    return best ? std::optional<EvtRecord>(*best) : std::nullopt;
}

quint64 EventLog::callCount(const QString &operation)
{
    return eventLogCallCounts().value(operation);
}

// Calls still running are missing from the sum, since their time is added when they end.
qint64 EventLog::cpuNs()
{
    return g_cpuNs.load();
}

// Count and time are reset one after the other. A call running meanwhile adds its full time
// afterwards, so reset while no calls are active to get matching figures.
void EventLog::resetCallCounts()
{
    eventLogCallCounts().reset();
    g_cpuNs = 0;
}

// FILETIME counts 100 ns ticks, 10000 to the millisecond, so 1 ms after 1970 is
// 116444736000010000.
qint64 EventLog::fileTimeFromMs(qint64 utcMs)
{
    return utcMs * 10000 + kUnixEpochFileTime;
}

qint64 EventLog::msFromFileTime(qint64 fileTime)
{
    // Plain division would round toward zero. One tick before 1970 gives -((1 + 9999) / 10000) =
    // -1, and exactly 10000 ticks before gives -1 as well.
    const qint64 since = fileTime - kUnixEpochFileTime;
    // Toward the earlier millisecond, before 1970 too.
    return since >= 0 ? since / 10000 : -((-since + 9999) / 10000);
}

// Reads a UTC time to the tick. The Z is required, so local times and offsets are refused, and
// *fileTime is written only on success.
bool EventLog::parseSystemTime(const QString &text, qint64 *fileTime)
{
    static const QRegularExpression form(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // The pattern checks digits, not ranges: 2024-02-30 fits it and is refused here.
    if (!date.isValid() || !time.isValid())
        return false;
    // Pads or cuts the fraction to seven digits, the number of ticks: "5" becomes 5000000, half a
    // second, and "123456789" becomes 1234567 without rounding. No fraction gives 0.
    const QString fraction = (match.captured(7) + QStringLiteral("0000000")).left(7);
    const qint64 seconds = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    *fileTime = seconds * 10000000 + fraction.toLongLong() + kUnixEpochFileTime;
    return true;
}

// Always writes seven fraction digits, so parseSystemTime gets the same tick back for four-digit
// years.
QString EventLog::systemTimeText(qint64 fileTime)
{
    const qint64 since = fileTime - kUnixEpochFileTime;
    qint64 seconds = since / 10000000;
    qint64 ticks = since % 10000000;
    // Division rounds toward zero, so times before 1970 leave a negative remainder. One tick
    // before, 0 seconds and -1 tick become -1 second and 9999999 ticks, shown as 23:59:59.9999999.
    if (ticks < 0) {
        ticks += 10000000;
        --seconds;
    }
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
           + QStringLiteral(".%1Z").arg(ticks, 7, 10, QLatin1Char('0'));
}

// Leaves out empty and zero fields to keep the file short. Channel and record id are not written
// either: the file gives them through the channel's key and the entry's place.
QJsonObject EventLog::recordToJson(const EvtRecord &record)
{
    QJsonObject object{{QStringLiteral("id"), qint64(record.eventId)},
                       {QStringLiteral("time"), systemTimeText(record.timeCreated)}};
    if (!record.provider.isEmpty())
        object.insert(QStringLiteral("provider"), record.provider);
    if (record.qualifiers)
        object.insert(QStringLiteral("qualifiers"), qint64(*record.qualifiers));
    if (record.processId != 0)
        object.insert(QStringLiteral("processId"), qint64(record.processId));
    if (!record.userSid.isEmpty())
        object.insert(QStringLiteral("userSid"), record.userSid);
    QJsonArray data;
    for (const auto &item : record.data)
        data.append(valueToJson(item.first, item.second));
    if (!data.isEmpty())
        object.insert(QStringLiteral("data"), data);
    return object;
}

// Reads one file entry, with "id" and "time" required. It works on a local record, so *record is
// untouched on failure, and error may be null. The record id is left for buildIndex to set.
bool EventLog::recordFromJson(const QJsonObject &object, const QString &channel, EvtRecord *record, QString *error)
{
    // valueFromJson writes its message without a null check, so it gets this local and fail passes
    // the text on.
    QString problem;
    const auto fail = [&](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    EvtRecord parsed;
    parsed.channel = channel;
    quint64 number = 0;
    if (!numberFromJson(object.value(QLatin1String("id")), &number) || number > 0xFFFF)
        return fail(QStringLiteral("\"id\" must be an event id from 0 to 65535"));
    parsed.eventId = quint32(number);
    if (object.contains(QLatin1String("qualifiers"))) {
        if (!numberFromJson(object.value(QLatin1String("qualifiers")), &number) || number > 0xFFFF)
            return fail(QStringLiteral("\"qualifiers\" must be a number from 0 to 65535"));
        parsed.qualifiers = quint16(number);
    }
    if (!timeFromJson(object.value(QLatin1String("time")), &parsed.timeCreated))
        return fail(QStringLiteral("\"time\" must be a UTC time like 2024-05-01T08:00:00.000Z"));
    if (object.contains(QLatin1String("processId"))) {
        if (!numberFromJson(object.value(QLatin1String("processId")), &number) || number > 0xFFFFFFFFu)
            return fail(QStringLiteral("\"processId\" must be a 32-bit number"));
        parsed.processId = quint32(number);
    }
    // A provider or userSid that is not a text counts as empty and does not fail the record.
    parsed.provider = object.value(QLatin1String("provider")).toString();
    parsed.userSid = object.value(QLatin1String("userSid")).toString();
    const QJsonValue data = object.value(QLatin1String("data"));
    // The key may be absent, but a null or any other non-array value is refused.
    if (!data.isUndefined() && !data.isArray())
        return fail(QStringLiteral("\"data\" must be an array"));
    // One bad item fails the whole record, so an event never appears with part of its data.
    for (const QJsonValue &item : data.toArray()) {
        const QJsonObject entry = item.toObject();
        if (!item.isObject() || !entry.value(QLatin1String("name")).isString())
            return fail(QStringLiteral("each \"data\" item needs a \"name\""));
        EvtValue value;
        if (!valueFromJson(entry, &value, &problem))
            return fail(problem);
        parsed.data.append(qMakePair(entry.value(QLatin1String("name")).toString(), value));
    }
    *record = parsed;
    return true;
}

}  // namespace vplat
