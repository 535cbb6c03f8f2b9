/*
 * Sorts the outcome of a platform file call into read, absent or unread, going by the last error,
 * so that a caller can tell a missing file from one that must not be replaced.
 */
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
    // Taken before anything is logged, since later calls may change the last error.
    const vplat::Win32Error error = vplat::lastError();
    if (vplat::isNotFoundError(error))
        return StoredFile::Absent;
    // A file past its bound waits until it is made smaller: the warning says how small.
    if (error == vplat::ErrorInvalidData)
        qWarning() << warning << path << "is larger than" << maxBytes
                   << "bytes, the most it may hold; it is not read until it is made smaller";
    else
        qWarning() << warning << path << "Error:" << error << vplat::systemMessageText(error).trimmed();
    // Put back because the logging above may have changed it, and callers look at it after Unread.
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
