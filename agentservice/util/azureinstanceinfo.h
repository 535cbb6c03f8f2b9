#pragma once

#include "cloudinstanceinfo.h"

#include <QString>

// Reads the Azure instance-metadata service on a thread of its own and keeps the resource
// id of the virtual machine. The object outlives its thread: the agent module reads the
// resource id from the main thread afterwards, and also while a collection is still
// writing it.
class AzureInstanceInfo : public CloudInstanceInfo {
    Q_OBJECT

public:
    explicit AzureInstanceInfo(QObject *parent = nullptr);

    // The resource id as received; empty until it arrived. Safe from any thread.
    QString getAzureSelfLink() const;

Q_SIGNALS:
    void collectAzureInfo();

public Q_SLOTS:
    void collectAzureInstanceInfo();
    void onCollectAzureInfo();

protected:
    void storeReply(int request, const QString &text) override;

private:
    QString m_resourceId;
};
