#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Reads the AWS instance-metadata service on a thread of its own and composes the ARN of
// the image (template) or of the instance from its answers. The object outlives its
// thread: the agent module reads the links from the main thread afterwards, and also while
// a collection is still writing the fields.
class AWSInstanceInfo : public QObject {
    Q_OBJECT

public:
    explicit AWSInstanceInfo(QObject *parent = nullptr);
    ~AWSInstanceInfo() override;

    // true: the image ARN named after the instance's Name tag; false: the instance ARN.
    // Empty while a field the form needs has not arrived. Safe from any thread.
    QString getAWSSelfLink(bool bTemplate) const;

Q_SIGNALS:
    void taskFinished();
    void collectAWSInfo();
    void selfLinkAvailable(QString templateSelfLink);
    void selfLinkNotAvailable();

public Q_SLOTS:
    void requestFinished(QNetworkReply *pReply);
    void collectAWSInstanceInfo();
    void onStopTakingAction();
    void onCollectAWSInfo();

private:
    QString requestUrl(const char *path) const;
    void reportTemplateLink();

    // Written on the collector's thread, read by the getters on the main thread.
    mutable QMutex m_fieldsLock;
    QString m_partition;
    QString m_region;
    QString m_instanceId;
    QString m_accountId;
    QString m_instanceName;

    QNetworkAccessManager *m_networkManager = nullptr;
    int m_replyCount = 0;
    // host[:port] of the metadata service, taken from the host configuration at construction
    const QString m_metadataHost;
};
