/*
 * Adds the target address to the log when a session performance report fails on the network, then
 * leaves the outcome to the shared handling.
 */
#include "workflow/o1updatesessionperfcounters.h"

#include "o1loggableurl.h"
#include "o1log.h"

#include <QDebug>

O1UpdateSessionPerfCounters::O1UpdateSessionPerfCounters(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateSessionPerfCounters::O1UpdateSessionPerfCounters(QObject *parent, const QString &url)
    : O1OneShotReporter(parent, url)
{
}

O1UpdateSessionPerfCounters::~O1UpdateSessionPerfCounters()
{
    logDebug(0) << "O1UpdateSessionPerfCounters::~O1UpdateSessionPerfCounters";
}

void O1UpdateSessionPerfCounters::onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr)
{
    // A report that has ended ignores this outcome, so the line is left out too.
    if (!isFinished())
        qInfo() << "session perf counters update being sent to : " << o1LoggableUrl(getUrl());
    O1OneShotReporter::onNetworkError(err, errorStr);
}
