#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Reads the Azure instance-metadata service on a thread of its own and keeps the resource
// id of the virtual machine. The object outlives its thread: the agent module reads the
// resource id from the main thread afterwards, and also while a collection is still
// writing it.
class AzureInstanceInfo : public QObject {
    Q_OBJECT

public:
    explicit AzureInstanceInfo(QObject *parent = nullptr);
    ~AzureInstanceInfo() override;

    // The resource id as received; empty until it arrived. Safe from any thread.
    QString getAzureSelfLink() const;

Q_SIGNALS:
    void taskFinished();
    void collectAzureInfo();

public Q_SLOTS:
    void requestFinished(QNetworkReply *pReply);
    void collectAzureInstanceInfo();
    void onStopTakingAction();
    void onCollectAzureInfo();

private:
    QString requestUrl() const;

    // Written on the collector's thread, read by the getter on the main thread.
    mutable QMutex m_fieldsLock;
    QString m_resourceId;

    QNetworkAccessManager *m_networkManager = nullptr;
    int m_replyCount = 0;
    // host[:port] of the metadata service, taken from the host configuration at construction
    const QString m_metadataHost;
};
