/*
 * Asks the GCP metadata server for the project id, instance name and zone and composes compute
 * URLs from the answers. The start slot emits a signal whose slot sends the three requests. The
 * base class passes each successful body to storeReply() with the fields lock held and, after the
 * last reply or a stop, calls reportLink(), which emits the template link or its absence.
 * getGCPSelfLink() takes that same lock, which is not recursive, so storeReply() must not call it.
 */
#include "gcpinstanceinfo.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QDebug>

namespace {

// Indexes into the request paths below, which are in the order they are sent.
enum GcpRequest { kProjectId, kInstanceName, kZone };

const char kComputeApiHost[] = "www.googleapis.com";

}  // namespace

GCPInstanceInfo::GCPInstanceInfo(QObject *parent)
    : CloudInstanceInfo({"GCPInstanceInfo",
                         "GCP",
                         {"/computeMetadata/v1/project/project-id", "/computeMetadata/v1/instance/name",
                          "/computeMetadata/v1/instance/zone"},
                         "Metadata-Flavor",
                         "Google"},
                        vplat::Host::instance().config().metadataGcp, parent)
{
}

void GCPInstanceInfo::collectGCPInstanceInfo()
{
    qInfo() << "GCPInstanceInfo::collectGCPInstanceInfo";
    startCollection(&GCPInstanceInfo::collectGCPInfo, &GCPInstanceInfo::onCollectGCPInfo);
}

void GCPInstanceInfo::onCollectGCPInfo()
{
    sendRequests();
}

void GCPInstanceInfo::storeReply(int request, const QString &text)
{
    switch (request) {
    case kProjectId:
        m_fields.projectId = text;
        break;
    case kInstanceName:
        m_fields.instanceName = text;
        break;
    case kZone:
        m_fields.zone = text;
        break;
    }
}

void GCPInstanceInfo::reportLink()
{
    // The fields lock is free here, so the link can be composed. The template form needs no zone:
    // a failed zone request still ends in a link.
    emitTemplateLink(this, getGCPSelfLink(true));
}

QString GCPInstanceInfo::getGCPSelfLink(bool bTemplate) const
{
    qInfo() << "GCPInstanceInfo::getGCPSelfLink";
    // One copy serves the tests and the URL, so a reply stored meanwhile cannot mix old and new
    // values.
    const Fields fields = lockedCopy(m_fields);
    if (fields.projectId.isEmpty() && fields.zone.isEmpty() && fields.instanceName.isEmpty())
        return QString();

    qInfo().noquote().nospace() << "Fields value obtained for self link, ProjectId: " << fields.projectId
                                << " Zone: " << fields.zone << " Instance Name: " << fields.instanceName;
    if (fields.projectId.isEmpty() || fields.instanceName.isEmpty())
        return QString();
    const QString projectUrl = QStringLiteral("https://") + QLatin1String(kComputeApiHost)
        + QStringLiteral("/compute/v1/projects/") + fields.projectId;
    // The instance template of a template machine is named after the instance itself.
    if (bTemplate)
        return projectUrl + QStringLiteral("/global/instanceTemplates/") + fields.instanceName;

    const QLatin1String zonesMarker("/zones/");
    // For "projects/123/zones/us-east1-b" the marker is found at 12, and mid(12 + 7) leaves
    // "us-east1-b". Text without the marker is taken whole as the zone.
    const qsizetype marker = fields.zone.lastIndexOf(zonesMarker);
    const QString zoneName = marker < 0 ? fields.zone : fields.zone.mid(marker + zonesMarker.size());
    if (zoneName.isEmpty())
        return QString();
    return projectUrl + QStringLiteral("/zones/") + zoneName + QStringLiteral("/instances/") + fields.instanceName;
}
