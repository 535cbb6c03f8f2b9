#pragma once

#include "vplat/eventlog.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The structured event-log queries the simulated event log answers: exactly the forms the
// agent's logon analysis sends, anything else is refused.
//
//   <QueryList> <Query Path='CHANNEL'> <Select>CLAUSE and CLAUSE …</Select> </Query></QueryList>
//
// XML entities are decoded first, as the XML parser in front of the XPath does. The
// clauses, joined by "and" with or without blanks, are
//   *[System[(EventID=N)]]  and  *[System[(EventID = 'N')]]
//   *[System[TimeCreated[@SystemTime > 'yyyy-MM-ddThh:mm:ss.fffZ']]]   (an instant)
//   *[System[Security[@UserID='S']]]
//   *[EventData[Data[@Name = 'X'] = 'v']]
//   *[EventData[Data[@Name = 'X'] and (Data = 'v' or Data = "w" …)]]
// with literals in single or double quotes. Texts compare without case; a number-typed
// value (UInt16, UInt32, UInt64, HexInt32, HexInt64) compares as a number with a literal
// written in decimal or "0x" hexadecimal.
namespace vplat::evtquery {

struct Clause {
    enum Kind { EventId, TimeAfter, UserId, DataEquals };
    Kind kind = EventId;
    quint32 eventId = 0;          // EventId
    qint64 after = 0;             // TimeAfter: FILETIME
    QString dataName;             // DataEquals
    QStringList values;           // UserId: one; DataEquals: any of them
};

struct Query {
    QString channel;
    QList<Clause> clauses;
};

// false with the fragment from where the text could not be read.
bool parse(const QString &text, Query *query, QString *unparsed = nullptr);
bool matches(const Query &query, const EvtRecord &record);
// The event id every match has, when a clause names one.
std::optional<quint32> eventId(const Query &query);
// The latest TimeAfter bound; every match is later.
std::optional<qint64> earliestAfter(const Query &query);

}  // namespace vplat::evtquery
