#pragma once

#include "vplat/codes.h"

#include <QList>
#include <QString>
#include <memory>

namespace vplat {

// One instance of a formatted counter array (PDH_FMT_COUNTERVALUE_ITEM_W).
struct PdhItem {
    QString instanceName;
    double value = 0;
};

class PdhCounter;

// HQUERY. Copies share one query.
class PdhQuery {
public:
    bool isValid() const { return m_state != nullptr; }

    struct State;   // opaque: the layer's own

private:
    friend class PerfCounters;
    std::shared_ptr<State> m_state;
};

// HCOUNTER of one query.
class PdhCounter {
public:
    bool isValid() const { return m_state != nullptr; }

    struct State;   // opaque: the layer's own

private:
    friend class PerfCounters;
    std::shared_ptr<State> m_state;
};

// The performance counters of the host (PDH), kept in <hostRoot>/pdh.json:
//   { "counters": { "\\GPU Process Memory(*)\\Local Usage":
//         { "pid_1234_luid_0x00000000_0x0000C4B1_phys_0": 1073741824 } } }
// Each counter path with "(*)" maps instance names (Windows' own, so the agent's parsers
// of them run unchanged) to the counter's value. A path whose instance part is a pattern
// ("\GPU Engine(*engtype_3D)\Utilization Percentage") selects the instances of the "(*)"
// entry that match it without case; a path listed as it is wins. Paths are compared
// without case. Localised and English paths are the same here.
//
// Results are PDH statuses (0 = success). Fault points (facility "pdh"): openQuery,
// addCounter (match "path"), collectQueryData, formattedCounterArray, closeQuery.
class PerfCounters {
public:
    PerfCounters() = default;
    explicit PerfCounters(const QString &hostRoot);

    qint32 openQuery(PdhQuery *query);   // PdhOpenQueryW
    // PdhAddCounterW and PdhAddEnglishCounterW: HrPdhNoObject for an object pdh.json does
    // not list, HrPdhNoCounter for a path that is no counter path.
    qint32 addCounter(PdhQuery &query, const QString &path, PdhCounter *counter);
    qint32 addEnglishCounter(PdhQuery &query, const QString &path, PdhCounter *counter);
    // PdhCollectQueryData: takes the current values of every counter of the query.
    qint32 collectQueryData(PdhQuery &query);
    // PdhGetFormattedCounterArrayW: *bufferBytes smaller than the array needs →
    // HrPdhMoreData with the size in *bufferBytes; then the items of the last collection.
    // HrPdhNoData before the first collection.
    qint32 formattedCounterArray(const PdhCounter &counter, quint32 format, quint32 *bufferBytes,
                                 QList<PdhItem> *items);
    qint32 closeQuery(PdhQuery &query);   // later calls on the query fail (HrPdhInvalidHandle)

    // The counter's instances as they are now; false when pdh.json has no such counter.
    // For the tools that answer counter commands (Get-Counter) from the same table.
    bool currentItems(const QString &path, QList<PdhItem> *items) const;

    static QString fileName();   // "pdh.json"

private:
    QString m_hostRoot;   // empty: the host of this process
};

}  // namespace vplat
