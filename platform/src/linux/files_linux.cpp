#include "vplat/files.h"

#include "core/errnomap.h"
#include "linux/files_linux.h"
#include "vplat/hostconfig.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/statefiles.h"
#include "vplat/userfile.h"
#include "vplat/usertoken.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QStringList>
#include <QVariantMap>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace vplat {

namespace {

const char kHiddenAttribute[] = "user.velmora.hidden";
const QString kFilesState = QStringLiteral("files.json");
const QString kHidden = QStringLiteral("hidden");

QString folderName(KnownFolder id)
{
    switch (id) {
    case KnownFolder::ProgramData:
        return QStringLiteral("ProgramData");
    case KnownFolder::LocalAppData:
        return QStringLiteral("LocalAppData");
    case KnownFolder::CommonStartMenu:
        return QStringLiteral("CommonStartMenu");
    }
    return {};
}

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool xattrUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// CreateDirectoryW's codes where they differ from the layer's map: a path that exists is
// 183 (not the 80 of a file that exists), a missing parent is 3 (not 2).
bool failCreateDirectory(int error)
{
    switch (error) {
    case EEXIST:
        setLastError(ErrorAlreadyExists);
        return false;
    case ENOENT:
    case ENOTDIR:
        setLastError(ErrorPathNotFound);
        return false;
    default:
        return failFromErrno(error);
    }
}

// As many links as the system follows in one path.
constexpr int kMaxLinkHops = 40;

bool ownedByAdministrators(const struct stat &st, uid_t self)
{
    return st.st_uid == 0 || st.st_uid == self;
}

// Whether a folder keeps others than the administrators from renaming or replacing one of
// its entries: it lets no group or others write, or its sticky bit holds them to entries
// of their own.
bool keepsOthersFrom(const struct stat &folder, const struct stat &entry, uid_t self)
{
    if (!(folder.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
    return (folder.st_mode & S_ISVTX) && ownedByAdministrators(entry, self);
}

bool makeFolder(const QString &path, mode_t mode)
{
    if (path.isEmpty()) {
        setLastError(ErrorPathNotFound);
        return false;
    }
    if (::mkdir(QFile::encodeName(path).constData(), mode) != 0)
        return failCreateDirectory(errno);
    return true;
}

}  // namespace

HResult Files::knownFolderPath(KnownFolder id, QString *path) const
{
    return knownFolderPath(id, UserToken(), path);
}

HResult Files::knownFolderPath(KnownFolder id, const UserToken &user, QString *path) const
{
    Host &host = Host::instance();
    QString error;
    if (!host.checkReady(&error)) {
        qWarning().noquote() << "platform: known folder" << folderName(id) << "unavailable:" << error;
        setLastError(ErrorPathNotFound);
        return HrFail;
    }
    if (const auto fault = host.faults().take(QStringLiteral("files"), QStringLiteral("knownFolderPath"),
                                              {{QStringLiteral("folder"), folderName(id)}})) {
        setLastError(Win32Error(*fault));
        return HResult(*fault);
    }

    const bool forUser = user.isValid() && !user.userName().isEmpty();
    QString folder;
    switch (id) {
    case KnownFolder::ProgramData:
        folder = host.path(QStringLiteral("ProgramData"));
        break;
    case KnownFolder::CommonStartMenu:
        folder = host.path(QStringLiteral("StartMenu"));
        break;
    case KnownFolder::LocalAppData:
        folder = host.path(QStringLiteral("Users/%1/AppData/Local")
                               .arg(forUser ? user.userName() : QStringLiteral("SYSTEM")));
        break;
    }
    if (forUser) {
        // A user's folders exist once the user's profile was created; nothing creates
        // them on a look-up.
        if (!QFileInfo(folder).isDir()) {
            setLastError(ErrorFileNotFound);
            return hresultFromWin32(ErrorFileNotFound);
        }
    } else if (!QDir().mkpath(folder)) {
        setLastError(ErrorAccessDenied);
        return hresultFromWin32(ErrorAccessDenied);
    }
    if (path)
        *path = folder;
    return HrOk;
}

QString Files::moduleFilePath() const
{
    return executablePath();
}

QString Files::systemFolder() const
{
    return QStringLiteral("C:\\Windows\\System32");
}

QString Files::moduleFolder() const
{
    return executableFolder();
}

bool Files::setHiddenAttributeOnly(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return failFromErrno(errno);
    if (::setxattr(native.constData(), kHiddenAttribute, "1", 1, 0) == 0)
        return true;
    if (!xattrUnsupported(errno))
        return failFromErrno(errno);
    // No extended attributes here: the mark lives in the host state.
    const QString root = Host::instance().hostRoot();
    if (root.isEmpty()) {
        setLastError(ErrorNotSupported);
        return false;
    }
    const QString key = absoluteClean(path);
    const bool ok = StateFiles(root).update(kFilesState, [&key](QJsonObject &state) {
        QJsonArray hidden = state.value(kHidden).toArray();
        if (hidden.contains(key))
            return false;
        hidden.append(key);
        state.insert(kHidden, hidden);
        return true;
    });
    if (!ok)
        setLastError(ErrorAccessDenied);
    return ok;
}

bool Files::isHidden(const QString &path) const
{
    char value[8];
    if (::getxattr(QFile::encodeName(path).constData(), kHiddenAttribute, value, sizeof value) > 0)
        return true;
    const QString root = Host::instance().hostRoot();
    if (root.isEmpty())
        return false;
    return StateFiles(root).read(kFilesState).value(kHidden).toArray().contains(absoluteClean(path));
}

bool Files::applyProcessAccessToFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return failFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) {
        setLastError(ErrorDirectory);
        return false;
    }
    if (::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        && ::chown(native.constData(), ::geteuid(), ::getegid()) != 0)
        return failFromErrno(errno);
    if (::chmod(native.constData(), S_IRWXU) != 0)
        return failFromErrno(errno);
    return true;
}

bool Files::createDirectory(const QString &path)
{
    if (!makeFolder(path, S_IRWXU))
        return false;
    // The process's umask may have taken some of the owner's bits; the folder is made, so
    // a failure here only leaves it with fewer rights.
    ::chmod(QFile::encodeName(path).constData(), S_IRWXU);
    return true;
}

bool Files::createDirectoryWithParents(const QString &path)
{
    if (path.isEmpty()) {
        setLastError(ErrorPathNotFound);
        return false;
    }
    QStringList missing;
    QString level = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(level)) {
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level)
            break;
        level = parent;
    }
    if (missing.isEmpty() && !QFileInfo(level).isDir()) {
        setLastError(ErrorAlreadyExists);
        return false;
    }
    for (const QString &folder : missing) {
        if (makeFolder(folder, S_IRWXU | S_IRWXG | S_IRWXO))
            continue;
        // Made meanwhile by someone else: as good as made here.
        if (lastError() != ErrorAlreadyExists || !QFileInfo(folder).isDir())
            return false;
    }
    return true;
}

bool Files::writableOnlyByAdministrators(const QString &path) const
{
    if (path.isEmpty()) {
        setLastError(ErrorFileNotFound);
        return false;
    }
    // Whoever may rename or replace an entry anywhere on the way decides which file the
    // path names: every level of the path as given counts, and every level of each link
    // met on the way, walked as the system resolves it.
    const QString absolute = QFileInfo(path).isAbsolute() ? path : QDir::currentPath() + QLatin1Char('/') + path;
    QStringList pending = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const uid_t self = ::geteuid();
    const auto deny = [] {
        setLastError(ErrorSuccess);
        return false;
    };
    QByteArray current("/");
    struct stat folder {};
    if (::lstat(current.constData(), &folder) != 0)
        return failFromErrno(errno);
    if (!ownedByAdministrators(folder, self))
        return deny();
    struct stat last = folder;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            // Every level of the folder reached so far was examined on the way down.
            const qsizetype slash = current.lastIndexOf('/');
            current.truncate(slash > 0 ? slash : 1);
            if (::lstat(current.constData(), &folder) != 0)
                return failFromErrno(errno);
            last = folder;
            continue;
        }
        const QByteArray next = (current.endsWith('/') ? current : current + '/') + QFile::encodeName(name);
        struct stat entry {};
        if (::lstat(next.constData(), &entry) != 0)
            return failFromErrno(errno);
        if (!ownedByAdministrators(entry, self) || !keepsOthersFrom(folder, entry, self))
            return deny();
        if (S_ISLNK(entry.st_mode)) {
            if (++links > kMaxLinkHops)
                return failFromErrno(ELOOP);
            char target[PATH_MAX];
            const ssize_t length = ::readlink(next.constData(), target, sizeof target);
            if (length < 0)
                return failFromErrno(errno);
            if (size_t(length) >= sizeof target)
                return failFromErrno(ENAMETOOLONG);
            const QString text = QFile::decodeName(QByteArray(target, length));
            pending = text.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            if (text.startsWith(QLatin1Char('/'))) {
                current = "/";
                if (::lstat(current.constData(), &folder) != 0)
                    return failFromErrno(errno);
            }
            continue;
        }
        if (!pending.isEmpty() && !S_ISDIR(entry.st_mode))
            return failFromErrno(ENOTDIR);
        current = next;
        folder = entry;
        last = entry;
    }
    // The file itself: nobody else may write to it, sticky bit or not.
    if (last.st_mode & (S_IWGRP | S_IWOTH))
        return deny();
    return true;
}

QString Files::createTempFile(const QString &folder, const QString &prefix)
{
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("createTempFile"),
                                                          {{QStringLiteral("folder"), folder}})) {
        setLastError(Win32Error(*fault));
        return {};
    }
    if (!QFileInfo(folder).isDir()) {
        setLastError(ErrorPathNotFound);
        return {};
    }
    const QString base = QDir(folder).absolutePath() + QLatin1Char('/') + prefix.left(3);
    // As the Windows call: start from a time-derived number and take the first free name.
    const quint32 start = quint32(QDateTime::currentMSecsSinceEpoch()) & 0xFFFFu;
    for (quint32 i = 0; i < 0xFFFFu; ++i) {
        const quint32 unique = ((start + i) % 0xFFFFu) + 1;
        const QString path = base + QString::number(unique, 16).toUpper() + QStringLiteral(".tmp");
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) {
            failFromErrno(errno);
            return {};
        }
    }
    setLastError(ErrorFileExists);
    return {};
}

namespace {

// The levels of a path below the host's folder of profiles: the user's folder's name, the
// folders below it and the entry. Empty, logged, for a path anywhere else, one with "." or
// "..", or one that names no entry inside a profile.
QStringList userPathLevels(const QString &profiles, const QString &path)
{
    // Every caller refuses the same way: the refusal's error is set here.
    QStringList levels;
    if (!profiles.isEmpty() && path.startsWith(profiles + QLatin1Char('/')))
        levels = path.mid(profiles.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool stepsAside = levels.contains(QStringLiteral(".")) || levels.contains(QStringLiteral(".."));
    if (levels.size() < 2 || stepsAside) {
        qWarning().noquote() << "platform: refused a user's file outside every profile folder of" << profiles
                             << "(a profile kept elsewhere is not reached):" << path;
        setLastError(ErrorAccessDenied);
        return {};
    }
    return levels;
}

// Opens the folder the levels lead to, from the folder of profiles (the system's) on,
// entering each level only when it is a real folder: a link in a folder's place is
// refused, not followed. With create, a missing level below the user's own folder is
// made first. -1 + lastError.
int openUserFolder(const QString &profiles, const QStringList &levels, bool create)
{
    int folder = ::open(QFile::encodeName(profiles).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        failFromErrno(errno);
        return -1;
    }
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const QByteArray name = QFile::encodeName(levels.at(i));
        // Another maker may come first: what stands there is then entered as any level.
        if (create && i > 0 && ::mkdirat(folder, name.constData(), 0777) != 0 && errno != EEXIST) {
            failFromErrno(errno);
            ::close(folder);
            return -1;
        }
        const int next = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(folder);
        if (next < 0) {
            // A link in a folder's place fails as no folder: refused, as anything else there.
            if (error == ENOTDIR || error == ELOOP)
                setLastError(ErrorAccessDenied);
            else
                failFromErrno(error);
            return -1;
        }
        folder = next;
    }
    return folder;
}

}  // namespace

UserFile Files::openUserFile(const QString &path) const
{
    const QString profiles = Host::instance().path(QStringLiteral("Users"));
    QStringList levels = userPathLevels(profiles, path);
    if (levels.isEmpty())
        return {};
    const QByteArray fileName = QFile::encodeName(levels.takeLast());
    const int folder = openUserFolder(profiles, levels, false);
    if (folder < 0)
        return {};
    // Not blocking on a pipe put in the file's place; fstat tells it is none.
    const int file = ::openat(folder, fileName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        failFromErrno(errno);
        ::close(folder);
        return {};
    }
    // A second name may be a hard link the user made to a file that is not hers.
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        setLastError(ErrorAccessDenied);
        ::close(file);
        ::close(folder);
        return {};
    }
    return UserFile(folder, file, fileName);
}

bool Files::deleteUserFileEntry(const QString &path)
{
    const QString profiles = Host::instance().path(QStringLiteral("Users"));
    QStringList levels = userPathLevels(profiles, path);
    if (levels.isEmpty())
        return false;
    const QByteArray name = QFile::encodeName(levels.takeLast());
    const int folder = openUserFolder(profiles, levels, false);
    if (folder < 0)
        return false;
    const bool removed = ::unlinkat(folder, name.constData(), 0) == 0;
    const int error = errno;
    ::close(folder);
    // A folder fails with EISDIR, refused as any other entry that is no file.
    return removed || failFromErrno(error);
}

bool Files::createUserFolder(const QString &path)
{
    const QString profiles = Host::instance().path(QStringLiteral("Users"));
    const QStringList levels = userPathLevels(profiles, path);
    if (levels.isEmpty())
        return false;
    const int folder = openUserFolder(profiles, levels, true);
    if (folder < 0)
        return false;
    ::close(folder);
    return true;
}

QDateTime Files::creationTime(const QString &path) const
{
    const QFileInfo info(path);
    if (!info.exists()) {
        setLastError(ErrorFileNotFound);
        return {};
    }
    const QDateTime birth = info.birthTime();
    if (birth.isValid())
        return birth;
    const QDateTime changed = info.metadataChangeTime();
    const QDateTime modified = info.lastModified();
    return changed.isValid() && changed < modified ? changed : modified;
}

bool fileslinux::readBoundedFile(const QString &path, qint64 maxBytes, Link link, QByteArray *content)
{
    // Not blocking: a pipe at the path must not hold the caller until a writer comes.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | (link == Link::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) {
        const int error = errno;
        // A link at the path itself is refused, not followed.
        if (error == ELOOP && link == Link::Refuse) {
            setLastError(ErrorAccessDenied);
            return false;
        }
        return failFromErrno(error);
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        setLastError(ErrorAccessDenied);
        ok = false;
    } else if (ok && qint64(st.st_size) > maxBytes) {
        setLastError(ErrorInvalidData);
        ok = false;
    }
    QByteArray bytes;
    if (ok) {
        // The size may change under the read: one byte past the limit tells. The buffer
        // starts at the size seen and grows, never at the limit: a large bound would be
        // allocated and touched whole for every small file.
        const qint64 limit = maxBytes + 1;
        bytes.resize(qMin(limit, qMax(qint64(st.st_size) + 1, qint64(4096))));
        qint64 total = 0;
        for (;;) {
            if (total == bytes.size()) {
                if (bytes.size() >= limit)
                    break;
                bytes.resize(qMin(limit, bytes.size() * 2));
            }
            const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0) {
                    failFromErrno(errno);
                    ok = false;
                }
                break;
            }
            total += n;
        }
        if (ok && total > maxBytes) {
            setLastError(ErrorInvalidData);
            ok = false;
        }
        bytes.resize(total);
    }
    ::close(fd);
    if (ok && content)
        *content = bytes;
    return ok;
}

bool Files::readRegularFile(const QString &path, qint64 maxBytes, QByteArray *content) const
{
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                                          {{QStringLiteral("path"), path}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    return fileslinux::readBoundedFile(path, maxBytes, fileslinux::Link::Refuse, content);
}

bool Files::opensForReading(const QString &path) const
{
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                                          {{QStringLiteral("path"), path}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    // Not blocking: a pipe at the path must not hold the caller until a writer comes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failFromErrno(errno);
    struct stat st {};
    const bool examined = ::fstat(fd, &st) == 0;
    const int error = errno;
    ::close(fd);
    if (!examined)
        return failFromErrno(error);
    // A folder does not open as a file.
    if (S_ISDIR(st.st_mode)) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    return true;
}

bool Files::finalPath(const QString &path, QString *resolved) const
{
    resolved->clear();
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("finalPath"),
                                                          {{QStringLiteral("path"), path}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    char *found = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!found)
        return failFromErrno(errno);
    *resolved = QFile::decodeName(found);
    std::free(found);
    return true;
}

bool Files::listFolder(const QString &folder, qsizetype maxEntries, QList<FolderEntry> *entries) const
{
    entries->clear();
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("listFolder"),
                                                          {{QStringLiteral("folder"), folder}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            setLastError(ErrorPathNotFound);
            return false;
        }
        if (error == ENOTDIR || error == ELOOP) {
            setLastError(ErrorDirectory);
            return false;
        }
        return failFromErrno(error);
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return failFromErrno(error);
    }
    QList<FolderEntry> found;
    int error = 0;
    bool tooMany = false;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (found.size() >= maxEntries) {
            tooMany = true;
            break;
        }
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
                break;
            }
            isFolder = S_ISDIR(st.st_mode);
        }
        found.append(FolderEntry{QFile::decodeName(name), isFolder});
    }
    ::closedir(dir);
    if (tooMany) {
        setLastError(ErrorInvalidData);
        return false;
    }
    if (error != 0)
        return failFromErrno(error);
    *entries = std::move(found);
    return true;
}

bool Files::deleteFileEntry(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return true;
    const int error = errno;
    if (error == EISDIR || error == EPERM) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
            setLastError(ErrorAccessDenied);
            return false;
        }
    }
    return failFromErrno(error);
}

bool Files::moveFileReplacing(const QString &from, const QString &to)
{
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("moveFileReplacing"),
                                                          {{QStringLiteral("to"), to}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    // rename(2) replaces a file at the new name atomically, and a folder there only when the
    // entry moved is a folder too: a file never takes a folder's place.
    struct stat st {};
    if (::lstat(QFile::encodeName(to).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return failFromErrno(errno);
    return true;
}

namespace {

// MoveFileExW's answer for a name that is taken, whatever has it.
bool failMove(int error)
{
    if (error == EEXIST || error == ENOTEMPTY) {
        setLastError(ErrorAlreadyExists);
        return false;
    }
    return failFromErrno(error);
}

QMutex &secondNameHookLock()
{
    static QMutex lock;
    return lock;
}

std::function<void(const QString &, const QString &)> &secondNameHook()
{
    static std::function<void(const QString &, const QString &)> hook;
    return hook;
}

void callSecondNameHook(const QString &from, const QString &to)
{
    const QMutexLocker locker(&secondNameHookLock());
    if (secondNameHook())
        secondNameHook()(from, to);
}

// Takes back the second name a move made for the entry whose old name did not go
// (firstNameError), only while both names are that one entry's (the same device and
// inode): a writer may have put a file of its own at the new name meanwhile. false +
// lastError: firstNameError once the new name is not the entry's (any more), or the old
// name went meanwhile all the same (the entry keeps one name either way);
// ErrorUnableToRemoveReplaced when the entry may hold both.
bool takeBackSecondName(Faults &faults, const QVariantMap &match, const QByteArray &source, const QByteArray &target,
                        Win32Error firstNameError)
{
    const auto absent = [](int error) { return error == ENOENT || error == ENOTDIR; };
    struct stat second {};
    struct stat first {};
    bool oneName = false;
    if (::lstat(target.constData(), &second) != 0)
        oneName = absent(errno);
    else if (::lstat(source.constData(), &first) != 0)
        oneName = absent(errno);
    else if (first.st_dev != second.st_dev || first.st_ino != second.st_ino)
        oneName = true;
    else if (!faults.take(QStringLiteral("files"), QStringLiteral("dropSecondName"), match))
        oneName = ::unlink(target.constData()) == 0 || errno == ENOENT;
    setLastError(oneName ? firstNameError : ErrorUnableToRemoveReplaced);
    return false;
}

}  // namespace

void Files::setSecondNameHook(const std::function<void(const QString &from, const QString &to)> &hook)
{
    const QMutexLocker locker(&secondNameHookLock());
    secondNameHook() = hook;
}

bool Files::moveWithoutReplacing(const QString &from, const QString &to)
{
    Faults faults = Host::instance().faults();
    const QVariantMap match{{QStringLiteral("to"), to}};
    if (const auto fault = faults.take(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"), match)) {
        setLastError(Win32Error(*fault));
        return false;
    }
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    int error = 0;
    if (faults.take(QStringLiteral("files"), QStringLiteral("renameNoReplace"), match))
        error = EINVAL;
    else if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    else
        error = errno;
    // A file system that cannot rename without replacing answers EINVAL (the system, ENOSYS).
    if (error != EINVAL && error != ENOSYS)
        return failMove(error);
    // A second name is refused where anything has it; the file keeps its first until then.
    if (::link(source.constData(), target.constData()) != 0)
        return failMove(errno);
    callSecondNameHook(from, to);
    Win32Error firstNameError = ErrorSuccess;
    if (const auto fault = faults.take(QStringLiteral("files"), QStringLiteral("dropFirstName"), match))
        firstNameError = Win32Error(*fault);
    else if (::unlink(source.constData()) == 0)
        return true;
    else
        firstNameError = win32FromErrno(errno);
    return takeBackSecondName(faults, match, source, target, firstNameError);
}

namespace {

// Folders held open at once by a removal: one per level.
constexpr int kMaxTreeDepth = 256;
// Rounds a folder is emptied in when entries keep appearing in it (a writer that makes
// its file anew): past them it stays.
constexpr int kTreeRounds = 3;

class TreeRemoval {
public:
    explicit TreeRemoval(Faults faults)
        : m_faults(std::move(faults))
    {
    }

    Files::TreeLeft left;

    // Removes the entry name of the open folder parent; a folder with all it holds,
    // entered by its own handle and never through a link. false when something stays.
    bool removeEntry(int parent, const QByteArray &name, const QString &path, bool knownFolder, int depth)
    {
        if (const auto fault = m_faults.take(QStringLiteral("files"), QStringLiteral("removeFolderTree"),
                                             {{QStringLiteral("path"), path}}))
            return fail(path, Win32Error(*fault));
        if (!knownFolder) {
            if (::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT)
                return true;
            if (errno != EISDIR)
                return fail(path, win32FromErrno(errno));
        }
        for (int round = 1;; ++round) {
            if (depth >= kMaxTreeDepth)
                return fail(path, ErrorInvalidData);
            const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder < 0) {
                const int error = errno;
                if (error == ENOENT)
                    return true;
                if (error != ENOTDIR && error != ELOOP)
                    return fail(path, win32FromErrno(error));
                // No folder (any more): a link goes as an entry, as a file inside does; a
                // file at the removal's own path is no folder to remove, and a file on its
                // way leaves nothing there.
                struct stat st {};
                if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT || errno == ENOTDIR)
                        return true;
                    return fail(path, win32FromErrno(errno));
                }
                if (depth == 0 && !S_ISLNK(st.st_mode))
                    return fail(path, ErrorDirectory);
                if (::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT)
                    return true;
                return fail(path, win32FromErrno(errno));
            }
            // The tree is the folder's mount's: anything mounted below it (a bind mount of
            // the same file system included) is not entered, and stays named (its mount
            // point does not go).
            Place place;
            if (!placeOf(folder, &place)) {
                const int error = errno;
                ::close(folder);
                return fail(path, win32FromErrno(error));
            }
            if (depth == 0) {
                m_place = place;
            } else if (!place.sameMount(m_place)) {
                ::close(folder);
                return fail(path, win32FromErrno(EBUSY));
            }
            if (!emptyFolder(folder, path, depth + 1))
                return false;
            if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                return true;
            const int error = errno;
            const bool gained = error == ENOTEMPTY || error == EEXIST;
            if (!gained)
                return fail(path, win32FromErrno(error));
            if (round == kTreeRounds)
                return fail(path, ErrorDirNotEmpty);
        }
    }

private:
    // Where a folder lies. A kernel before Linux 5.8 gives no mount id: there the file
    // system's device alone tells, and a bind mount of the folder's own file system is not
    // told apart from a folder of it.
    struct Place {
        dev_t device = 0;
        bool hasMountId = false;
        quint64 mountId = 0;

        bool sameMount(const Place &other) const
        {
            return device == other.device && (!hasMountId || !other.hasMountId || mountId == other.mountId);
        }
    };

    // false + errno.
    static bool placeOf(int folder, Place *place)
    {
        struct statx stx {};
        if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0) {
            place->device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
            place->hasMountId = (stx.stx_mask & STATX_MNT_ID) != 0;
            place->mountId = stx.stx_mnt_id;
            return true;
        }
        // A kernel without statx (before Linux 4.11) or a filter that refuses it.
        if (errno != ENOSYS && errno != EPERM)
            return false;
        struct stat st {};
        if (::fstat(folder, &st) != 0)
            return false;
        place->device = st.st_dev;
        place->hasMountId = false;
        return true;
    }

    Faults m_faults;
    // Where the folder removed lies.
    Place m_place;

    bool fail(const QString &path, Win32Error error)
    {
        if (left.entries++ == 0) {
            left.firstPath = path;
            left.firstError = error;
        }
        return false;
    }

    // Removes every entry of the folder, whose handle it takes; the walk goes on past an
    // entry that stays. false when something stays.
    bool emptyFolder(int folder, const QString &path, int depth)
    {
        DIR *dir = ::fdopendir(folder);
        if (!dir) {
            const int error = errno;
            ::close(folder);
            return fail(path, win32FromErrno(error));
        }
        bool emptied = true;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    emptied = fail(path, win32FromErrno(errno));
                break;
            }
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QString entryPath = path + QLatin1Char('/') + QFile::decodeName(name);
            if (!removeEntry(::dirfd(dir), name, entryPath, entry->d_type == DT_DIR, depth))
                emptied = false;
        }
        ::closedir(dir);
        return emptied;
    }
};

}  // namespace

bool Files::removeFolderTree(const QString &folder, TreeLeft *left)
{
    TreeRemoval removal(Host::instance().faults());
    const bool removed = removal.removeEntry(AT_FDCWD, QFile::encodeName(folder), folder, true, 0);
    if (left)
        *left = removal.left;
    if (removed)
        return true;
    setLastError(removal.left.firstError);
    return false;
}

bool fileslinux::writeAll(int fd, const QByteArray &content)
{
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += n;
    }
    return true;
}

namespace {

// A name beside the file that nothing else has taken: the new content's file, created
// here so that nobody's file or link is written through. -1 + errno.
int createBeside(const QByteArray &target, QByteArray *name)
{
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *name = target + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

bool Files::writeFileReplacing(const QString &path, const QByteArray &content)
{
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("writeFileReplacing"),
                                                          {{QStringLiteral("path"), path}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    const QByteArray target = QFile::encodeName(path);
    // The file replaced gives the new one its mode. A look that fails for another reason
    // than its absence tells nothing of that mode: the write fails, and the file stays.
    if (const auto fault = Host::instance().faults().take(QStringLiteral("files"), QStringLiteral("lookReplacedFile"),
                                                          {{QStringLiteral("path"), path}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    struct stat previous {};
    bool replacesFile = false;
    if (::lstat(target.constData(), &previous) == 0)
        replacesFile = S_ISREG(previous.st_mode);
    else if (errno != ENOENT)
        return failFromErrno(errno);
    QByteArray temporary;
    const int fd = createBeside(target, &temporary);
    if (fd < 0) {
        // As CreateFileW in a folder that is not there.
        if (errno == ENOENT) {
            setLastError(ErrorPathNotFound);
            return false;
        }
        return failFromErrno(errno);
    }
    bool ok = !replacesFile || ::fchmod(fd, previous.st_mode & 07777) == 0;
    ok = ok && fileslinux::writeAll(fd, content);
    // Some file systems tell of a full disk only when the data goes out: it must be on
    // disk before it takes the name. One that cannot sync says EINVAL.
    ok = ok && (::fsync(fd) == 0 || errno == EINVAL);
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok && errno != EINTR) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.constData(), target.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        return failFromErrno(error);
    }
    return true;
}

}  // namespace vplat
