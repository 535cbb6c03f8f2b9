#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// What the cloud collectors have in common: a collection runs on the collector's own
// thread, sends a fixed list of GET requests to the cloud's instance-metadata service,
// stores what each reply holds and ends after the last reply (failed or not) or on a stop
// request. The fields live in the derived collector and are guarded by one lock, since
// the agent module reads them from the main thread while a collection writes them.
class CloudInstanceInfo : public QObject {
    Q_OBJECT

public:
    ~CloudInstanceInfo() override;

Q_SIGNALS:
    void taskFinished();

public Q_SLOTS:
    void requestFinished(QNetworkReply *pReply);
    void onStopTakingAction();

protected:
    // The fixed part of a collector: how it names itself in the log and what it asks.
    struct Service {
        const char *className;           // the derived class, as its log lines name it
        const char *cloudName;           // "AWS", "Azure", "GCP"
        QList<const char *> requestPaths;   // path and query of each request, in sending order
        QByteArray headerName;           // carried by every request; empty for none
        QByteArray headerValue;
    };

    // metadataHost: host[:port] of the metadata service.
    CloudInstanceInfo(const Service &service, const QString &metadataHost, QObject *parent);

    // The start slot of a collector: creates the network manager on first use (on this,
    // the collector's thread, so that its replies are handled here), wires the collector's
    // own collect signal to its request slot and emits it.
    template <typename Collector>
    void startCollection(void (Collector::*collectSignal)(), void (Collector::*collectSlot)())
    {
        Collector *collector = static_cast<Collector *>(this);
        prepareNetworkManager();
        // A repeated start must not double the connections.
        disconnect(collector, collectSignal, nullptr, nullptr);
        connect(collector, collectSignal, collector, collectSlot);
        Q_EMIT (collector->*collectSignal)();
    }

    // Sends every request of the service, without waiting between them.
    void sendRequests();

    // Stores the body of a successful reply to request number `request` (an index into
    // Service::requestPaths). Called on the collector's thread with the fields lock held.
    virtual void storeReply(int request, const QString &text) = 0;

    // Called when a collection ends, by its last reply or by a stop request, before
    // taskFinished(). The collectors that report a link emit it here.
    virtual void reportLink() {}

    // The end of a collection as the collectors with a template link report it: the link
    // when it could be composed, its absence otherwise.
    template <typename Collector>
    static void emitTemplateLink(Collector *collector, const QString &link)
    {
        if (!link.isEmpty())
            Q_EMIT collector->selfLinkAvailable(link);
        else
            Q_EMIT collector->selfLinkNotAvailable();
    }

    // A copy of a field (or of a struct of them) taken under the fields lock.
    template <typename T>
    T lockedCopy(const T &value) const
    {
        QMutexLocker locker(&m_fieldsLock);
        return value;
    }

private:
    QString requestUrl(int request) const;
    void prepareNetworkManager();
    void finishCollection();

    mutable QMutex m_fieldsLock;
    const Service m_service;
    const QString m_metadataHost;
    QNetworkAccessManager *m_networkManager = nullptr;
    int m_replyCount = 0;
};
