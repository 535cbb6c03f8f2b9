#include "azureinstanceinfo.h"

#include "vplat/host.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

const char kInstancePath[] = "/metadata/instance?api-version=2021-02-01";
constexpr int kRequestCount = 1;

QString errorName(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

}  // namespace

AzureInstanceInfo::AzureInstanceInfo(QObject *parent)
    : QObject(parent), m_metadataHost(vplat::Host::instance().config().metadataAzure)
{
    qInfo() << "AzureInstanceInfo::AzureInstanceInfo";
}

AzureInstanceInfo::~AzureInstanceInfo()
{
    qInfo() << "AzureInstanceInfo::~AzureInstanceInfo";
    qInfo() << "Deleting AzureInstanceInfo";
    delete m_networkManager;
}

QString AzureInstanceInfo::requestUrl() const
{
    return QStringLiteral("http://") + m_metadataHost + QLatin1String(kInstancePath);
}

void AzureInstanceInfo::collectAzureInstanceInfo()
{
    qInfo() << "AzureInstanceInfo::collectAzureInstanceInfo";
    if (!m_networkManager) {
        // Created here, on the collector's thread, so that its replies are handled there.
        m_networkManager = new QNetworkAccessManager;
        qInfo() << "Network manager instance created for Azure collection";
    }
    // A repeated start must not double the connections, or every reply would count twice.
    disconnect(this, &AzureInstanceInfo::collectAzureInfo, nullptr, nullptr);
    disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &AzureInstanceInfo::requestFinished);
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &AzureInstanceInfo::requestFinished);
    connect(this, &AzureInstanceInfo::collectAzureInfo, this, &AzureInstanceInfo::onCollectAzureInfo);
    emit collectAzureInfo();
}

void AzureInstanceInfo::onCollectAzureInfo()
{
    if (!m_networkManager)
        return;
    QNetworkRequest request{QUrl(requestUrl())};
    request.setRawHeader("Metadata", "true");
    m_networkManager->get(request);
}

void AzureInstanceInfo::requestFinished(QNetworkReply *pReply)
{
    qInfo() << "AzureInstanceInfo::requestFinished";
    ++m_replyCount;
    qInfo().nospace() << "Reply count received :" << m_replyCount;

    if (pReply) {
        if (pReply->error() != QNetworkReply::NoError) {
            qInfo().noquote().nospace() << "Received error: " << pReply->errorString()
                                        << " error code: " << errorName(pReply->error());
            pReply->abort();
            pReply->close();
        } else {
            try {
                const QString text = QString::fromUtf8(pReply->readAll());
                qInfo().noquote().nospace() << "Received reply for Azure: " << text;
                if (pReply->request().url().toString().toLower() == requestUrl().toLower()) {
                    const QJsonObject compute = QJsonDocument::fromJson(text.toUtf8())
                                                    .object()
                                                    .value(QStringLiteral("compute"))
                                                    .toObject();
                    QMutexLocker locker(&m_fieldsLock);
                    m_resourceId = compute.value(QStringLiteral("resourceId")).toString();
                }
            } catch (...) {
                qWarning() << "Exception while reading reply content";
            }
        }
        pReply->deleteLater();
    }

    if (m_replyCount >= kRequestCount) {
        qInfo() << "All reply for all Azure instance data, stop taking action";
        m_replyCount = 0;
        emit taskFinished();
    }
}

void AzureInstanceInfo::onStopTakingAction()
{
    // The thread ends only once the module has quit it; a reply that lands before then
    // belongs to an abandoned collection and must not count towards a later one.
    if (m_networkManager)
        disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &AzureInstanceInfo::requestFinished);
    m_replyCount = 0;
    emit taskFinished();
}

QString AzureInstanceInfo::getAzureSelfLink() const
{
    qInfo() << "AzureInstanceInfo::getAzureSelfLink";
    QString resourceId;
    {
        QMutexLocker locker(&m_fieldsLock);
        resourceId = m_resourceId;
    }
    qInfo().noquote().nospace() << "resource link obtained: " << resourceId;
    return resourceId;
}
