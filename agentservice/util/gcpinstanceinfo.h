#pragma once

#include "cloudinstanceinfo.h"

#include <QString>

// Reads the GCP metadata server on a thread of its own and composes the compute URL of the
// instance template or of the instance from its answers. The object outlives its thread:
// the agent module reads the links from the main thread afterwards, and also while a
// collection is still writing the fields.
class GCPInstanceInfo : public CloudInstanceInfo {
    Q_OBJECT

public:
    explicit GCPInstanceInfo(QObject *parent = nullptr);

    // true: the instance-template URL named after the instance; false: the instance URL.
    // Empty while a field the form needs has not arrived. Safe from any thread.
    QString getGCPSelfLink(bool bTemplate) const;

Q_SIGNALS:
    void collectGCPInfo();
    void selfLinkAvailable(QString templateSelfLink);
    void selfLinkNotAvailable();

public Q_SLOTS:
    void collectGCPInstanceInfo();
    void onCollectGCPInfo();

protected:
    void storeReply(int request, const QString &text) override;
    void reportLink() override;

private:
    struct Fields {
        QString projectId;
        QString instanceName;
        QString zone;   // as the server answers it: project number, "/zones/", zone
    };
    Fields m_fields;
};
