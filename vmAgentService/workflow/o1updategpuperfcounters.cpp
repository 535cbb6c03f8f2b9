/*
 * Passes the parent, and in one constructor the endpoint URL, to the one-shot base, which handles
 * the reply; destruction is logged.
 */
#include "workflow/o1updategpuperfcounters.h"

#include "o1log.h"

O1UpdateGPUPerfCounters::O1UpdateGPUPerfCounters(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateGPUPerfCounters::O1UpdateGPUPerfCounters(QObject *parent, const QString &url)
    : O1OneShotReporter(parent, url)
{
}

O1UpdateGPUPerfCounters::~O1UpdateGPUPerfCounters()
{
    logDebug(0) << "O1UpdateGPUPerfCounters::~O1UpdateGPUPerfCounters";
}
