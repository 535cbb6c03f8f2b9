#pragma once

#include <QByteArray>
#include <QString>

namespace o1settings {

enum class StoredFile { Read, Absent, Unread };

// Reads a whole regular file of at most maxBytes through the platform's files. A file that is
// there and does not read (denied, no handle left, a failing disk, longer than the bound) is
// told from one that is not there: it may hold anything, so nothing may replace it, and it may
// read the next time. Such a file is warned of once, as warning, path and the system's error.
StoredFile readStoredFile(const QString &path, qint64 maxBytes, QByteArray *content, const char *warning);

}  // namespace o1settings
