#pragma once

#include "vplat/codes.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace vplat {

// One rendered value (EVT_VARIANT): type is an EvtVarType* code. Strings and SIDs are
// texts (S-1-5-…), 16- and 32-bit numbers quint32, 64-bit numbers and FILETIMEs quint64,
// Null an invalid QVariant.
struct EvtValue {
    quint32 type = EvtVarTypeNull;
    QVariant value;
};

// One event of a channel.
struct EvtRecord {
    QString channel;
    QString provider;
    quint32 eventId = 0;                 // the 16-bit id the XPath EventID compares with
    std::optional<quint16> qualifiers;
    qint64 timeCreated = 0;              // FILETIME, UTC
    quint64 recordId = 0;                // position in its channel, from 1, set when read
    quint32 processId = 0;
    QString userSid;                     // System/Security/@UserID; empty when none
    QList<QPair<QString, EvtValue>> data;   // EventData in schema order
};

// The result set of one query (EVT_HANDLE); copies share it.
class EvtQueryHandle {
public:
    bool isValid() const { return m_state != nullptr; }

    struct State;   // opaque: the layer's own

private:
    friend class EventLog;
    std::shared_ptr<State> m_state;
};

// The event log of the host, kept in <hostRoot>/eventlog.json:
//   { "channels": { "Security": [ { "id": 4624, "time": "2024-05-01T08:00:00.1230000Z",
//         "processId": 668, "provider": "Microsoft-Windows-Security-Auditing",
//         "userSid": "S-1-5-18", "qualifiers": 16384,
//         "data": [ { "name": "TargetUserSid", "type": "Sid", "value": "S-1-5-21-…" },
//                   { "name": "TargetLogonId", "type": "HexInt64", "value": "0x1a2b3" } ] } ] } }
// "time" is UTC with up to seven fraction digits (or UTC milliseconds as a number); the
// other members but "id" may be left out. Value types: String, Sid, UInt16, UInt32,
// UInt64, HexInt32, HexInt64 (numbers as JSON numbers or as decimal or "0x" texts),
// FileTime (a time like "time"), Guid, Null. Security, System, Application, Setup and the
// operational channels of the User Profile Service and of Group Policy always exist; a
// channel named in the file exists too. Channel names compare without case.
//
// Queries take the structured form ("<QueryList>") the agent sends, restricted to the
// subset vplat/evtquery.h reads; the records are indexed by channel and event id (built
// once per version of the file), so a query reads only the events of its id. Results come
// oldest first, newest first with EvtQueryReverseDirection.
//
// Fault points (facility "eventlog", match "channel"): query, next, renderSystem,
// renderUser, renderXml. Every call of the facility in this process is counted per
// operation (those names and "close"), failed calls included, and the thread CPU time
// spent inside the facility's calls is summed, so tests and benchmarks can tell how often
// and how long the agent reached the event log.
class EventLog {
public:
    EventLog() = default;
    explicit EventLog(const QString &hostRoot);

    // EvtQuery: invalid with lastError ErrorEvtChannelNotFound for an unknown channel,
    // ErrorEvtInvalidQuery (the fragment it could not read goes to the debug log) for a
    // query outside the subset. A structured query names its channel: channelPath is not
    // read.
    EvtQueryHandle query(const QString &channelPath, const QString &queryText, quint32 flags);
    // EvtNext: up to count events; false with ErrorNoMoreItems when none is left,
    // ErrorInvalidHandle for an invalid or closed query, ErrorInvalidParameter for a count
    // below 1.
    bool next(EvtQueryHandle &query, int count, QList<EvtRecord> *events);
    // EvtRender of the values with a system context: EvtSystemPropertyIdEnd values by
    // system property id (Qualifiers Null when the event has none).
    bool renderSystem(const EvtRecord &event, QList<EvtValue> *values) const;
    // EvtRender of the values with a user context: the EventData values in schema order.
    bool renderUser(const EvtRecord &event, QList<EvtValue> *values) const;
    // EvtRender of the event's XML.
    bool renderXml(const EvtRecord &event, QString *xml) const;
    void close(EvtQueryHandle &query);   // EvtClose; later calls on the query fail

    bool channelExists(const QString &channel) const;
    // The newest event of the channel with one of the ids whose time is at or after the
    // instant (UTC milliseconds), for tools answering event-log commands.
    std::optional<EvtRecord> newest(const QString &channel, const QList<quint32> &eventIds, qint64 fromUtcMs) const;

    static quint64 callCount(const QString &operation);
    // Thread CPU time spent inside the facility's calls in this process, in nanoseconds.
    static qint64 cpuNs();
    static void resetCallCounts();

    static QString fileName();   // "eventlog.json"
    static QStringList standardChannels();

    // FILETIME (100 ns since 1601, UTC) and UTC milliseconds since 1970.
    static qint64 fileTimeFromMs(qint64 utcMs);
    static qint64 msFromFileTime(qint64 fileTime);
    // "2024-05-01T08:00:00.1234567Z"; false for another form. Up to nine fraction digits
    // are read, the eighth and ninth dropped.
    static bool parseSystemTime(const QString &text, qint64 *fileTime);
    static QString systemTimeText(qint64 fileTime);

    // A record in the file's form, and back (its channel from the argument); false with
    // the reason for a member of the wrong shape.
    static QJsonObject recordToJson(const EvtRecord &record);
    static bool recordFromJson(const QJsonObject &object, const QString &channel, EvtRecord *record,
                               QString *error = nullptr);

private:
    QString m_hostRoot;   // empty: the host of this process
};

}  // namespace vplat
