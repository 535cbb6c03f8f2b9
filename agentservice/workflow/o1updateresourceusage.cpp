/*
 * Uses the shared report handling unchanged, for the default control address or a given one, and
 * logs its destruction.
 */
#include "workflow/o1updateresourceusage.h"

#include "o1log.h"

O1UpdateResourceUsage::O1UpdateResourceUsage(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateResourceUsage::O1UpdateResourceUsage(QObject *parent, const QString &url)
    : O1OneShotReporter(parent, url)
{
}

O1UpdateResourceUsage::~O1UpdateResourceUsage()
{
    logDebug(0) << "~O1UpdateResourceUsage()";
}
