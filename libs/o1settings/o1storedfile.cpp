#include "o1storedfile.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"

#include <QDebug>

namespace o1settings {

StoredFile readStoredFile(const QString &path, qint64 maxBytes, QByteArray *content, const char *warning)
{
    if (vplat::Host::instance().files().readRegularFile(path, maxBytes, content))
        return StoredFile::Read;
    const vplat::Win32Error error = vplat::lastError();
    if (vplat::isNotFoundError(error))
        return StoredFile::Absent;
    qWarning() << warning << path << "Error:" << error << vplat::systemMessageText(error).trimmed();
    vplat::setLastError(error);
    return StoredFile::Unread;
}

StoredFile lookAtFile(const QString &path)
{
    if (vplat::Host::instance().files().opensForReading(path))
        return StoredFile::Read;
    return vplat::isNotFoundError(vplat::lastError()) ? StoredFile::Absent : StoredFile::Unread;
}

}  // namespace o1settings
