/*
 * Passes the "response" object of the server's reply to the workflow and asks it to report again
 * after a network or TLS failure.
 */
#include "workflow/o1updatevminfo.h"

#include "o1log.h"
#include "workflow/o1workflowcontrol.h"

#include <QDebug>
#include <QJsonDocument>
#include <QNetworkReply>

O1UpdateVMInfo::O1UpdateVMInfo(QObject *parent)
    : O1OneShotReporter(parent)
{
}

// The server's answer is used whatever its "status": the endpoints are all that matters.
void O1UpdateVMInfo::replied(const QString &status, const QJsonObject &root)
{
    O1OneShotReporter::replied(status, root);
    // A reply without a "response" object is passed on as "{}", not dropped.
    const QString response = QString::fromUtf8(
        QJsonDocument(root.value(QStringLiteral("response")).toObject()).toJson(QJsonDocument::Compact));
    if (O1WorkFlowControl *control = workflow()) {
        Q_EMIT control->handleUpdateInfoResponse(response);
        Q_EMIT control->updateServiceEndpoints(response);
    }
}

// Without authentication a retry cannot succeed.
void O1UpdateVMInfo::networkFailed(int err, const QString &errorStr)
{
    O1OneShotReporter::networkFailed(err, errorStr);
    if (err == QNetworkReply::AuthenticationRequiredError)
        return;
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->retryVMUpdateInfo();
}

void O1UpdateVMInfo::onSSLError(const QList<QSslError> &errors)
{
    if (isFinished())
        return;
    // Calls the root handler directly, since the one in O1OneShotReporter would end the report
    // before the retry is asked for; finish() comes last here.
    O1ControlJsonCallback::onSSLError(errors);
    qInfo() << "SSL error, retry for update info";
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->retryVMUpdateInfo();
    finish();
}
