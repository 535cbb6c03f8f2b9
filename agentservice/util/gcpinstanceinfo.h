#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Reads the GCP metadata server on a thread of its own and composes the compute URL of the
// instance template or of the instance from its answers. The object outlives its thread:
// the agent module reads the links from the main thread afterwards, and also while a
// collection is still writing the fields.
class GCPInstanceInfo : public QObject {
    Q_OBJECT

public:
    explicit GCPInstanceInfo(QObject *parent = nullptr);
    ~GCPInstanceInfo() override;

    // true: the instance-template URL named after the instance; false: the instance URL.
    // Empty while a field the form needs has not arrived. Safe from any thread.
    QString getGCPSelfLink(bool bTemplate) const;

Q_SIGNALS:
    void taskFinished();
    void collectGCPInfo();
    void selfLinkAvailable(QString templateSelfLink);
    void selfLinkNotAvailable();

public Q_SLOTS:
    void requestFinished(QNetworkReply *pReply);
    void collectGCPInstanceInfo();
    void onStopTakingAction();
    void onCollectGCPInfo();

private:
    QString requestUrl(const char *path) const;
    void reportTemplateLink();

    // Written on the collector's thread, read by the getters on the main thread.
    mutable QMutex m_fieldsLock;
    QString m_projectId;
    QString m_instanceName;
    QString m_zone;   // as the server answers it: project number, "/zones/", zone

    QNetworkAccessManager *m_networkManager = nullptr;
    int m_replyCount = 0;
    // host[:port] of the metadata server, taken from the host configuration at construction
    const QString m_metadataHost;
};
