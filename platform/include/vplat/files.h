#pragma once

#include "vplat/codes.h"
#include "vplat/userfile.h"
#include "vplat/usertoken.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace vplat {

enum class KnownFolder { ProgramData, LocalAppData, CommonStartMenu };

// Files, folders and the running module. Real file-system calls in both modes; the known
// folders lie under the host root.
class Files {
public:
    // SHGetKnownFolderPath stand-in. For the agent's own account (null token):
    //   ProgramData     <hostRoot>/ProgramData          (created on demand)
    //   LocalAppData    <hostRoot>/Users/SYSTEM/AppData/Local (created on demand)
    //   CommonStartMenu <hostRoot>/StartMenu            (created on demand)
    // For a user's token, LocalAppData is <hostRoot>/Users/<name>/AppData/Local, which
    // exists once the user's profile was created; missing → HRESULT of error 2.
    // Without a host root every folder fails with HrFail. Fault point: files/knownFolderPath
    // (match "folder": ProgramData|LocalAppData|CommonStartMenu).
    HResult knownFolderPath(KnownFolder id, const UserToken &user, QString *path) const;
    HResult knownFolderPath(KnownFolder id, QString *path) const;

    QString moduleFilePath() const;   // full path of the running executable
    // GetSystemDirectoryW: "C:\\Windows\\System32", the folder of the system's programs, as
    // Windows text; a program started by a path in it resolves by its base name.
    QString systemFolder() const;
    QString moduleFolder() const;     // its folder (the installation folder)

    // SetFileAttributesW(hidden) stand-in: the mark is the extended attribute
    // user.velmora.hidden, or, where the file system has none, an entry in the host's
    // files.json. false + lastError 2 when the path does not exist.
    [[nodiscard]] bool setHiddenAttributeOnly(const QString &path);
    bool isHidden(const QString &path) const;

    // Restricts a folder to the process's own account: mode 0700 (owner read, write and
    // the execute bit that lets it enter the folder), owner = effective uid/gid (changed
    // only when running as root). false + lastError on failure; callers may ignore it.
    [[nodiscard]] bool applyProcessAccessToFolder(const QString &folder);

    // CreateDirectoryW stand-in: creates one folder level, open to its owner only (mode
    // 0700: read, write and the execute bit that lets the owner enter it). false +
    // lastError: ErrorAlreadyExists (183) when the path exists, as a folder or a file;
    // ErrorPathNotFound (3) when its parent is missing or is no folder; otherwise the
    // layer's code for the failure (ErrorAccessDenied for a parent that refuses it).
    [[nodiscard]] bool createDirectory(const QString &path);

    // SHCreateDirectoryExW stand-in, without its complaint about a folder that exists: true
    // when the folder exists or was made with every missing parent, each with the default
    // mode of new folders. false + lastError as createDirectory for the first level that
    // could not be made.
    [[nodiscard]] bool createDirectoryWithParents(const QString &path);

    // Whether only the system's administrators can change the file: the file and every
    // folder and link on its path, as given and through every link met on the way, are
    // owned by root or by the account the process runs as; no folder on the way lets its
    // group or others write (unless its sticky bit holds them to entries of their own),
    // and the file grants write to neither (the rule Windows applies to a file whose
    // access list lets only Administrators and SYSTEM write). Checked before a file is run
    // with the service's rights, so that nobody else can have put it there, swap it or
    // re-point a link to it. Real file modes in both modes. false + lastError when a
    // level cannot be examined (2: missing); false with lastError 0 when someone else may
    // write.
    bool writableOnlyByAdministrators(const QString &path) const;

    // GetTempFileNameW(folder, prefix, 0) stand-in: creates the empty file
    // "<first 3 characters of prefix><hex>.tmp" that did not exist before; empty path +
    // lastError on failure. Fault point: files/createTempFile (match "folder").
    [[nodiscard]] QString createTempFile(const QString &folder, const QString &prefix);

    // Reads a file only when the path names a regular file itself, never through a link
    // (CreateFileW on the entry, not its target): false + lastError ErrorFileNotFound when
    // there is none, ErrorAccessDenied for a link, a folder or another kind of entry,
    // ErrorInvalidData for a file longer than maxBytes. Fault point: files/readRegularFile
    // (match "path"): a file that is there and does not read (a disk error, a filter).
    [[nodiscard]] bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *content) const;
    // CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) and CloseHandle stand-in:
    // whether the file at the path, a link's target included, opens for reading now;
    // nothing is read. false + lastError: ErrorFileNotFound / ErrorPathNotFound when it or
    // a folder on its way is not there (the only answer that shows it absent),
    // ErrorAccessDenied for a folder or a file that refuses it, the layer's code for any
    // other failure. Fault point: files/opensForReading (match "path").
    [[nodiscard]] bool opensForReading(const QString &path) const;
    // GetFinalPathNameByHandleW stand-in on the entry the path leads to, every link on the
    // way followed: the absolute path it lies at, without a link in it. false + lastError:
    // ErrorFileNotFound / ErrorPathNotFound when it or a folder on its way is not there (the
    // only answer that shows it absent), the layer's code for any other failure (a folder
    // on the way that refuses the walk, a loop of links). Fault point: files/finalPath
    // (match "path").
    [[nodiscard]] bool finalPath(const QString &path, QString *resolved) const;
    // One entry of a folder as FindFirstFileW/FindNextFileW give it: its name and whether it
    // is a folder itself (a link is none, whatever it points to).
    struct FolderEntry {
        QString name;
        bool folder = false;
    };
    // The entries of a folder, without "." and "..", never through a link at the folder's
    // place. A listing that cannot be read whole fails: false + lastError (ErrorPathNotFound
    // when the folder is missing, ErrorDirectory when the path is no folder, the layer's
    // code for any other failure; ErrorInvalidData past maxEntries entries), so that a
    // failed listing is never taken for an empty folder. Fault point: files/listFolder
    // (match "folder").
    [[nodiscard]] bool listFolder(const QString &folder, qsizetype maxEntries, QList<FolderEntry> *entries) const;
    // DeleteFileW on the entry: a link goes, its target stays. false + lastError
    // (ErrorFileNotFound when there is none, ErrorAccessDenied for a folder).
    [[nodiscard]] bool deleteFileEntry(const QString &path);
    // MoveFileExW(MOVEFILE_REPLACE_EXISTING) stand-in on one volume: the entry at from takes
    // the name to in one step, replacing a file of that name; until it succeeds, the file
    // that had the name keeps it. A folder at to is never replaced. false + lastError
    // (ErrorFileNotFound when from is missing, ErrorAccessDenied for a folder at to).
    // Fault point: files/moveFileReplacing (match "to").
    [[nodiscard]] bool moveFileReplacing(const QString &from, const QString &to);
    // MoveFileExW stand-in without MOVEFILE_REPLACE_EXISTING or MOVEFILE_COPY_ALLOWED: the
    // entry at from takes the name to in one step, and only while nothing has that name.
    // Nothing is ever replaced or copied: a file, folder or link at to (a link to nothing
    // included) fails the call with ErrorAlreadyExists, whenever it was put there, with no
    // look before that another writer could outrun; a link at from moves as the link. Where
    // the file system cannot rename without replacing (renameat2 RENAME_NOREPLACE), the
    // entry takes the new name as a second name before its old one goes, which a folder,
    // or a file system without second names, refuses (ErrorAccessDenied). Where the old
    // name does not go, the new one is taken back, only while both name one entry (the same
    // device and inode): a file another writer put there meanwhile stays.
    // false + lastError: ErrorFileNotFound / ErrorPathNotFound when from, or a folder on
    // either way, is not there; ErrorUnableToRemoveReplaced when the old name did not go
    // and the new one did not either, or could not be looked at: the entry may hold both;
    // the layer's code for any other failure (another volume included, and an old name
    // that did not go where the new one was taken back). Fault points:
    // files/moveWithoutReplacing (match "to"); files/renameNoReplace (match "to"), where
    // the file system answers that it cannot rename without replacing and the second name
    // is taken instead; files/dropFirstName and files/dropSecondName (match "to"), where
    // the old name, then the new one taken back, does not go.
    [[nodiscard]] bool moveWithoutReplacing(const QString &from, const QString &to);
    // Tests: called by a move that takes a second name, once the entry holds both and
    // before its old one goes, with the move's from and to. Empty to remove.
    static void setSecondNameHook(const std::function<void(const QString &from, const QString &to)> &hook);
    // What a removal of a folder tree left: the first entry that stays, the failure that
    // kept it, and how many entries stay for a failure of their own (a folder that did not
    // list counts once, whatever it holds; one that stays only for what it holds, not).
    struct TreeLeft {
        QString firstPath;
        Win32Error firstError = ErrorSuccess;
        qsizetype entries = 0;
    };
    // Stand-in for the walk the agent makes on Windows (FindFirstFileW / FindNextFileW,
    // DeleteFileW on each entry, RemoveDirectoryW from the bottom up): removes the folder
    // with everything in it, never through a link. A link (or junction) inside goes as an
    // entry and its target stays; each folder is entered by its own handle, so a folder
    // swapped for a link meanwhile is removed as that link, never entered. A link at the
    // folder's own path goes as well. true only when nothing is left at the path; a path
    // that is not there counts as removed. Otherwise the walk goes on with the other
    // entries and fails: false + lastError of the first failure, *left naming it
    // (ErrorDirectory for a file at the path, which stays; ErrorDirNotEmpty for a folder
    // that kept gaining entries over three rounds; ErrorInvalidData for a folder more
    // than 256 levels deep, which stays with all it holds; ErrorAccessDenied for a folder
    // where anything is mounted, a bind mount of the same file system included (told by
    // its mount id; before Linux 5.8, by its file system alone), which is never entered
    // and stays with all it holds). Fault point:
    // files/removeFolderTree (match "path"): the entry at that path, the folder itself
    // included, fails to go with the code, and a folder's content is not entered.
    [[nodiscard]] bool removeFolderTree(const QString &folder, TreeLeft *left = nullptr);
    // Writes a whole file in one step: the content goes to a new file beside it, which
    // then takes the name as moveFileReplacing does (a write followed by
    // MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)). Readers see the old
    // content or the new, never a part; a call that fails leaves the file that had the
    // name as it was and nothing of the new content beside it. The content is on disk
    // before it takes the name, so a disk that fills up at the last flush fails the call.
    // The entry at the path is replaced, a link there included (its target is untouched);
    // a file that was there keeps its permissions, a new one gets the default mode of new
    // files; when the look at what is there fails for another reason than its absence, the
    // call fails and the file stays. false + lastError (ErrorPathNotFound when the folder is
    // missing, ErrorAccessDenied for a folder at the path, ErrorDiskFull for a full disk).
    // Fault points: files/writeFileReplacing (match "path"); files/lookReplacedFile (match
    // "path"), the look at the entry the write would replace.
    [[nodiscard]] bool writeFileReplacing(const QString &path, const QByteArray &content);

    // The user's files: paths inside a user's profile folder (<hostRoot>/Users/<name>/...),
    // reached without following a link: the profile folder, every folder below it and the
    // entry itself must be real folders and a regular file (a link of any kind is refused,
    // not followed), so a user cannot lead the agent to a file that is not theirs. Only
    // the host's "Users" folder holds profiles: a path anywhere else (a profile kept
    // elsewhere included) is refused with ErrorAccessDenied and a warning in the log, as
    // is one with "." or ".." or one that names no entry inside a profile.
    //
    // openUserFile opens a file for reading and deleting. Closed + lastError:
    // ErrorAccessDenied for a path refused as above, a link anywhere below the profile
    // folder, an entry that is no regular file, or a file with more than one name (a hard
    // link the user made to a file she may not even read); ErrorFileNotFound /
    // ErrorPathNotFound when missing.
    UserFile openUserFile(const QString &path) const;
    // Deletes the entry at the path through its folder, without opening it: a link goes,
    // its target stays. false + lastError as openUserFile for the folders, ErrorAccessDenied
    // for a folder at the path, ErrorFileNotFound when there is none.
    [[nodiscard]] bool deleteUserFileEntry(const QString &path);
    // Makes the folder and every missing folder between it and the user's profile folder
    // (which must exist), each with the default mode of new folders; true when it
    // exists. false + lastError as openUserFile, ErrorAccessDenied for a link or a file on
    // the way.
    [[nodiscard]] bool createUserFolder(const QString &path);

    // Creation time of a file. Where the file system keeps no birth time, the earliest of
    // the last status change and the last modification stands in for it (for a file that
    // was never rewritten in place, that is when it was created). Invalid + lastError 2
    // when the file does not exist.
    QDateTime creationTime(const QString &path) const;
};

// Whether the last error of a failed call on a path says that the entry, or a folder on its
// way, is not there: the only failure that shows a file absent. Any other (access to it or
// to a folder on the way refused, a failing disk, no handle left, a file beyond the
// caller's bound) tells nothing of what the path holds, and may pass.
constexpr bool isNotFoundError(Win32Error error)
{
    return error == ErrorFileNotFound || error == ErrorPathNotFound;
}

}  // namespace vplat
