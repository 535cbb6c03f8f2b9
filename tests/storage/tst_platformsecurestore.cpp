/*
 * Checks that O1PlatformSecureStore keeps its values in a file protected by vplat::DataProtection
 * together with an entropy text derived from a seed, and that a file it could not read is not
 * overwritten. A typical test writes a value with writeStore(), changes one condition (the seed,
 * the machine key, an injected fault or the file itself), then opens the same path with a new
 * store and compares the value, the log and the file's bytes. setFile() does the reading, so
 * faults and log captures are set up before it and values are set after it.
 */
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1localsecrets.h"
#include "o1platformsecurestore.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/dataprotection.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// Gives the whole content of a store as bytes, so that a key added by a mere lookup shows up even
// though getValue() would return the same empty text before and after.
QByteArray streamed(const O1PlatformSecureStore &store)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << store;
    return bytes;
}

}  // namespace

// Qt Test calls init() and cleanup() around each slot, and around each row of a slot that has a
// _data() partner, so no row sees the files, keys or pending faults of another.
class TstPlatformSecureStore : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Works on the folder of m_dir: it is built after the folder in init() and released before it
    // in cleanup().
    std::unique_ptr<vplat::DataProtection> m_protection;
    QString m_path;

    // Replaces the secrets file that the entropy seed is read from. Tests that do not call this
    // have no such file and run with the built-in seed. A QVERIFY that fails in here marks the
    // test as failed but returns from this helper only, so the caller goes on.
    void writeSecrets(const QByteArray &content)
    {
        QVERIFY(writeFile(m_dir->path() + QStringLiteral("/velmora-agent.ini"), content));
        QFile::setPermissions(m_dir->path() + QStringLiteral("/velmora-agent.ini"), QFile::ReadOwner | QFile::WriteOwner);
    }

    // Sets one value through a store of its own and reports whether the file was written. The
    // store reads an existing file in setFile() first, so a fault on reading that is injected
    // before this call is met here and not by the store under test.
    bool writeStore(const QString &value)
    {
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        store.setValue(QStringLiteral("key"), value);
        return store.writeToFile();
    }

private Q_SLOTS:
    // The secrets folder is a process-wide setting and has to point at the new folder before a
    // test derives an entropy, or the seed would be looked for elsewhere.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        o1works::O1LocalSecrets::setDefaultFolder(m_dir->path());
        m_protection = std::make_unique<vplat::DataProtection>(m_dir->path());
        m_path = m_dir->path() + QStringLiteral("/sec.store");
    }

    void cleanup()
    {
        // The setting outlives the test object's members, so it is taken off the folder before
        // that folder is deleted.
        o1works::O1LocalSecrets::setDefaultFolder(QString());
        m_protection.reset();
        m_dir.reset();
    }

    void derivedEntropy()
    {
        // No secrets file exists yet, so this is the text that comes from the built-in seed.
        // value_or() turns a failed derivation into an empty text, which then fails the
        // comparison.
        QCOMPARE(deriveSecureStoreEntropy().value_or(QString()),
                 QStringLiteral("W27E4W1W-#9FO3#4E7WW15W#-7W8E3OW96F21"));
        // The second derivation runs in the same process and has to give another text: the seed is
        // read again at each call and not kept from the first. The sample mixes letters, a digit,
        // a space and signs, so that the treatment of each kind shows in the result.
        writeSecrets("[secrets]\nsecureStoreEntropySeed=\"AB-C D0$-x\"\n");
        QCOMPARE(deriveSecureStoreEntropy().value_or(QString()), QStringLiteral("WWW-WOW#x"));
    }

    void roundTrip()
    {
        // Capturing starts before the write, so the check that the passphrase is not logged covers
        // writing as well as reading.
        LogCapture log;
        // The result is not looked at here; a write that failed would show as an empty value
        // below.
        writeStore(QStringLiteral("the vault passphrase"));
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QStringLiteral("the vault passphrase"));
        QVERIFY(log.hasLine(QtInfoMsg, QStringLiteral("Secure storage file version:  \"1.0.0\" Expected version  \"1.0.0\"")));
        QVERIFY(!log.allText().contains(QLatin1String("the vault passphrase")));

        // An absent key reads as empty and is not added.
        const QByteArray before = streamed(store);
        // This differs from O1SettingsStore, where looking up an absent key adds it with a null
        // value.
        QCOMPARE(store.getValue(QStringLiteral("absent")), QString());
        QCOMPARE(streamed(store), before);
    }

    void blobIsBoundToTheDerivedEntropy()
    {
        // Unprotects the file without the store, from the entropy bytes alone. This pins the
        // format: a change in how the entropy is cut or encoded would leave existing files
        // unreadable, while a round trip through the store would still pass.
        writeStore(QStringLiteral("secret"));
        // The entropy is the first 37 bytes of the derived text in UTF-16LE.
        const QByteArray entropy = QByteArray::fromHex("570032003700450034005700310057002d002300390046004f0033002300340045003700"
                                                       "57");
        // The derived text has 37 characters, and 37 is used as a count of bytes. In UTF-16LE that
        // covers 18 whole characters, W27E4W1W-#9FO3#4E7, and the first byte (57) of the 19th, a
        // W; this is why the hex text ends in a lone 57.
        QString description;
        const QByteArray plain = m_protection->unprotect(readFile(m_path), entropy, &description);
        QVERIFY(!plain.isEmpty());
        // The format version travels as the description of the protected blob, outside the
        // streamed values.
        QCOMPARE(description, QStringLiteral("1.0.0"));
        O1PlatformSecureStore store(m_protection.get());
        // The unprotected bytes are just what the stream operator of the store writes, so a store
        // without a file can load them.
        QDataStream stream(plain);
        stream >> store;
        QCOMPARE(store.getValue(QStringLiteral("key")), QStringLiteral("secret"));
    }

    void otherEntropyFails()
    {
        // Written under the built-in seed, then read under another one. The order matters: with
        // the secrets file in place first, both sides would use the same entropy and the read
        // would succeed.
        writeStore(QStringLiteral("secret"));
        writeSecrets("[secrets]\nsecureStoreEntropySeed=\"another seed\"\n");
        LogCapture log;
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QString());
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("Failed to decrypt data  13")), qPrintable(log.allText()));
    }

    void otherMachineFails()
    {
        writeStore(QStringLiteral("secret"));
        // A second data protection on a folder of its own has another machine key. The secrets
        // folder is still that of m_dir, so the entropy is the same and the machine key is the one
        // difference.
        QTemporaryDir otherHost;
        vplat::DataProtection otherMachine(otherHost.path());
        LogCapture log;
        O1PlatformSecureStore store(&otherMachine);
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QString());
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Failed to decrypt data  13")));
    }

    void failingProtectionKeepsThePreviousFile()
    {
        // Makes protecting fail through a real cause, a machine key file with unusable content,
        // and shows that the old file is left byte for byte as it was.
        writeStore(QStringLiteral("old"));
        const QByteArray before = readFile(m_path);
        const QString keyPath = m_protection->machineKeyPath();
        // The key has to be put back exactly: a new key could not open the blob written under this
        // one, and the last check would fail for that reason instead.
        const QByteArray machineKey = readFile(keyPath);
        QVERIFY(writeFile(keyPath, "broken"));
        {
            LogCapture log;
            QVERIFY(!writeStore(QStringLiteral("new")));
            QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("Encryption error :  13")), qPrintable(log.allText()));
        }
        QCOMPARE(readFile(m_path), before);
        // With the key back, the old value reads again, so the failed write cost nothing.
        QVERIFY(writeFile(keyPath, machineKey));
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QStringLiteral("old"));
    }

    void injectedProtectionFailureKeepsThePreviousFile()
    {
        // The same promise as in the test before, with the failure injected into the protect call
        // alone, so reading the old file inside writeStore() still works.
        writeStore(QStringLiteral("old"));
        const QByteArray before = readFile(m_path);
        // The fault is matched by the description, which is the format version.
        // ErrorNotEnoughMemory is the 8 in the expected log line.
        QVERIFY(vplat::Faults(m_dir->path())
                    .inject(QStringLiteral("dataProtection"), QStringLiteral("protect"),
                            {{QStringLiteral("description"), QStringLiteral("1.0.0")}}, vplat::ErrorNotEnoughMemory));
        {
            LogCapture log;
            QVERIFY(!writeStore(QStringLiteral("new")));
            QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("Encryption error :  8")), qPrintable(log.allText()));
        }
        QCOMPARE(readFile(m_path), before);
        QVERIFY(writeStore(QStringLiteral("new")));   // the fault was used up
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QStringLiteral("new"));
    }

    void missingAndEmptyFiles()
    {
        {
            // A missing file is the normal first start: an empty store and a debug line, no
            // warning.
            LogCapture log;
            O1PlatformSecureStore store(m_protection.get());
            store.setFile(m_path);
            QCOMPARE(store.getValue(QStringLiteral("key")), QString());
            QVERIFY(log.hasLine(QtDebugMsg,
                                QStringLiteral("O1PlatformSecureStore::readFromFile  Unable to open unsecure storage file")));
        }
        // A file of zero bytes also gives an empty store, but without any log line. A new capture
        // is used, since the first one holds the line about the missing file.
        QVERIFY(writeFile(m_path, QByteArray()));
        LogCapture log;
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QString());
        QVERIFY(log.lines().isEmpty());
    }

    void unreadFileIsKept_data()
    {
        QTest::addColumn<int>("code");
        // The file is moved away for the fault's length: the system finds none, and says why.
        QTest::addColumn<bool>("folderLookFails");
        QTest::newRow("the file does not read") << int(vplat::ErrorIoDevice) << false;
        QTest::newRow("its folder's search refused") << int(vplat::ErrorAccessDenied) << true;
    }

    // A passphrase file that is there and does not read is no absent one, and nothing is
    // written over it: the passphrase it holds is the only key to the vault.
    void unreadFileIsKept()
    {
        QFETCH(int, code);
        QFETCH(bool, folderLookFails);
        // Declared before the host, so it is destroyed after it and the folder outlives its user.
        std::unique_ptr<TemporaryHostDir> hostDir;
        vplat::sim::SimHost host = vplat::sim::SimHost::open(QString());
        QVERIFY(installTemporarySimHost(hostDir, host));
        // The fault is injected after this write, because writeStore() reads the same path and
        // would use it up.
        QVERIFY(writeStore(QStringLiteral("old")));
        const QByteArray before = readFile(m_path);
        const QString away = m_dir->path() + QStringLiteral("/away.store");
        // With the file moved away, the path really is empty while the fault reports why the look
        // failed. A store that trusted the absence alone would take this for a first start and
        // write a new file.
        if (folderLookFails)
            QVERIFY(QFile::rename(m_path, away));
        QVERIFY(host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                     {{QStringLiteral("path"), m_path}}, code));
        {
            LogCapture log;
            O1PlatformSecureStore store(m_protection.get());
            store.setFile(m_path);
            // The fault serves one read, which setFile() has just made. The refused write below
            // therefore rests on what the store remembers, not on a second failure.
            QVERIFY(store.unread());
            store.setValue(QStringLiteral("key"), QStringLiteral("new"));
            QVERIFY(!store.writeToFile());
            QVERIFY2(log.contains(QStringLiteral("Secure storage file could not be read, it is not overwritten:")),
                     qPrintable(log.allText()));
        }
        if (folderLookFails) {
            // A file here would mean that the store had written despite its failed read; the
            // rename back would then fail as well.
            QVERIFY(!QFile::exists(m_path));
            QVERIFY(QFile::rename(away, m_path));
        }
        QCOMPARE(readFile(m_path), before);
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QCOMPARE(store.getValue(QStringLiteral("key")), QStringLiteral("old"));
    }

    void fileThatDoesNotUnprotect_data()
    {
        QTest::addColumn<QString>("fault");   // the fault point of the data protection
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("unread");
        QTest::newRow("its machine key does not read") << "readMachineKey" << int(vplat::ErrorIoDevice) << true;
        QTest::newRow("the unprotect fails for want of memory") << "unprotect" << int(vplat::ErrorNotEnoughMemory)
                                                                << true;
        QTest::newRow("its blob key cannot be derived") << "deriveKey" << int(vplat::ErrorNotEnoughMemory) << true;
        QTest::newRow("a damaged blob") << "unprotect" << int(vplat::ErrorInvalidData) << false;
    }

    // A passphrase file that reads and does not unprotect holds no store only when the data
    // protection finds the blob damaged or not its own; any other failure leaves it unread,
    // and nothing is written over it.
    void fileThatDoesNotUnprotect()
    {
        // The row with the damaged blob runs the other way from the rest: unread() is false, the
        // write goes through, and the final read gives "new" where the other rows give "old".
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(bool, unread);
        QVERIFY(writeStore(QStringLiteral("old")));
        const QByteArray before = readFile(m_path);
        vplat::Faults faults(m_dir->path());
        QVERIFY(faults.inject(QStringLiteral("dataProtection"), fault, {}, code));
        {
            LogCapture log;
            O1PlatformSecureStore store(m_protection.get());
            store.setFile(m_path);
            // A failed unprotect reads as an empty value in both cases, so unread() is the one way
            // to tell a lost store from one that may open later.
            QCOMPARE(store.unread(), unread);
            QCOMPARE(store.getValue(QStringLiteral("key")), QString());
            QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("Failed to decrypt data  %1").arg(code)),
                     qPrintable(log.allText()));
            store.setValue(QStringLiteral("key"), QStringLiteral("new"));
            QCOMPARE(store.writeToFile(), !unread);
        }
        // Shows that the injected fault was really met. A misspelt fault point would otherwise
        // leave it pending.
        QCOMPARE(faults.pending(), 0);
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QVERIFY(!store.unread());
        QCOMPARE(store.getValue(QStringLiteral("key")), unread ? QStringLiteral("old") : QStringLiteral("new"));
        if (unread)
            QCOMPARE(readFile(m_path), before);
    }

    void entropySeedThatDoesNotRead_data()
    {
        QTest::addColumn<QByteArray>("content");   // the secrets file meanwhile; empty: its reads fail
        QTest::newRow("the secrets file does not read") << QByteArray();
        // Without quotes the comma splits the value, so the file reads well and still gives no
        // usable seed.
        QTest::newRow("the seed not a single text") << QByteArray("[secrets]\nsecureStoreEntropySeed=a,b\n");
    }

    // While the secrets file does not give the seed the store was protected with, the store
    // is unread and nothing is protected under the built-in seed in its place: not over the
    // file, and not as a new file. Once the seed reads, the store is as it was.
    void entropySeedThatDoesNotRead()
    {
        QFETCH(QByteArray, content);
        std::unique_ptr<TemporaryHostDir> hostDir;
        vplat::sim::SimHost host = vplat::sim::SimHost::open(QString());
        QVERIFY(installTemporarySimHost(hostDir, host));
        const QByteArray seed("[secrets]\nsecureStoreEntropySeed=\"a seed of the machine\"\n");
        // The seed has to be in place before the store is written, so that the file is bound to it
        // and not to the built-in one.
        writeSecrets(seed);
        QVERIFY(writeStore(QStringLiteral("old")));
        const QByteArray before = readFile(m_path);
        const QString secretsPath = m_dir->path() + QStringLiteral("/velmora-agent.ini");
        // This fault has to last for several reads, by the derivation below and by both stores, so
        // it does not run out by itself and is cleared further down.
        if (content.isEmpty())
            QVERIFY(host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                         {{QStringLiteral("path"), secretsPath}}, vplat::ErrorIoDevice, 1000000));
        else
            writeSecrets(content);
        // No value at all, as opposed to the built-in text that an absent secrets file gives. The
        // difference is what keeps the store from using the wrong entropy.
        QCOMPARE(deriveSecureStoreEntropy(), std::nullopt);
        {
            LogCapture log;
            O1PlatformSecureStore store(m_protection.get());
            store.setFile(m_path);
            QVERIFY(store.unread());
            QCOMPARE(store.getValue(QStringLiteral("key")), QString());
            store.setValue(QStringLiteral("key"), QStringLiteral("new"));
            QVERIFY(!store.writeToFile());
            // The store stops before it tries to unprotect. A decryption warning here would mean
            // that it had tried some other entropy.
            QVERIFY2(!log.contains(QStringLiteral("Failed to decrypt data")), qPrintable(log.allText()));
            const QString fresh = m_dir->path() + QStringLiteral("/fresh.store");
            O1PlatformSecureStore freshStore(m_protection.get());
            freshStore.setFile(fresh);
            // Nothing exists at this path, so there is nothing unread; the write has to be refused
            // for want of the entropy alone.
            QVERIFY(!freshStore.unread());
            freshStore.setValue(QStringLiteral("key"), QStringLiteral("new"));
            QVERIFY(!freshStore.writeToFile());
            QVERIFY(!QFile::exists(fresh));
        }
        QCOMPARE(readFile(m_path), before);
        QVERIFY(host.faults().clear());
        // Needed for the row that replaced the secrets file; in the other row it writes the same
        // content again.
        writeSecrets(seed);
        O1PlatformSecureStore store(m_protection.get());
        store.setFile(m_path);
        QVERIFY(!store.unread());
        QCOMPARE(store.getValue(QStringLiteral("key")), QStringLiteral("old"));
    }

    void unopenableFile()
    {
        LogCapture log;
        O1PlatformSecureStore store(m_protection.get());
        // The folder does not exist and the store does not create it. The path counts as absent on
        // reading, so the failure comes at the write, and it is logged as critical.
        store.setFile(m_dir->path() + QStringLiteral("/missing folder/sec.store"));
        store.setValue(QStringLiteral("key"), QStringLiteral("x"));
        QVERIFY(!store.writeToFile());
        QVERIFY(log.hasLine(QtCriticalMsg, QStringLiteral("Unable to open unsecure storage")));
    }
};

// Enters the class in the test registry under this name. The moc file is included after it because
// a Q_OBJECT class defined in a source file needs its generated code in the same unit.
VELMORA_TEST(TstPlatformSecureStore, "platformsecurestore")
#include "tst_platformsecurestore.moc"
