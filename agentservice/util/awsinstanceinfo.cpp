/*
 * Collects what an ARN needs from the AWS instance-metadata service and composes the ARN on
 * request. collectAWSInstanceInfo starts the work, onCollectAWSInfo sends the requests, storeReply
 * keeps each answer under its request's index, and reportLink passes on the image ARN.
 * getAWSSelfLink works on a locked copy of the fields, so it can be called while answers are still
 * arriving.
 */
#include "awsinstanceinfo.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Indexes into the request paths below, which are in the order they are sent.
enum Request { kPartition, kIdentityDocument, kNameTag };

}  // namespace

// The order of the paths fixes the indexes that storeReply receives: 0 partition, 1 identity
// document, 2 Name tag. A path moved without its enumerator would put answers into the wrong
// fields.
AWSInstanceInfo::AWSInstanceInfo(QObject *parent)
    : CloudInstanceInfo({"AWSInstanceInfo",
                         "AWS",
                         {"/latest/meta-data/services/partition", "/latest/dynamic/instance-identity/document",
                          "/latest/meta-data/tags/instance/Name"},
                         {},
                         {}},
                        vplat::Host::instance().config().metadataAws, parent)
{
}

void AWSInstanceInfo::collectAWSInstanceInfo()
{
    qInfo() << "AWSInstanceInfo::collectAWSInstanceInfo";
    startCollection(&AWSInstanceInfo::collectAWSInfo, &AWSInstanceInfo::onCollectAWSInfo);
}

void AWSInstanceInfo::onCollectAWSInfo()
{
    sendRequests();
}

void AWSInstanceInfo::storeReply(int request, const QString &text)
{
    switch (request) {
    case kPartition:
        m_fields.partition = text;
        break;
    case kIdentityDocument: {
        // Text that is not a JSON object yields an empty object, so all three fields become empty
        // and getAWSSelfLink returns no link.
        const QJsonObject document = QJsonDocument::fromJson(text.toUtf8()).object();
        m_fields.accountId = document.value(QStringLiteral("accountId")).toString();
        m_fields.instanceId = document.value(QStringLiteral("instanceId")).toString();
        m_fields.region = document.value(QStringLiteral("region")).toString();
        break;
    }
    case kNameTag:
        m_fields.instanceName = text;
        break;
    }
}

void AWSInstanceInfo::reportLink()
{
    emitTemplateLink(this, getAWSSelfLink(true));
}

QString AWSInstanceInfo::getAWSSelfLink(bool bTemplate) const
{
    qInfo() << "AWSInstanceInfo::getAWSSelfLink";
    // A single copy keeps the checks and the composed text on the same values even if a reply is
    // stored meanwhile.
    const Fields fields = lockedCopy(m_fields);
    if (fields.partition.isEmpty() && fields.instanceName.isEmpty() && fields.accountId.isEmpty()
        && fields.instanceId.isEmpty() && fields.region.isEmpty())
        return QString();

    qInfo().noquote().nospace() << "Fields value obtained for self link, Partition: " << fields.partition
                                << " accountID: " << fields.accountId << " VM Name: " << fields.instanceName
                                << "instanceID: " << fields.instanceId << "region: " << fields.region;
    // Both forms need these three parts. With "aws", "eu-west-1" and "123456789012" the prefix
    // becomes "arn:aws:ec2:eu-west-1:123456789012:".
    if (fields.partition.isEmpty() || fields.accountId.isEmpty() || fields.region.isEmpty())
        return QString();
    const QString prefix = QStringLiteral("arn:") + fields.partition + QStringLiteral(":ec2:") + fields.region
        + QLatin1Char(':') + fields.accountId + QLatin1Char(':');
    // The image of a template is named after the instance itself; an instance without a
    // readable Name tag still gets its (nameless) image link.
    if (bTemplate)
        return prefix + QStringLiteral("image/") + fields.instanceName;
    // Only the instance form needs the id; without it the ARN would end in "instance/" and name no
    // instance.
    if (fields.instanceId.isEmpty())
        return QString();
    return prefix + QStringLiteral("instance/") + fields.instanceId;
}
