/*
 * Fetches the newest event that matches a query and keeps its rendered values, so that callers can
 * read single properties by index. getWinEvent opens the result set and has getResults fetch from
 * it; getResults renders each event through getEventData into the system and the user values. The
 * property readers work on those two lists alone, so a query has to come first: until then they
 * return their defaults. A list is replaced only when a new rendering of its kind succeeds.
 */
#include "o1evtlogcollector.h"

#include "o1log.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"

#include <QRegularExpression>
#include <QtDebug>

namespace {

// The handle array EvtNext fills holds this many events.
constexpr unsigned int kMaxEventsPerFetch = 20;
const char *const kSeparator = "=============================================";

bool isSidText(const QString &text)
{
    // Takes decimal parts only: "S-1-5-18" passes, while "S-1-" or an authority written as 0x...
    // does not.
    static const QRegularExpression form(QStringLiteral(R"(^S-1-\d+(-\d+)*$)"));
    return form.match(text).hasMatch();
}

}  // namespace

O1EvtLogCollector::O1EvtLogCollector()
    : m_eventLog(vplat::Host::instance().eventLog())
{
}

O1EvtLogCollector::~O1EvtLogCollector()
{
    // The result set outlives getWinEvent and is released here; an invalid one, from a failed
    // query or none at all, has nothing to close.
    if (m_resultSet.isValid())
        m_eventLog.close(m_resultSet);
}

int O1EvtLogCollector::getWinEvent(const QString &channel, const QString &query, int &count)
{
    // Reverse direction puts the newest event first, which is why fetching a single event below is
    // enough to get the latest match.
    m_resultSet = m_eventLog.query(channel, query, vplat::EvtQueryChannelPath | vplat::EvtQueryReverseDirection);
    int error = 0;
    if (!m_resultSet.isValid()) {
        error = int(vplat::lastError());
        if (error == int(vplat::ErrorEvtChannelNotFound))
            qWarning() << "The channel was not found.\n";
        else if (error == int(vplat::ErrorEvtInvalidQuery))
            qWarning() << "The query is not valid.";
        else
            qWarning() << "EvtQuery failed with" << error;
    }
    // One event is requested; getResults then overwrites count with the number it looked at, 0
    // when nothing matched. Its status is not passed on: the value returned here tells only
    // whether the query itself could be opened.
    count = 1;
    getResults(count);
    logDebug(0) << "Number of events returned " << count;
    return error;
}

int O1EvtLogCollector::getResults(int &count)
{
    const int requested = count;
    // The cast also refuses negative counts: -1 becomes 4294967295, far above the limit of 20.
    if (unsigned(requested) > kMaxEventsPerFetch)
        return 0;
    QList<vplat::EvtRecord> events;
    if (!m_eventLog.next(m_resultSet, requested, &events)) {
        const vplat::Win32Error status = vplat::lastError();
        // Running out of events is the normal end of a result set, so it is returned as a status
        // but not logged as a warning.
        if (status != vplat::ErrorNoMoreItems)
            qWarning() << "EvtNext failed with " << status;
        count = 0;
        return int(status);
    }
    logDebug(0) << "Number of events returned : " << events.size();
    unsigned long status = 0;
    int looked = 0;
    for (const vplat::EvtRecord &event : std::as_const(events)) {
        if (looked == requested)
            break;
        // Counts events looked at, not events fetched. With five requested, a first event whose
        // user values fail to render and a second whose values do render, the loop stops with
        // count 2 and status 0.
        ++looked;
        logDebug(0) << kSeparator;
        PrintEvent(event);
        logDebug(0) << kSeparator;
        status = getEventData(event, vplat::EvtRenderContextSystem, m_systemValues);
        logDebug(0) << "getEventUserData status = " << status;
        status = getEventData(event, vplat::EvtRenderContextUser, m_userValues);
        logDebug(0) << "getEventUserData status = " << status;
        // Only the status of the user values decides here, as it has overwritten that of the
        // system values. Stopping at the first success keeps a later event from replacing the
        // values just stored.
        if (status == 0)
            break;
    }
    count = looked;
    return int(status);
}

unsigned long O1EvtLogCollector::getEventData(const vplat::EvtRecord &event, unsigned long flags,
                                              std::optional<QList<vplat::EvtValue>> &values)
{
    if (flags != vplat::EvtRenderContextSystem && flags != vplat::EvtRenderContextUser) {
        qWarning() << "EvtCreateRenderContext failed with " << vplat::ErrorInvalidParameter;
        return vplat::ErrorInvalidParameter;
    }
    QList<vplat::EvtValue> rendered;
    const bool ok = flags == vplat::EvtRenderContextSystem ? m_eventLog.renderSystem(event, &rendered)
                                                           : m_eventLog.renderUser(event, &rendered);
    if (!ok) {
        const vplat::Win32Error status = vplat::lastError();
        qWarning() << "EvtRender failed with " << status;
        return status;
    }
    logDebug(0) << "Number of properties read " << rendered.size();
    // Assigned only after a successful rendering, so a failure leaves the caller's earlier list
    // untouched.
    values = rendered;
    return 0;
}

QDateTime O1EvtLogCollector::readDateProperty(int id) const
{
    // The fallback for a missing index or a value that is no date. It looks like a real date in
    // 1970; hasDateProperty tells the two apart.
    const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0).toLocalTime();
    if (!m_systemValues || id < 0 || id >= m_systemValues->size())
        return epoch;
    const vplat::EvtValue &value = m_systemValues->at(id);
    const quint64 fileTime = value.value.toULongLong();
    if (value.type == vplat::EvtVarTypeFileTime)
        logDebug(0) << "It's filetime " << fileTime;
    else if (value.type == vplat::EvtVarTypeSysTime)
        logDebug(0) << "It's system time ";
    else
        return epoch;
    const QDateTime created =
        QDateTime::fromMSecsSinceEpoch(vplat::EventLog::msFromFileTime(qint64(fileTime))).toLocalTime();
    const QTime time = created.time();
    const QDate date = created.date();
    // A file time counts steps of 100 nanoseconds, 10000000 to the second. The remainder is the
    // part within the second: 5000000 steps give 500000000 nanoseconds, half a second.
    logDebug(0) << "Hours: " << time.hour() << "Minutes: " << time.minute() << " Seconds: " << time.second()
                << "Miliseconds " << time.msec() << " Nanoseconds: " << (fileTime % 10000000) * 100;
    logDebug(0) << "Year: " << date.year() << " Month: " << date.month() << "Day :" << date.day();
    logDebug(0) << "Time created : " << created.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
    return created;
}

bool O1EvtLogCollector::hasDateProperty(int id) const
{
    if (!m_systemValues || id < 0 || id >= m_systemValues->size())
        return false;
    // Accepts the same two types and index range as readDateProperty, and must change together
    // with it.
    const quint32 type = m_systemValues->at(id).type;
    return type == vplat::EvtVarTypeFileTime || type == vplat::EvtVarTypeSysTime;
}

int O1EvtLogCollector::readIntValue(const QList<vplat::EvtValue> *values, int index)
{
    if (!values || index < 0 || index >= values->size())
        return 0;
    const vplat::EvtValue &value = values->at(index);
    // Only 64-bit hexadecimal values are read; a plain 32-bit integer also gives 0, with its type
    // logged.
    if (value.type != vplat::EvtVarTypeHexInt64) {
        logDebug(0) << "Type is : " << value.type;
        return 0;
    }
    // Keeps the low 32 bits: 0x1a2b3 gives 107187, 0x100000005 gives 5, and 0xFFFFFFFF comes out
    // as -1.
    return int(quint32(value.value.toULongLong() & 0xFFFFFFFFu));
}

QString O1EvtLogCollector::readSidValue(const QList<vplat::EvtValue> *values, int index)
{
    if (!values || index < 0 || index >= values->size())
        return QString();
    const vplat::EvtValue &value = values->at(index);
    // The type alone is not enough: the text must also have the form of a SID, or the caller gets
    // a null string.
    if (value.type != vplat::EvtVarTypeSid || !isSidText(value.value.toString()))
        return QString();
    return value.value.toString();
}

int O1EvtLogCollector::readUserIntProperty(int index) const
{
    return readIntValue(userValues(), index);
}

QString O1EvtLogCollector::readUserSidProperty(int index) const
{
    return readSidValue(userValues(), index);
}

unsigned int O1EvtLogCollector::readSystemIntProperty(int index) const
{
    if (!m_systemValues || index < 0 || index >= m_systemValues->size())
        return 0;
    const quint32 value = quint32(m_systemValues->at(index).value.toULongLong());
    // The event-id rule: an event with qualifiers carries them in the id's high half. It
    // belongs to the id alone; every other property reads as it is.
    const vplat::EvtValue &qualifiers = m_systemValues->value(vplat::EvtSystemQualifiers);
    // With id 6008 (0x1778) and qualifiers 0x8000 the result is 0x80001778, or 2147489656.
    // Qualifiers that are present but 0 leave the id's low 16 bits as they are.
    if (index == vplat::EvtSystemEventID && qualifiers.type != vplat::EvtVarTypeNull)
        return (quint32(qualifiers.value.toUInt()) << 16) | (value & 0xFFFFu);
    return value;
}

// Logs the event as XML, for diagnosis only: getResults ignores the status, so an event that fails
// here still has its values read.
unsigned long PrintEvent(const vplat::EvtRecord &event)
{
    QString xml;
    if (!vplat::Host::instance().eventLog().renderXml(event, &xml)) {
        const vplat::Win32Error status = vplat::lastError();
        qWarning() << "EvtRender failed with " << status;
        return status;
    }
    logDebug(0) << "===============";
    // Without noquote the stream would wrap the XML in quotation marks and escape those inside it.
    logDebug(0).noquote() << xml;
    return 0;
}
