#include "vplat/directorywatch.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/host.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace vplat {

namespace detail {

// The inotify descriptor and its reader thread, which queues the records and sets the
// completion of a pending request. Everything the two threads share is under m_lock.
struct DirectoryWatchState {
    static constexpr int MaxQueuedRecords = 65536;

    ~DirectoryWatchState() { stop(); }

    bool start(const QString &watched)
    {
        folder = QDir::cleanPath(watched);
        inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (inotifyFd < 0 || stopFd < 0)
            return false;
        if (!addTree(folder, QString()))
            return false;
        reader = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        if (reader.joinable()) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(stopFd, &one, sizeof one);
            reader.join();
        }
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        if (stopFd >= 0)
            ::close(stopFd);
        inotifyFd = -1;
        stopFd = -1;
        const std::lock_guard<std::mutex> locker(lock);
        if (pending.isValid())
            // A request's event that its caller closed fails the caller's waits at once.
            static_cast<void>(pending.set());
        pending = Event();
    }

    // Watches the folder and every folder below it; relative is the folder's name under the
    // watched one ("" for the watched folder itself).
    // A folder that appears while watched may have got entries before its own watch was
    // in place: those are announced (announce) as the system's subtree watch reports them.
    bool addTree(const QString &path, const QString &relative, bool announce = false)
    {
        constexpr quint32 mask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
                                 | IN_DELETE_SELF | IN_ONLYDIR;
        const int wd = ::inotify_add_watch(inotifyFd, QFile::encodeName(path).constData(), mask);
        if (wd < 0)
            return false;
        {
            const std::lock_guard<std::mutex> locker(lock);
            folders.insert(wd, relative);
        }
        QDirIterator children(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
        while (children.hasNext()) {
            children.next();
            const QFileInfo child = children.fileInfo();
            const QString name = relative.isEmpty() ? children.fileName()
                                                    : relative + QLatin1Char('\\') + children.fileName();
            if (announce) {
                {
                    const std::lock_guard<std::mutex> locker(lock);
                    announcedPresent.insert(name);
                }
                queue(FileActionAdded, name, child.isDir());
                if (!child.isDir() && child.size() > 0)
                    queue(FileActionModified, name, false);
            }
            if (child.isDir())
                addTree(children.filePath(), name, announce);
        }
        return true;
    }

    void run()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                qWarning("platform: folder changes are no longer watched: poll failed: %s", std::strerror(errno));
                markGone();
                return;
            }
            if (fds[0].revents)
                return;
            const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
            if (length <= 0) {
                if (length < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                markGone();
                return;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                offset += ssize_t(sizeof(inotify_event) + event->len);
                handle(*event);
            }
            wakeRequest();
        }
    }

    void handle(const inotify_event &event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            const std::lock_guard<std::mutex> locker(lock);
            overflowed = true;
            return;
        }
        QString relative;
        {
            const std::lock_guard<std::mutex> locker(lock);
            if (!folders.contains(event.wd))
                return;
            relative = folders.value(event.wd);
        }
        if (event.mask & (IN_DELETE_SELF | IN_IGNORED)) {
            const std::lock_guard<std::mutex> locker(lock);
            folders.remove(event.wd);
            if (relative.isEmpty())
                gone = true;
            return;
        }
        const QString name = event.len > 0 ? QFile::decodeName(event.name) : QString();
        const QString entry = relative.isEmpty() ? name : relative + QLatin1Char('\\') + name;
        quint32 action = 0;
        if (event.mask & IN_MODIFY)
            action = FileActionModified;
        else if (event.mask & IN_CREATE)
            action = FileActionAdded;
        else if (event.mask & IN_MOVED_TO)
            action = FileActionRenamedNewName;
        else if (event.mask & IN_DELETE)
            action = FileActionRemoved;
        else if (event.mask & IN_MOVED_FROM)
            action = FileActionRenamedOldName;
        if (action == 0)
            return;
        const bool isFolder = event.mask & IN_ISDIR;
        {
            const std::lock_guard<std::mutex> locker(lock);
            // An entry made between a new folder's watch and its listing is both listed and
            // reported: the listing announced it already.
            if (action == FileActionAdded) {
                if (announcedPresent.remove(entry))
                    return;
            } else if (action != FileActionModified) {
                announcedPresent.remove(entry);
            }
            // A folder moved away keeps its watches, as they follow it: its later changes
            // would come under its old name, and its listed names would hide what is made
            // again under that name. A move within the tree watches it again under its new
            // name and lists it.
            if (isFolder && action == FileActionRenamedOldName)
                forgetSubtreeLocked(entry);
        }
        queue(action, entry, isFolder);
        if (isFolder && (action == FileActionAdded || action == FileActionRenamedNewName))
            addTree(folder + QLatin1Char('/') + QString(entry).replace(QLatin1Char('\\'), QLatin1Char('/')), entry,
                    true);
    }

    // Under the lock: drops the watches and listed names of the folder and everything below it.
    void forgetSubtreeLocked(const QString &relative)
    {
        const QString below = relative + QLatin1Char('\\');
        for (auto it = folders.begin(); it != folders.end();) {
            if (it.value() == relative || it.value().startsWith(below)) {
                // Its IN_IGNORED then finds the watch unknown and is dropped.
                ::inotify_rm_watch(inotifyFd, it.key());
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = announcedPresent.begin(); it != announcedPresent.end();) {
            if (it->startsWith(below))
                it = announcedPresent.erase(it);
            else
                ++it;
        }
    }

    void queue(quint32 action, const QString &entry, bool isFolder)
    {
        const std::lock_guard<std::mutex> locker(lock);
        // Nobody takes them: past what any request could hold they are lost anyway.
        if (queued.size() >= MaxQueuedRecords) {
            queued.clear();
            overflowed = true;
            return;
        }
        queued.append({action, entry, isFolder});
    }

    void markGone()
    {
        const std::lock_guard<std::mutex> locker(lock);
        gone = true;
    }

    struct Queued {
        quint32 action;
        QString name;
        bool isFolder;
    };

    // Whether the filter of the request selects the record.
    static bool selects(quint32 filter, bool subtree, const Queued &record)
    {
        if (!subtree && record.name.contains(QLatin1Char('\\')))
            return false;
        if (record.action == FileActionModified)
            return filter & (FileNotifyChangeSize | FileNotifyChangeLastWrite);
        return filter & (record.isFolder ? FileNotifyChangeDirName : FileNotifyChangeFileName);
    }

    // Under the lock: sets the pending request's completion when it has something.
    void wakeRequestLocked()
    {
        if (!pending.isValid())
            return;
        bool ready = overflowed || gone;
        for (const Queued &record : std::as_const(queued))
            ready = ready || selects(filter, subtree, record);
        if (!ready)
            return;
        // A request's event that its caller closed fails the caller's waits at once.
        static_cast<void>(pending.set());
        pending = Event();
    }

    void wakeRequest()
    {
        const std::lock_guard<std::mutex> locker(lock);
        wakeRequestLocked();
    }

    QString folder;
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread reader;

    std::mutex lock;
    QHash<int, QString> folders;   // watch descriptor to the folder's relative name
    // Entries a new folder's listing announced as added, with no creation reported for
    // them since, nor their removal, nor their folder's move.
    QSet<QString> announcedPresent;
    QList<Queued> queued;
    bool overflowed = false;
    bool gone = false;
    Event pending;
    quint32 filter = 0;
    bool subtree = true;
    int bufferBytes = 4096;
};

}  // namespace detail

namespace {

// The size of a record as the system lays it out: three 32-bit fields and the name in
// UTF-16, aligned to 4 bytes.
qint64 recordBytes(const QString &name)
{
    return (12 + 2 * qint64(name.size()) + 3) & ~qint64(3);
}

}  // namespace

DirectoryWatch::DirectoryWatch() = default;
DirectoryWatch::~DirectoryWatch() = default;
DirectoryWatch::DirectoryWatch(DirectoryWatch &&other) noexcept = default;
DirectoryWatch &DirectoryWatch::operator=(DirectoryWatch &&other) noexcept = default;

DirectoryWatch DirectoryWatch::open(const QString &folder)
{
    DirectoryWatch watch;
    const QFileInfo info(folder);
    if (!info.exists() || !info.isDir()) {
        setLastError(ErrorFileNotFound);
        return watch;
    }
    auto state = std::make_shared<detail::DirectoryWatchState>();
    if (!state->start(folder)) {
        setLastError(ErrorAccessDenied);
        return watch;
    }
    watch.m_state = std::move(state);
    return watch;
}

bool DirectoryWatch::isValid() const
{
    return m_state != nullptr;
}

bool DirectoryWatch::request(bool watchSubtree, quint32 notifyFilter, Event completion, int bufferBytes)
{
    if (!m_state || !completion.isValid()) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    if (const auto fault = Host::instance().faults().take(QStringLiteral("directoryWatch"), QStringLiteral("request"),
                                                          {{QStringLiteral("folder"), m_state->folder}})) {
        setLastError(Win32Error(*fault));
        return false;
    }
    const std::lock_guard<std::mutex> locker(m_state->lock);
    // Made valid by the caller; a closed one fails its waits at once.
    static_cast<void>(completion.reset());
    if (m_state->gone) {
        // A request on a folder that went completes at once, failed.
        // Made valid by the caller; a closed one fails its waits at once.
        static_cast<void>(completion.set());
        setLastError(ErrorAccessDenied);
        return false;
    }
    m_state->pending = completion;
    m_state->filter = notifyFilter;
    m_state->subtree = watchSubtree;
    m_state->bufferBytes = bufferBytes;
    m_state->wakeRequestLocked();
    return true;
}

QList<DirChangeRecord> DirectoryWatch::takeRecords()
{
    QList<DirChangeRecord> records;
    if (!m_state)
        return records;
    const std::lock_guard<std::mutex> locker(m_state->lock);
    qint64 bytes = 0;
    for (const auto &record : std::as_const(m_state->queued)) {
        if (!detail::DirectoryWatchState::selects(m_state->filter, m_state->subtree, record))
            continue;
        bytes += recordBytes(record.name);
        records.append({record.action, record.name});
    }
    m_state->queued.clear();
    if (m_state->overflowed || bytes > m_state->bufferBytes) {
        m_state->overflowed = false;
        return {DirChangeRecord{}};
    }
    return records;
}

void DirectoryWatch::close()
{
    m_state.reset();
}

int DirectoryWatch::watchedFolderCount() const
{
    if (!m_state)
        return 0;
    const std::lock_guard<std::mutex> locker(m_state->lock);
    return int(m_state->folders.size());
}

int DirectoryWatch::announcedEntryCount() const
{
    if (!m_state)
        return 0;
    const std::lock_guard<std::mutex> locker(m_state->lock);
    return int(m_state->announcedPresent.size());
}

}  // namespace vplat
