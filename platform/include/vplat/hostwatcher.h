#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>

namespace vplat {

// Turns changes of the host's files into the notifications callers wait for. One thread
// watches the host root (and the folders listeners name) with inotify. A state
// subscription receives the file's previous and new content whenever it differs; a file
// listener is called on any change of the path. Writes made through StateFiles in this
// process are dispatched at once on the writing thread, so in-process callers see no
// file-watch latency; the later inotify event then finds nothing new.
//
// Callbacks run on the watcher thread or on a writing thread, one at a time; they should
// only record and signal (set an Event, queue a call), not block.
class HostWatcher {
public:
    using StateCallback = std::function<void(const QJsonObject &before, const QJsonObject &after)>;
    using FileCallback = std::function<void(const QString &relativePath)>;

    HostWatcher();
    ~HostWatcher();

    bool start(const QString &root);    // false + warning when inotify is unavailable
    void stop();
    QString root() const;

    // State file by name ("sessions.json"); the snapshot starts with the current content.
    int subscribe(const QString &name, StateCallback callback);
    // A path relative to the root ("journal/processes.jsonl"), or a folder ending in "/"
    // ("events/") for every file directly inside it.
    int listen(const QString &relativePath, FileCallback callback);
    void remove(int id);

    // Dispatches a change of <root>/<relativePath> to every running watcher of that root.
    static void changed(const QString &root, const QString &relativePath);

    HostWatcher(const HostWatcher &) = delete;
    HostWatcher &operator=(const HostWatcher &) = delete;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace vplat
