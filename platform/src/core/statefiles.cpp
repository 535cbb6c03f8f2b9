#include "vplat/statefiles.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/hostwatcher.h"
#include "vplat/statelock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>
#include <QMutex>
#include <QSaveFile>
#include <QtDebug>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace vplat {

namespace {

struct FileIdentity {
    quint64 inode = 0;
    qint64 size = -1;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    bool operator==(const FileIdentity &o) const
    {
        return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
};

struct CacheEntry {
    FileIdentity identity;
    QByteArray bytes;
    QJsonObject object;
    quint64 generation = 0;
};

QMutex g_cacheLock;
quint64 g_lastGeneration = 0;   // under g_cacheLock
QHash<QString, CacheEntry> &cache()
{
    static QHash<QString, CacheEntry> entries;
    return entries;
}

// Counts the writes of this process: a read scope trusts the versions it has seen only
// while nothing was written.
std::atomic<quint64> g_writes{0};

// What a read scope answered for a file, by root and name: a later read of it needs
// neither its path built nor the cache.
struct ScopeAnswer {
    QString root;
    QString name;
    QJsonObject object;
    quint64 generation = 0;
};

// What the read scope of this thread has answered so far.
struct ReadScopeState {
    int depth = 0;
    quint64 writes = 0;
    QList<ScopeAnswer> answers;   // a scope looks at a few files, many times each
};
thread_local ReadScopeState t_scope;

// false, and what the scope knows forgotten, once this process wrote a state file.
bool scopeStillValid()
{
    const quint64 writes = g_writes.load(std::memory_order_acquire);
    if (t_scope.writes == writes)
        return true;
    t_scope.answers.clear();
    t_scope.writes = writes;
    return false;
}

const ScopeAnswer *scopeAnswer(const QString &root, const QString &name)
{
    if (t_scope.depth == 0 || !scopeStillValid())
        return nullptr;
    for (const ScopeAnswer &answer : std::as_const(t_scope.answers)) {
        if (answer.name == name && answer.root == root)
            return &answer;
    }
    return nullptr;
}

void noteAnswer(const QString &root, const QString &name, const QJsonObject &object, quint64 generation)
{
    if (t_scope.depth > 0 && scopeStillValid())
        t_scope.answers.append(ScopeAnswer{root, name, object, generation});
}

// false with the errno when the file does not look.
bool identify(const QString &path, FileIdentity *identity, int *error = nullptr)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) != 0) {
        if (error)
            *error = errno;
        return false;
    }
    identity->inode = quint64(st.st_ino);
    identity->size = qint64(st.st_size);
    identity->mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity->ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

// File systems stamp times at a coarse tick, so a file rewritten within the same tick
// (with a recycled inode and the same size) can look unchanged. Identity alone is
// trusted only for files whose last change lies well in the past; younger files are
// compared by content.
bool identityIsSettled(const FileIdentity &identity)
{
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    return nowNs - qMax(identity.mtimeNs, identity.ctimeNs) > 2000000000LL;
}

// Whether the rest of the open file is exactly content.
bool holdsContent(QFile *file, const QByteArray &content)
{
    constexpr qint64 kPiece = 65536;
    const std::unique_ptr<char[]> buffer(new char[kPiece]);
    qint64 offset = 0;
    for (;;) {
        const qint64 got = file->read(buffer.get(), kPiece);
        if (got < 0)
            return false;
        if (got == 0)
            return offset == content.size();
        if (offset + got > content.size() || std::memcmp(buffer.get(), content.constData() + offset, size_t(got)) != 0)
            return false;
        offset += got;
    }
}

QJsonObject parse(const QString &path, const QByteArray &bytes)
{
    if (bytes.trimmed().isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "platform: state file" << path << "is corrupt (" + error.errorString() + " at offset"
                             << error.offset << "); its state is treated as empty";
        return {};
    }
    if (!doc.isObject()) {
        qWarning().noquote() << "platform: state file" << path
                             << "does not hold a JSON object; its state is treated as empty";
        return {};
    }
    return doc.object();
}

// generation: 0 for a missing or unreadable file, else a number that changes with the
// file's content (and only then) within this process. unread: set when the file is there
// (or its look failed for another reason than its absence) and did not read whole; its
// answer is then empty and nothing of it is cached.
QJsonObject readFresh(const QString &path, quint64 *generation = nullptr, bool *unread = nullptr)
{
    if (generation)
        *generation = 0;
    if (unread)
        *unread = false;
    const auto notRead = [&path, unread](const QString &why) {
        qWarning().noquote() << "platform: state file" << path << "did not read:" << why;
        if (unread)
            *unread = true;
        return QJsonObject();
    };
    FileIdentity identity;
    int lookError = 0;
    if (!identify(path, &identity, &lookError)) {
        {
            QMutexLocker lock(&g_cacheLock);
            cache().remove(path);
        }
        if (lookError == ENOENT || lookError == ENOTDIR)
            return {};
        return notRead(QString::fromLocal8Bit(::strerror(lookError)));
    }
    {
        QMutexLocker lock(&g_cacheLock);
        const auto it = cache().constFind(path);
        if (it != cache().cend() && it->identity == identity && identityIsSettled(identity)) {
            if (generation)
                *generation = it->generation;
            return it->object;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return notRead(file.errorString());
    // A young file mostly still holds the version cached: compared piece by piece, it
    // needs no copy of its own.
    QByteArray cached;
    {
        QMutexLocker lock(&g_cacheLock);
        const auto it = cache().constFind(path);
        if (it != cache().cend() && it->bytes.size() == identity.size)
            cached = it->bytes;
    }
    if (!cached.isEmpty() && holdsContent(&file, cached)) {
        QMutexLocker lock(&g_cacheLock);
        const auto it = cache().find(path);
        // The very bytes compared: no other version was cached meanwhile.
        if (it != cache().end() && it->bytes.constData() == cached.constData()) {
            it->identity = identity;
            if (generation)
                *generation = it->generation;
            return it->object;
        }
    }
    if (!file.seek(0))
        return notRead(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return notRead(file.errorString());
    QMutexLocker lock(&g_cacheLock);
    auto it = cache().find(path);
    if (it != cache().end() && it->bytes == bytes) {
        it->identity = identity;
        if (generation)
            *generation = it->generation;
        return it->object;
    }
    lock.unlock();
    // Parsed (and a corruption reported) once per version of the file.
    CacheEntry entry{identity, bytes, parse(path, bytes)};
    lock.relock();
    entry.generation = ++g_lastGeneration;
    cache().insert(path, entry);
    if (generation)
        *generation = entry.generation;
    return entry.object;
}

}  // namespace

StateFiles::StateFiles(const QString &root)
    : m_root(root)
{
}

StateFiles::ReadScope::ReadScope()
{
    if (t_scope.depth++ == 0) {
        t_scope.answers.clear();
        t_scope.writes = g_writes.load(std::memory_order_acquire);
    }
}

StateFiles::ReadScope::~ReadScope()
{
    if (--t_scope.depth == 0)
        t_scope.answers.clear();
}

QString StateFiles::filePath(const QString &name) const
{
    return m_root + QLatin1Char('/') + name;
}

QJsonObject StateFiles::read(const QString &name) const
{
    quint64 generation = 0;
    return read(name, &generation);
}

bool StateFiles::makeFolder(const QString &relative) const
{
    if (m_root.isEmpty() || !QFileInfo(m_root).isDir())
        return false;
    // One level at a time below the root: a root removed after the check above makes the
    // next level fail instead of being made again with it.
    const QDir root(m_root);
    QString made;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        made += made.isEmpty() ? part : QLatin1Char('/') + part;
        if (!root.mkdir(made) && !QFileInfo(root.filePath(made)).isDir())
            return false;
    }
    return true;
}

QJsonObject StateFiles::read(const QString &name, quint64 *generation) const
{
    *generation = 0;
    if (m_root.isEmpty())
        return {};
    if (const ScopeAnswer *known = scopeAnswer(m_root, name)) {
        *generation = known->generation;
        return known->object;
    }
    const QJsonObject object = readFresh(filePath(name), generation);
    noteAnswer(m_root, name, object, *generation);
    return object;
}

bool StateFiles::update(const QString &name, const std::function<bool(QJsonObject &)> &edit)
{
    if (!makeFolder(QString())) {
        qWarning().noquote() << "platform: no host root at" << m_root << "to write" << name;
        setLastError(ErrorPathNotFound);
        return false;
    }
    const QString path = filePath(name);
    // The fault point stands for the read below; the faults' own file has none.
    std::optional<qint64> readFault;
    if (name != Faults::fileName())
        readFault = Faults(m_root).take(QStringLiteral("stateFiles"), QStringLiteral("read"),
                                        {{QStringLiteral("name"), name}});
    {
        StateLock lock(m_root, name);
        if (!lock.isLocked()) {
            // Without the lock another writer may be halfway: neither read nor written.
            setLastError(ErrorIoDevice);
            return false;
        }
        // A file that is there and did not read is no empty state: written over, it would
        // keep only this edit.
        bool unread = false;
        QJsonObject object = readFault ? QJsonObject() : readFresh(path, nullptr, &unread);
        if (readFault || unread) {
            qWarning().noquote() << "platform: state file" << path << "did not read, it is not written over";
            setLastError(readFault ? Win32Error(*readFault) : ErrorIoDevice);
            return false;
        }
        if (!edit(object))
            return true;
        const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !makeFolder(name.left(slash))) {
            qWarning().noquote() << "platform: cannot create the folder of state file" << path;
            setLastError(ErrorIoDevice);
            return false;
        }
        QSaveFile file(path);
        file.setDirectWriteFallback(false);
        const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            qWarning().noquote() << "platform: cannot write state file" << path << file.errorString();
            setLastError(ErrorIoDevice);
            return false;
        }
        g_writes.fetch_add(1, std::memory_order_acq_rel);
        FileIdentity identity;
        if (identify(path, &identity)) {
            QMutexLocker cacheLock(&g_cacheLock);
            cache().insert(path, CacheEntry{identity, bytes, object, ++g_lastGeneration});
        }
    }
    HostWatcher::changed(m_root, name);
    return true;
}

bool StateFiles::write(const QString &name, const QJsonObject &object)
{
    return update(name, [&object](QJsonObject &current) {
        current = object;
        return true;
    });
}

bool StateFiles::merge(const QString &name, const QJsonObject &patch)
{
    return update(name, [&patch](QJsonObject &current) {
        for (auto it = patch.constBegin(); it != patch.constEnd(); ++it) {
            if (it.value().isNull())
                current.remove(it.key());
            else
                current.insert(it.key(), it.value());
        }
        return true;
    });
}

}  // namespace vplat
