/*
 * Exercises O1Path against a simulated host on a temporary folder: how it lays out its data tree
 * under ProgramData, how it judges, carries over and removes an older tree under LOCALAPPDATA, and
 * how its copy functions behave. Before a test or data row runs, init() sets up a fresh host root;
 * the test then sets LOCALAPPDATA if it needs an old tree, calls O1Path::init, and compares paths,
 * files on disk and return values. Failures are produced through the host's fault injection or by
 * putting real obstacles on disk, such as a file where a folder belongs. Faults belong to the
 * installed host, so they are taken from Host::instance() after the host is in place.
 */
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "o1secvault.h"
#include "util/o1path.h"

#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/hostconfig.h"
#include "vplat/host.h"
#include "vplat/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

namespace {

// True when group and others hold no permission at all and the owner can write and enter the
// folder. As octal modes, 0700 passes, 0750 fails on the group bits and 0600 fails because the
// owner's execute bit is missing. The owner's read bit is not looked at.
bool ownerOnly(const QString &path)
{
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther
                                            | QFileDevice::ExeOther;
    // On Unix Qt also reports the current user's own rights as separate User bits. They are not
    // part of the mask, so an owner running the test does not trip it.
    const QFileDevice::Permissions permissions = QFile::permissions(path);
    return (permissions & others) == 0 && (permissions & QFileDevice::ExeOwner)
           && (permissions & QFileDevice::WriteOwner);
}

// The old vault's master key entry, named as the vault names it from its folder's
// lower-case text.
bool writeOldMasterKey(const QString &vault)
{
    // Only the text that goes into the entry's name is lowered. The file is written below the
    // vault folder as it is spelled, so on a case-sensitive disk it lands in the real folder and
    // not in a lower-case twin.
    return writeFile(vault + QLatin1Char('/')
                         + o1works::O1SecVault::getFileName(vault.toLower()
                                                            + QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb")),
                     "master");
}

}  // namespace

// Qt Test runs the private slots as tests, takes the rows of a test from the slot with the same
// name plus _data, and calls init() before each row. A test therefore starts on an empty root and
// must build its own tree.
class TstO1Path : public QObject {
    Q_OBJECT

    TemporaryHostDir m_dir;
    // Counts the folders handed out so far. It only grows, so tests and rows that share m_dir do
    // not see each other's files.
    int m_round = 0;
    QString m_root;

    // Builds the name only; nothing is created on disk. Two calls give two different folders: if
    // init() took round7, a test that calls it twice gets round8 and round9. A test that wants
    // source and target side by side has to keep the result in a variable.
    QString nextFolder() { return m_dir.path() + QStringLiteral("/round") + QString::number(++m_round); }

    // A fresh simulated host whose root has upper-case letters in it.
    void installHost(const QString &root)
    {
        // An empty root is accepted here as well; noProgramDataFolder uses that to get a host
        // without a program-data folder.
        vplat::HostConfig config;
        config.mode = vplat::HostMode::Simulated;
        config.hostRoot = root;
        m_dir.addHostRoot(root);
        vplat::Host::install(config);
    }

    // Worked out from m_root and not asked of O1Path, so that the expected paths do not come from
    // the code under test.
    QString programData() const { return m_root + QStringLiteral("/ProgramData"); }

private Q_SLOTS:
    // Runs before each test and each data row. The folder is made first because the host is
    // installed on top of it; the capitals in its name matter to the checks on the vault's
    // lower-cased path.
    void init()
    {
        m_root = nextFolder() + QStringLiteral("/Host Root");
        QDir().mkpath(m_root);
        installHost(m_root);
    }

    void treeUnderProgramData()
    {
        O1Path *path = O1Path::instance();
        // The backslash form is used here and the slash form in most other tests; both must give
        // the same folder below ProgramData.
        QVERIFY(path->init(QStringLiteral("\\VelmoraAgent")));

        // The expected tree is spelled out by hand from here on, so a renamed folder or file shows
        // up as a failure and not as a silent move of stored data.
        const QString base = programData() + QStringLiteral("/VelmoraAgent");
        QCOMPARE(path->getBasePath(), base);
        QCOMPARE(path->getLogPath(), base + QStringLiteral("/Log"));
        QCOMPARE(path->getCrashDumpPath(), base + QStringLiteral("/CrashDump"));
        QCOMPARE(path->getConfigPath(), base + QStringLiteral("/Config"));
        QCOMPARE(path->getUserClientSettingsStorePath(),
                 base + QStringLiteral("/UserSettings/VelmoraUserClientSettings.store"));
        QCOMPARE(path->getUserClientSettingsBackupStorePath(),
                 base + QStringLiteral("/UserSettings/VelmoraUserClientSettingsBackup.store"));
        QCOMPARE(path->getPauseResumeSettingsStorePath(),
                 base + QStringLiteral("/UserSettings/VelmoraUserClientPauseResumeSettings.store"));
        QCOMPARE(path->getVLConnectionSettingsStorePath(),
                 base + QStringLiteral("/UserSettings/VelmoraUserClientVLConnectionSettings.store"));
        QCOMPARE(path->getSecStorePath(), base + QStringLiteral("/UserSettings/sec.store"));
        QCOMPARE(path->getDownloadPath(), base + QStringLiteral("/Download"));
        QCOMPARE(path->getScriptLogsPath(), base + QStringLiteral("/ScriptLogs"));
        QCOMPARE(path->getScriptsPath(), base + QStringLiteral("/Config/VelmoraScripts"));
        QCOMPARE(path->getScriptsOutputPath(), base + QStringLiteral("/VelmoraScriptsOutput"));
        QCOMPARE(path->getVLScriptsLogPath(), base + QStringLiteral("/VelmoraScriptsOutput/VLScriptsLog"));
        // Traces have no folder of their own, which is why the list of folders further down does
        // not name one for them.
        QCOMPARE(path->getTracesPath(), path->getLogPath());
        QCOMPARE(path->getLogFileName(), QStringLiteral("Velmora.log"));
        QCOMPARE(path->getConfigFilePath(), base + QStringLiteral("/Config/VelmoraConfig.xml"));
        // The one path here that does not follow the program-data folder: it is the executable's
        // folder, and it ends in a slash, so callers can append a file name directly.
        QCOMPARE(path->getCommonDataPath(), vplat::executableFolder() + QLatin1Char('/'));

        // The vault keeps its lower-case name for its entries and its real one on disk.
        QCOMPARE(path->getSecVaultRealPath(), base + QStringLiteral("/SecVault"));
        QCOMPARE(path->getSecVaultPath(), path->getSecVaultRealPath().toLower());
        // Guards the line above: if the real path held no capitals, both getters would agree and
        // the comparison would prove nothing. "Host Root" and "SecVault" make sure they differ.
        QVERIFY(path->getSecVaultPath() != path->getSecVaultRealPath());
        QVERIFY(QFileInfo(path->getSecVaultRealPath()).isDir());

        vplat::Files &files = vplat::Host::instance().files();
        // The folders init must have made by itself. UserSettings is written out because the
        // getters used here give the files in it and not the folder.
        const QStringList folders = {base,
                                     path->getLogPath(),
                                     path->getCrashDumpPath(),
                                     path->getSecVaultRealPath(),
                                     path->getConfigPath(),
                                     base + QStringLiteral("/UserSettings"),
                                     path->getDownloadPath(),
                                     path->getScriptLogsPath(),
                                     path->getScriptsPath(),
                                     path->getScriptsOutputPath(),
                                     path->getVLScriptsLogPath()};
        for (const QString &folder : folders) {
            QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
            QVERIFY2(ownerOnly(folder), qPrintable(folder));
            // Only these two folders are to be hidden. The comparison below works both ways:
            // SecVault fails if it is visible, and Log fails if it is hidden.
            const bool secret = folder.endsWith(QLatin1String("/SecVault")) || folder.endsWith(QLatin1String("/UserSettings"));
            QVERIFY2(files.isHidden(folder) == secret, qPrintable(folder));
        }
    }

    // A second start finds the tree in place: nothing is lost, and the access list and
    // hidden marks are applied again.
    void secondStartKeepsTheTree()
    {
        O1Path *path = O1Path::instance();
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        // Stands for data left by an earlier run; its content is compared after the second init.
        QVERIFY(writeFile(path->getLogPath() + QStringLiteral("/~Velmora.log"), "kept"));
        // Opens the folder to others, as mode 0705, so that the second init has something to put
        // right.
        QFile::setPermissions(path->getBasePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                       | QFileDevice::ExeOther);
        // Confirms that the change took effect. Without this, a file system that ignores
        // permissions would let the final check pass without init having done anything.
        QVERIFY(!ownerOnly(path->getBasePath()));

        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        QCOMPARE(readFile(path->getLogPath() + QStringLiteral("/~Velmora.log")), QByteArray("kept"));
        QVERIFY(ownerOnly(path->getBasePath()));
        QVERIFY(vplat::Host::instance().files().isHidden(path->getSecVaultRealPath()));
    }

    // The access list that cannot be applied is reported with its code; the start goes on.
    void accessListFailureIsReported()
    {
        O1Path *path = O1Path::instance();
        // The first init makes the whole tree, so the second one meets a single obstacle, the
        // access list of the base folder, and not a folder that cannot be created.
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        const QString base = path->getBasePath();
        // Has to come before the folder is made immutable, since its permissions cannot be changed
        // after that.
        QFile::setPermissions(base, QFile::permissions(base) | QFileDevice::ReadOther | QFileDevice::ExeOther);
        if (!setImmutable(base, true))
            QSKIP("this file system or account cannot make a folder immutable");
        // Created only once the folder is really immutable. It also runs when a check below
        // returns early; otherwise the folder would stay locked and could not be cleaned up.
        const auto restore = qScopeGuard([&base] { setImmutable(base, false); });

        // Must be announced before the call that logs it. Qt Test also fails the test if the
        // message never comes, so this line checks the report as well as silencing it.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Failed to apply the agent's access list to \".*/VelmoraAgent\" "
                                                               "Error: \\( 5 \\)$")));
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        // This is the most deeply nested folder of the script output, so finding it shows that
        // init worked through the tree after the failure on the base folder.
        QVERIFY(QFileInfo(path->getVLScriptsLogPath()).isDir());
    }

    void relativeFolder_data()
    {
        // "relative" is what init is given, "ok" is what it must return, and "base" is the
        // expected base path below ProgramData, left empty where init must refuse.
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("base");
        QTest::newRow("two levels") << "\\Velmora\\Agent" << true << "/Velmora/Agent";
        // A name has to begin with a separator and have something after it; this row and the two
        // below each break that rule in one way.
        QTest::newRow("no leading separator") << "VelmoraAgent" << false << QString();
        QTest::newRow("separator alone") << "\\" << false << QString();
        QTest::newRow("empty") << QString() << false << QString();
    }

    void relativeFolder()
    {
        QFETCH(QString, relative);
        QFETCH(bool, ok);
        QFETCH(QString, base);
        O1Path *path = O1Path::instance();
        QCOMPARE(path->init(relative), ok);
        // A refused name must leave the base path empty. Without the case split, a failing row
        // would compare against the bare ProgramData folder.
        QCOMPARE(path->getBasePath(), base.isEmpty() ? QString() : programData() + base);
        if (ok)
            QVERIFY(QFileInfo(path->getVLScriptsLogPath()).isDir());
    }

    // The first folder that cannot be made ends the start; the folders after it stay unset.
    void folderThatCannotBeMade()
    {
        // Spelled out because the obstacle has to be on disk before init runs on this host.
        // Writing the file also creates ProgramData and VelmoraAgent on the way.
        const QString base = programData() + QStringLiteral("/VelmoraAgent");
        QVERIFY(writeFile(base + QStringLiteral("/Download"), "a file where the folder belongs"));
        O1Path *path = O1Path::instance();
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral(
                                             "^Failed to create directory:  \".*/Download\"  Error: \\( 183 \\)$")));
        QVERIFY(!path->init(QStringLiteral("/VelmoraAgent")));
        // Config is handled before Download, so its path is already set when init gives up.
        QCOMPARE(path->getConfigPath(), base + QStringLiteral("/Config"));
        // The path of the folder that failed is set too, although no folder stands there. A filled
        // getter is therefore no proof that the folder exists; the return value of init has to be
        // checked.
        QCOMPARE(path->getDownloadPath(), base + QStringLiteral("/Download"));
        QVERIFY(path->getScriptLogsPath().isEmpty());
        QVERIFY(path->getScriptsPath().isEmpty());
        QVERIFY(path->getTracesPath().isEmpty());
    }

    void noProgramDataFolder()
    {
        // Replaces the host that init() installed with one that has no root, so there is no
        // program-data folder to build on.
        installHost(QString());
        O1Path *path = O1Path::instance();
        QVERIFY(!path->init(QStringLiteral("/VelmoraAgent")));
        QVERIFY(path->getBasePath().isEmpty());
    }

    // Each side by what the platform says of its files: the old tree by its vault's key
    // entries read by their names, the settings store by its read. Only "not found" is
    // absence; a side that is there and does not read (or whose folder's look fails) leaves
    // the decision unread.
    void migrationCheck_data()
    {
        QTest::addColumn<QString>("oldVault");   // none, other files, key files
        QTest::addColumn<QString>("newStore");   // none, present
        QTest::addColumn<QString>("fault");      // none, old key files, old vault folder, new store
        QTest::addColumn<int>("decision");
        // The decisions travel as int, a type the test table can store and print without
        // registering the enum with Qt.
        const int none = int(O1Path::OldTree::NoOldTree);
        const int copy = int(O1Path::OldTree::CopyFromOldPath);
        const int both = int(O1Path::OldTree::BothExist);
        const int unread = int(O1Path::OldTree::Unread);
        QTest::newRow("no old tree") << "none" << "none" << "none" << none;
        // A new store alone decides nothing: it only matters once an old tree has been found.
        QTest::newRow("no old tree, new store present") << "none" << "present" << "none" << none;
        // Files in the old vault are not enough. Without the key entry, looked up by its exact
        // name, the folder does not count as an old tree.
        QTest::newRow("old vault without key files") << "other files" << "none" << "none" << none;
        QTest::newRow("old vault, new tree fresh") << "key files" << "none" << "none" << copy;
        QTest::newRow("old vault, new store present") << "key files" << "present" << "none" << both;
        QTest::newRow("old key files unread") << "key files" << "none" << "old key files" << unread;
        QTest::newRow("old vault folder's look fails") << "key files" << "none" << "old vault folder" << unread;
        QTest::newRow("new store's look fails beside an old tree") << "key files" << "present" << "new store"
                                                                 << unread;
        // The counterpart of the row above: with no old tree the answer is already settled, so a
        // settings store that cannot be read must not hold it up.
        QTest::newRow("new store's look fails, no old tree") << "none" << "present" << "new store" << none;
    }

    void migrationCheck()
    {
        QFETCH(QString, oldVault);
        QFETCH(QString, newStore);
        QFETCH(QString, fault);
        QFETCH(int, decision);

        const QString localAppData = m_root + QStringLiteral("/Users/SYSTEM/AppData/Local");
        // Set before init so that the old tree's paths come out below this folder; the comparisons
        // further down rely on it. The name is encoded the way Qt encodes file names for the
        // system.
        qputenv("LOCALAPPDATA", QFile::encodeName(localAppData));
        // Removes the variable even when a check returns early; otherwise the next test would
        // inherit an old tree's location.
        const auto unset = qScopeGuard([] { qunsetenv("LOCALAPPDATA"); });
        O1Path *path = O1Path::instance();
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        QCOMPARE(path->getOldBasePath(), localAppData + QStringLiteral("/VelmoraAgent"));
        QCOMPARE(path->getOldSecVaultPath(), localAppData + QStringLiteral("/VelmoraAgent/SecVault"));
        QCOMPARE(path->getOldConfigPath(), localAppData + QStringLiteral("/VelmoraAgent/Config"));
        QCOMPARE(path->getOldSecStorePath(), localAppData + QStringLiteral("/VelmoraAgent/UserSettings/sec.store"));
        QCOMPARE(path->getOldUserClientSettingsStorePath(),
                 localAppData + QStringLiteral("/VelmoraAgent/UserSettings/VelmoraUserClientSettings.store"));

        const QString vault = path->getOldSecVaultPath();
        // The vault's entry files are named by the SHA-1 of the folder's lower-case text and
        // the entry's name.
        const QString master = vault + QLatin1Char('/')
                               + o1works::O1SecVault::getFileName(vault.toLower()
                                                                  + QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb"));
        // Forty characters is the length of a SHA-1 in hex, so the file looks like a vault entry
        // but is not the one the check asks for.
        if (oldVault == QLatin1String("other files"))
            QVERIFY(writeFile(vault + QLatin1Char('/') + QString(40, QLatin1Char('a')), "v"));
        if (oldVault == QLatin1String("key files"))
            QVERIFY(writeFile(master, "master"));
        if (newStore == QLatin1String("present"))
            QVERIFY(writeFile(path->getUserClientSettingsStorePath(), "store"));

        vplat::Faults faults = vplat::Host::instance().faults();
        const QString away = m_root + QStringLiteral("/away");
        QString moved;
        // A fault names a service, a method, the argument values to match, the error code and how
        // many calls it applies to. Here the key file stays on disk and only its read is refused,
        // so the file is there but unreadable.
        if (fault == QLatin1String("old key files")) {
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", master}},
                                  vplat::ErrorAccessDenied, 10));
        } else if (fault == QLatin1String("old vault folder")) {
            // The system finds no entry, and says why not: the folder is moved away for the
            // fault's length.
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", master}},
                                  vplat::ErrorIoDevice, 10));
            moved = vault;
        } else if (fault == QLatin1String("new store")) {
            // The same for the settings store: the file is moved away while its read reports a
            // device error. A check that only asked whether the file exists would take this for
            // absence and choose the copy.
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                  {{"path", path->getUserClientSettingsStorePath()}}, vplat::ErrorIoDevice, 10));
            moved = path->getUserClientSettingsStorePath();
        }
        // The rename happens after the fault is in place and within the same root, so it is a
        // plain move and keeps the content.
        if (!moved.isEmpty())
            QVERIFY(QDir().rename(moved, away));

        QString unread;
        QCOMPARE(int(path->checkIfPerformCopyFromOldPath(&unread)), decision);
        // The explanation is filled in exactly when the decision is Unread; for the other three
        // outcomes it has to stay empty.
        QCOMPARE(unread.isEmpty(), decision != int(O1Path::OldTree::Unread));
        // The text must name the side that could not be read, the store here and the old vault
        // below, so that the log points at the right folder.
        if (fault == QLatin1String("new store") && decision == int(O1Path::OldTree::Unread))
            QCOMPARE(unread, QStringLiteral("the settings store ") + path->getUserClientSettingsStorePath());
        else if (!unread.isEmpty())
            QCOMPARE(unread, QStringLiteral("the old vault's key files in ") + vault);
        // The check may use fewer than the ten failing calls granted above, so whatever is left of
        // the fault ends here.
        QVERIFY(faults.clear());
    }

    // A tree carried over takes its marked name before its files go; a later call finishes a
    // removal that stopped half-way, and only folders that hold nothing go from an old tree
    // otherwise.
    void oldTreeRemoval()
    {
        const QString localAppData = m_root + QStringLiteral("/Users/SYSTEM/AppData/Local");
        qputenv("LOCALAPPDATA", QFile::encodeName(localAppData));
        const auto unset = qScopeGuard([] { qunsetenv("LOCALAPPDATA"); });
        O1Path *path = O1Path::instance();
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        const QString old = path->getOldBasePath();
        const QString marked = path->getOldCarriedOverPath();
        QVERIFY(writeFile(path->getOldSecStorePath(), "pin"));
        QVERIFY(writeFile(path->getOldSecVaultPath() + QStringLiteral("/entry"), "e"));

        vplat::Faults faults = vplat::Host::instance().faults();
        // Fails the rename to the marked name once. The marked name is the step that makes a
        // removal resumable, so it is the step to break.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"), {{"to", marked}},
                              vplat::ErrorAccessDenied, 1));
        // With the rename refused, nothing may have been deleted: the old store still holds its
        // content and no marked folder has appeared.
        QVERIFY(!path->removeOldTree());
        QCOMPARE(readFile(path->getOldSecStorePath()), QByteArray("pin"));
        QVERIFY(!QFileInfo::exists(marked));

        // What a removal that stopped half-way leaves under the marked name goes first.
        QVERIFY(QDir().mkpath(marked + QStringLiteral("/SecVault")));
        // The rename does not replace an existing target, so the remains under the marked name
        // have to be cleared before the old tree can take it. Success here shows both steps were
        // done.
        QVERIFY(path->removeOldTree());
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo::exists(marked));
        // With nothing left to finish, the call reports success, so it can be made on each start.
        QVERIFY(path->finishOldTreeRemoval());

        QVERIFY(QDir().mkpath(marked + QStringLiteral("/UserSettings")));
        QVERIFY(writeFile(marked + QStringLiteral("/Config/VelmoraConfig.xml"), "<root/>"));
        // A listing that fails once must not be taken for an empty folder. The call reports
        // failure and keeps the files, and the next call, with the fault used up, completes the
        // removal.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("listFolder"), {{"folder", marked}},
                              vplat::ErrorIoDevice, 1));
        QVERIFY(!path->finishOldTreeRemoval());
        QVERIFY(QFileInfo::exists(marked + QStringLiteral("/Config/VelmoraConfig.xml")));
        QVERIFY(path->finishOldTreeRemoval());
        QVERIFY(!QFileInfo::exists(marked));

        // What an earlier version's removal left of a whole tree: its folders, nested
        // script folders among them, some empty, one with a file, one with a link to a
        // folder elsewhere. The empty ones go bottom up; the file and the link stay, with
        // the folders that hold them, and the link's target is not looked into.
        const QString elsewhere = m_root + QStringLiteral("/elsewhere");
        // An empty folder behind the link serves as bait: if the walk followed the link, this
        // folder would be removed.
        QVERIFY(QDir().mkpath(elsewhere + QStringLiteral("/empty")));
        // Config and VelmoraScriptsOutput hold only nested folders, so they can go only after the
        // folders inside them have gone. Linked/inner gets the link and must survive together with
        // its parent.
        for (const char *folder : {"/SecVault", "/Log", "/CrashDump", "/Download", "/ScriptLogs",
                                   "/Config/VelmoraScripts/lib/deep", "/VelmoraScriptsOutput/VLScriptsLog",
                                   "/Linked/inner"})
            QVERIFY(QDir().mkpath(old + QLatin1String(folder)));
        QVERIFY(writeFile(path->getOldUserClientSettingsStorePath(), "store"));
        QVERIFY(QFile::link(elsewhere, old + QStringLiteral("/Linked/inner/away")));
        path->removeEmptyOldFolders();
        // UserSettings and Linked are left out on purpose: one holds the store and the other the
        // link, so both have to remain.
        for (const char *folder : {"/SecVault", "/Log", "/CrashDump", "/Download", "/ScriptLogs", "/Config",
                                   "/VelmoraScriptsOutput"})
            QVERIFY2(!QFileInfo::exists(old + QLatin1String(folder)), folder);
        QCOMPARE(readFile(path->getOldUserClientSettingsStorePath()), QByteArray("store"));
        QVERIFY(QFileInfo(old + QStringLiteral("/Linked/inner/away")).isSymLink());
        QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/empty")));
        // With the file and the link gone, the remaining folders are empty, so a second pass takes
        // them and finally the old base folder itself.
        QVERIFY(QFile::remove(path->getOldUserClientSettingsStorePath()));
        QVERIFY(QFile::remove(old + QStringLiteral("/Linked/inner/away")));
        path->removeEmptyOldFolders();
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/empty")));
    }

    void oldFolderNotApart_data()
    {
        QTest::addColumn<QString>("localAppData");   // relative to the program-data folder
        // An empty value puts LOCALAPPDATA on ProgramData itself, so the old base path and the
        // data folder are the same folder.
        QTest::newRow("the data folder") << QString();
        // Here the old base path becomes ProgramData/VelmoraAgent/Download/VelmoraAgent, a
        // separate folder that still lies within the data tree.
        QTest::newRow("a folder inside the data folder") << "/VelmoraAgent/Download";
    }

    // An old version's folder that is the data folder, or lies inside it, is none: nothing
    // of the data tree is taken for an old tree, carried over, set aside or removed.
    void oldFolderNotApart()
    {
        QFETCH(QString, localAppData);
        qputenv("LOCALAPPDATA", QFile::encodeName(programData() + localAppData));
        const auto unset = qScopeGuard([] { qunsetenv("LOCALAPPDATA"); });
        O1Path *path = O1Path::instance();
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        const QString vault = path->getOldSecVaultPath();
        // A key entry and a settings store would normally give BothExist. They are written so that
        // NoOldTree can only come from where the folder lies.
        QVERIFY(writeOldMasterKey(vault));
        QVERIFY(writeFile(path->getUserClientSettingsStorePath(), "store"));
        // An empty folder is just what removeEmptyOldFolders takes away, so its survival shows
        // that the call left this tree alone.
        QVERIFY(QDir().mkpath(path->getOldBasePath() + QStringLiteral("/Log")));

        QString unread;
        QCOMPARE(int(path->checkIfPerformCopyFromOldPath(&unread)), int(O1Path::OldTree::NoOldTree));
        // The two removals return false because there is no old tree they may touch.
        // finishOldTreeRemoval returns true because it is known that nothing remains to be
        // finished.
        QVERIFY(!path->removeOldTree());
        QVERIFY(!path->removeBackedUpOldTree());
        QVERIFY(path->finishOldTreeRemoval());
        path->removeEmptyOldFolders();
        QCOMPARE(readFile(path->getUserClientSettingsStorePath()), QByteArray("store"));
        QVERIFY(QFileInfo(path->getOldBasePath() + QStringLiteral("/Log")).isDir());
        QVERIFY(QFileInfo(path->getDownloadPath()).isDir());
        QVERIFY(!QFileInfo::exists(path->getOldCarriedOverPath()));
    }

    void oldFolderThatDoesNotResolve_data()
    {
        QTest::addColumn<bool>("oldFolder");   // whose way fails: the old folder's, or the data folder's
        QTest::newRow("the old folder") << true;
        QTest::newRow("the data folder") << false;
    }

    // An old version's folder reached through a link to the program-data folder is the data
    // folder. While the way to either does not resolve (for another reason than a folder
    // that is not there), whether it is one of its own is not known: the carry-over waits,
    // and nothing of the data tree is carried over, set aside or removed; once it resolves,
    // there is no old tree.
    void oldFolderThatDoesNotResolve()
    {
        QFETCH(bool, oldFolder);
        const QString localAppData = m_root + QStringLiteral("/Users/SYSTEM/AppData/Local");
        // Only the parent is created: the last part of the path must stay free, since the link
        // takes that name.
        QVERIFY(QDir().mkpath(QFileInfo(localAppData).path()));
        // The target is made before the link, so that paths through the link lead to a real
        // folder.
        QVERIFY(QDir().mkpath(programData()));
        QVERIFY(QFile::link(programData(), localAppData));
        qputenv("LOCALAPPDATA", QFile::encodeName(localAppData));
        const auto unset = qScopeGuard([] { qunsetenv("LOCALAPPDATA"); });
        O1Path *path = O1Path::instance();
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        const QString vault = path->getOldSecVaultPath();
        QVERIFY(writeOldMasterKey(vault));
        // Created through the link, so it really lies in the data folder; the check further down
        // looks for it under getBasePath().
        QVERIFY(QDir().mkpath(path->getOldBasePath() + QStringLiteral("/Empty")));
        QVERIFY(QDir().mkpath(path->getOldCarriedOverPath() + QStringLiteral("/Empty")));
        // Just one of the two paths fails in each row. Comparing folders needs both resolved, so
        // either failure must lead to the same waiting state.
        const QString unresolved = oldFolder ? path->getOldBasePath() : path->getBasePath();
        vplat::Faults faults = vplat::Host::instance().faults();
        // The count is far above what the calls below need, so the fault holds through the
        // decision and all four removal calls.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("finalPath"), {{"path", unresolved}},
                              vplat::ErrorIoDevice, 1000));
        // Ends the fault when a check returns early. On the normal way it runs after the faults
        // have already been cleared, and that second clear has to succeed too.
        const auto endFaults = qScopeGuard([&faults] { QVERIFY(faults.clear()); });

        QString unread;
        QCOMPARE(int(path->checkIfPerformCopyFromOldPath(&unread)), int(O1Path::OldTree::Unread));
        QCOMPARE(unread, QStringLiteral("the way to %1 (error %2)").arg(unresolved).arg(vplat::ErrorIoDevice));
        QVERIFY(!path->removeOldTree());
        QVERIFY(!path->removeBackedUpOldTree());
        // Unlike in oldFolderNotApart, this call must return false: whether the marked folder may
        // be touched is unknown, so the work cannot be called finished.
        QVERIFY(!path->finishOldTreeRemoval());
        path->removeEmptyOldFolders();
        QVERIFY(QFileInfo(path->getBasePath() + QStringLiteral("/Empty")).isDir());
        QVERIFY(QFileInfo(path->getOldCarriedOverPath() + QStringLiteral("/Empty")).isDir());
        QVERIFY(QFileInfo::exists(vault));

        QVERIFY(faults.clear());
        // The files are unchanged since the first check; only the path resolves now. The answer
        // moves from Unread to NoOldTree, which shows that Unread is a passing state and not a
        // verdict.
        QCOMPARE(int(path->checkIfPerformCopyFromOldPath(&unread)), int(O1Path::OldTree::NoOldTree));
    }

    // Nested folders honour the overwrite flag like the top level; without it files
    // already there are kept and the rest is still copied.
    void copyDirectoryRecursively_data()
    {
        // "nested" is the content expected in the file that exists on both sides, two folders
        // down.
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("nested");
        QTest::newRow("overwrite") << true << true << QByteArray("new nested");
        // Keeping an existing file is no failure, so the copy still returns true.
        QTest::newRow("keep") << false << true << QByteArray("old nested");
    }

    void copyDirectoryRecursively()
    {
        QFETCH(bool, overwrite);
        QFETCH(bool, ok);
        QFETCH(QByteArray, nested);

        const QString source = nextFolder() + QStringLiteral("/source");
        const QString target = nextFolder() + QStringLiteral("/target");
        QVERIFY(writeFile(source + QStringLiteral("/top.ps1"), "new top"));
        QVERIFY(writeFile(source + QStringLiteral("/lib/deep/nested.ps1"), "new nested"));
        // Missing from the target although its folder exists there, so it has to arrive in both
        // modes.
        QVERIFY(writeFile(source + QStringLiteral("/lib/added.ps1"), "added"));
        QVERIFY(writeFile(target + QStringLiteral("/top.ps1"), "old top"));
        QVERIFY(writeFile(target + QStringLiteral("/lib/deep/nested.ps1"), "old nested"));

        // The leading :: is needed because this slot has the same name and would hide the free
        // function.
        QCOMPARE(::copyDirectoryRecursively(source, target, overwrite), ok);
        QCOMPARE(readFile(target + QStringLiteral("/lib/deep/nested.ps1")), nested);
        QCOMPARE(readFile(target + QStringLiteral("/top.ps1")), overwrite ? QByteArray("new top") : QByteArray("old top"));
        QCOMPARE(readFile(target + QStringLiteral("/lib/added.ps1")), QByteArray("added"));
    }

    void copyDirectoryRecursivelyEdges()
    {
        const QString folder = nextFolder();
        // A missing source fails before anything is written, so no empty target folder is left
        // that could pass for a finished copy.
        QVERIFY(!::copyDirectoryRecursively(folder + QStringLiteral("/missing"), folder + QStringLiteral("/t"), true));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/t")));
        QVERIFY(writeFile(folder + QStringLiteral("/s/a/b.txt"), "b"));
        // The target does not exist yet: the copy creates it and its nested folder, and forbidding
        // overwrite does not get in the way.
        QVERIFY(::copyDirectoryRecursively(folder + QStringLiteral("/s"), folder + QStringLiteral("/t"), false));
        QCOMPARE(readFile(folder + QStringLiteral("/t/a/b.txt")), QByteArray("b"));
    }

    // A listing or a folder creation that fails fails the copy, named in the log: a copy
    // that says it is whole is whole.
    void copyDirectoryRecursivelyFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("logged");
        QTest::newRow("the source's listing fails") << "source listing" << "The folder could not be listed: ";
        QTest::newRow("a nested folder's listing fails") << "nested listing" << "The folder could not be listed: ";
        QTest::newRow("a nested folder cannot be made") << "nested folder" << "The folder could not be created: ";
    }

    void copyDirectoryRecursivelyFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, logged);
        const QString folder = nextFolder();
        const QString source = folder + QStringLiteral("/source");
        const QString target = folder + QStringLiteral("/target");
        QVERIFY(writeFile(source + QStringLiteral("/top.ps1"), "top"));
        // An empty folder two levels down puts the failure inside the recursion, so the error has
        // to be passed up through lib to the first call.
        QVERIFY(QDir().mkpath(source + QStringLiteral("/lib/empty")));
        vplat::Faults faults = vplat::Host::instance().faults();
        QString failing = source;
        if (failure == QLatin1String("nested listing"))
            failing = source + QStringLiteral("/lib/empty");
        // This row needs no injected fault: a file already holds the name of the folder, so
        // creating it fails on the real disk.
        if (failure == QLatin1String("nested folder"))
            QVERIFY(writeFile(target + QStringLiteral("/lib/empty"), "a file in its place"));
        else
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("listFolder"), {{"folder", failing}},
                                  vplat::ErrorIoDevice, 1));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(logged)));
        QVERIFY(!::copyDirectoryRecursively(source, target, false));
        // Shows that the injected fault was really reached, so the copy failed for the intended
        // reason. The row without a fault has nothing pending either.
        QCOMPARE(faults.pending(), 0);
        // The source is listed before the target is created, so a source that cannot be listed
        // leaves no target behind.
        if (failure == QLatin1String("source listing"))
            QVERIFY(!QFileInfo::exists(target));
    }

    void copyFilesFromOldPath()
    {
        // This test never calls O1Path::init: copyFilesFromOldPath is given both paths in full and
        // is tried on plain folders.
        const QString folder = nextFolder();
        O1Path *path = O1Path::instance();
        QVERIFY(writeFile(folder + QStringLiteral("/old/Config/one.xml"), "1"));
        QVERIFY(writeFile(folder + QStringLiteral("/old/Config/two.xml"), "2"));
        QVERIFY(writeFile(folder + QStringLiteral("/old/Config/three.xml"), "3"));
        // Only the files directly in a folder are carried over. This subfolder must not turn up in
        // the target, unlike with copyDirectoryRecursively.
        QDir().mkpath(folder + QStringLiteral("/old/Config/sub"));
        QVERIFY(writeFile(folder + QStringLiteral("/new/Config/two.xml"), "already there"));

        // What an unfinished migration left is replaced.
        QVERIFY(path->copyFilesFromOldPath(folder + QStringLiteral("/old/Config"), folder + QStringLiteral("/new/Config")));
        QCOMPARE(readFile(folder + QStringLiteral("/new/Config/one.xml")), QByteArray("1"));
        QCOMPARE(readFile(folder + QStringLiteral("/new/Config/two.xml")), QByteArray("2"));
        QCOMPARE(readFile(folder + QStringLiteral("/new/Config/three.xml")), QByteArray("3"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/new/Config/sub")));

        // When the source is a single file, the target is the full name of the new file and not a
        // folder to put it in.
        QVERIFY(writeFile(folder + QStringLiteral("/old/sec.store"), "blob"));
        QVERIFY(path->copyFilesFromOldPath(folder + QStringLiteral("/old/sec.store"), folder + QStringLiteral("/new/sec.store")));
        QCOMPARE(readFile(folder + QStringLiteral("/new/sec.store")), QByteArray("blob"));
        // Changed content shows that the second copy replaces the file; with the same bytes, a
        // skipped copy would look the same.
        QVERIFY(writeFile(folder + QStringLiteral("/old/sec.store"), "blob 2"));
        QVERIFY(path->copyFilesFromOldPath(folder + QStringLiteral("/old/sec.store"), folder + QStringLiteral("/new/sec.store")));
        QCOMPARE(readFile(folder + QStringLiteral("/new/sec.store")), QByteArray("blob 2"));
        // A target folder that cannot take the file.
        QVERIFY(!path->copyFilesFromOldPath(folder + QStringLiteral("/old/sec.store"), folder + QStringLiteral("/none/sec.store")));
        // A source that is not there counts as a failure, not as an empty copy that went well.
        QVERIFY(!path->copyFilesFromOldPath(folder + QStringLiteral("/old/none"), folder + QStringLiteral("/new/none")));

        // A folder whose listing fails copies nothing and says so.
        QVERIFY(writeFile(folder + QStringLiteral("/old/Config/four.xml"), "4"));
        vplat::Faults faults = vplat::Host::instance().faults();
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("listFolder"),
                              {{"folder", folder + QStringLiteral("/old/Config")}}, vplat::ErrorIoDevice, 1));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The folder could not be listed: ")));
        QVERIFY(!path->copyFilesFromOldPath(folder + QStringLiteral("/old/Config"), folder + QStringLiteral("/new/Config")));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/new/Config/four.xml")));
    }

    void localAppDataFolder()
    {
        O1Path *path = O1Path::instance();
        QVERIFY(path->init(QStringLiteral("/VelmoraAgent")));
        // Only the profile folder exists. AppData/Local below it does not, so the call has to
        // create the rest of the way.
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/Users/alice")));
        const QString user = m_root + QStringLiteral("/Users/alice/AppData/Local");
        // The part after the user's folder is the relative name that init was given.
        QCOMPARE(path->getLocalAppDataFolder(user), user + QStringLiteral("/VelmoraAgent"));
        QVERIFY(QFileInfo(user + QStringLiteral("/VelmoraAgent")).isDir());

        const QString blocked = m_root + QStringLiteral("/Users/bob");
        QVERIFY(writeFile(blocked + QStringLiteral("/file"), "x"));
        // A path that leads through a file cannot become a folder; the failure is reported as an
        // empty string.
        QVERIFY(path->getLocalAppDataFolder(blocked + QStringLiteral("/file")).isEmpty());
        // Only the host's folder of profiles holds a user's folders.
        const QString elsewhere = nextFolder() + QStringLiteral("/Users/alice/AppData/Local");
        // Created in full, so the refusal can only come from the place, which is outside the root
        // of the installed host, and not from a missing folder.
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(path->getLocalAppDataFolder(elsewhere).isEmpty());
        QVERIFY(!QFileInfo::exists(elsewhere + QStringLiteral("/VelmoraAgent")));
    }
};

// The .moc include after this line is needed because a Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code is missing when linking.
VELMORA_TEST(TstO1Path, "o1path")
#include "tst_o1path.moc"
