#include "vplat/journal.h"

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
    if (m_root.isEmpty())
        return false;
    const QString path = filePath(kind);
    const StateFiles state(m_root);
    if (!state.makeFolder(QString())) {
        qWarning().noquote() << "platform: no host root at" << m_root << "to write" << kind << "journal";
        return false;
    }
    if (!state.makeFolder(QStringLiteral("journal"))) {
        qWarning().noquote() << "platform: cannot create the journal folder for" << path;
        return false;
    }
    QJsonObject line = entry;
    if (!line.contains(QStringLiteral("timeMs")))
        line.insert(QStringLiteral("timeMs"), QDateTime::currentMSecsSinceEpoch());
    line.insert(QStringLiteral("pid"), qint64(::getpid()));
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';

    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning().noquote() << "platform: cannot open journal" << path << ::strerror(errno);
        return false;
    }
    bool ok = ::flock(fd, LOCK_EX) == 0;
    qsizetype written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        written += n > 0 ? n : 0;
    }
    if (!ok)
        qWarning().noquote() << "platform: cannot append to journal" << path << ::strerror(errno);
    ::close(fd);
    if (ok)
        HostWatcher::changed(m_root, QStringLiteral("journal/") + kind + QStringLiteral(".jsonl"));
    return ok;
}

QList<QJsonObject> Journal::entries(const QString &kind) const
{
    QList<QJsonObject> result;
    QFile file(filePath(kind));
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
