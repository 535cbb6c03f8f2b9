#pragma once

#include "workflow/o1oneshotreporter.h"

#include <QJsonObject>
#include <QString>

// The reply handler of one data-collection payload. The server's accepted reply carries
// the collection frequency it wants; a failed send hands the payload back to the module.
class O1DataCollection : public O1OneShotReporter {
    Q_OBJECT

public:
    O1DataCollection(QObject *parent, const QString &url);
    ~O1DataCollection() override;

    // Set by the creator right after construction.
    void setPayload(const QString &payloadType, const QJsonObject &payload);

protected:
    void replied(const QString &status, const QJsonObject &root) override;
    void networkFailed(int err, const QString &errorStr) override;

private:
    QString m_payloadType;
    QJsonObject m_payload;
};
