/*
 * Keeps a set of callbacks informed when files under one root folder change, whether the change
 * comes from this process or another. A background thread turns inotify events into relative
 * paths, while changed() brings in-process changes directly; both end in the same dispatch, under
 * one process-wide lock. State subscriptions compare the file with a stored snapshot and hear real
 * differences only, whereas plain listeners hear every matching report. Registrations outlive
 * stop(), and start() renews their snapshots and folder watches.
 */
#include "vplat/hostwatcher.h"

#include "vplat/statefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QtDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace vplat {

namespace {

// Dispatches of every watcher run under one lock: a callback may write a state file,
// which dispatches again on the same thread, and removal of a subscription must not race
// with its callback.
// Never destroyed: the process-wide Host stops its watcher during static destruction.
std::recursive_mutex &dispatchMutex()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}

QString normalRoot(const QString &root)
{
    // An empty root stays empty because QDir would otherwise resolve it to the current directory.
    // Everything else becomes absolute and clean, so "/srv/host/" and "/srv/x/../host" both
    // compare equal to "/srv/host".
    return root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absolutePath());
}

// Folders are watched, not the files themselves, so a file that appears later or is replaced by a
// rename is still reported.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY;

}  // namespace

struct HostWatcher::Private {
    struct Subscription {
        QString name;
        StateCallback callback;
        // Content last seen by this subscription; dispatch stays silent while the file still
        // equals it.
        QJsonObject snapshot;
    };
    struct Listener {
        // A trailing slash makes this a folder listener for the files directly inside; otherwise
        // it names one file.
        QString path;
        FileCallback callback;
    };

    QString root;   // guarded by dispatchMutex()
    QMap<int, Subscription> subscriptions;
    QMap<int, Listener> listeners;
    // Shared by both maps, so an id is unique across them and remove() needs no kind.
    int nextId = 1;

    int inotifyFd = -1;
    // stop() writes to the second end, and the thread polls the first.
    int stopPipe[2] = {-1, -1};
    QHash<int, QString> folders;   // watch descriptor → folder relative to the root ("" = root)
    std::thread thread;

    // Watchers that changed() can reach, including one whose inotify setup failed. Guarded by
    // dispatchMutex().
    static QList<Private *> &running()
    {
        static auto *list = new QList<Private *>;
        return *list;
    }

    // Call with the dispatch lock held. The reading thread looks up descriptors under that lock,
    // so an event arriving right after the watch is added waits until its folder is recorded.
    void watchFolder(const QString &relative)
    {
        if (inotifyFd < 0 || root.isEmpty())
            return;
        for (const QString &known : std::as_const(folders)) {
            if (known == relative)
                return;
        }
        const QString absolute = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
        // inotify can only watch a folder that exists, so it is made first.
        if (!StateFiles(root).makeFolder(relative))
            return;
        const int wd = inotify_add_watch(inotifyFd, QFile::encodeName(absolute).constData(), kWatchMask);
        if (wd < 0) {
            qWarning().noquote() << "platform: cannot watch" << absolute << ::strerror(errno);
            return;
        }
        folders.insert(wd, relative);
    }

    static QString folderOf(const QString &relativePath)
    {
        // "keys/a.json" gives "keys"; "a.json" has no slash and gives the empty string, meaning
        // the root.
        const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : relativePath.left(slash);
    }

    // Callbacks may subscribe or remove (the lock is recursive), so both lists are walked
    // by id and every entry looked up again.
    void dispatch(const QString &relativePath)
    {
        const QList<int> subscriptionIds = subscriptions.keys();
        for (int id : subscriptionIds) {
            auto it = subscriptions.find(id);
            if (it == subscriptions.end() || it->name != relativePath)
                continue;
            const QJsonObject after = StateFiles(root).read(relativePath);
            if (after == it->snapshot)
                continue;
            const QJsonObject before = it->snapshot;
            // Stored before the call: if the callback writes this file, the nested dispatch
            // compares with the new content and does not report the same change again.
            it->snapshot = after;
            // Copied because the callback may remove its own subscription, which would destroy the
            // stored one while it runs.
            const StateCallback callback = it->callback;
            callback(before, after);
        }
        const QList<int> listenerIds = listeners.keys();
        for (int id : listenerIds) {
            const auto it = listeners.constFind(id);
            if (it == listeners.cend())
                continue;
            const bool folderListener = it->path.endsWith(QLatin1Char('/'));
            // Only direct children match: "keys/a.json" yields "keys/" and hits that listener, but
            // "keys/old/a.json" yields "keys/old/" and does not. A file in the root yields "/".
            const bool hit = folderListener ? folderOf(relativePath) + QLatin1Char('/') == it->path
                                            : it->path == relativePath;
            if (hit) {
                const FileCallback callback = it->callback;
                callback(relativePath);
            }
        }
    }

    // Used when events were lost and the changed paths are unknown. Subscriptions still filter by
    // snapshot, but every listener is called, a folder listener with its own path, such as
    // "keys/", instead of a file's.
    void dispatchAll()
    {
        QSet<QString> paths;
        for (const Subscription &s : std::as_const(subscriptions))
            paths.insert(s.name);
        for (const Listener &l : std::as_const(listeners))
            paths.insert(l.path);
        for (const QString &path : std::as_const(paths))
            dispatch(path);
    }

    void run()
    {
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                qWarning().noquote() << "platform: host watcher stopped:" << ::strerror(errno);
                return;
            }
            // Checked before reading, so a stop request wins over events still queued.
            if (fds[1].revents)
                return;
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            // The descriptor is non-blocking, so a read with nothing to deliver returns here and
            // the loop polls again.
            if (n <= 0)
                continue;
            QList<QString> changed;
            bool overflow = false;
            {
                std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
                for (ssize_t offset = 0; offset < n;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                    // Advances before any continue, or the loop would stay on one event. The
                    // length includes padding: a 16-byte header with "a.json" padded to 16 moves
                    // the offset by 32.
                    offset += ssize_t(sizeof(inotify_event) + event->len);
                    // Must precede the next test, since an overflow event carries no name and no
                    // valid watch descriptor.
                    if (event->mask & IN_Q_OVERFLOW) {
                        overflow = true;
                        continue;
                    }
                    if (event->len == 0 || !folders.contains(event->wd))
                        continue;
                    const QString folder = folders.value(event->wd);
                    const QString name = QFile::decodeName(event->name);
                    const QString path = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
                    // One write can raise create, modify and close events; within a batch they
                    // become a single dispatch.
                    if (!changed.contains(path))
                        changed << path;
                }
                for (const QString &path : std::as_const(changed))
                    dispatch(path);
                if (overflow)
                    dispatchAll();
            }
        }
    }
};

HostWatcher::HostWatcher()
    : d(new Private)
{
}

HostWatcher::~HostWatcher()
{
    stop();
}

bool HostWatcher::start(const QString &root)
{
    // Comes before the lock, because stop() joins a thread that may be waiting for that same lock.
    stop();
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    d->root = normalRoot(root);
    if (d->root.isEmpty())
        return false;
    // Fresh baselines: changes made while the watcher was stopped are not reported.
    for (auto &s : d->subscriptions)
        s.snapshot = StateFiles(d->root).read(s.name);
    d->inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (d->inotifyFd < 0 || ::pipe2(d->stopPipe, O_CLOEXEC) != 0) {
        qWarning().noquote() << "platform: cannot watch the host root" << d->root << ::strerror(errno)
                             << "- changes made by other processes will not be seen";
        if (d->inotifyFd >= 0)
            ::close(d->inotifyFd);
        // With -1 here, watchFolder does nothing from now on, while subscribing still works.
        d->inotifyFd = -1;
        Private::running().append(d.get());   // in-process changes still reach the subscribers
        return false;
    }
    // The configured root is made once, here; a root that vanishes later stays gone.
    QDir().mkpath(d->root);
    d->watchFolder(QString());
    for (const auto &listener : std::as_const(d->listeners))
        d->watchFolder(Private::folderOf(listener.path));
    for (const auto &s : std::as_const(d->subscriptions))
        d->watchFolder(Private::folderOf(s.name));
    Private::running().append(d.get());
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// Must not be called from a callback: the dispatch lock would be held while joining a thread that
// may need it, or that is the caller itself. Repeating the call is harmless.
void HostWatcher::stop()
{
    {
        std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
        // Unregistered first, so changed() no longer finds this watcher; the lock is then released
        // to let the thread finish its batch.
        Private::running().removeAll(d.get());
    }
    if (d->thread.joinable()) {
        const char byte = 1;
        while (::write(d->stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
        d->thread.join();
    }
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    // Closed only after the join, when the thread can no longer poll or read them.
    for (int *fd : {&d->inotifyFd, &d->stopPipe[0], &d->stopPipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    d->folders.clear();
    d->root.clear();
}

QString HostWatcher::root() const
{
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    return d->root;
}

int HostWatcher::subscribe(const QString &name, StateCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    const int id = d->nextId++;
    Private::Subscription subscription{name, std::move(callback), {}};
    if (!d->root.isEmpty()) {
        // The present content is the baseline, so the callback hears later changes only. Before
        // start() the snapshot stays empty and is filled there.
        subscription.snapshot = StateFiles(d->root).read(name);
        d->watchFolder(Private::folderOf(name));
    }
    d->subscriptions.insert(id, subscription);
    return id;
}

int HostWatcher::listen(const QString &relativePath, FileCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    const int id = d->nextId++;
    d->listeners.insert(id, Private::Listener{relativePath, std::move(callback)});
    if (!d->root.isEmpty())
        d->watchFolder(Private::folderOf(relativePath));
    return id;
}

// Once this returns, the callback will not be called again and is not running on another thread.
// An unknown id is ignored.
void HostWatcher::remove(int id)
{
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    d->subscriptions.remove(id);
    d->listeners.remove(id);
}

// Runs the callbacks on the calling thread before returning. The inotify event for the same write
// may follow; subscriptions then find an equal snapshot, but listeners can be called again.
void HostWatcher::changed(const QString &root, const QString &relativePath)
{
    const QString normal = normalRoot(root);
    std::lock_guard<std::recursive_mutex> lock(dispatchMutex());
    const QList<Private *> watchers = Private::running();
    for (Private *watcher : watchers) {
        if (watcher->root == normal)
            watcher->dispatch(relativePath);
    }
}

}  // namespace vplat
