#include "util/o1velmoraconfigmgr.h"

#include "o1log.h"

#include "vplat/codes.h"
#include "vplat/errors.h"

#include <QtDebug>

O1VelmoraConfigMgr::O1VelmoraConfigMgr() = default;

bool O1VelmoraConfigMgr::performDomainRemoveFromAD(const QString &computerName, long &errorCode, QString &errorText)
{
    // Without the directory credentials of the deployment configuration the account
    // cannot be removed; the control server hears that instead of a success.
    errorCode = long(vplat::ErrorNotSupported);
    errorText = QStringLiteral("Removal of ") + computerName + QStringLiteral(" from the directory is not available");
    qWarning() << "Domain removal not performed for " << computerName;
    return false;
}
