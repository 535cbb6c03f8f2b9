#pragma once

#include "cloudinstanceinfo.h"

#include <QString>

// Reads the AWS instance-metadata service on a thread of its own and composes the ARN of
// the image (template) or of the instance from its answers. The object outlives its
// thread: the agent module reads the links from the main thread afterwards, and also while
// a collection is still writing the fields.
class AWSInstanceInfo : public CloudInstanceInfo {
    Q_OBJECT

public:
    explicit AWSInstanceInfo(QObject *parent = nullptr);

    // true: the image ARN named after the instance's Name tag; false: the instance ARN.
    // Empty while a field the form needs has not arrived. Safe from any thread.
    QString getAWSSelfLink(bool bTemplate) const;

Q_SIGNALS:
    void collectAWSInfo();
    void selfLinkAvailable(QString templateSelfLink);
    void selfLinkNotAvailable();

public Q_SLOTS:
    void collectAWSInstanceInfo();
    void onCollectAWSInfo();

protected:
    void storeReply(int request, const QString &text) override;
    void reportLink() override;

private:
    struct Fields {
        QString partition;
        QString region;
        QString instanceId;
        QString accountId;
        QString instanceName;
    };
    Fields m_fields;
};
