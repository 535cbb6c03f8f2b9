#include "gcpinstanceinfo.h"

#include "vplat/host.h"

#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// In the order they are sent.
const char kProjectIdPath[] = "/computeMetadata/v1/project/project-id";
const char kInstanceNamePath[] = "/computeMetadata/v1/instance/name";
const char kZonePath[] = "/computeMetadata/v1/instance/zone";
const char *const kRequestPaths[] = {kProjectIdPath, kInstanceNamePath, kZonePath};
constexpr int kRequestCount = 3;

const char kComputeApiHost[] = "www.googleapis.com";

QString errorName(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

}  // namespace

GCPInstanceInfo::GCPInstanceInfo(QObject *parent)
    : QObject(parent), m_metadataHost(vplat::Host::instance().config().metadataGcp)
{
    qInfo() << "GCPInstanceInfo::GCPInstanceInfo";
}

GCPInstanceInfo::~GCPInstanceInfo()
{
    qInfo() << "GCPInstanceInfo::~GCPInstanceInfo";
    qInfo() << "Deleting GCPInstanceInfo";
    delete m_networkManager;
}

QString GCPInstanceInfo::requestUrl(const char *path) const
{
    return QStringLiteral("http://") + m_metadataHost + QLatin1String(path);
}

void GCPInstanceInfo::collectGCPInstanceInfo()
{
    qInfo() << "GCPInstanceInfo::collectGCPInstanceInfo";
    if (!m_networkManager) {
        // Created here, on the collector's thread, so that its replies are handled there.
        m_networkManager = new QNetworkAccessManager;
        qInfo() << "Network manager instance created for GCP collection";
    }
    // A repeated start must not double the connections, or every reply would count twice.
    disconnect(this, &GCPInstanceInfo::collectGCPInfo, nullptr, nullptr);
    disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &GCPInstanceInfo::requestFinished);
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &GCPInstanceInfo::requestFinished);
    connect(this, &GCPInstanceInfo::collectGCPInfo, this, &GCPInstanceInfo::onCollectGCPInfo);
    emit collectGCPInfo();
}

void GCPInstanceInfo::onCollectGCPInfo()
{
    if (!m_networkManager)
        return;
    for (const char *path : kRequestPaths) {
        QNetworkRequest request{QUrl(requestUrl(path))};
        request.setRawHeader("Metadata-Flavor", "Google");
        m_networkManager->get(request);
    }
}

void GCPInstanceInfo::requestFinished(QNetworkReply *pReply)
{
    qInfo() << "GCPInstanceInfo::requestFinished";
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
                qInfo().noquote().nospace() << "Received reply for GCP: " << text;
                const QString url = pReply->request().url().toString().toLower();
                QMutexLocker locker(&m_fieldsLock);
                if (url == requestUrl(kProjectIdPath).toLower())
                    m_projectId = text;
                else if (url == requestUrl(kInstanceNamePath).toLower())
                    m_instanceName = text;
                else if (url == requestUrl(kZonePath).toLower())
                    m_zone = text;
            } catch (...) {
                qWarning() << "Exception while reading reply content";
            }
        }
        pReply->deleteLater();
    }

    if (m_replyCount >= kRequestCount) {
        qInfo() << "All reply for all GCP instance data, stop taking action";
        reportTemplateLink();
        m_replyCount = 0;
        emit taskFinished();
    }
}

void GCPInstanceInfo::onStopTakingAction()
{
    // The thread ends only once the module has quit it; a reply that lands before then
    // belongs to an abandoned collection and must not count towards a later one.
    if (m_networkManager)
        disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &GCPInstanceInfo::requestFinished);
    reportTemplateLink();
    m_replyCount = 0;
    emit taskFinished();
}

void GCPInstanceInfo::reportTemplateLink()
{
    const QString link = getGCPSelfLink(true);
    if (!link.isEmpty())
        emit selfLinkAvailable(link);
    else
        emit selfLinkNotAvailable();
}

QString GCPInstanceInfo::getGCPSelfLink(bool bTemplate) const
{
    qInfo() << "GCPInstanceInfo::getGCPSelfLink";
    QString projectId;
    QString zone;
    QString instanceName;
    {
        QMutexLocker locker(&m_fieldsLock);
        projectId = m_projectId;
        zone = m_zone;
        instanceName = m_instanceName;
    }
    if (projectId.isEmpty() && zone.isEmpty() && instanceName.isEmpty())
        return QString();

    qInfo().noquote().nospace() << "Fields value obtained for self link, ProjectId: " << projectId
                                << " Zone: " << zone << " Instance Name: " << instanceName;
    if (projectId.isEmpty() || instanceName.isEmpty())
        return QString();
    const QString projectUrl = QStringLiteral("https://") + QLatin1String(kComputeApiHost)
        + QStringLiteral("/compute/v1/projects/") + projectId;
    // The instance template of a template machine is named after the instance itself.
    if (bTemplate)
        return projectUrl + QStringLiteral("/global/instanceTemplates/") + instanceName;

    const QLatin1String zonesMarker("/zones/");
    const qsizetype marker = zone.lastIndexOf(zonesMarker);
    const QString zoneName = marker < 0 ? zone : zone.mid(marker + zonesMarker.size());
    if (zoneName.isEmpty())
        return QString();
    return projectUrl + QStringLiteral("/zones/") + zoneName + QStringLiteral("/instances/") + instanceName;
}
