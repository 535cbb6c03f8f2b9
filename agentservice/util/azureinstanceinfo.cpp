/*
 * Fetches the Azure instance document and keeps the virtual machine's resource id from it.
 * collectAzureInstanceInfo starts the work, onCollectAzureInfo sends the request, storeReply
 * extracts the id and getAzureSelfLink returns a locked copy.
 */
#include "azureinstanceinfo.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

// The Azure metadata service refuses requests that lack the header "Metadata: true".
AzureInstanceInfo::AzureInstanceInfo(QObject *parent)
    : CloudInstanceInfo(
          {"AzureInstanceInfo", "Azure", {"/metadata/instance?api-version=2021-02-01"}, "Metadata", "true"},
          vplat::Host::instance().config().metadataAzure, parent)
{
}

void AzureInstanceInfo::collectAzureInstanceInfo()
{
    qInfo() << "AzureInstanceInfo::collectAzureInstanceInfo";
    startCollection(&AzureInstanceInfo::collectAzureInfo, &AzureInstanceInfo::onCollectAzureInfo);
}

void AzureInstanceInfo::onCollectAzureInfo()
{
    sendRequests();
}

void AzureInstanceInfo::storeReply(int, const QString &text)
{
    // The instance document is the only request.
    const QJsonObject compute =
        QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("compute")).toObject();
    // Malformed JSON or a missing "compute" object ends in an empty string here, which readers see
    // as no id yet.
    m_resourceId = compute.value(QStringLiteral("resourceId")).toString();
}

QString AzureInstanceInfo::getAzureSelfLink() const
{
    qInfo() << "AzureInstanceInfo::getAzureSelfLink";
    const QString resourceId = lockedCopy(m_resourceId);
    qInfo().noquote().nospace() << "resource link obtained: " << resourceId;
    return resourceId;
}
