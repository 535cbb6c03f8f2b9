/*
 * Runs the platform's file calls on real files, links, pipes and mounts in temporary folders and
 * compares the result, the last error and what is left on disk. The host is installed afresh
 * before a slot or row runs, over one host root that the whole class shares. Table-driven slots
 * take a row, build its fixture, set the last error to a known value, make the call and then look
 * at the disk. Failures that are hard to cause on demand come from Faults, which is tied to the
 * same host root and matches an operation's name and a path.
 */
#include "filesizelimit.h"
#include "temporarysimhost.h"
#include "testbounds.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/userfile.h"
#include "vplat/usertoken.h"
#include "vplat/sim/simhost.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vplat;

namespace {

// Every entry below the folder, links not followed: a file by its bytes, a link by its
// target, a folder as one.
QMap<QString, QString> entriesBelow(const QString &folder)
{
    // Keys are relative, so snapshots of one folder compare directly. For the folder /tmp/x the
    // entry /tmp/x/tree/a.txt becomes tree/a.txt, because mid skips the folder's length and one
    // slash; the folder must therefore be passed without a trailing slash.
    QMap<QString, QString> entries;
    // Hidden brings in dot files, and System brings in pipes and links to nothing, which Qt
    // otherwise leaves out. A stray temporary file or a dangling link would go unnoticed without
    // them. Without FollowSymlinks the walk lists a link to a folder but does not descend into it.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString what = QStringLiteral("folder");
        // The link is asked for first because isDir follows links: a link to a folder would
        // otherwise be recorded as a folder, and a test could not tell the two apart.
        if (info.isSymLink())
            what = QStringLiteral("link to ") + info.symLinkTarget();
        else if (!info.isDir())
            what = QString::fromUtf8(readFile(path));
        entries.insert(path.mid(folder.size() + 1), what);
    }
    return entries;
}

}  // namespace

// m_dir outlives the slots and their rows, so what one leaves in the host root is there for the
// next, and Qt runs the slots in the order they are declared. Fixtures that must start empty use a
// QTemporaryDir of their own and take only the faults from m_dir.
class TstFiles : public QObject {
    Q_OBJECT

    TemporaryHostDir m_dir;
    // Asks for the current host at each call and keeps no reference, since noHostRootFailsClearly
    // and writableOnlyByAdministrators install another host before they call this.
    Files &files() { return Host::instance().files(); }

    // Alice's profile with a link to bob's folder, links to his file and a file of her
    // own. The host root outlives the rows: each lays out what is missing.
    void layOutUserFiles()
    {
        const QDir root(m_dir.path());
        QVERIFY(root.mkpath(QStringLiteral("Users/alice/AppData")) && root.mkpath(QStringLiteral("Users/bob"))
                && root.mkpath(QStringLiteral("ProgramData")));
        // The files are written again on each layout, so a row starts with the content "x"
        // whatever came before. Opening truncates in place and keeps the inode, so an existing
        // hard.log goes on sharing its file with ProgramData/a.log.
        for (const QString &name : {QStringLiteral("Users/bob/a.log"), QStringLiteral("ProgramData/a.log"),
                                    QStringLiteral("Users/alice/AppData/file.log")}) {
            QFile file(root.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
        }
        // QFileInfo::exists follows links and says no for a link to nothing, although the name is
        // taken. Asking isSymLink first keeps a second layout from trying to make such a link
        // again and failing on it.
        const auto exists = [&root](const QString &name) {
            return QFileInfo(root.filePath(name)).isSymLink() || QFileInfo::exists(root.filePath(name));
        };
        const QString pipe = QStringLiteral("Users/alice/pipe");
        // Opening a pipe for reading blocks until a writer comes, so this entry also shows that
        // the reader of user files does not hang on one.
        QVERIFY(exists(pipe) || ::mkfifo(QFile::encodeName(root.filePath(pipe)).constData(), 0600) == 0);
        const QString linked = QStringLiteral("Users/alice/linked");
        // The relative target is resolved from the folder that holds the link: from Users/alice,
        // ../bob is Users/bob. The links thus stay inside the host root wherever that lies.
        QVERIFY(exists(linked) || QFile::link(QStringLiteral("../bob"), root.filePath(linked)));
        const QString link = QStringLiteral("Users/alice/link.log");
        QVERIFY(exists(link) || QFile::link(QStringLiteral("../bob/a.log"), root.filePath(link)));
        const QString hard = QStringLiteral("Users/alice/hard.log");
        // A hard link leaves nothing to see in the path. Both names are equal entries for one
        // inode, whose link count is then 2, so a check of the path for symbolic links alone would
        // let this file pass.
        QVERIFY(exists(hard)
                || ::link(QFile::encodeName(root.filePath(QStringLiteral("ProgramData/a.log"))).constData(),
                          QFile::encodeName(root.filePath(hard)).constData())
                       == 0);
    }

private Q_SLOTS:
    // Qt calls this before each slot and again before each row of a table, so a host installed by
    // one test is replaced before the next begins.
    void init() { m_dir.createHost().installInThisProcess(); }

    void knownFolders()
    {
        // The root is removed first so that the ProgramData folder found below can only have been
        // made by the call itself. It also guarantees that alice has no profile yet, which the
        // lookup of her folder needs in order to fail.
        QDir(m_dir.path()).removeRecursively();
        QString path;
        QCOMPARE(files().knownFolderPath(KnownFolder::ProgramData, &path), HrOk);
        QCOMPARE(path, m_dir.path() + QStringLiteral("/ProgramData"));
        QVERIFY(QFileInfo(path).isDir());

        // A user's folders exist only once the user's profile does.
        const UserToken alice = UserToken::forUser(QStringLiteral("S-1-5-21-1-2-3-1105"), QStringLiteral("alice"));
        QCOMPARE(files().knownFolderPath(KnownFolder::LocalAppData, alice, &path), hresultFromWin32(ErrorFileNotFound));
        // Only the disk changes between the two lookups for alice: the same token and folder
        // succeed as soon as the folder is there, so the earlier failure is not remembered.
        QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/Users/alice/AppData/Local")));
        QCOMPARE(files().knownFolderPath(KnownFolder::LocalAppData, alice, &path), HrOk);
        QCOMPARE(path, m_dir.path() + QStringLiteral("/Users/alice/AppData/Local"));
    }

    void noHostRootFailsClearly()
    {
        // A copy of the running configuration with only the root cleared, so that the missing root
        // is the one cause for what fails below.
        HostConfig none = Host::instance().config();
        none.hostRoot.clear();
        Host::install(none);
        QString error;
        QVERIFY(!Host::instance().checkReady(&error));
        QVERIFY(error.contains(QStringLiteral("no host root")));
        // The expectation has to be set before the call that logs. It also works as a check: Qt
        // fails the test if the announced message never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ProgramData unavailable: no host root")));
        QString path;
        QCOMPARE(files().knownFolderPath(KnownFolder::ProgramData, &path), HrFail);
        // A failed lookup must not hand out a partial path. With an empty root, a plain join would
        // give /ProgramData, a folder on the real file system.
        QVERIFY(path.isEmpty());
    }

    void hiddenAndAccess()
    {
        const QString folder = m_dir.filePath(QStringLiteral("SecVault"));
        QVERIFY(QDir().mkpath(folder));
        // This is mode 0705. Others may read and enter the folder here, so the 0700 found after
        // applyProcessAccessToFolder is a real change and not the mode the folder happened to
        // start with.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ReadOther | QFileDevice::ExeOther));
        QVERIFY(!files().isHidden(folder));
        QVERIFY(files().setHiddenAttributeOnly(folder));
        QVERIFY(files().isHidden(folder));

        // A file system without extended attributes keeps the mark in the host state.
        const QString noXattr = QStringLiteral("/proc/version");
        QVERIFY(!files().isHidden(noXattr));
        QVERIFY(files().setHiddenAttributeOnly(noXattr));
        QVERIFY(files().isHidden(noXattr));

        QVERIFY(files().applyProcessAccessToFolder(folder));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so
        // equality with 0700 also shows that none of those is set.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(st.st_uid, ::geteuid());
        // A missing folder is an error and is not made on the way: the caller gets false and the
        // reason in the last error.
        QVERIFY(!files().applyProcessAccessToFolder(m_dir.filePath(QStringLiteral("gone"))));
        QCOMPARE(lastError(), ErrorFileNotFound);
    }

    void createDirectory_data()
    {
        // Paths are relative to a fixture that holds one folder named folder and one file named
        // file. The error column is the last error after the call, whether it succeeds or not.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("withParents");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint32>("error");
        QTest::newRow("new folder") << "made" << false << true << ErrorSuccess;
        QTest::newRow("folder that exists") << "folder" << false << false << ErrorAlreadyExists;
        QTest::newRow("file in the way") << "file" << false << false << ErrorAlreadyExists;
        QTest::newRow("missing parent") << "none/made" << false << false << ErrorPathNotFound;
        QTest::newRow("parent is a file") << "file/made" << false << false << ErrorPathNotFound;
        QTest::newRow("with parents") << "a/b/c" << true << true << ErrorSuccess;
        // A folder that is already there is a success with parents but ErrorAlreadyExists for a
        // single level. A file at the name is an error in both ways, since no folder can come of
        // it.
        QTest::newRow("with parents, folder that exists") << "folder" << true << true << ErrorSuccess;
        QTest::newRow("with parents, file in the way") << "file" << true << false << ErrorAlreadyExists;
        QTest::newRow("with parents, a file among them") << "file/b/c" << true << false << ErrorPathNotFound;
    }

    // CreateDirectoryW's codes; a single level is open to its owner only.
    void createDirectory()
    {
        QFETCH(QString, path);
        QFETCH(bool, withParents);
        QFETCH(bool, ok);
        QFETCH(quint32, error);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        QFile file(dir.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        const QString target = dir.filePath(path);
        // Cleared first because the last error keeps its value between calls. The success rows
        // compare it too, so a call that works must not leave an error behind.
        setLastError(ErrorSuccess);
        QCOMPARE(withParents ? files().createDirectoryWithParents(target) : files().createDirectory(target), ok);
        QCOMPARE(lastError(), error);
        // The folder is there if the call made it or if the fixture did. For the path folder this
        // holds even in the row where the call fails with ErrorAlreadyExists, so a failed call
        // must not have removed it either.
        QCOMPARE(QFileInfo(target).isDir(), ok || path == QLatin1String("folder"));
        // The mode is compared for a single level only. In the row with parents where folder
        // exists, the call succeeds on a folder that the fixture made with its own mode.
        if (ok && !withParents) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
        }
    }

    void opensForReading_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("fault");
        QTest::addColumn<quint32>("error");   // ErrorSuccess when it opens
        QTest::newRow("file") << "file" << false << ErrorSuccess;
        QTest::newRow("link to a file") << "link" << false << ErrorSuccess;
        // A plain blocking open would wait here for a writer that never comes. The row passes only
        // if the check returns without one.
        QTest::newRow("pipe, no writer") << "pipe" << false << ErrorSuccess;
        QTest::newRow("missing") << "none" << false << ErrorFileNotFound;
        // A missing folder counts as file not found here, unlike in createDirectory, where a
        // missing parent is ErrorPathNotFound. Here that code is left for a path that runs through
        // a file, as file/file does.
        QTest::newRow("folder missing") << "none/file" << false << ErrorFileNotFound;
        QTest::newRow("a file on the way") << "file/file" << false << ErrorPathNotFound;
        // open(2) lets a folder be opened for reading, so a successful open alone does not prove
        // that there is a file to read; the folder has to be refused separately.
        QTest::newRow("folder") << "folder" << false << ErrorAccessDenied;
        QTest::newRow("link to nothing") << "dangling" << false << ErrorFileNotFound;
        QTest::newRow("fault point") << "file" << true << ErrorIoDevice;
    }

    // Only "not there" shows a file absent; every other failure is its own code.
    void opensForReading()
    {
        QFETCH(QString, path);
        QFETCH(bool, fault);
        QFETCH(quint32, error);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("file")), "x"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("file")), dir.filePath(QStringLiteral("link"))));
        // The target none is not made by the fixture, so this name exists as a link while what it
        // leads to does not. Such a link is reported like a missing file.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("none")), dir.filePath(QStringLiteral("dangling"))));
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
        const QString target = dir.filePath(path);
        if (fault)
            QVERIFY(Faults(m_dir.path()).inject(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                                {{QStringLiteral("path"), target}}, ErrorIoDevice));
        setLastError(ErrorSuccess);
        // The expected result follows from the error column: true exactly where the row expects
        // ErrorSuccess. A call that returns false without a reason, or true with one, fails the
        // row.
        QCOMPARE(files().opensForReading(target), error == ErrorSuccess);
        QCOMPARE(lastError(), error);
    }

    void tempFilesAreNewAndNamedLikeWindows()
    {
        // The files stay on disk between the rounds, so a later call meets the names of the
        // earlier ones and has to pick a free one.
        QSet<QString> seen;
        for (int i = 0; i < 20; ++i) {
            const QString path = files().createTempFile(m_dir.path(), QStringLiteral("Cnfg"));
            // Of the four-letter prefix Cnfg only the first three letters are used, as in
            // GetTempFileName, followed by one to four upper-case hexadecimal digits: Cnf1A2B.tmp
            // matches, Cnfg1A2B.tmp does not.
            QVERIFY(QRegularExpression(QStringLiteral("/Cnf[0-9A-F]{1,4}\\.tmp$")).match(path).hasMatch());
            QCOMPARE(QFileInfo(path).size(), 0);
            QVERIFY(!seen.contains(path));
            seen.insert(path);
        }
    }

    void writeFileReplacing_data()
    {
        QTest::addColumn<QString>("there");   // what lies at the path before the write
        QTest::addColumn<int>("sizeLimit");   // bytes a file may take, 0 for no limit
        QTest::addColumn<QString>("fault");   // the files fault point met, empty for none
        QTest::addColumn<quint32>("error");   // ErrorSuccess when the call writes
        QTest::newRow("new file") << "nothing" << 0 << QString() << ErrorSuccess;
        QTest::newRow("file replaced, its mode kept") << "file" << 0 << QString() << ErrorSuccess;
        QTest::newRow("link replaced, its target kept") << "link" << 0 << QString() << ErrorSuccess;
        QTest::newRow("folder in the way") << "folder" << 0 << QString() << ErrorAccessDenied;
        QTest::newRow("folder missing") << "no folder" << 0 << QString() << ErrorPathNotFound;
        // The content is 4096 bytes and the limit 1000, so the write starts and then stops
        // partway. This is the case where half a file could be left at the name or beside it.
        QTest::newRow("disk full in the middle") << "file" << 1000 << QString() << ErrorDiskFull;
        // The injected code differs from those of the other rows, so finding it in the last error
        // shows that the failure came from the fault point and was passed on unchanged.
        QTest::newRow("fault point") << "file" << 0 << "writeFileReplacing" << ErrorInvalidHandle;
        // Replaced with the mode of a new file, an owner-only file would be open to others.
        QTest::newRow("look at the file fails") << "file" << 0 << "lookReplacedFile" << ErrorIoDevice;
    }

    // The new content takes the name whole or not at all: a write that fails leaves the
    // old file as it was and nothing beside it.
    void writeFileReplacing()
    {
        QFETCH(QString, there);
        QFETCH(int, sizeLimit);
        QFETCH(QString, fault);
        QFETCH(quint32, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(there == QLatin1String("no folder") ? QStringLiteral("none/file")
                                                                              : QStringLiteral("file"));
        // This file is laid out in every row, though only the link row points at it. Its content
        // is compared at the end to show that nothing was written through the link.
        const QString target = dir.filePath(QStringLiteral("target"));
        const QByteArray old("old content");
        QVERIFY(writeFile(target, old));
        if (there == QLatin1String("file")) {
            QVERIFY(writeFile(path, old));
            // Mode 0640 is set explicitly so that the kept mode can be told from the one a new
            // file would get, which under a common umask of 022 is 0644.
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        } else if (there == QLatin1String("link")) {
            QVERIFY(QFile::link(target, path));
        } else if (there == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        }
        // Lists hidden and special entries as well, so a temporary file left beside the target
        // shows up whatever its name is.
        const auto entries = [&dir] {
            return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        };
        // Taken before the write, since a replacement or a failure leaves the same names. Only the
        // row that starts with nothing gains one, and its list is spelled out in name order.
        QStringList expected = entries();
        if (error == ErrorSuccess && there == QLatin1String("nothing"))
            expected = QStringList{QStringLiteral("file"), QStringLiteral("target")};
        if (!fault.isEmpty())
            QVERIFY(Faults(m_dir.path()).inject(QStringLiteral("files"), fault, {{QStringLiteral("path"), path}}, error));

        const QByteArray content(4096, 'n');
        setLastError(ErrorSuccess);
        bool written = false;
        {
            // The limit lives only inside this block. It would otherwise still hold while the test
            // goes on to write the reference file and its own results.
            std::optional<FileSizeLimit> limit;
            if (sizeLimit > 0)
                limit.emplace(rlim_t(sizeLimit));
            written = files().writeFileReplacing(path, content);
        }
        QCOMPARE(written, error == ErrorSuccess);
        QCOMPARE(lastError(), error);
        QCOMPARE(entries(), expected);
        QCOMPARE(readFile(target), old);
        if (!written) {
            QCOMPARE(QFileInfo(path).isDir(), there == QLatin1String("folder"));
            // Only the file row has content to keep when the write fails. A folder or a missing
            // path reads as an empty array, which is why one comparison serves all the failing
            // rows.
            QCOMPARE(readFile(path), there == QLatin1String("file") ? old : QByteArray());
            return;
        }
        // The link itself must have given way to a plain file. Reading the new content through the
        // path would not show this, since a read follows a link that is still there.
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(readFile(path), content);
        // A new file takes the mode any new file of the process takes.
        const QString reference = dir.filePath(QStringLiteral("reference"));
        // Made only after the entries were compared, so that it does not count as a leftover. Its
        // mode is that of a new file under the current umask, so the test does not have to assume
        // one.
        QVERIFY(writeFile(reference, QByteArray()));
        struct stat made {};
        struct stat expectedMode {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &made), 0);
        QCOMPARE(::stat(QFile::encodeName(reference).constData(), &expectedMode), 0);
        // The file row must keep the 0640 set in the fixture. The new file and the one that
        // replaced a link must match the reference; a link's target does not lend its mode.
        QCOMPARE(made.st_mode & 07777, there == QLatin1String("file") ? mode_t(0640) : expectedMode.st_mode & 07777);
    }

    void moveWithoutReplacing_data()
    {
        QTest::addColumn<QString>("source");      // file, folder, link or missing
        QTest::addColumn<QString>("target");      // what has the new name: nothing, file, folder, link, dangling
        QTest::addColumn<bool>("targetFolderMissing");
        QTest::addColumn<bool>("fault");
        QTest::addColumn<bool>("secondName");     // the file system cannot rename without replacing
        QTest::addColumn<quint32>("error");       // ErrorSuccess when the entry moves
        struct Row {
            const char *name;
            const char *source;
            const char *target;
            bool folderMissing;
            bool fault;
            quint32 error;
            // Differs from error in one row only, the folder to a free name: link(2) gives no
            // second name to a folder, so that way ends in ErrorAccessDenied where a rename
            // succeeds.
            quint32 errorBySecondName;
        };
        const Row rows[] = {
            {"file to a free name", "file", "nothing", false, false, ErrorSuccess, ErrorSuccess},
            {"file onto a file", "file", "file", false, false, ErrorAlreadyExists, ErrorAlreadyExists},
            {"file onto a folder", "file", "folder", false, false, ErrorAlreadyExists, ErrorAlreadyExists},
            {"file onto a link", "file", "link", false, false, ErrorAlreadyExists, ErrorAlreadyExists},
            {"file onto a link to nothing", "file", "dangling", false, false, ErrorAlreadyExists, ErrorAlreadyExists},
            // rename(2) would put a folder in an empty folder's place.
            {"folder onto an empty folder", "folder", "folder", false, false, ErrorAlreadyExists, ErrorAlreadyExists},
            {"folder to a free name", "folder", "nothing", false, false, ErrorSuccess, ErrorAccessDenied},
            {"link moves as the link", "link", "nothing", false, false, ErrorSuccess, ErrorSuccess},
            {"source missing", "missing", "nothing", false, false, ErrorFileNotFound, ErrorFileNotFound},
            {"target's folder missing", "file", "nothing", true, false, ErrorFileNotFound, ErrorFileNotFound},
            {"fault point", "file", "nothing", false, true, ErrorIoDevice, ErrorIoDevice},
        };
        for (const Row &row : rows) {
            // Each row runs twice, once by a rename and once with the rename refused, so the
            // eleven rows give 22 tests. The suffix keeps their names distinct.
            for (const bool second : {false, true}) {
                QTest::addRow("%s%s", row.name, second ? ", by a second name" : "")
                    << row.source << row.target << row.folderMissing << row.fault << second
                    << (second ? row.errorBySecondName : row.error);
            }
        }
    }

    // Nothing is replaced, copied or written through a link: the entry takes the free name
    // whole, or everything stays as it was.
    void moveWithoutReplacing()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, targetFolderMissing);
        QFETCH(bool, fault);
        QFETCH(bool, secondName);
        QFETCH(quint32, error);
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("from"));
        const QString to = dir.filePath(targetFolderMissing ? QStringLiteral("none/to") : QStringLiteral("to"));
        const QString outside = dir.filePath(QStringLiteral("outside.txt"));
        QVERIFY(writeFile(outside, "outside"));
        // The source missing matches none of the branches, so nothing is laid at from. The folder
        // gets an entry inside, which shows later whether its content moved along with it.
        if (source == QLatin1String("file"))
            QVERIFY(writeFile(from, "moved"));
        else if (source == QLatin1String("folder"))
            QVERIFY(writeFile(from + QStringLiteral("/inner"), "inner"));
        else if (source == QLatin1String("link"))
            QVERIFY(QFile::link(outside, from));
        // A link to nothing still takes the name. An existence check that follows links would call
        // the name free, so this layout catches a move that relies on one.
        if (target == QLatin1String("file"))
            QVERIFY(writeFile(to, "taken"));
        else if (target == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(to));
        else if (target == QLatin1String("link"))
            QVERIFY(QFile::link(outside, to));
        else if (target == QLatin1String("dangling"))
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), to));
        Faults faults(m_dir.path());
        if (fault)
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"),
                                  {{QStringLiteral("to"), to}}, ErrorIoDevice));
        // The rename is made to fail as it does on a file system that does not know a rename
        // without replacing. This sends the move to its other way: a second name for the entry,
        // after which the first one is dropped.
        if (secondName)
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("renameNoReplace"),
                                  {{QStringLiteral("to"), to}}, ErrorInvalidParameter));
        QMap<QString, QString> expected = entriesBelow(dir.path());
        if (error == ErrorSuccess) {
            // A successful move changes keys and nothing else: from becomes to, and from/inner
            // becomes to/inner, since mid(4) keeps what follows the word from. keys() returns a
            // copy, so the map may be changed inside the loop.
            for (const QString &name : expected.keys()) {
                if (name == QLatin1String("from") || name.startsWith(QLatin1String("from/")))
                    expected.insert(QStringLiteral("to") + name.mid(4), expected.take(name));
            }
        }

        setLastError(ErrorSuccess);
        QCOMPARE(files().moveWithoutReplacing(from, to), error == ErrorSuccess);
        QCOMPARE(lastError(), error);
        // The snapshot also holds outside.txt and the link targets, so content written through a
        // link, a link turned into a copy or a leftover second name all show up here.
        QCOMPARE(entriesBelow(dir.path()), expected);
        // The second way was the one taken.
        if (secondName && !fault)
            QCOMPARE(faults.pending(), 0);
        // A fault stays pending until it is met. In the fault point row by a second name the call
        // ends before the rename, so that fault is left over and must not reach a later row.
        QVERIFY(faults.clear());
    }

    void secondNameThatStays_data()
    {
        QTest::addColumn<bool>("secondStays");    // the new name's removal fails too
        QTest::addColumn<bool>("otherFile");      // another writer puts a file at the new name meanwhile
        QTest::addColumn<quint32>("error");
        // With the old name stuck, the new one is taken back and the error is that of the failed
        // removal: the move simply did not happen. Only when the new name stays too does a code of
        // its own tell the caller that the entry may now have both names.
        QTest::newRow("the old name does not go") << false << false << quint32(ErrorAccessDenied);
        QTest::newRow("neither name goes") << true << false << quint32(ErrorUnableToRemoveReplaced);
        QTest::newRow("another file at the new name meanwhile") << false << true << quint32(ErrorAccessDenied);
    }

    // A move by a second name whose old name does not go takes the second back, and only
    // its own: the entry keeps its old name alone, and the call says when it may hold both.
    void secondNameThatStays()
    {
        QFETCH(bool, secondStays);
        QFETCH(bool, otherFile);
        QFETCH(quint32, error);
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("from"));
        const QString to = dir.filePath(QStringLiteral("to"));
        QVERIFY(writeFile(from, "moved"));
        Faults faults(m_dir.path());
        // The three fault points are matched by the new name, also the one for dropping the old
        // name, so one map serves them all.
        const QVariantMap match{{QStringLiteral("to"), to}};
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("renameNoReplace"), match, ErrorInvalidParameter));
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("dropFirstName"), match, ErrorAccessDenied));
        if (secondStays)
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("dropSecondName"), match, ErrorIoDevice));
        bool replaced = false;
        if (otherFile) {
            const QString other = dir.filePath(QStringLiteral("other"));
            QVERIFY(writeFile(other, "another writer's"));
            // The hook gets the second name and puts another file over it with rename(2), which
            // replaces the name in one step. Taking the second name back must then notice that the
            // entry there is no longer the one the move made.
            Files::setSecondNameHook([other, &replaced](const QString &, const QString &secondName) {
                replaced = ::rename(QFile::encodeName(other).constData(), QFile::encodeName(secondName).constData()) == 0;
            });
        }
        // The hook is static and would outlive both this test and the host. The guard is declared
        // after replaced, so it runs before that variable goes and no hook is left with a dangling
        // reference.
        const auto endHook = qScopeGuard([] { Files::setSecondNameHook({}); });

        setLastError(ErrorSuccess);
        QVERIFY(!files().moveWithoutReplacing(from, to));
        QCOMPARE(lastError(), error);
        // Shows that the hook ran and its rename worked in the row that sets one. Without this,
        // the row could pass with no other writer ever having come between.
        QCOMPARE(replaced, otherFile);
        // The old name holds the entry in every row. What is at the new name depends on the row:
        // nothing, the same content under a second name, or the other writer's file; no row sets
        // both flags.
        QMap<QString, QString> expected{{QStringLiteral("from"), QStringLiteral("moved")}};
        if (secondStays)
            expected.insert(QStringLiteral("to"), QStringLiteral("moved"));
        if (otherFile)
            expected.insert(QStringLiteral("to"), QStringLiteral("another writer's"));
        QCOMPARE(entriesBelow(dir.path()), expected);
        // No fault may be left unmet. This proves that the move went by the second name and that
        // each removal meant to fail was really tried.
        QCOMPARE(faults.pending(), 0);
    }

    void removeFolderTree_data()
    {
        QTest::addColumn<QString>("top");       // below the fixture's folder
        QTest::addColumn<QString>("fault");     // the entry whose removal fails, empty for none
        QTest::addColumn<quint32>("error");     // ErrorSuccess when nothing is left at top
        QTest::addColumn<QStringList>("left");  // what stays of the fixture besides the folder outside
        // The keys have the form that entriesBelow gives, so the lists filter a snapshot directly.
        // Links and empty folders are named too, as they have to go along with the files.
        const QStringList tree{"tree", "tree/a.txt", "tree/sub", "tree/sub/b.txt", "tree/sub/deep",
                               "tree/sub/deep/c.txt", "tree/sub/inside", "tree/sub/away", "tree/sub/file.lnk"};
        const QStringList others{"file", "top.lnk"};
        QTest::newRow("tree with links inside") << "tree" << QString() << ErrorSuccess << others;
        // A path with nothing at it already is what the call promises, so it succeeds and touches
        // nothing. The same holds for file/none, where a file on the way rules out that anything
        // could be there.
        QTest::newRow("not there") << "none" << QString() << ErrorSuccess << tree + others;
        QTest::newRow("a file on the way") << "file/none" << QString() << ErrorSuccess << tree + others;
        QTest::newRow("link at the top") << "top.lnk" << QString() << ErrorSuccess << tree + QStringList{"file"};
        QTest::newRow("file at the top") << "file" << QString() << ErrorDirectory << tree + others;
        // One failure does not stop the rest: a.txt, deep and the links still go. Only tree and
        // tree/sub stay with b.txt, because a folder that is not empty cannot be removed.
        QTest::newRow("a file that does not go")
            << "tree" << "tree/sub/b.txt" << ErrorIoDevice
            << QStringList{"tree", "tree/sub", "tree/sub/b.txt"} + others;
        QTest::newRow("a folder that does not list")
            << "tree" << "tree/sub/deep" << ErrorIoDevice
            << QStringList{"tree", "tree/sub", "tree/sub/deep", "tree/sub/deep/c.txt"} + others;
        QTest::newRow("the top does not look") << "tree" << "tree" << ErrorIoDevice << tree + others;
    }

    // "Removed" means nothing is left at the path; whatever stays is named, and nothing
    // outside the tree is reached through a link.
    void removeFolderTree()
    {
        QFETCH(QString, top);
        QFETCH(QString, fault);
        QFETCH(quint32, error);
        QFETCH(QStringList, left);
        QTemporaryDir dir;
        const QString outside = dir.filePath(QStringLiteral("outside"));
        // Each file holds its own path as content, so a snapshot shows not only that a file stayed
        // but also that it is the right one. writeFile is relied on to make the missing parent
        // folders.
        for (const char *name : {"tree/a.txt", "tree/sub/b.txt", "tree/sub/deep/c.txt", "file",
                                 "outside/keep.txt", "outside/folder/keep.txt"})
            QVERIFY(writeFile(dir.filePath(QLatin1String(name)), name));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("tree/sub/inside"))));
        // One link leads to a folder and the next to a file, both outside the tree. Following the
        // first while removing would empty outside/folder, which the last comparison would show.
        QVERIFY(QFile::link(outside + QStringLiteral("/folder"), dir.filePath(QStringLiteral("tree/sub/away"))));
        QVERIFY(QFile::link(outside + QStringLiteral("/keep.txt"), dir.filePath(QStringLiteral("tree/sub/file.lnk"))));
        QVERIFY(QFile::link(outside, dir.filePath(QStringLiteral("top.lnk"))));
        Faults faults(m_dir.path());
        if (!fault.isEmpty())
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("removeFolderTree"),
                                  {{QStringLiteral("path"), dir.filePath(fault)}}, ErrorIoDevice));
        const QMap<QString, QString> before = entriesBelow(dir.path());
        QMap<QString, QString> expected;
        // The expectation is cut out of the snapshot taken before the call: the entries named in
        // left, and everything outside, which must survive in every row with its content
        // unchanged.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (left.contains(it.key()) || it.key().startsWith(QLatin1String("outside")))
                expected.insert(it.key(), it.value());
        }

        Files::TreeLeft what;
        setLastError(ErrorSuccess);
        QCOMPARE(files().removeFolderTree(dir.filePath(top), &what), error == ErrorSuccess);
        QCOMPARE(lastError(), error);
        QCOMPARE(entriesBelow(dir.path()), expected);
        QCOMPARE(what.firstError, error);
        // Only the entry that failed is counted, not the folders that stay because of it. With
        // b.txt stuck, three entries are left in the tree but the count is 1.
        QCOMPARE(what.entries, qsizetype(error == ErrorSuccess ? 0 : 1));
        // The first path is the entry with the fault. The row with a file at the top fails without
        // one, and there the top itself is named.
        QCOMPARE(what.firstPath, error == ErrorSuccess ? QString() : dir.filePath(fault.isEmpty() ? top : fault));
        QVERIFY(faults.clear());
    }

    // A folder held open per level: past 256 levels the rest stays, named, and nothing
    // above it is taken for removed.
    void removeFolderTreeDeeperThanItsBound()
    {
        QTemporaryDir dir;
        QString deepest = dir.filePath(QStringLiteral("tree"));
        // Together with tree this makes 258 levels of folders. The bound of 256 covers tree and
        // the first 255 folders below it, so the 256th d is the first one past it.
        for (int level = 0; level < 257; ++level)
            deepest += QStringLiteral("/d");
        QVERIFY(writeFile(deepest + QStringLiteral("/file"), "x"));
        // Cuts one /d, two characters, off the deepest path. What is left is the 256th d, the
        // folder the call has to name as the first that stays.
        const QString limit = deepest.left(deepest.size() - 2);

        Files::TreeLeft left;
        QVERIFY(!files().removeFolderTree(dir.filePath(QStringLiteral("tree")), &left));
        QCOMPARE(lastError(), ErrorInvalidData);
        QCOMPARE(left.firstPath, limit);
        QCOMPARE(left.entries, qsizetype(1));
        QCOMPARE(readFile(deepest + QStringLiteral("/file")), QByteArray("x"));
        // Started at that folder, the call has only two levels to go through. What then remains is
        // tree with 255 folders below it, 256 levels in all, so the next call runs exactly at the
        // bound and must succeed.
        QVERIFY(files().removeFolderTree(limit));
        QVERIFY(files().removeFolderTree(dir.filePath(QStringLiteral("tree"))));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("tree"))));
    }

    void removeFolderTreeStaysOnItsMount_data()
    {
        QTest::addColumn<QString>("mount");   // a shell command that mounts at "$1"; "$2" is beside the tree
        QTest::newRow("another file system") << "mount -t tmpfs none \"$1\"";
        // The same file system as the tree's: only the mount tells it apart.
        QTest::newRow("a bind mount of a folder beside the tree") << "mount --bind \"$2\" \"$1\"";
    }

    // A mount below the folder is not the tree's: it is not entered, and its mount point
    // stays, named. The mount lies in a namespace of its own, which this test reaches
    // through its holder's root and which ends with the holder.
    void removeFolderTreeStaysOnItsMount()
    {
        QFETCH(QString, mount);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("tree/a.txt")), "a"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("tree/mounted"))));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("beside"))));
        QProcess holder;
        // Closing the channel ends the shell's read, and with the shell goes its mount namespace.
        // The guard is declared after dir and holder and so runs before both: the folder is
        // cleaned up only once the holder has ended. If it does not end in time it is killed, and
        // the last wait has no bound.
        const auto endHolder = qScopeGuard([&holder] {
            holder.closeWriteChannel();
            if (!holder.waitForFinished(velmora::test::kThreadWorkBoundMs)) {
                holder.kill();
                holder.waitForFinished(-1);
            }
        });
        // The user namespace makes the process root inside it, so it may mount without being root
        // outside. In sh -c the first argument after the script is $0, which is why sh is given
        // again; $1 is then the mount point and $2 the folder beside the tree.
        holder.start(QStringLiteral("unshare"),
                     {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                      QStringLiteral("sh"), QStringLiteral("-c"),
                      mount + QStringLiteral(" && echo kept > \"$1/file\" && echo ready && read x"),
                      QStringLiteral("sh"), dir.filePath(QStringLiteral("tree/mounted")),
                      dir.filePath(QStringLiteral("beside"))});
        if (!holder.waitForStarted())
            QSKIP("no unshare to mount a file system with");
        const QDeadlineTimer bound(velmora::test::kThreadWorkBoundMs);
        // The wait may wake up with only part of a line, so it is repeated until a whole line is
        // there, the holder ends or the time is up. At least 1 ms is passed even if the bound runs
        // out between the check and the call.
        while (!holder.canReadLine() && holder.state() == QProcess::Running && !bound.hasExpired())
            holder.waitForReadyRead(int(qMax<qint64>(1, bound.remainingTime())));
        // The script's steps are joined by &&, so ready is printed only after the mount and the
        // file in it are there. Where the system refuses the mount, the line is missing and the
        // test is skipped, as that says nothing about the removal.
        if (holder.readLine() != "ready\n")
            QSKIP(qPrintable(QStringLiteral("mounting was refused: ") + holder.readAllStandardError()));
        // The link root below a process's folder in /proc leads to the file system as that process
        // sees it, its mounts included. By its plain path, this process would see only an empty
        // folder at tree/mounted. dir.filePath is absolute, so the two parts join without a
        // further slash.
        const QString inside = QStringLiteral("/proc/%1/root").arg(holder.processId());
        const QString tree = inside + dir.filePath(QStringLiteral("tree"));

        Files::TreeLeft left;
        QVERIFY(!files().removeFolderTree(tree, &left));
        QCOMPARE(lastError(), ErrorAccessDenied);
        QCOMPARE(left.firstPath, tree + QStringLiteral("/mounted"));
        QCOMPARE(left.entries, qsizetype(1));
        QCOMPARE(readFile(tree + QStringLiteral("/mounted/file")), QByteArray("kept\n"));
        // The mount stops only its own branch: the file beside it is removed as usual.
        QVERIFY(!QFileInfo::exists(tree + QStringLiteral("/a.txt")));
    }

    void creationTimeAndModulePath()
    {
        const QString path = files().createTempFile(m_dir.path(), QStringLiteral("abc"));
        const QDateTime created = files().creationTime(path);
        QVERIFY(created.isValid());
        // The clock and the file system's time need not agree exactly, so a minute either way is
        // allowed. That still rules out an unset time, such as one at the epoch.
        QVERIFY(qAbs(created.msecsTo(QDateTime::currentDateTime())) < 60000);
        QVERIFY(!files().creationTime(m_dir.filePath(QStringLiteral("none"))).isValid());

        QCOMPARE(files().moduleFilePath(), QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
        QCOMPARE(files().moduleFolder(), executableFolder());
    }

    // What the reader of a user's files refuses outright.
    void userFileRefusals_data()
    {
        // The paths that are links, or run through one, lead to files that exist and hold data. A
        // refusal there cannot be mistaken for a file that is missing.
        QTest::addColumn<QString>("path");   // below the host root
        QTest::addColumn<Win32Error>("error");
        QTest::addColumn<bool>("logged");    // refused as no path inside a profile
        QTest::newRow("outside every profile") << "ProgramData/a.log" << ErrorAccessDenied << true;
        // The text begins with alice's profile, but the step up leads into bob's. Comparing the
        // start of the path is not enough; the steps have to be taken into account.
        QTest::newRow("a step out of the profile") << "Users/alice/../bob/a.log" << ErrorAccessDenied << true;
        QTest::newRow("the profile folder itself") << "Users/alice" << ErrorAccessDenied << true;
        QTest::newRow("a folder") << "Users/alice/AppData" << ErrorAccessDenied << false;
        QTest::newRow("a pipe") << "Users/alice/pipe" << ErrorAccessDenied << false;
        QTest::newRow("a link as a folder") << "Users/alice/linked/a.log" << ErrorAccessDenied << false;
        QTest::newRow("a link as the file") << "Users/alice/link.log" << ErrorAccessDenied << false;
        QTest::newRow("a hard link to another's file") << "Users/alice/hard.log" << ErrorAccessDenied << false;
        QTest::newRow("missing") << "Users/alice/none.log" << ErrorFileNotFound << false;
    }
    void userFileRefusals()
    {
        QFETCH(QString, path);
        QFETCH(Win32Error, error);
        QFETCH(bool, logged);
        layOutUserFiles();
        // A failed QVERIFY in the layout returns only from that helper and not from this slot.
        // Without this check the test would go on with half a fixture and report misleading
        // errors.
        if (QTest::currentTestFailed())
            return;
        if (logged)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused a user's file outside")));
        setLastError(ErrorSuccess);
        QVERIFY(!files().openUserFile(m_dir.filePath(path)).isOpen());
        QCOMPARE(lastError(), error);
    }

    // A user's entry is deleted, and her folders made, only through real folders of her
    // profile: a link goes itself, and nothing outside her profile is touched.
    void userEntriesAndFolders_data()
    {
        QTest::addColumn<bool>("create");    // createUserFolder, or deleteUserFileEntry
        QTest::addColumn<QString>("path");   // below the host root
        QTest::addColumn<Win32Error>("error");   // ErrorSuccess: done
        QTest::newRow("delete a file") << false << "Users/alice/AppData/file.log" << ErrorSuccess;
        QTest::newRow("delete a link, not its target") << false << "Users/alice/link.log" << ErrorSuccess;
        // Removing one name of a file leaves the others in place, so this is allowed although
        // opening the same path is refused. The check of ProgramData/a.log below shows that the
        // data stays.
        QTest::newRow("delete a hard link, not the file") << false << "Users/alice/hard.log" << ErrorSuccess;
        QTest::newRow("delete through a link as a folder") << false << "Users/alice/linked/a.log" << ErrorAccessDenied;
        QTest::newRow("delete a folder") << false << "Users/alice/AppData" << ErrorAccessDenied;
        QTest::newRow("delete what is missing") << false << "Users/alice/none.log" << ErrorFileNotFound;
        QTest::newRow("delete outside every profile") << false << "ProgramData/a.log" << ErrorAccessDenied;
        // Two levels are missing in the first run, Local and Velmora, so the call has to make the
        // folders on the way as well.
        QTest::newRow("make missing folders") << true << "Users/alice/AppData/Local/Velmora" << ErrorSuccess;
        QTest::newRow("make below a link") << true << "Users/alice/linked/new" << ErrorAccessDenied;
        // The link leads to a folder that exists, yet this does not count as already done: the
        // caller would otherwise go on to write in bob's folder.
        QTest::newRow("make at a link") << true << "Users/alice/linked" << ErrorAccessDenied;
        QTest::newRow("make below a file") << true << "Users/alice/AppData/file.log/new" << ErrorAccessDenied;
        // Folders are made only inside a profile that is already there. The profile itself is not
        // made, since the call would otherwise invent a user.
        QTest::newRow("make in a missing profile") << true << "Users/carol/AppData" << ErrorFileNotFound;
    }
    void userEntriesAndFolders()
    {
        QFETCH(bool, create);
        QFETCH(QString, path);
        QFETCH(Win32Error, error);
        layOutUserFiles();
        if (QTest::currentTestFailed())
            return;
        const QString full = m_dir.filePath(path);
        // Only the path outside every profile is logged. The other refusals concern paths inside
        // alice's profile and give the same error code without this warning.
        if (error == ErrorAccessDenied && path.startsWith(QLatin1String("ProgramData")))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused a user's file outside")));
        setLastError(ErrorSuccess);
        QCOMPARE(create ? files().createUserFolder(full) : files().deleteUserFileEntry(full), error == ErrorSuccess);
        QCOMPARE(lastError(), error);
        if (error == ErrorSuccess) {
            // The name must be a folder after a creation and must not be one after a deletion. A
            // link that was left behind is caught by the next line.
            QCOMPARE(QFileInfo(full).isDir(), create);
            QCOMPARE(QFileInfo(full).isSymLink(), false);
        }
        for (const QString &other : {QStringLiteral("Users/bob/a.log"), QStringLiteral("ProgramData/a.log")}) {
            QFile file(m_dir.filePath(other));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("x"));
        }
        // A folder made through linked would appear here as bob's new, so his folder must still
        // hold the one file and nothing else.
        QCOMPARE(QDir(m_dir.filePath(QStringLiteral("Users/bob"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{QStringLiteral("a.log")});
        // No row may leave a profile for carol. The next slot makes one in the same host root, so
        // it has to stay declared after this one.
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("Users/carol"))));
    }

    // A folder swapped for a link after the open changes neither what is read nor what is
    // deleted; the bound holds on the open file.
    void userFileSwappedAfterOpen()
    {
        const QString audit = m_dir.filePath(QStringLiteral("Users/carol/audit"));
        const QString system = m_dir.filePath(QStringLiteral("system"));
        for (const QString &folder : {audit, system}) {
            QVERIFY(QDir().mkpath(folder));
            QFile file(folder + QStringLiteral("/wrk_1.log"));
            // The two files have the same name but different content, so the text that is read
            // tells which folder it came from.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(folder == audit ? "carol's" : "system's") > 0);
        }
        UserFile file = files().openUserFile(audit + QStringLiteral("/wrk_1.log"));
        QVERIFY(file.isOpen());
        // After these two steps the path used for the open leads to the system file, while the
        // file that was opened lies in audit.old. Anything done by path from here on would reach
        // the wrong one.
        QVERIFY(QDir().rename(audit, audit + QStringLiteral(".old")));
        QVERIFY(QFile::link(system, audit));

        QByteArray content;
        // The content carol's is 7 bytes: a bound of 6 refuses it and a bound of 7 lets it
        // through, so the bound is inclusive. The refusal leaves the file open, and the next read
        // still gets the whole content.
        QVERIFY(!file.read(6, &content));
        QCOMPARE(lastError(), ErrorInvalidData);
        QVERIFY(file.read(7, &content));
        QCOMPARE(content, QByteArray("carol's"));
        // The entry goes from the folder that was open at the time, now named audit.old. Removing
        // by the old path would follow the new link and delete the system file.
        QVERIFY(file.remove());
        QVERIFY(!QFileInfo::exists(audit + QStringLiteral(".old/wrk_1.log")));
        QVERIFY(QFileInfo::exists(system + QStringLiteral("/wrk_1.log")));
        QVERIFY(QFileInfo(audit).isSymLink());
    }

    // Only root or the process's own account may own the file and every level of its
    // path, no folder on it may let its group or others write, and a link is judged both
    // where it lies and where it leads. The same in both modes: the modes are real either
    // way.
    void writableOnlyByAdministrators_data()
    {
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("folderOwner");   // -1: the process's account
        QTest::addColumn<int>("fileOwner");
        QTest::addColumn<QString>("layout");    // "file", "missing", "link" (into the open folder), "open link" (in it)
        QTest::addColumn<bool>("expected");

        const int self = -1;
        const int other = 65534;
        // Each layout runs in both modes with the same expectation, and the prefix keeps the row
        // names distinct.
        for (const bool simulated : {true, false}) {
            const char *mode = simulated ? "simulated: " : "linux: ";
            const auto row = [mode](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QLatin1String(mode) + QLatin1String(name)));
            };
            // The base case. From the third row on, each row changes exactly one column of it and
            // expects a refusal, so a row that fails points to a single rule.
            row("closed folder, read-only file") << simulated << 0755 << 0644 << self << self << "file" << true;
            row("folder owned by root") << simulated << 0700 << 0600 << 0 << self << "file" << true;
            row("folder writable by others") << simulated << 0757 << 0644 << self << self << "file" << false;
            row("folder writable by its group") << simulated << 0775 << 0644 << self << self << "file" << false;
            row("file writable by others") << simulated << 0755 << 0646 << self << self << "file" << false;
            row("file writable by its group") << simulated << 0755 << 0664 << self << self << "file" << false;
            row("file owned by another account") << simulated << 0755 << 0644 << self << other << "file" << false;
            row("folder owned by another account") << simulated << 0755 << 0644 << other << self << "file" << false;
            row("missing") << simulated << 0755 << 0644 << self << self << "missing" << false;
            // Here the link lies in the closed folder and the file in the open one; the next row
            // has it the other way round. Each has one good side, so a check of only the link's
            // place or only its target would let one of them pass.
            row("link into an open folder") << simulated << 0755 << 0644 << self << self << "link" << false;
            row("link in an open folder to a file in a closed one")
                << simulated << 0755 << 0644 << self << self << "open link" << false;
        }
    }

    void writableOnlyByAdministrators()
    {
        QFETCH(bool, simulated);
        QFETCH(int, folderMode);
        QFETCH(int, fileMode);
        QFETCH(int, folderOwner);
        QFETCH(int, fileOwner);
        QFETCH(QString, layout);
        QFETCH(bool, expected);
        if ((folderOwner > 0 || fileOwner > 0) && ::geteuid() != 0)
            QSKIP("only root can give a file to another account");
        if (!simulated) {
            // A new configuration in place of the simulated host. The simulated rows need nothing
            // here, as init has already installed their host again.
            HostConfig config;
            config.mode = HostMode::Linux;
            Host::install(config);
        }

        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("program"));
        const QString open = dir.filePath(QStringLiteral("open"));
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(open));
        const QString target = (layout == QLatin1String("link") ? open : folder) + QStringLiteral("/setup.msi");
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("msi") == 3);
        file.close();
        QString checked = target;
        // Both link layouts keep the name setup.msi. For link, program/setup.msi leads to
        // open/setup.msi; for open link, open/setup.msi leads to program/setup.msi. The path
        // checked is always the link, not the file.
        if (layout == QLatin1String("link")) {
            checked = folder + QStringLiteral("/setup.msi");
            QVERIFY(QFile::link(target, checked));
        } else if (layout == QLatin1String("open link")) {
            checked = open + QStringLiteral("/setup.msi");
            QVERIFY(QFile::link(target, checked));
        }
        // Set by chmod because the umask usually takes the write bits for group and others away
        // when a folder is made, and the folder would then not be open at all.
        QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0777), 0);
        // Turns the table's -1 into the process's own account and passes other values on as they
        // are. In the calls below gid_t(-1) tells chown(2) to leave the group alone.
        const auto owner = [](int wanted) { return wanted < 0 ? ::geteuid() : uid_t(wanted); };
        QCOMPARE(::chown(QFile::encodeName(target).constData(), owner(fileOwner), gid_t(-1)), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), owner(folderOwner), gid_t(-1)), 0);
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(fileMode)), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
        // Removed only now, since the owner and mode calls above need the file to exist. The
        // folder keeps its good mode, so the missing file is the only reason for the refusal.
        if (layout == QLatin1String("missing"))
            QVERIFY(QFile::remove(target));

        // Starts from a code that no row expects, so the ErrorSuccess compared below must have
        // been set by the call. This is how a caller tells a check that was made and said no from
        // one that could not be made.
        setLastError(ErrorInvalidParameter);
        QCOMPARE(files().writableOnlyByAdministrators(checked), expected);
        if (layout == QLatin1String("missing"))
            QCOMPARE(lastError(), ErrorFileNotFound);
        else if (!expected)
            QCOMPARE(lastError(), ErrorSuccess);
        // Folders left open to others would outlive the test's folder otherwise.
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
};

// The class is defined in a source file and uses Q_OBJECT, so its moc file has to be included
// here, after the definition, for the slots to be found.
VELMORA_TEST(TstFiles, "files")
#include "tst_files.moc"
