/*
 * Leaves the reply handling to the one-shot base and adds only a log line on destruction.
 */
#include "workflow/o1updateapplicationslist.h"

#include "o1log.h"

O1UpdateApplicationsList::O1UpdateApplicationsList(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateApplicationsList::~O1UpdateApplicationsList()
{
    logDebug(0) << "O1UpdateApplicationsList::~O1UpdateApplicationsList";
}
