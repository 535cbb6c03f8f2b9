#pragma once

#include <QByteArray>
#include <QString>

namespace o1settings {

enum class StoredFile { Read, Absent, Unread };

// Reads a whole regular file of at most maxBytes through the platform's files. The file is
// absent only when the platform says that it or its folder is not there; every other failure
// (denied, its folder's look failing, no handle left, a failing disk, longer than the bound)
// leaves it unread: it may hold anything, so nothing may replace it, and it may read the
// next time. Such a file is warned of once, as warning, path and the system's error (for a
// file longer than the bound, the bound), which stays the last error.
StoredFile readStoredFile(const QString &path, qint64 maxBytes, QByteArray *content, const char *warning);

// Whether a file is there, by the same rule, without reading it: Read when it opens for
// reading (nothing of it is read), Absent only when the platform says that it or its
// folder is not there, Unread for any other failure, whose code stays the last error.
// Nothing is logged: the caller names the file in its own words.
StoredFile lookAtFile(const QString &path);

}  // namespace o1settings
