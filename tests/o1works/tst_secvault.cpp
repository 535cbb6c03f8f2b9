#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "cryptofailure.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "o1encryptionkey.h"
#include "o1localsecrets.h"
#include "o1md.h"
#include "o1salt.h"
#include "o1secureenvelope.h"
#include "o1security.h"
#include "o1secvault.h"
#include "opensslproviders.h"
#include "openssltool.h"

#include "vplat/codes.h"
#include "vplat/faults.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace o1works;

namespace {

const QString kMasterSuffix = QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb");
const QString kSaltSuffix = QStringLiteral("fd98e0da-176f-41ac-8b35-8991c2b8571a");
const QString kDefaultPassphrase = QStringLiteral("583921");
const QString kFilePassphrase = QStringLiteral("b4e17a92-3c58-4f0d-9a61-2e7d85c0f349");
// PBKDF2-HMAC-SHA1 of the built-in file passphrase, salted with its SHA-512: the RC4 key
// of every vault file.
const QByteArray kFileKeyHex = QByteArrayLiteral("4d137ffe01");

QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        QFile file(folder + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            files.insert(name, file.readAll());
    }
    return files;
}

}  // namespace

class TstSecVault : public QObject {
    Q_OBJECT

    O1SecVault &vault = O1SecVault::instance();
    std::unique_ptr<TemporaryHostDir> m_hostDir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;

    QString masterFile() const { return m_folder + QLatin1Char('/') + O1SecVault::getFileName(m_folder + kMasterSuffix); }
    QString saltFile() const { return m_folder + QLatin1Char('/') + O1SecVault::getFileName(m_folder + kSaltSuffix); }

    // The faults a test left unused go: the key files read and write again.
    void dropFaults()
    {
        vplat::Faults faults(m_host.root());
        const auto take = [&faults](const char *operation, const QString &path) {
            return faults.take(QStringLiteral("files"), QLatin1String(operation), {{QStringLiteral("path"), path}})
                .has_value();
        };
        for (const char *operation : {"readRegularFile", "writeFileReplacing"}) {
            while (take(operation, masterFile()) || take(operation, saltFile())) {
            }
        }
    }

    void writeSecrets(const QByteArray &content)
    {
        const QString path = m_dir->path() + QStringLiteral("/secrets/velmora-agent.ini");
        QVERIFY(writeFile(path, content));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(OpenSslProviders::load());
        // Its fault points make a vault file that is there fail to read.
        QVERIFY(installTemporarySimHost(m_hostDir, m_host));
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_folder = m_dir->path() + QStringLiteral("/SecVault");
        QVERIFY(QDir().mkpath(m_folder));
        QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/secrets")));
        // Only this test's settings, never a stray file beside the test program.
        O1LocalSecrets::setDefaultFolder(m_dir->path() + QStringLiteral("/secrets"));
    }

    void cleanup()
    {
        dropFaults();
        O1LocalSecrets::setDefaultFolder(QString());
        m_dir.reset();
    }

    void initCreatesMasterAndSalt()
    {
        vault.init(m_folder);
        QVERIFY(vault.isOpen());
        const QMap<QString, QByteArray> files = snapshot(m_folder);
        QCOMPARE(files.size(), 2);
        const QRegularExpression hex40(QStringLiteral("^[0-9a-f]{40}$"));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY2(hex40.match(it.key()).hasMatch(), qPrintable(it.key()));
        QCOMPARE(O1SecVault::getFileName(m_folder + kMasterSuffix),
                 QString::fromStdString(sha1Hex((m_folder + kMasterSuffix).toStdString())));
        // RC4 keeps lengths: the master envelope text and the 64 hex digits of the salt.
        QCOMPARE(readFile(masterFile()).size(), 427);
        QCOMPARE(readFile(saltFile()).size(), 64);

        // A second start opens the same vault.
        vault.init(m_folder);
        QVERIFY(vault.isOpen());
        QCOMPARE(snapshot(m_folder), files);
        QCOMPARE(O1SecVault::defaultPassphrase().value_or(QString()), kDefaultPassphrase);
    }

    // The data tree names the vault by its path in lower case while the folder keeps its
    // case on disk: the entries take their names from the text and lie in the real folder.
    void entryNamesFromTheFolderText()
    {
        const QString text = m_folder.toLower();
        vault.init(text, m_folder);
        QVERIFY(vault.isOpen());
        QVERIFY(QFile::exists(m_folder + QLatin1Char('/') + O1SecVault::getFileName(text + kMasterSuffix)));
        QVERIFY(QFile::exists(m_folder + QLatin1Char('/') + O1SecVault::getFileName(text + kSaltSuffix)));
        QVERIFY(!QFileInfo::exists(text));
        const QByteArray cipher = vault.encryptQByteArray("data", QStringLiteral("settings"));

        vault.init(text, m_folder);
        QVERIFY(vault.isOpen());
        QCOMPARE(snapshot(m_folder).size(), 3);
        QCOMPARE(vault.decryptQByteArray(cipher, QStringLiteral("settings")), QByteArray("data"));
    }

    void openCodes()
    {
        vault.init(m_folder);
        QCOMPARE(vault.open(kDefaultPassphrase), 0);
        QVERIFY(vault.isOpen());
        QCOMPARE(vault.open(QStringLiteral("wrong")), 1);
        QVERIFY(!vault.isOpen());
        QVERIFY(vault.encryptQByteArray("data", QStringLiteral("entry")).isEmpty());
        QCOMPARE(vault.open(QString()), 1);
        QCOMPARE(vault.open(kDefaultPassphrase), 0);

        const QByteArray salt = readFile(saltFile());
        QVERIFY(writeFile(saltFile(), QByteArray()));
        QCOMPARE(vault.open(kDefaultPassphrase), 2);
        QVERIFY(writeFile(saltFile(), salt));
        QVERIFY(QFile::remove(masterFile()));
        QCOMPARE(vault.open(kDefaultPassphrase), 2);
        QVERIFY(!vault.isOpen());
    }

    void encryptionUnderNames()
    {
        vault.init(m_folder);
        const QByteArray data("The same data, twice");
        const QString name = m_dir->path() + QStringLiteral("/UserSettings/settings.dat");
        QVERIFY(vault.decryptQByteArray("anything", name).isEmpty());
        QCOMPARE(snapshot(m_folder).size(), 2);

        const QByteArray first = vault.encryptQByteArray(data, name);
        QCOMPARE(first.size(), 32);
        QCOMPARE(vault.encryptQByteArray(data, name), first);
        QVERIFY(QFile::exists(m_folder + QLatin1Char('/') + O1SecVault::getFileName(name)));
        QCOMPARE(snapshot(m_folder).size(), 3);
        QCOMPARE(vault.decryptQByteArray(first, name), data);
        QVERIFY(vault.encryptQByteArray(data, name + QLatin1Char('2')) != first);
        QVERIFY(vault.encryptQByteArray(QByteArray(), name).isEmpty());

        // The named envelope is stored under the master key with the vault's envelope form.
        const auto envelope = vault.getEnvelope(name, false);
        QVERIFY(envelope);
        QCOMPARE(envelope->getKey()->getLength(), 32);
        QVERIFY(!vault.getEnvelope(QStringLiteral("absent"), false));
    }

    void passphraseChange()
    {
        vault.init(m_folder);
        const QString name = QStringLiteral("settings");
        const QByteArray data("kept across the change");
        const QByteArray cipher = vault.encryptQByteArray(data, name);
        const QString newPassphrase = QStringLiteral("a new passphrase");

        QCOMPARE(vault.setPassphrase(kDefaultPassphrase, kDefaultPassphrase), 1);
        QCOMPARE(vault.setPassphrase(QStringLiteral("wrong"), newPassphrase), 1);
        QVERIFY(!vault.isOpen());
        QCOMPARE(vault.setPassphrase(kDefaultPassphrase, newPassphrase), 0);
        QVERIFY(vault.isOpen());
        QCOMPARE(vault.decryptQByteArray(cipher, name), data);
        QCOMPARE(vault.encryptQByteArray(data, name), cipher);

        QCOMPARE(vault.open(kDefaultPassphrase), 1);
        // The default passphrase is refused without opening anything.
        QCOMPARE(vault.setPassphrase(newPassphrase, kDefaultPassphrase), 1);
        QVERIFY(!vault.isOpen());
        // A start after the change leaves the vault closed until its passphrase comes.
        vault.init(m_folder);
        QVERIFY(!vault.isOpen());
        QCOMPARE(snapshot(m_folder).size(), 3);
        QCOMPARE(vault.open(newPassphrase), 0);
        QCOMPARE(vault.decryptQByteArray(cipher, name), data);

        QVERIFY(QFile::remove(saltFile()));
        QCOMPARE(vault.setPassphrase(newPassphrase, QStringLiteral("third")), 2);
    }

    void createRefusesAnExistingVault()
    {
        vault.init(m_folder);
        const QMap<QString, QByteArray> before = snapshot(m_folder);
        QCOMPARE(vault.create(QStringLiteral("other")), 3);
        QCOMPARE(snapshot(m_folder), before);
        QCOMPARE(vault.open(kDefaultPassphrase), 0);
    }

    void lostSaltFile()
    {
        vault.init(m_folder);
        const QString name = QStringLiteral("settings");
        const QByteArray cipher = vault.encryptQByteArray("old data", name);
        QVERIFY(QFile::remove(saltFile()));
        QCOMPARE(vault.open(kDefaultPassphrase), 2);

        vault.init(m_folder);   // a new vault with a new master key
        QVERIFY(vault.isOpen());
        QVERIFY(QFile::exists(saltFile()));
        QVERIFY(vault.decryptQByteArray(cipher, name).isEmpty());
        // The old named entry is not replaced: encryption under its name keeps failing.
        QVERIFY(vault.encryptQByteArray("new data", name).isEmpty());
        QVERIFY(vault.encryptQByteArray("new data", QStringLiteral("another name")).size() == 16);
    }

    void movedFolder()
    {
        vault.init(m_folder);
        const QByteArray cipher = vault.encryptQByteArray("data", QStringLiteral("settings"));
        const QString moved = m_dir->path() + QStringLiteral("/Moved");
        QVERIFY(QDir().rename(m_folder, moved));
        vault.init(moved);   // finds no master or salt entry under the new path: a new vault
        QVERIFY(vault.isOpen());
        QCOMPARE(snapshot(moved).size(), 5);
        QVERIFY(vault.decryptQByteArray(cipher, QStringLiteral("settings")).isEmpty());
    }

    void damagedNamedEntry()
    {
        vault.init(m_folder);
        const QString name = QStringLiteral("settings");
        QVERIFY(!vault.encryptQByteArray("data", name).isEmpty());
        QVERIFY(writeFile(m_folder + QLatin1Char('/') + O1SecVault::getFileName(name), QByteArray(100, 'x')));
        QCOMPARE(failureOf([&] { vault.getEnvelope(name, true); }), QStringLiteral("Invalid data format"));
        QVERIFY(vault.encryptQByteArray("data", name).isEmpty());
        QVERIFY(vault.decryptQByteArray("0123456789abcdef", name).isEmpty());
    }

    void resetRemovesTheFolder()
    {
        vault.init(m_folder);
        QVERIFY(vault.reset());
        QVERIFY(!QFileInfo::exists(m_folder));
    }

    // A folder in place of the salt file is an entry that is there and does not read: no
    // vault is made beside it.
    void createLeavesNothingBesideAnUnreadableSalt()
    {
        QVERIFY(QDir().mkpath(saltFile()));
        vault.init(m_folder);
        QVERIFY(!vault.isOpen());
        QVERIFY(vault.keyEntriesUnread());
        QVERIFY(!QFile::exists(masterFile()));
        QCOMPARE(vault.create(kDefaultPassphrase), 3);
        QVERIFY(!vault.isOpen());
        QCOMPARE(snapshot(m_folder).size(), 0);
    }

    void entriesThatDoNotRead_data()
    {
        QTest::addColumn<QString>("failing");   // master, salt or both: whose reads fail
        QTest::addColumn<bool>("changedPassphrase");
        QTest::addColumn<bool>("atInit");       // at a start, or at a later open of the open vault
        QTest::addColumn<QStringList>("logged");
        const QString master = QStringLiteral("The vault's master entry is there but could not be read");
        const QString salt = QStringLiteral("The vault's salt entry is there but could not be read");
        QTest::newRow("master") << "master" << false << true << QStringList{master};
        QTest::newRow("salt") << "salt" << false << true << QStringList{salt};
        QTest::newRow("both") << "both" << false << true << QStringList{master, salt};
        QTest::newRow("both, under a changed passphrase") << "both" << true << true << QStringList{master, salt};
        QTest::newRow("master, at a later open") << "master" << false << false << QStringList{master};
        QTest::newRow("both, under a changed passphrase, at a later open")
            << "both" << true << false << QStringList{master, salt};
    }

    // The master or salt entry is there and its reads fail (a disk error, a filter for a
    // moment): nothing is written over the entries, the entry's role is logged, and the
    // next open reads them again. A start leaves the vault closed; a later open (a
    // registration's success, a backup) leaves an open vault open, its data and its
    // writes going on as before.
    void entriesThatDoNotRead()
    {
        QFETCH(QString, failing);
        QFETCH(bool, changedPassphrase);
        QFETCH(bool, atInit);
        QFETCH(QStringList, logged);
        const QString passphrase = changedPassphrase ? QStringLiteral("changed passphrase") : kDefaultPassphrase;
        vault.init(m_folder);
        if (changedPassphrase)
            QCOMPARE(vault.setPassphrase(kDefaultPassphrase, passphrase), 0);
        const QString name = QStringLiteral("settings");
        const QByteArray cipher = vault.encryptQByteArray("the stores' data", name);
        QVERIFY(!cipher.isEmpty());
        const QMap<QString, QByteArray> before = snapshot(m_folder);
        QCOMPARE(before.size(), 3);

        QStringList failingFiles;
        if (failing != QLatin1String("salt"))
            failingFiles << masterFile();
        if (failing != QLatin1String("master"))
            failingFiles << saltFile();
        for (const QString &path : std::as_const(failingFiles))
            QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                           {{QStringLiteral("path"), path}}, vplat::ErrorAccessDenied, 3));
        LogCapture log;
        if (atInit)
            vault.init(m_folder);
        else
            QCOMPARE(vault.open(passphrase), 1);
        QCOMPARE(vault.isOpen(), !atInit);
        QVERIFY(vault.keyEntriesUnread());
        for (const QString &line : logged)
            QVERIFY2(log.contains(line), qPrintable(log.allText()));
        QVERIFY(log.contains(QStringLiteral("Error: 5 \"Access is denied.\"")));
        QCOMPARE(snapshot(m_folder), before);
        const QString other = QStringLiteral("other settings");
        const QByteArray otherCipher = vault.encryptQByteArray("written meanwhile", other);
        if (atInit) {
            QVERIFY(otherCipher.isEmpty());
            QCOMPARE(snapshot(m_folder), before);
        } else {
            QVERIFY(!otherCipher.isEmpty());
            QCOMPARE(snapshot(m_folder).size(), 4);
            QCOMPARE(vault.decryptQByteArray(cipher, name), QByteArray("the stores' data"));
            QCOMPARE(vault.encryptQByteArray("the stores' data", name), cipher);
        }

        dropFaults();
        QCOMPARE(vault.open(passphrase), 0);
        QVERIFY(!vault.keyEntriesUnread());
        QCOMPARE(vault.decryptQByteArray(cipher, name), QByteArray("the stores' data"));
        if (!atInit)
            QCOMPARE(vault.decryptQByteArray(otherCipher, other), QByteArray("written meanwhile"));
    }

    // An entry that did not read is kept apart from one that is absent: a restore puts
    // back an absent entry by deleting what took its place, and leaves an entry that did
    // not read as it is.
    void keyEntriesTellUnreadFromAbsent()
    {
        vault.init(m_folder);
        const QByteArray master = readFile(masterFile());
        QVERIFY(QFile::remove(saltFile()));
        QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                       {{QStringLiteral("path"), masterFile()}}, vplat::ErrorAccessDenied));
        const O1SecVault::KeyEntries entries = vault.keyEntries();
        QVERIFY(entries.masterUnread);
        QVERIFY(!entries.master);
        QVERIFY(!entries.saltUnread);
        QVERIFY(!entries.salt);
        QVERIFY(!entries.readWhole());

        QVERIFY(writeFile(saltFile(), "made after the read"));
        QVERIFY(!vault.restoreKeyEntries(entries));
        QCOMPARE(readFile(masterFile()), master);
        QVERIFY(!QFile::exists(saltFile()));
    }

    void restoreOfAnAbsentEntry_data()
    {
        QTest::addColumn<bool>("fileInTheFolderPlace");   // or the folder is gone
        QTest::newRow("the vault's folder gone") << false;
        QTest::newRow("a file in the vault folder's place") << true;
    }

    // An entry that was absent before is put back by being absent: one the platform does
    // not find, or whose folder it does not find, is restored already.
    void restoreOfAnAbsentEntry()
    {
        QFETCH(bool, fileInTheFolderPlace);
        vault.init(m_folder);
        QVERIFY(QDir(m_folder).removeRecursively());
        if (fileInTheFolderPlace)
            QVERIFY(writeFile(m_folder, "no folder"));
        LogCapture log;
        QVERIFY(vault.restoreKeyEntries(O1SecVault::KeyEntries()));
        QVERIFY2(!log.contains(QStringLiteral("cannot restore")), qPrintable(log.allText()));
    }

    void failedPassphraseChangeKeepsTheVault()
    {
        vault.init(m_folder);
        const QByteArray cipher = vault.encryptQByteArray("data", QStringLiteral("settings"));
        const QMap<QString, QByteArray> before = snapshot(m_folder);
        {
            FileSizeLimit limit(200);   // the master entry needs 427 bytes
            QCOMPARE(vault.setPassphrase(kDefaultPassphrase, QStringLiteral("new")), 3);
        }
        QCOMPARE(snapshot(m_folder), before);
        QVERIFY(vault.isOpen());
        QCOMPARE(vault.open(QStringLiteral("new")), 1);
        QCOMPARE(vault.open(kDefaultPassphrase), 0);
        QCOMPARE(vault.decryptQByteArray(cipher, QStringLiteral("settings")), QByteArray("data"));
    }

    void failedSaltWriteLeavesTheKeysAsTheyWere_data()
    {
        QTest::addColumn<bool>("passphraseChange");   // or the vault's creation
        QTest::newRow("create") << false;
        QTest::newRow("passphrase change") << true;
    }

    // Master and salt go together: when the salt cannot be written after the master was,
    // the master goes back as it was (none for a vault being made), so the passphrase of
    // before still opens the vault and its data.
    void failedSaltWriteLeavesTheKeysAsTheyWere()
    {
        QFETCH(bool, passphraseChange);
        const QString name = QStringLiteral("settings");
        QByteArray cipher;
        if (passphraseChange) {
            vault.init(m_folder);
            cipher = vault.encryptQByteArray("data", name);
            QVERIFY(!cipher.isEmpty());
        }
        const QMap<QString, QByteArray> before = snapshot(m_folder);
        QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("writeFileReplacing"),
                                       {{QStringLiteral("path"), saltFile()}}, vplat::ErrorDiskFull));
        LogCapture log;
        if (passphraseChange) {
            QCOMPARE(vault.setPassphrase(kDefaultPassphrase, QStringLiteral("new")), 3);
        } else {
            vault.init(m_folder);
            QVERIFY(!vault.isOpen());
        }
        QVERIFY2(log.contains(QStringLiteral("There is not enough space on the disk.")), qPrintable(log.allText()));
        QVERIFY(!log.contains(QStringLiteral("cannot restore")));
        QCOMPARE(snapshot(m_folder), before);
        QCOMPARE(vault.open(QStringLiteral("new")), passphraseChange ? 1 : 2);
        QCOMPARE(vault.open(kDefaultPassphrase), passphraseChange ? 0 : 2);
        if (passphraseChange)
            QCOMPARE(vault.decryptQByteArray(cipher, name), QByteArray("data"));
        else
            QCOMPARE(vault.create(kDefaultPassphrase), 0);
    }

    // Putting the key entries of before back undoes a passphrase change: the old
    // passphrase opens the vault again, and its data key never changed.
    void restoredKeyEntriesUndoAPassphraseChange()
    {
        vault.init(m_folder);
        const QByteArray cipher = vault.encryptQByteArray("data", QStringLiteral("settings"));
        const O1SecVault::KeyEntries before = vault.keyEntries();
        const QMap<QString, QByteArray> files = snapshot(m_folder);
        QCOMPARE(vault.setPassphrase(kDefaultPassphrase, QStringLiteral("new")), 0);
        QVERIFY(snapshot(m_folder) != files);

        QVERIFY(vault.restoreKeyEntries(before));
        QCOMPARE(snapshot(m_folder), files);
        QVERIFY(vault.isOpen());
        QCOMPARE(vault.open(QStringLiteral("new")), 1);
        QCOMPARE(vault.open(kDefaultPassphrase), 0);
        QCOMPARE(vault.decryptQByteArray(cipher, QStringLiteral("settings")), QByteArray("data"));
    }

    void unwrittenNamedEnvelopeEncryptsNothing()
    {
        vault.init(m_folder);
        const QMap<QString, QByteArray> before = snapshot(m_folder);
        {
            FileSizeLimit limit(200);
            QVERIFY(vault.encryptQByteArray("data", QStringLiteral("settings")).isEmpty());
        }
        QCOMPARE(snapshot(m_folder), before);
        QVERIFY(!vault.encryptQByteArray("data", QStringLiteral("settings")).isEmpty());
    }

    void filesDecryptWithTheOpenSslTool()
    {
        if (!OpenSslTool::available())
            QSKIP("the openssl tool is not installed");
        vault.init(m_folder);
        bool ok = false;
        QString error;
        const QByteArray master = OpenSslTool::decryptFile(QStringLiteral("rc4-40"), kFileKeyHex, {}, masterFile(), &ok, &error);
        QVERIFY2(ok, qPrintable(error));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{ key : aes_256_cbc:[0-9a-f]{96}, iv : aes_256_cbc:[0-9a-f]{64}, "
                                                   "salt : [0-9a-f]{64}, hmac : [0-9a-f]{128}, mdalg : sha512 \\}$"))
                     .match(QString::fromLatin1(master))
                     .hasMatch(),
                 master.constData());
        const QByteArray salt = OpenSslTool::decryptFile(QStringLiteral("rc4-40"), kFileKeyHex, {}, saltFile(), &ok, &error);
        QVERIFY2(ok, qPrintable(error));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(salt)).hasMatch());

        // The master envelope wraps its own key: the passphrase key of the salt's passphrase.
        const auto passphraseKey = O1EncryptionKey::generateKeyFromPassphrase(
            kDefaultPassphrase.toStdString(), O1Security::Aes256Cbc, O1Salt::importSalt(salt.toStdString()));
        const auto envelope = O1SecureEnvelope::deserialize(master.toStdString(), passphraseKey);
        QVERIFY(envelope);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(envelope->getKey()->getData()), 32),
                 QByteArray(reinterpret_cast<const char *>(passphraseKey->getData()), 32));
    }

    void secretsFromTheSettingsFile()
    {
        const QString custom = QStringLiteral("custom default 1");
        writeSecrets("[secrets]\nvaultDefaultPassphrase=\"" + custom.toUtf8()
                     + "\"\nvaultFilePassphrase=\"another file passphrase\"\n");
        LogCapture log;
        QCOMPARE(O1SecVault::defaultPassphrase().value_or(QString()), custom);
        vault.init(m_folder);
        QVERIFY(vault.isOpen());
        const QByteArray cipher = vault.encryptQByteArray("data", QStringLiteral("settings"));
        QVERIFY(!cipher.isEmpty());
        QCOMPARE(vault.open(kDefaultPassphrase), 1);
        QCOMPARE(vault.open(custom), 0);

        if (OpenSslTool::available()) {
            bool ok = false;
            const QByteArray master = OpenSslTool::decryptFile(QStringLiteral("rc4-40"), kFileKeyHex, {}, masterFile(), &ok);
            QVERIFY(!master.startsWith("{ key : "));
        }

        // Without the file the built-in values hold again: this vault no longer opens (and
        // is left alone), and with the file back it does.
        const QMap<QString, QByteArray> files = snapshot(m_folder);
        QVERIFY(QFile::remove(m_dir->path() + QStringLiteral("/secrets/velmora-agent.ini")));
        vault.init(m_folder);
        QVERIFY(!vault.isOpen());
        QCOMPARE(snapshot(m_folder), files);
        writeSecrets("[secrets]\nvaultDefaultPassphrase=\"" + custom.toUtf8()
                     + "\"\nvaultFilePassphrase=\"another file passphrase\"\n");
        vault.init(m_folder);
        QVERIFY(vault.isOpen());
        QCOMPARE(vault.decryptQByteArray(cipher, QStringLiteral("settings")), QByteArray("data"));

        const QString logged = log.allText();
        for (const QString &secret : {custom, QStringLiteral("another file passphrase"), kDefaultPassphrase, kFilePassphrase})
            QVERIFY2(!logged.contains(secret), qPrintable(logged));
    }

    void secretsFileThatDoesNotRead_data()
    {
        QTest::addColumn<bool>("existing");        // a vault made under the file's passphrases before
        QTest::addColumn<QByteArray>("content");   // what the file holds meanwhile; empty: its reads fail
        QTest::newRow("a vault, the file does not read") << true << QByteArray();
        QTest::newRow("no vault yet, the file does not read") << false << QByteArray();
        QTest::newRow("a vault, its file passphrase not a single text")
            << true << QByteArray("[secrets]\nvaultDefaultPassphrase=\"custom default 2\"\nvaultFilePassphrase=a,b\n");
        QTest::newRow("no vault yet, its file passphrase not a single text")
            << false << QByteArray("[secrets]\nvaultDefaultPassphrase=\"custom default 2\"\nvaultFilePassphrase=a,b\n");
    }

    // While the secrets file is there and does not give the vault's passphrases, nothing is
    // read or written under the built-in ones in their place: init neither opens the vault
    // nor makes one, its entries are unread, an encryption gives nothing. Once the file
    // gives them, init opens the vault as it was, or makes it.
    void secretsFileThatDoesNotRead()
    {
        QFETCH(bool, existing);
        QFETCH(QByteArray, content);
        const QByteArray secrets("[secrets]\nvaultDefaultPassphrase=\"custom default 2\"\n"
                                 "vaultFilePassphrase=\"file passphrase 2\"\n");
        writeSecrets(secrets);
        QByteArray cipher;
        if (existing) {
            vault.init(m_folder);
            QVERIFY(vault.isOpen());
            cipher = vault.encryptQByteArray("data", QStringLiteral("settings"));
            QVERIFY(!cipher.isEmpty());
        }
        const QMap<QString, QByteArray> files = snapshot(m_folder);
        const QString path = m_dir->path() + QStringLiteral("/secrets/velmora-agent.ini");
        if (content.isEmpty())
            QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                           {{"path", path}}, vplat::ErrorIoDevice, 1000000));
        else
            writeSecrets(content);

        QVERIFY(!O1SecVault::passphrasesRead());
        vault.init(m_folder);
        QVERIFY(!vault.isOpen());
        QCOMPARE(vault.initRefused(), content.isEmpty());
        // Absent entries are absent whatever the file holds.
        QCOMPARE(vault.open(QStringLiteral("custom default 2")),
                 int(existing ? O1SecVault::NotOpened : O1SecVault::EntriesMissing));
        QCOMPARE(vault.keyEntriesUnread(), existing);
        QVERIFY(vault.encryptQByteArray("data", QStringLiteral("other")).isEmpty());
        QCOMPARE(snapshot(m_folder), files);

        QVERIFY(m_host.faults().clear());
        writeSecrets(secrets);
        QVERIFY(O1SecVault::passphrasesRead());
        vault.init(m_folder);
        QVERIFY(vault.isOpen());
        QVERIFY(!vault.initRefused());
        if (existing)
            QCOMPARE(vault.decryptQByteArray(cipher, QStringLiteral("settings")), QByteArray("data"));
        else
            QCOMPARE(snapshot(m_folder).size(), 2);
    }
};

VELMORA_TEST(TstSecVault, "secvault")
#include "tst_secvault.moc"
