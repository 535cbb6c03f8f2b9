#pragma once

#include <QByteArray>
#include <QString>

namespace vplat::fileslinux {

enum class Link { Refuse, Follow };

// The read of Files::readRegularFile without its fault point, for a read the process makes
// while its host is being made: a regular file of at most maxBytes, whole, or false +
// lastError as readRegularFile answers. A link at the path is refused (ErrorAccessDenied)
// or its target read, as asked.
bool readBoundedFile(const QString &path, qint64 maxBytes, Link link, QByteArray *content);

// On through interrupted and partial writes; false with errno set when a write fails.
[[nodiscard]] bool writeAll(int fd, const QByteArray &content);

}  // namespace vplat::fileslinux
