/*
 * Holds the request paths and expected resource identifiers for AWS, Azure and Google Cloud as
 * shared constants, together with a loader for the recorded documents. Being inline, the constants
 * and the function can be included in several source files without duplicate definitions.
 */
#pragma once

#include "testpaths.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// The recorded cloud instance-metadata documents (fixtures/), the paths the fake metadata
// servers serve them under, and the self links the collectors must build from them.
namespace metadatafixtures {

inline const QString kAwsPartition = QStringLiteral("/latest/meta-data/services/partition");
inline const QString kAwsDocument = QStringLiteral("/latest/dynamic/instance-identity/document");
inline const QString kAwsNameTag = QStringLiteral("/latest/meta-data/tags/instance/Name");
// The query string is part of this constant, so a server comparing against it must look at path
// and query together.
inline const QString kAzureInstance = QStringLiteral("/metadata/instance?api-version=2021-02-01");
inline const QString kGcpProject = QStringLiteral("/computeMetadata/v1/project/project-id");
inline const QString kGcpName = QStringLiteral("/computeMetadata/v1/instance/name");
inline const QString kGcpZone = QStringLiteral("/computeMetadata/v1/instance/zone");

inline const QString kAwsImage = QStringLiteral("arn:aws:ec2:eu-west-1:123456789012:image/velmora-gold-template");
inline const QString kAwsInstance =
    QStringLiteral("arn:aws:ec2:eu-west-1:123456789012:instance/i-0a1b2c3d4e5f67890");
inline const QString kGcpTemplate = QStringLiteral(
    "https://www.googleapis.com/compute/v1/projects/velmora-prod-381214/global/instanceTemplates/velmora-gold-1");
// An instance link names its zone, whereas the template link above is global and has none.
inline const QString kGcpInstance = QStringLiteral(
    "https://www.googleapis.com/compute/v1/projects/velmora-prod-381214/zones/us-central1-a/instances/velmora-gold-1");
// Unlike the Google links, this is a path starting with a slash, without scheme or host.
inline const QString kAzureResourceId = QStringLiteral(
    "/subscriptions/8f1c2a47-3d5e-4b6a-9c0d-1e2f3a4b5c6d/resourceGroups/velmora-templates-rg/providers/"
    "Microsoft.Compute/virtualMachines/velmora-gold-vm");

// Returns the file's bytes unchanged, as it is opened without text translation. The name is
// appended directly to the fixtures directory, and a file that cannot be opened ends the whole
// test process instead of yielding empty data.
inline QByteArray fixture(const QString &name)
{
    QFile file(velmora::test::sourceDir() + QStringLiteral("/tests/workflow/fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

}  // namespace metadatafixtures
