/*
 * Logs the loggable form of the request URL when a reply arrives, then lets the one-shot base
 * process status and body.
 */
#include "workflow/o1updatelogonanalysis.h"

#include "o1loggableurl.h"
#include "o1log.h"

O1UpdateLogonAnalysis::O1UpdateLogonAnalysis(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateLogonAnalysis::~O1UpdateLogonAnalysis()
{
    logDebug(0) << "~O1UpdateLogonAnalysis()";
}

void O1UpdateLogonAnalysis::replied(const QString &status, const QJsonObject &root)
{
    logDebug(0) << "Url: " << o1LoggableUrl(getUrl());
    O1OneShotReporter::replied(status, root);
}
