#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>

namespace vplat {

// The host's state files: one JSON object per facility ("machine.json", "programs.json",
// ...) under a host root. Reads go through a process-wide cache checked against the
// file's identity (inode, size, modification time), so an unchanged file is parsed once.
// Writes replace the file by rename under an exclusive lock (flock on
// <root>/.locks/<name>.lock), so every process — the agent, velmora-hostctl,
// velmora-progstub, a test — sees whole files and no edit is lost. A corrupt file is
// reported once per version as a warning and read as an empty object. A file that is there
// and does not read (its look fails with anything but "not found", or its open or read
// fails) reads as an empty object too, with a warning, and is never written over.
class StateFiles {
public:
    explicit StateFiles(const QString &root);

    QString root() const { return m_root; }
    QString filePath(const QString &name) const;

    QJsonObject read(const QString &name) const;   // missing, corrupt or unread → {}
    // The same, with a number that stays the same while the file's content does (0 for a
    // missing file): for facilities that keep an index of a file beside its content.
    QJsonObject read(const QString &name, quint64 *generation) const;

    // Read-modify-write under the lock. edit returns false to leave the file untouched
    // (true then: nothing was to be stored). false, with lastError saying why, whenever
    // the edit was not stored: the root is missing (ErrorPathNotFound), the lock was not
    // taken (ErrorIoDevice), the file is there and did not read (edit is not called and
    // the file stays as it is), or it could not be written (logged). Fault point:
    // stateFiles/read (match "name"), the read of a file that is there; the faults' own
    // file has none.
    [[nodiscard]] bool update(const QString &name, const std::function<bool(QJsonObject &)> &edit);
    [[nodiscard]] bool write(const QString &name, const QJsonObject &object);

    // Merges the top-level members of patch into the file (a null member removes it).
    [[nodiscard]] bool merge(const QString &name, const QJsonObject &patch);

    // Makes a folder inside the root (with its parents there), never the root itself: a
    // root removed under a running process stays gone. false when the root is missing
    // or the folder could not be made; "" only asks whether the root is there.
    [[nodiscard]] bool makeFolder(const QString &relative) const;

    // While one lives on a thread, that thread looks at each state file on disk once: a
    // later read of a file the scope has already seen answers from that version, unless
    // this process wrote a state file since. For a caller whose many calls form one look
    // at the host (every session of a list asked about in turn): a change another process
    // makes while the scope lives shows from the next scope on, one made before it opens
    // shows at once. Scopes nest; the outermost one ends the look.
    class ReadScope {
    public:
        ReadScope();
        ~ReadScope();
        ReadScope(const ReadScope &) = delete;
        ReadScope &operator=(const ReadScope &) = delete;
    };

private:
    QString m_root;
};

}  // namespace vplat
