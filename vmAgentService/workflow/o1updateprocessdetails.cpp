/*
 * Relies on the one-shot base for the reply and logs its own destruction.
 */
#include "workflow/o1updateprocessdetails.h"

#include "o1log.h"

O1UpdateProcessDetails::O1UpdateProcessDetails(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateProcessDetails::~O1UpdateProcessDetails()
{
    logDebug(0) << "~O1UpdateProcessDetails()";
}
