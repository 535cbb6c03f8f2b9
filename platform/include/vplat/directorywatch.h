#pragma once

#include "vplat/codes.h"
#include "vplat/wait.h"

#include <QList>
#include <QString>

#include <memory>

namespace vplat {

namespace detail {
struct DirectoryWatchState;
}

// Notify-filter bits of a request.
constexpr quint32 FileNotifyChangeFileName = 0x1;
constexpr quint32 FileNotifyChangeDirName = 0x2;
constexpr quint32 FileNotifyChangeSize = 0x8;
constexpr quint32 FileNotifyChangeLastWrite = 0x10;
constexpr quint32 FileNotifyChangeCreation = 0x40;

// One change: the entry's name relative to the watched folder, with "\" between its parts
// as the system reports it.
struct DirChangeRecord {
    quint32 action = 0;
    QString relativeName;
};

// A folder opened for change notification (CreateFileW with backup semantics, then
// ReadDirectoryChangesW overlapped). Linux mode and simulated mode alike watch the real
// folder with inotify: one watch per folder of the subtree, and one more for each folder
// as it appears. IN_MODIFY gives 3, IN_CREATE / IN_MOVED_TO 1 / 5, IN_DELETE /
// IN_MOVED_FROM 2 / 4; a file created and closed unwritten is only added, as on the
// system. Changes between requests are queued, not lost. Identical changes the kernel
// has not handed over yet come as one. A folder moved out of the tree is no longer
// watched: nothing done in it later is reported.
//
// Fault point: directoryWatch/request (match "folder").
class DirectoryWatch {
public:
    DirectoryWatch();
    ~DirectoryWatch();
    DirectoryWatch(DirectoryWatch &&other) noexcept;
    DirectoryWatch &operator=(DirectoryWatch &&other) noexcept;
    DirectoryWatch(const DirectoryWatch &) = delete;
    DirectoryWatch &operator=(const DirectoryWatch &) = delete;

    // Invalid + lastError (2 missing, 5 unreadable) when the folder cannot be watched.
    static DirectoryWatch open(const QString &folder);
    bool isValid() const;

    // Arms one request: completion is set once records the filter selects are ready (at
    // once when some are queued). false + lastError when the watch is closed, its folder
    // is gone (the completion is then set, as a failed request completes) or the fault
    // point fires.
    [[nodiscard]] bool request(bool watchSubtree, quint32 notifyFilter, Event completion, int bufferBytes = 4096);
    // The records of the completed request. A batch larger than the request's buffer (at
    // the system's record sizes), or one the kernel's queue overflowed, gives one empty
    // record: the changes are lost, as the system loses them.
    QList<DirChangeRecord> takeRecords();
    void close();

    // For tests: the folders watched, and the names a new folder's listing announced that
    // no record has settled since (0 when closed). A folder moved out of the tree leaves
    // neither watches nor names behind.
    int watchedFolderCount() const;
    int announcedEntryCount() const;

private:
    std::shared_ptr<detail::DirectoryWatchState> m_state;
};

}  // namespace vplat
