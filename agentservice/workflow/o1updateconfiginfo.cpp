/*
 * Leaves the shared report handling as it is, logging its own destruction.
 */
#include "workflow/o1updateconfiginfo.h"

#include "o1log.h"

O1UpdateConfigInfo::O1UpdateConfigInfo(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateConfigInfo::~O1UpdateConfigInfo()
{
    logDebug(0) << "~O1UpdateConfigInfo()";
}
