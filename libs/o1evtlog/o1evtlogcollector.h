#pragma once

#include "vplat/eventlog.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Runs one structured event-log query and keeps the first fetched event's system and
// user-data values for typed reads. Used in this order: construct, getWinEvent, check the
// count, read, destroy; one thread only.
class O1EvtLogCollector {
public:
    O1EvtLogCollector();
    ~O1EvtLogCollector();
    O1EvtLogCollector(const O1EvtLogCollector &) = delete;
    O1EvtLogCollector &operator=(const O1EvtLogCollector &) = delete;

    // Runs the query, newest event first, and renders at most one event. count: the events
    // looked at (0 or 1). Returns the query's error code, 0 when the query was accepted.
    int getWinEvent(const QString &channel, const QString &query, int &count);
    // Fetches up to count events (at most 20, else nothing is read) and keeps the values
    // of the first whose user data renders. Returns the last user-rendering status.
    int getResults(int &count);
    // Renders the event's values with a system (1) or user (2) context into values;
    // returns a Windows error code, 0 on success (values untouched on failure).
    unsigned long getEventData(const vplat::EvtRecord &event, unsigned long flags,
                               std::optional<QList<vplat::EvtValue>> &values);

    // A FILETIME system property as local time; the epoch when nothing was rendered.
    QDateTime readDateProperty(int id) const;
    // Whether readDateProperty has a rendered time to give: its epoch otherwise is no
    // event's time.
    bool hasDateProperty(int id) const;
    // The low 32 bits of a HexInt64 value, signed; 0 for another type or no values.
    static int readIntValue(const QList<vplat::EvtValue> *values, int index);
    // A SID value's text; a null text for another type, a malformed SID or no values.
    static QString readSidValue(const QList<vplat::EvtValue> *values, int index);
    int readUserIntProperty(int index) const;
    QString readUserSidProperty(int index) const;
    unsigned int readSystemIntProperty(int index) const;

private:
    const QList<vplat::EvtValue> *userValues() const { return m_userValues ? &*m_userValues : nullptr; }

    vplat::EventLog m_eventLog;
    vplat::EvtQueryHandle m_resultSet;
    std::optional<QList<vplat::EvtValue>> m_userValues;
    std::optional<QList<vplat::EvtValue>> m_systemValues;
};

// Writes the event's XML to the debug log; returns a Windows error code.
unsigned long PrintEvent(const vplat::EvtRecord &event);
