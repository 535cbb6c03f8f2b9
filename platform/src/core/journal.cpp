/*
 * Appends JSON objects, one per line, to files under a host root and reads them back. append
 * settles the path for a kind below journal/ and leaves the work to the static appendLine, which
 * makes the folders, stamps the object and writes it under an exclusive file lock. entries takes
 * no lock and passes over lines that are not JSON objects. A finished write is announced to
 * HostWatcher by its path relative to the root.
 */
#include "vplat/journal.h"

#include "core/errnomap.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/hostwatcher.h"
#include "vplat/statefiles.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vplat {

Journal::Journal(const QString &root)
    : m_root(root)
{
}

QString Journal::filePath(const QString &kind) const
{
    return m_root + QStringLiteral("/journal/") + kind + QStringLiteral(".jsonl");
}

bool Journal::append(const QString &kind, const QJsonObject &entry) const
{
    return appendLine(m_root, QStringLiteral("journal/") + kind + QStringLiteral(".jsonl"), entry,
                      kind + QStringLiteral(" journal"));
}

bool Journal::appendLine(const QString &root, const QString &relativePath, const QJsonObject &entry,
                         const QString &what)
{
    if (root.isEmpty()) {
        // With an empty root the path below would begin at the file system's own root.
        setLastError(ErrorPathNotFound);
        return false;
    }
    const QString path = root + QLatin1Char('/') + relativePath;
    const StateFiles state(root);
    if (!state.makeFolder(QString())) {
        qWarning().noquote() << "platform: no host root at" << root << "to write" << what;
        return false;
    }
    // "journal/app.jsonl" yields the folder "journal"; a path without a slash lies in the root,
    // which exists by now.
    const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !state.makeFolder(relativePath.left(slash))) {
        qWarning().noquote() << "platform: cannot create the folder of" << path;
        return false;
    }
    QJsonObject line = entry;
    // A time the caller supplies is kept, while a pid in the entry is overwritten.
    if (!line.contains(QStringLiteral("timeMs")))
        line.insert(QStringLiteral("timeMs"), QDateTime::currentMSecsSinceEpoch());
    line.insert(QStringLiteral("pid"), qint64(::getpid()));
    // Compact JSON escapes line breaks inside strings, so the added one is the only one and
    // entries() can split on it.
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';

    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved before logging, which may change errno.
        const int error = errno;
        qWarning().noquote() << "platform: cannot open" << path << ::strerror(error);
        return failFromErrno(error);
    }
    // Waits for other lock holders; the close below releases the lock.
    bool ok = ::flock(fd, LOCK_EX) == 0;
    int error = ok ? 0 : errno;
    qsizetype written = 0;
    while (ok && written < bytes.size()) {
        // A write may take only part: of 100 bytes with 60 taken, the next pass sends the 40 from
        // offset 60.
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            // A write that takes nothing is a full disk's.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += n;
    }
    if (!ok)
        qWarning().noquote() << "platform: cannot append to" << path << ::strerror(error);
    ::close(fd);
    if (!ok)
        return failFromErrno(error);
    HostWatcher::changed(root, relativePath);
    return true;
}

QList<QJsonObject> Journal::entries(const QString &kind) const
{
    QList<QJsonObject> result;
    QFile file(filePath(kind));
    // A kind never written to reads as an empty list, not as an error.
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            result << doc.object();
    }
    return result;
}

}  // namespace vplat
