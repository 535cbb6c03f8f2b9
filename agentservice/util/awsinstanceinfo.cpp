#include "awsinstanceinfo.h"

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

// In the order they are sent.
const char kPartitionPath[] = "/latest/meta-data/services/partition";
const char kIdentityDocumentPath[] = "/latest/dynamic/instance-identity/document";
const char kNameTagPath[] = "/latest/meta-data/tags/instance/Name";
const char *const kRequestPaths[] = {kPartitionPath, kIdentityDocumentPath, kNameTagPath};
constexpr int kRequestCount = 3;

QString errorName(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

}  // namespace

AWSInstanceInfo::AWSInstanceInfo(QObject *parent)
    : QObject(parent), m_metadataHost(vplat::Host::instance().config().metadataAws)
{
    qInfo() << "AWSInstanceInfo::AWSInstanceInfo";
}

AWSInstanceInfo::~AWSInstanceInfo()
{
    qInfo() << "AWSInstanceInfo::~AWSInstanceInfo";
    qInfo() << "Deleting AWSInstanceInfo";
    delete m_networkManager;
}

QString AWSInstanceInfo::requestUrl(const char *path) const
{
    return QStringLiteral("http://") + m_metadataHost + QLatin1String(path);
}

void AWSInstanceInfo::collectAWSInstanceInfo()
{
    qInfo() << "AWSInstanceInfo::collectAWSInstanceInfo";
    if (!m_networkManager) {
        // Created here, on the collector's thread, so that its replies are handled there.
        m_networkManager = new QNetworkAccessManager;
        qInfo() << "Network manager instance created for AWS collection";
    }
    // A repeated start must not double the connections, or every reply would count twice.
    disconnect(this, &AWSInstanceInfo::collectAWSInfo, nullptr, nullptr);
    disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &AWSInstanceInfo::requestFinished);
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &AWSInstanceInfo::requestFinished);
    connect(this, &AWSInstanceInfo::collectAWSInfo, this, &AWSInstanceInfo::onCollectAWSInfo);
    emit collectAWSInfo();
}

void AWSInstanceInfo::onCollectAWSInfo()
{
    if (!m_networkManager)
        return;
    for (const char *path : kRequestPaths)
        m_networkManager->get(QNetworkRequest(QUrl(requestUrl(path))));
}

void AWSInstanceInfo::requestFinished(QNetworkReply *pReply)
{
    qInfo() << "AWSInstanceInfo::requestFinished";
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
                qInfo().noquote().nospace() << "Received reply for AWS: " << text;
                const QString url = pReply->request().url().toString().toLower();
                if (url == requestUrl(kPartitionPath).toLower()) {
                    QMutexLocker locker(&m_fieldsLock);
                    m_partition = text;
                } else if (url == requestUrl(kIdentityDocumentPath).toLower()) {
                    const QJsonObject document = QJsonDocument::fromJson(text.toUtf8()).object();
                    QMutexLocker locker(&m_fieldsLock);
                    m_accountId = document.value(QStringLiteral("accountId")).toString();
                    m_instanceId = document.value(QStringLiteral("instanceId")).toString();
                    m_region = document.value(QStringLiteral("region")).toString();
                } else if (url == requestUrl(kNameTagPath).toLower()) {
                    QMutexLocker locker(&m_fieldsLock);
                    m_instanceName = text;
                }
            } catch (...) {
                qWarning() << "Exception while reading reply content";
            }
        }
        pReply->deleteLater();
    }

    if (m_replyCount >= kRequestCount) {
        qInfo() << "All reply for all AWS instance data, stop taking action";
        reportTemplateLink();
        m_replyCount = 0;
        emit taskFinished();
    }
}

void AWSInstanceInfo::onStopTakingAction()
{
    // The thread ends only once the module has quit it; a reply that lands before then
    // belongs to an abandoned collection and must not count towards a later one.
    if (m_networkManager)
        disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &AWSInstanceInfo::requestFinished);
    reportTemplateLink();
    m_replyCount = 0;
    emit taskFinished();
}

void AWSInstanceInfo::reportTemplateLink()
{
    const QString link = getAWSSelfLink(true);
    if (!link.isEmpty())
        emit selfLinkAvailable(link);
    else
        emit selfLinkNotAvailable();
}

QString AWSInstanceInfo::getAWSSelfLink(bool bTemplate) const
{
    qInfo() << "AWSInstanceInfo::getAWSSelfLink";
    QString partition;
    QString accountId;
    QString instanceName;
    QString instanceId;
    QString region;
    {
        QMutexLocker locker(&m_fieldsLock);
        partition = m_partition;
        accountId = m_accountId;
        instanceName = m_instanceName;
        instanceId = m_instanceId;
        region = m_region;
    }
    if (partition.isEmpty() && instanceName.isEmpty() && accountId.isEmpty() && instanceId.isEmpty()
        && region.isEmpty())
        return QString();

    qInfo().noquote().nospace() << "Fields value obtained for self link, Partition: " << partition
                                << " accountID: " << accountId << " VM Name: " << instanceName
                                << "instanceID: " << instanceId << "region: " << region;
    if (partition.isEmpty() || accountId.isEmpty() || region.isEmpty())
        return QString();
    const QString prefix = QStringLiteral("arn:") + partition + QStringLiteral(":ec2:") + region + QLatin1Char(':')
        + accountId + QLatin1Char(':');
    // The image of a template is named after the instance itself; an instance without a
    // readable Name tag still gets its (nameless) image link.
    if (bTemplate)
        return prefix + QStringLiteral("image/") + instanceName;
    if (instanceId.isEmpty())
        return QString();
    return prefix + QStringLiteral("instance/") + instanceId;
}
