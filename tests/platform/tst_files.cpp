#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/files.h"
#include "vplat/hostconfig.h"
#include "vplat/usertoken.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace vplat;

class TstFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    Files &files() { return Host::instance().files(); }

private Q_SLOTS:
    void init() { sim::SimHost::create(m_dir.path()).installInThisProcess(); }

    void knownFolders()
    {
        QDir(m_dir.path()).removeRecursively();
        QString path;
        QCOMPARE(files().knownFolderPath(KnownFolder::ProgramData, &path), HrOk);
        QCOMPARE(path, m_dir.path() + QStringLiteral("/ProgramData"));
        QVERIFY(QFileInfo(path).isDir());

        // A user's folders exist only once the user's profile does.
        const UserToken alice = UserToken::forUser(QStringLiteral("S-1-5-21-1-2-3-1105"), QStringLiteral("alice"));
        QCOMPARE(files().knownFolderPath(KnownFolder::LocalAppData, alice, &path), hresultFromWin32(ErrorFileNotFound));
        QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/Users/alice/AppData/Local")));
        QCOMPARE(files().knownFolderPath(KnownFolder::LocalAppData, alice, &path), HrOk);
        QCOMPARE(path, m_dir.path() + QStringLiteral("/Users/alice/AppData/Local"));
    }

    void noHostRootFailsClearly()
    {
        HostConfig none = Host::instance().config();
        none.hostRoot.clear();
        Host::install(none);
        QString error;
        QVERIFY(!Host::instance().checkReady(&error));
        QVERIFY(error.contains(QStringLiteral("no host root")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ProgramData unavailable: no host root")));
        QString path;
        QCOMPARE(files().knownFolderPath(KnownFolder::ProgramData, &path), HrFail);
        QVERIFY(path.isEmpty());
    }

    void hiddenAndAccess()
    {
        const QString folder = m_dir.filePath(QStringLiteral("SecVault"));
        QVERIFY(QDir().mkpath(folder));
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
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(st.st_uid, ::geteuid());
        QVERIFY(!files().applyProcessAccessToFolder(m_dir.filePath(QStringLiteral("gone"))));
        QCOMPARE(lastError(), ErrorFileNotFound);
    }

    void createDirectory_data()
    {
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
        setLastError(ErrorSuccess);
        QCOMPARE(withParents ? files().createDirectoryWithParents(target) : files().createDirectory(target), ok);
        QCOMPARE(lastError(), error);
        QCOMPARE(QFileInfo(target).isDir(), ok || path == QLatin1String("folder"));
        if (ok && !withParents) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
        }
    }

    void tempFilesAreNewAndNamedLikeWindows()
    {
        QSet<QString> seen;
        for (int i = 0; i < 20; ++i) {
            const QString path = files().createTempFile(m_dir.path(), QStringLiteral("Cnfg"));
            QVERIFY(QRegularExpression(QStringLiteral("/Cnf[0-9A-F]{1,4}\\.tmp$")).match(path).hasMatch());
            QCOMPARE(QFileInfo(path).size(), 0);
            QVERIFY(!seen.contains(path));
            seen.insert(path);
        }
    }

    void creationTimeAndModulePath()
    {
        const QString path = files().createTempFile(m_dir.path(), QStringLiteral("abc"));
        const QDateTime created = files().creationTime(path);
        QVERIFY(created.isValid());
        QVERIFY(qAbs(created.msecsTo(QDateTime::currentDateTime())) < 60000);
        QVERIFY(!files().creationTime(m_dir.filePath(QStringLiteral("none"))).isValid());

        QCOMPARE(files().moduleFilePath(), QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
        QCOMPARE(files().moduleFolder(), executableFolder());
    }
};

VELMORA_TEST(TstFiles, "files")
#include "tst_files.moc"
