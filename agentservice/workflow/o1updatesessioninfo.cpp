/*
 * Tells the workflow whether the session report got through: true on a reply, whatever its status,
 * false on a network error. One particular TLS shutdown error also asks for another try.
 */
#include "workflow/o1updatesessioninfo.h"

#include "o1log.h"
#include "workflow/o1workflowcontrol.h"

O1UpdateSessionInfo::O1UpdateSessionInfo(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdateSessionInfo::O1UpdateSessionInfo(QObject *parent, const QString &url)
    : O1OneShotReporter(parent, url)
{
}

O1UpdateSessionInfo::~O1UpdateSessionInfo()
{
    logDebug(0) << "~O1UpdateSessionInfo()";
}

void O1UpdateSessionInfo::replied(const QString &status, const QJsonObject &root)
{
    O1OneShotReporter::replied(status, root);
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->setRdpSessionsSentStatus(true);
}

void O1UpdateSessionInfo::networkFailed(int err, const QString &errorStr)
{
    // Read once and tested twice: the sent status goes out before the general error signal, and
    // the retry request comes last.
    O1WorkFlowControl *control = workflow();
    if (control)
        Q_EMIT control->setRdpSessionsSentStatus(false);
    O1OneShotReporter::networkFailed(err, errorStr);
    // The network stack words this text differently across versions; only its content counts.
    if (control && errorStr.contains(QLatin1String("SSL_shutdown:shutdown while in init"), Qt::CaseInsensitive))
        Q_EMIT control->retrySessionUpdateForSSLShutdownError();
}
