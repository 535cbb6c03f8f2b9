#include "linux/inicopy_linux.h"

#include "core/errnomap.h"
#include "core/scmdatabase.h"
#include "linux/files_linux.h"
#include "vplat/faults.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QtDebug>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vplat::inicopy {

namespace {

const QByteArray kPrefix = QByteArrayLiteral("velmora-ini-");
// A folder holds one copy, and for an edit the writer's lock and new file beside it: one
// with more was not made by a parse, and stays.
constexpr int kMaxEntries = 16;
constexpr int kMaxSweptFolders = 256;

// The pid and its start ticks: together they name one process, as a pid alone does not
// once it is reused.
bool parseName(const QByteArray &name, qint64 *pid, qint64 *start)
{
    if (!name.startsWith(kPrefix))
        return false;
    const QList<QByteArray> parts = name.mid(kPrefix.size()).split('-');
    if (parts.size() != 3)
        return false;
    bool pidOk = false;
    bool startOk = false;
    *pid = parts.at(0).toLongLong(&pidOk);
    *start = parts.at(1).toLongLong(&startOk);
    return pidOk && startOk && *pid > 0 && *start >= 0;
}

qint64 ownStartTicks()
{
    static const qint64 start = scmdb::processStartTicks(qint64(::getpid()), Faults::ofEnvironmentRoot());
    return start;
}

// Removes every entry of the folder at fd, which the caller opened and found its own;
// errno of the first failure.
bool emptyFolder(int fd)
{
    const int listed = ::dup(fd);
    if (listed < 0)
        return false;
    DIR *dir = ::fdopendir(listed);
    if (!dir) {
        const int error = errno;
        ::close(listed);
        errno = error;
        return false;
    }
    QList<QByteArray> names;
    int error = 0;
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
        if (names.size() >= kMaxEntries) {
            error = ENOTEMPTY;
            break;
        }
        names.append(name);
    }
    ::closedir(dir);
    if (error != 0) {
        errno = error;
        return false;
    }
    for (const QByteArray &name : names) {
        if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT)
            return false;
    }
    return true;
}

// The folder name in parent, when it is a folder of this account and not a link, with
// what it holds. false + errno; ENOENT when it is gone already.
bool removeFolder(int parent, const QByteArray &name)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_uid != ::geteuid()) {
        errno = EPERM;
        ok = false;
    }
    ok = ok && emptyFolder(fd);
    const int error = errno;
    ::close(fd);
    if (!ok) {
        errno = error;
        return false;
    }
    return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

}  // namespace

Folder::Folder()
{
    static std::once_flag swept;
    std::call_once(swept, [] { sweep(QDir::tempPath()); });

    QByteArray path = QFile::encodeName(QDir::tempPath()) + '/' + kPrefix + QByteArray::number(qint64(::getpid()))
                      + '-' + QByteArray::number(ownStartTicks()) + "-XXXXXX";
    // mkdtemp makes a folder that was not there, of mode 0700: a folder or a link another
    // account put at a name it guessed is never taken.
    if (!::mkdtemp(path.data())) {
        const int error = errno;
        qWarning().noquote() << "platform: no folder for a copy of INI text in" << QDir::tempPath() << ":"
                             << qt_error_string(error);
        failFromErrno(error);
        return;
    }
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
    const int error = errno;
    // Where the temporary folder lets others rename its entries, the name may lead to
    // another's folder by now: it is used only when it is the one made, and left alone
    // otherwise.
    if (!opened || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        if (fd >= 0)
            ::close(fd);
        qWarning().noquote() << "platform: the folder made for a copy of INI text," << QFile::decodeName(path)
                             << ", is not this account's own:" << (opened ? QStringLiteral("replaced") : qt_error_string(error));
        failFromErrno(opened ? EPERM : error);
        return;
    }
    m_path = path;
    m_fd = fd;
}

Folder::~Folder()
{
    if (m_fd < 0)
        return;
    const bool emptied = emptyFolder(m_fd);
    int error = errno;
    ::close(m_fd);
    if (emptied && ::unlinkat(AT_FDCWD, m_path.constData(), AT_REMOVEDIR) == 0)
        return;
    if (emptied)
        error = errno;
    qWarning().noquote() << "platform: the folder of a copy of INI text," << QFile::decodeName(m_path)
                         << ", could not be removed:" << qt_error_string(error)
                         << "(the next process's first parse removes it)";
}

QString Folder::entryPath(const QString &name) const
{
    return QStringLiteral("/proc/self/fd/%1/%2").arg(m_fd).arg(name);
}

bool Folder::write(const QString &name, const QByteArray &content)
{
    const int fd = ::openat(m_fd, QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failFromErrno(errno);
    const bool written = fileslinux::writeAll(fd, content);
    int error = errno;
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (written && !closed)
        error = errno;
    if (written && closed)
        return true;
    return failFromErrno(error);
}

bool Folder::remove(const QString &name)
{
    if (::unlinkat(m_fd, QFile::encodeName(name).constData(), 0) != 0)
        return failFromErrno(errno);
    return true;
}

bool Folder::read(const QString &name, qint64 maxBytes, QByteArray *content) const
{
    return fileslinux::readBoundedFile(entryPath(name), maxBytes, fileslinux::Link::Refuse, content);
}

void sweep(const QString &temporaryFolder)
{
    const int fd = ::open(QFile::encodeName(temporaryFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // The look at each candidate is made while listing; the removals follow, so that the
    // listing never meets its own changes. A listing that stops early leaves the rest for
    // a later sweep: a folder is never removed on what a failed look did not show.
    const Faults faults = Faults::ofEnvironmentRoot();
    const uid_t self = ::geteuid();
    QList<QByteArray> ended;
    for (;;) {
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        qint64 pid = 0;
        qint64 start = 0;
        if (!parseName(name, &pid, &start))
            continue;
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != self)
            continue;
        if (scmdb::processAlive(pid, start, faults))
            continue;
        ended.append(name);
        if (ended.size() >= kMaxSweptFolders)
            break;
    }
    for (const QByteArray &name : std::as_const(ended)) {
        if (removeFolder(fd, name))
            continue;
        const int error = errno;
        if (error != ENOENT)
            qWarning().noquote() << "platform: the folder of a copy of INI text that an ended process left,"
                                 << QDir(temporaryFolder).filePath(QFile::decodeName(name))
                                 << ", could not be removed:" << qt_error_string(error);
    }
    ::closedir(dir);
}

}  // namespace vplat::inicopy
