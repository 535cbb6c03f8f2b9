/*
 * Inherits its reply handling from the one-shot base; only destruction is logged here.
 */
#include "workflow/o1updateuserevent.h"

#include "o1log.h"

O1UpdateUserEvent::O1UpdateUserEvent(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateUserEvent::~O1UpdateUserEvent()
{
    logDebug(0) << "O1UpdateUserEvent::~O1UpdateUserEvent";
}
