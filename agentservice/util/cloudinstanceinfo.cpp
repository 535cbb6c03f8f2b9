#include "cloudinstanceinfo.h"

#include "o1networkaccessmanager.h"

#include "vplat/networkaccessmanager.h"

#include <QDebug>
#include <QList>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

QString errorName(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

}  // namespace

CloudInstanceInfo::CloudInstanceInfo(const Service &service, const QString &metadataHost, QObject *parent)
    : QObject(parent), m_service(service), m_metadataHost(metadataHost)
{
    qInfo().nospace() << m_service.className << "::" << m_service.className;
}

CloudInstanceInfo::~CloudInstanceInfo()
{
    qInfo().nospace() << m_service.className << "::~" << m_service.className;
    qInfo().nospace() << "Deleting " << m_service.className;
    // The derived collector is gone already: nothing may reach its storeReply() any more.
    if (m_networkManager)
        disconnect(m_networkManager, nullptr, this, nullptr);
    delete m_networkManager;
}

QString CloudInstanceInfo::requestUrl(int request) const
{
    return QStringLiteral("http://") + m_metadataHost + QLatin1String(m_service.requestPaths.at(request));
}

void CloudInstanceInfo::prepareNetworkManager()
{
    if (!m_networkManager) {
        m_networkManager = new vplat::NetworkAccessManager;
        qInfo().nospace() << "Network manager instance created for " << m_service.cloudName << " collection";
    }
    // Every reply would count twice with a doubled connection.
    disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &CloudInstanceInfo::requestFinished);
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &CloudInstanceInfo::requestFinished);
}

void CloudInstanceInfo::sendRequests()
{
    if (!m_networkManager)
        return;
    for (int request = 0; request < m_service.requestPaths.size(); ++request) {
        QNetworkRequest networkRequest{QUrl(requestUrl(request))};
        networkRequest.setTransferTimeout(O1NetworkAccessManager::transferTimeoutMs());
        if (!m_service.headerName.isEmpty())
            networkRequest.setRawHeader(m_service.headerName, m_service.headerValue);
        m_networkManager->get(networkRequest);
    }
}

void CloudInstanceInfo::requestFinished(QNetworkReply *pReply)
{
    qInfo().nospace() << m_service.className << "::requestFinished";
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
                qInfo().noquote().nospace() << "Received reply for " << m_service.cloudName << ": " << text;
                // The network stack reports the host in lower case, whatever the configuration
                // says; the URL is the one asked for, before the machine's DNS put an address
                // in place of its host.
                const QString url = vplat::NetworkAccessManager::requestedUrl(pReply).toString().toLower();
                for (int request = 0; request < m_service.requestPaths.size(); ++request) {
                    if (url == requestUrl(request).toLower()) {
                        QMutexLocker locker(&m_fieldsLock);
                        storeReply(request, text);
                        break;
                    }
                }
            } catch (...) {
                qWarning() << "Exception while reading reply content";
            }
        }
        pReply->deleteLater();
    }

    if (m_replyCount >= m_service.requestPaths.size()) {
        qInfo().nospace() << "All reply for all " << m_service.cloudName << " instance data, stop taking action";
        finishCollection();
    }
}

void CloudInstanceInfo::onStopTakingAction()
{
    // The thread ends only once the module has quit it; a reply that lands before then
    // belongs to an abandoned collection and must not count towards a later one.
    if (m_networkManager) {
        disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &CloudInstanceInfo::requestFinished);
        // Outstanding requests end here, on their own thread: their transfer bounds' timers
        // must not be left running for a deletion from another thread.
        const QList<QNetworkReply *> outstanding = m_networkManager->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : outstanding)
            reply->abort();
    }
    finishCollection();
}

void CloudInstanceInfo::finishCollection()
{
    reportLink();
    m_replyCount = 0;
    Q_EMIT taskFinished();
}
