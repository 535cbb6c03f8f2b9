#pragma once

#include "workflow/o1oneshotreporter.h"

// The reply handler of the VM-information report. Its reply carries the service
// endpoints; a failed send, a TLS failure included, asks the module to report again.
class O1UpdateVMInfo : public O1OneShotReporter {
    Q_OBJECT

public:
    explicit O1UpdateVMInfo(QObject *parent);

public Q_SLOTS:
    void onSSLError(const QList<QSslError> &errors) override;

protected:
    void replied(const QString &status, const QJsonObject &root) override;
    void networkFailed(int err, const QString &errorStr) override;
};
