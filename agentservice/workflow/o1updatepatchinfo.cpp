/*
 * Adds one step to the shared report handling: a reply, whatever its status, removes the file set
 * by setPatchInfoFile. With no path set, nothing is removed.
 */
#include "workflow/o1updatepatchinfo.h"

#include "o1log.h"

#include <QFile>

O1UpdatePatchInfo::O1UpdatePatchInfo(QObject *parent)
    : O1OneShotReporter(parent)
{
}

O1UpdatePatchInfo::O1UpdatePatchInfo(QObject *parent, const QString &url)
    : O1OneShotReporter(parent, url)
{
}

O1UpdatePatchInfo::~O1UpdatePatchInfo()
{
    logDebug(0) << "~O1UpdatePatchInfo()";
}

void O1UpdatePatchInfo::replied(const QString &status, const QJsonObject &root)
{
    O1OneShotReporter::replied(status, root);
    if (!m_patchInfoFile.isEmpty())
        QFile::remove(m_patchInfoFile);
}
