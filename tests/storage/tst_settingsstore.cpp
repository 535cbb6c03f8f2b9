/*
 * Checks that O1SettingsStore keeps its values and groups encrypted under a key and IV that the
 * vault holds for the file's path, and that no failure to read or write costs the user the
 * previous file. The host is replaced once for the whole class, while init() opens the shared
 * vault on a new folder for each test. Tests fill a store with setValue() or by streaming a whole
 * content in, write it, and read it back with another store. The rest bring about one failure
 * each, such as a shut vault, damaged bytes, a refused folder or a full disk, and check the log,
 * the store's state and the files left behind.
 */
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testregistry.h"

#include "filesizelimit.h"
#include "logcapture.h"
#include "o1encryptioniv.h"
#include "o1encryptionkey.h"
#include "o1localsecrets.h"
#include "o1secureenvelope.h"
#include "o1security.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "o1storedfile.h"
#include "opensslproviders.h"
#include "openssltool.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/sim/simhost.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

using o1works::O1SecVault;
using Values = QMap<QString, QString>;
using Groups = QMap<QString, QMap<QString, QString>>;

namespace {

// Waits until a file written now reads a later time than the one at path, as the store
// reads a copy's time: files written one after the other may read the same (the times are
// in milliseconds, and the kernel's clock for them is coarser still). At most 10 s.
bool waitPastTimeOf(const QString &path)
{
    // The host's own files object is asked, so that the times compared here are the ones the store
    // compares.
    vplat::Files &files = vplat::Host::instance().files();
    const QDateTime time = files.creationTime(path);
    const QString probe = path + QStringLiteral(".later");
    const QDeadlineTimer deadline(10000);
    // An unreadable time ends the wait at once with false: there would be nothing to compare with.
    while (time.isValid() && !deadline.hasExpired()) {
        // The comparison is strict, so a probe in the same millisecond is not enough. The probe is
        // removed after each round, because rewriting it in place could keep its first creation
        // time and the loop would run to the deadline.
        const bool later = writeFile(probe, "x") && files.creationTime(probe) > time;
        QFile::remove(probe);
        if (later)
            return true;
        QTest::qWait(1);
    }
    return false;
}

// The plaintext of a store file: the values map, then the groups map, Qt's default stream.
QByteArray plaintextOf(const Values &values, const Groups &groups)
{
    // A QMap is streamed in key order, so the bytes depend on the content and not on the order in
    // which the entries were set.
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << values << groups;
    return bytes;
}

// Gives the content in the same layout as plaintextOf(), so the two can be compared directly. Keys
// that were merely looked up appear too, with a null value.
QByteArray streamed(const O1SettingsStore &store)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << store;
    return bytes;
}

// Replaces the whole content of the store, groups included. The store treats this as a restore,
// which may lift the refusal to overwrite a damaged file; setValue() does not.
void load(O1SettingsStore &store, const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream >> store;
}

// While it lives, this process can open no further file: every descriptor it may have is
// taken, as in a process that leaks them.
class NoFileHandleLeft {
public:
    // Works by lowering the soft limit instead of opening files until none is left. Descriptors
    // that are already open stay usable.
    NoFileHandleLeft()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // The system hands out the lowest free number, so this open tells which one comes next; it
        // is closed again at once.
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowestFree >= 0)
            ::close(lowestFree);
        rlimit limited = m_saved;
        // The limit is one more than the highest number allowed. If 0 to 11 are in use, the open
        // gives 12 and the limit becomes 12: only 0 to 11 are allowed, and all of them are taken.
        // If the open itself failed, the limit is 0. The hard limit is left alone, or the soft one
        // could not be raised again.
        limited.rlim_cur = rlim_t(lowestFree < 0 ? 0 : lowestFree);
        setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~NoFileHandleLeft() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    // A copy would put the old limit back when it is destroyed, while the original still counts on
    // the lowered one.
    NoFileHandleLeft(const NoFileHandleLeft &) = delete;
    NoFileHandleLeft &operator=(const NoFileHandleLeft &) = delete;

private:
    // Both limits as they were before; the destructor restores them.
    rlimit m_saved{};
};

}  // namespace

class TstSettingsStore : public QObject {
    Q_OBJECT

    O1SecVault &vault = O1SecVault::instance();
    // Stands before m_host, so that members are destroyed in the right order: the host first, then
    // its folder.
    std::unique_ptr<TemporaryHostDir> m_hostDir;
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

    // Lists hidden files too, so that a temporary file left over from a failed write shows up. The
    // names come sorted, which lets a test compare them with a fixed list.
    QStringList settingsFiles() const
    {
        return QDir(m_dir->path() + QStringLiteral("/UserSettings")).entryList(QDir::Files | QDir::Hidden);
    }

private Q_SLOTS:
    // Runs once, before the first init(). If a check fails here, Qt Test skips the tests of the
    // class instead of running them without a provider or a simulated host.
    void initTestCase()
    {
        QVERIFY(OpenSslProviders::load());
        QVERIFY(installTemporarySimHost(m_hostDir, m_host));
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Both folders are made here, as the store does not create a missing one; see
        // unopenableFile().
        QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/SecVault")));
        QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/UserSettings")));
        o1works::O1LocalSecrets::setDefaultFolder(m_dir->path());
        // The vault is a single object shared by all tests. Opening it on the new folder gives
        // fresh keys and also ends the shut state that a test stopped halfway may have left.
        vault.init(m_dir->path() + QStringLiteral("/SecVault"));
        QVERIFY(vault.isOpen());
        m_path = m_dir->path() + QStringLiteral("/UserSettings/UserClientSettings.dat");
    }

    void cleanup()
    {
        // The vault is not closed here and still names the deleted folder until the next init().
        o1works::O1LocalSecrets::setDefaultFolder(QString());
        m_dir.reset();
    }

    void roundTrip()
    {
        {
            O1SettingsStore store;
            LogCapture log;
            // A missing file is no error: setFile() succeeds and leaves a debug line.
            QVERIFY(store.setFile(m_path));
            QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("O1SettingsStore::readFromFile  Unable to open settings file")));
            // The lookup comes before the key is set, so the default is returned; setting the key
            // afterwards has to override the entry that the lookup left.
            QCOMPARE(store.getValue(QStringLiteral("vmIsDangling"), QStringLiteral("none")), QStringLiteral("none"));
            store.setValue(QStringLiteral("vmIsDanglingBecause"), QStringLiteral("deleted by the server"));
            store.setIntValue(QStringLiteral("vmIsDangling"), 3);
            store.setValue(QStringLiteral("Ünïcode ключ"), QStringLiteral("välue ✓"));
            store.setValue(QStringLiteral("removed"), QStringLiteral("x"));
            store.remove(QStringLiteral("removed"));
            // Removing a key that is not there must do no harm.
            store.remove(QStringLiteral("never there"));
            // Changes stay in memory until writeToFile() is called.
            QVERIFY(!QFile::exists(m_path));
            QVERIFY(store.writeToFile());
        }
        QVERIFY(QFile::exists(m_path));
        // The file holds nothing but cipher blocks of 16 bytes, with no header or trailer around
        // them.
        QCOMPARE(readFile(m_path).size() % 16, 0);

        // A new store has nothing in memory, so what it returns comes from the file.
        O1SettingsStore reread;
        reread.setFile(m_path);
        QCOMPARE(reread.getIntValue(QStringLiteral("vmIsDangling"), 0), 3);
        QCOMPARE(reread.getValue(QStringLiteral("vmIsDanglingBecause"), QString()), QStringLiteral("deleted by the server"));
        QCOMPARE(reread.getValue(QStringLiteral("Ünïcode ключ"), QString()), QStringLiteral("välue ✓"));
        QCOMPARE(reread.getValue(QStringLiteral("removed"), QStringLiteral("gone")), QStringLiteral("gone"));
    }

    void fileFormatMatchesTheOpenSslTool()
    {
        // Decrypts the file with an independent implementation. A round trip through the store
        // alone would not notice a change of cipher, key use or layout.
        if (!OpenSslTool::available())
            QSKIP("the openssl tool is not installed");
        O1SettingsStore store;
        store.setFile(m_path);
        store.setValue(QStringLiteral("b"), QStringLiteral("2"));
        // Set after "b" but expected first in the plaintext, since the map is ordered by key.
        store.setValue(QStringLiteral("a"), QStringLiteral("1"));
        store.getValue(QStringLiteral("looked up"), QString());
        QVERIFY(store.writeToFile());

        // Fetched for the same path as the store's, which is what ties the key and IV to this
        // file.
        const auto envelope = vault.getEnvelope(m_path, false);
        QVERIFY(envelope);
        // The lengths are given explicitly, because raw key bytes may contain a zero that would
        // end a C string: 32 bytes for AES-256, 16 for the IV, one cipher block.
        const QByteArray key = o1works::toQByteArray(
            std::string(reinterpret_cast<const char *>(envelope->getKey()->getData()), 32));
        const QByteArray iv = o1works::toQByteArray(
            std::string(reinterpret_cast<const char *>(envelope->getIV()->getData()), 16));
        bool ok = false;
        QString error;
        const QByteArray plain = OpenSslTool::decryptFile(QStringLiteral("aes-256-cbc"), key.toHex(), iv.toHex(), m_path,
                                                          &ok, &error);
        QVERIFY2(ok, qPrintable(error));
        // A looked-up key is stored with a null value (a count of 0xFFFFFFFF).
        const Values values{{QStringLiteral("a"), QStringLiteral("1")},
                            {QStringLiteral("b"), QStringLiteral("2")},
                            {QStringLiteral("looked up"), QString()}};
        QCOMPARE(plain, plaintextOf(values, Groups()));
        // Read in order: 00000003 is the number of entries, 00000002 the length of the first key
        // in bytes, and 0061 the letter "a" in big-endian UTF-16. The length of 10 is needed
        // because the literal contains zeros.
        QVERIFY(plain.startsWith(QByteArray("\x00\x00\x00\x03\x00\x00\x00\x02\x00\x61", 10)));
        // Nine characters make 18 bytes, followed by the four FF of a null string, 22 in all. The
        // literal is split before "e" and "d" because both are hex digits and would be taken into
        // the \x00 before them.
        QVERIFY(plain.contains(QByteArray("\x00l\x00o\x00o\x00k\x00""e\x00""d\x00 \x00u\x00p\xff\xff\xff\xff", 22)));

        O1SettingsStore reread;
        reread.setFile(m_path);
        // The stored null reads as absent, so the default still applies after a restart.
        QCOMPARE(reread.getValue(QStringLiteral("looked up"), QStringLiteral("default")), QStringLiteral("default"));
    }

    void identicalContentGivesIdenticalBytes()
    {
        // Both rounds use the same path and so the same key and IV. The first file is moved away
        // so that the second store starts from nothing, as the first did.
        for (int i = 0; i < 2; ++i) {
            O1SettingsStore store;
            store.setFile(m_path);
            store.setValue(QStringLiteral("z"), QStringLiteral("last"));
            store.setValue(QStringLiteral("a"), QStringLiteral("first"));
            QVERIFY(store.writeToFile());
            if (i == 0)
                QVERIFY(QFile::rename(m_path, m_path + QStringLiteral(".first")));
        }
        QCOMPARE(readFile(m_path), readFile(m_path + QStringLiteral(".first")));
    }

    void copyAtAnotherPathIsUnreadable()
    {
        // The vault picks the key by path, so the same bytes under another name meet another key
        // and do not decipher.
        O1SettingsStore store;
        store.setFile(m_path);
        store.setValue(QStringLiteral("key"), QStringLiteral("value"));
        QVERIFY(store.writeToFile());
        const QString copy = m_dir->path() + QStringLiteral("/UserSettings/UserClientSettingsBackup.dat");
        QVERIFY(QFile::copy(m_path, copy));

        O1SettingsStore other;
        other.setFile(copy);
        QCOMPARE(other.getValue(QStringLiteral("key"), QStringLiteral("default")), QStringLiteral("default"));
        // The store is empty apart from the key looked up in the line before, which the lookup
        // added with a null value.
        QCOMPARE(streamed(other), plaintextOf({{QStringLiteral("key"), QString()}}, Groups()));
    }

    void intValues_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("expected");
        // A null text marks the row in which the key is not set at all. The default of 42 applies
        // to this row and the next; any other text is converted, and gives 0 if that fails.
        QTest::newRow("absent") << QString() << 42;
        QTest::newRow("empty") << "" << 42;
        QTest::newRow("not a number") << "abc" << 0;
        // One more than the largest int, 2147483647. It does not wrap to a negative number but
        // counts as a failed conversion.
        QTest::newRow("beyond 32 bits") << "2147483648" << 0;
        QTest::newRow("largest") << "2147483647" << 2147483647;
        QTest::newRow("negative") << "-5" << -5;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("hex is not decimal") << "0x10" << 0;
    }

    void intValues()
    {
        QFETCH(QString, stored);
        QFETCH(int, expected);
        // No file is set: the values live in memory, so neither the vault nor the disk takes part.
        O1SettingsStore store;
        if (!stored.isNull())
            store.setValue(QStringLiteral("n"), stored);
        QCOMPARE(store.getIntValue(QStringLiteral("n"), 42), expected);
    }

    void intsAreDecimalText()
    {
        O1SettingsStore store;
        // Integers share the map with texts, so a value set as one can be read as the other.
        store.setIntValue(QStringLiteral("n"), -5);
        QCOMPARE(store.getValue(QStringLiteral("n"), QString()), QStringLiteral("-5"));
        store.setIntValue(QStringLiteral("n"), 0);
        QCOMPARE(store.getValue(QStringLiteral("n"), QString()), QStringLiteral("0"));
    }

    void groupsSurviveWriteReadAndCopy()
    {
        // Groups are streamed in, as the tests have no other way of filling them. One entry is
        // null on purpose: it has to come back null and not as an empty text, which would change
        // the bytes.
        const Values values{{QStringLiteral("plain"), QStringLiteral("1")}};
        const Groups groups{{QStringLiteral("connection"), {{QStringLiteral("inactivityTime"), QStringLiteral("30")}}},
                            {QStringLiteral("pause"), {{QStringLiteral("a"), QString()}, {QStringLiteral("b"), QStringLiteral("x")}}}};
        const QByteArray content = plaintextOf(values, groups);
        {
            O1SettingsStore store;
            // setFile() comes first because it reads; the content streamed in afterwards is what
            // gets written.
            store.setFile(m_path);
            load(store, content);
            QVERIFY(store.writeToFile());
        }
        O1SettingsStore reread;
        reread.setFile(m_path);
        QCOMPARE(streamed(reread), content);

        // A copy made through the stream operators, written to another file.
        const QString backup = m_dir->path() + QStringLiteral("/UserSettings/UserClientSettingsBackup.dat");
        O1SettingsStore copy;
        copy.setFile(backup);
        // The copy is encrypted under the key of its own path, which is why it reads there while a
        // plain file copy does not; see copyAtAnotherPathIsUnreadable().
        load(copy, streamed(reread));
        QVERIFY(copy.writeToFile());
        O1SettingsStore rereadCopy;
        rereadCopy.setFile(backup);
        QCOMPARE(streamed(rereadCopy), content);
    }

    void damagedPlaintextGivesEmptyMaps()
    {
        O1SettingsStore store;
        // Filled first, so that the second load has something to clear.
        load(store, plaintextOf({{QStringLiteral("k"), QStringLiteral("v")}}, Groups()));
        // Ten bytes are the entry count (4), the key length (4) and the letter "k" (2), so the
        // stream ends where the value should start. Neither the half-read entry nor the earlier
        // content may remain.
        load(store, plaintextOf({{QStringLiteral("k"), QStringLiteral("v")}}, Groups()).left(10));
        QCOMPARE(streamed(store), plaintextOf(Values(), Groups()));
    }

    // A store read while the vault was open and written once it is shut: the encryption
    // fails and the file stays.
    void closedVaultKeepsThePreviousFile()
    {
        O1SettingsStore store;
        store.setFile(m_path);
        store.setValue(QStringLiteral("key"), QStringLiteral("old"));
        QVERIFY(store.writeToFile());
        const QByteArray before = readFile(m_path);
        // A wrong passphrase returns 1 and leaves the vault shut, although it was open before.
        QCOMPARE(vault.open(QStringLiteral("wrong")), 1);
        {
            LogCapture log;
            store.setValue(QStringLiteral("key"), QStringLiteral("new"));
            QVERIFY(!store.writeToFile());
            // The input size in the message is the size of the plaintext, which streamed()
            // reproduces; the encrypted size of 0 marks the failure.
            QVERIFY(log.hasLine(QtWarningMsg,
                                QStringLiteral("ERROR: encryptQByteArray: Input baArray size  %1  Encrypted size:  0")
                                    .arg(streamed(store).size())));
        }
        QCOMPARE(readFile(m_path), before);
        // One file, hidden ones included: the failed write left no temporary file beside it.
        QCOMPARE(QDir(m_dir->path() + QStringLiteral("/UserSettings")).entryList(QDir::Files | QDir::Hidden).size(), 1);

        // Opening returns 0 on success. The file has to be read with the vault open, or the last
        // check would fail for another reason.
        QCOMPARE(vault.open(o1works::O1SecVault::defaultPassphrase().value_or(QString())), 0);
        O1SettingsStore reread;
        reread.setFile(m_path);
        QCOMPARE(reread.getValue(QStringLiteral("key"), QString()), QStringLiteral("old"));
    }

    void damagedFile_data()
    {
        QTest::addColumn<bool>("closedVault");   // else: bytes that are no store at all
        QTest::newRow("garbage bytes") << false;
        QTest::newRow("read while the vault is shut") << true;
    }

    // A file that could not be read is never replaced by the keys set since: they are not
    // all it held. A whole content streamed in (a restore) may replace one whose bytes
    // read and do not decipher, not one that did not read.
    void damagedFile()
    {
        QFETCH(bool, closedVault);
        if (closedVault) {
            O1SettingsStore store;
            store.setFile(m_path);
            store.setValue(QStringLiteral("templateRegKey"), QStringLiteral("tpl-1"));
            QVERIFY(store.writeToFile());
            // The file is good here; only the vault is shut when it is read below.
            QCOMPARE(vault.open(QStringLiteral("wrong")), 1);
        } else {
            // 300 is 18 blocks of 16 bytes and 12 over, so these bytes cannot be a whole encrypted
            // file.
            QVERIFY(writeFile(m_path, QByteArray(300, 'G')));
        }
        const QByteArray before = readFile(m_path);
        O1SettingsStore store;
        store.setFile(m_path);
        QVERIFY(store.readFailed());
        // Opened before the write, so that the refusal comes from the earlier failed read and not
        // from a vault that cannot encrypt. In the garbage row it is already open.
        QCOMPARE(vault.open(o1works::O1SecVault::defaultPassphrase().value_or(QString())), 0);
        store.setValue(QStringLiteral("configStatus"), QStringLiteral("0"));
        LogCapture log;
        QVERIFY(!store.writeToFile());
        QVERIFY(log.contains(QStringLiteral("Settings file could not be read, it is not overwritten:")));
        QCOMPARE(readFile(m_path), before);

        // From here on the rows part: a whole content may take the place of bytes that were read
        // and found damaged.
        load(store, plaintextOf({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-2")}}, Groups()));
        if (closedVault) {
            // Read while the vault was shut, it did not read at all: nothing is known of
            // what it holds, and not even a whole content replaces it.
            QVERIFY(store.readFailed());
            QVERIFY(!store.writeToFile());
            QCOMPARE(readFile(m_path), before);
            return;
        }
        // Streaming the content in is what lifted the mark, before anything was written.
        QVERIFY(!store.readFailed());
        QVERIFY(store.writeToFile());
        O1SettingsStore reread;
        reread.setFile(m_path);
        QCOMPARE(reread.getValue(QStringLiteral("templateRegKey"), QString()), QStringLiteral("tpl-2"));
    }

    // A store that may set a damaged file aside starts anew beside it. Each damage keeps a
    // copy of its own under the first name nothing has (a folder there included); past the
    // bound the damaged file takes the place of the oldest copy (a folder is none), and so
    // on, each time: the store is never refused for good.
    void damagedFileSetAside()
    {
        // Copies are numbered from 1. The first has the bare suffix, and later ones add their
        // number.
        const auto aside = [this](int copy) { return O1SettingsStore::damagedCopyPath(m_path, copy); };
        QCOMPARE(aside(1), m_path + O1SettingsStore::damagedSuffix());
        QCOMPARE(aside(2), m_path + O1SettingsStore::damagedSuffix() + QStringLiteral(".2"));
        // The folder has another folder inside, so it is not empty and cannot be replaced or
        // removed by a simple move or rmdir.
        QVERIFY(QDir().mkpath(aside(2) + QStringLiteral("/in the way")));
        // Placed before the loop, so that it is the oldest file among the copies and the first to
        // go once the names run out.
        QVERIFY(writeFile(aside(3), QByteArray(8, 'E')));
        // The copies' times tell which is oldest: no two may read the same.
        QVERIFY(waitPastTimeOf(aside(3)));
        QList<std::pair<int, QByteArray>> copies;
        for (int copy = 1; copy <= O1SettingsStore::kMaxDamagedCopies; ++copy) {
            // These two names are taken, so the damaged files go to 1, 4, 5 and so on, and the
            // numbers of the loop match the names expected.
            if (copy == 2 || copy == 3)
                continue;
            // Each damage differs in length and letter: copy 1 is 16 times "G", copy 4 is 64 times
            // "J". A mix-up of two copies would therefore show. The lengths are whole blocks, so
            // the size alone does not give them away.
            const QByteArray damage(16 * copy, char('F' + copy));
            QVERIFY(writeFile(m_path, damage));
            LogCapture log;
            O1SettingsStore store;
            store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            QVERIFY(!store.readFailed());
            QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("O1SettingsStore::readFromFile Settings file could not be "
                                                             "read, set aside as \"")
                                                  + aside(copy) + QStringLiteral("\" ; a new one is started")));
            copies.append({copy, damage});
            // Keeps the ages of the copies distinct, or the choice of the oldest further down
            // would be left to chance.
            QVERIFY(waitPastTimeOf(aside(copy)));
            store.setValue(QStringLiteral("workhourEndTime"), QString::number(copy));
            QVERIFY(store.writeToFile());
            O1SettingsStore reread;
            // Opened with the same option as before: a good file must be read and not moved, or
            // the next damage would find its name taken.
            reread.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            QCOMPARE(reread.getValue(QStringLiteral("workhourEndTime"), QString()), QString::number(copy));
        }
        // Every copy but the ones given as replaced.
        QList<int> replaced;
        // A number passed in joins the replaced list for good, so after the calls with 3 and then
        // 1 both are exempt. Copy 3 is checked apart, since the loop did not make it, and the
        // folder has to be there still.
        const auto everyCopyKept = [&](int also = 0) {
            if (also != 0)
                replaced.append(also);
            for (const auto &[copy, damage] : std::as_const(copies)) {
                if (!replaced.contains(copy) && readFile(aside(copy)) != damage)
                    return false;
            }
            return (replaced.contains(3) || readFile(aside(3)) == QByteArray(8, 'E')) && QFileInfo(aside(2)).isDir();
        };
        QVERIFY(everyCopyKept());

        // Every name taken: the oldest copy goes for the damaged file, and it is said which.
        const QByteArray last(16, 'Z');
        QVERIFY(writeFile(m_path, last));
        {
            LogCapture log;
            O1SettingsStore store;
            store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            QVERIFY2(!store.readFailed(), qPrintable(log.allText()));
            // The folder at copy 2 is older than copy 3, but it is no copy and is passed over.
            QVERIFY2(log.contains(QStringLiteral("the oldest copy, \"") + aside(3) + QStringLiteral("\" of ")),
                     qPrintable(log.allText()));
            store.setValue(QStringLiteral("workhourEndTime"), QStringLiteral("x"));
            QVERIFY(store.writeToFile());
        }
        QCOMPARE(readFile(aside(3)), last);
        QVERIFY(everyCopyKept(3));

        // The next damage: the oldest now is the first copy the loop set aside.
        const QByteArray next(16, 'Y');
        QVERIFY(writeFile(m_path, next));
        {
            LogCapture log;
            O1SettingsStore store;
            store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            QVERIFY2(!store.readFailed(), qPrintable(log.allText()));
            // Copy 3 now holds the damage moved there a moment ago and is the newest, so the
            // choice falls on copy 1.
            QVERIFY2(log.contains(QStringLiteral("the oldest copy, \"") + aside(1) + QStringLiteral("\" of ")),
                     qPrintable(log.allText()));
        }
        QCOMPARE(readFile(aside(1)), next);
        QCOMPARE(readFile(aside(3)), last);
        QVERIFY(everyCopyKept(1));
        // This store wrote nothing, so the path is empty: the damaged file was moved and not
        // copied.
        QVERIFY(!QFileInfo::exists(m_path));
    }

    void goodFileUnreadableForNow_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("logged");
        QTest::newRow("vault shut by a failed open")
            << "vault" << "Settings file cannot be deciphered while the vault is closed, it is kept:";
        QTest::newRow("envelope entry unreadable")
            << "entry" << "The key of the settings file could not be read, it is kept:";
        QTest::newRow("no file handle left") << "handles" << "Settings file could not be opened, it is kept:";
        // The system finds no file because the look at its folder fails: no absent file.
        QTest::newRow("its folder's look fails with an I/O error")
            << "folder I/O error" << "Settings file could not be opened, it is kept:";
        QTest::newRow("its folder's search refused")
            << "folder search refused" << "Settings file could not be opened, it is kept:";
    }

    // A good file that cannot be read for the moment is refused for that read only, never
    // set aside: under another name it could not be decrypted, and what it hands over to
    // the next start would be lost for good. Nothing is written over it, not even a whole
    // content streamed in. It reads again once the cause is gone.
    void goodFileUnreadableForNow()
    {
        // Each cause is set up, met by one setFile(), checked, and then undone, so that the last
        // read shows the file was good all along.
        QFETCH(QString, cause);
        QFETCH(QString, logged);
        {
            O1SettingsStore store;
            store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            store.setValue(QStringLiteral("workhourEndTime"), QStringLiteral("17:00"));
            QVERIFY(store.writeToFile());
        }
        const QByteArray before = readFile(m_path);
        // The vault keeps one entry file per settings path, named after that path. Without it the
        // settings file cannot be deciphered.
        const QString entry = m_dir->path() + QStringLiteral("/SecVault/") + O1SecVault::getFileName(m_path);
        QVERIFY(QFile::exists(entry));

        if (cause == QLatin1String("vault")) {
            QCOMPARE(vault.open(QStringLiteral("wrong")), 1);
        } else if (cause == QLatin1String("entry")) {
            // A folder in the entry's place: there, but it does not open.
            QVERIFY(QFile::rename(entry, entry + QStringLiteral(".kept")));
            QVERIFY(QDir().mkdir(entry));
        }
        const QString away = m_dir->path() + QStringLiteral("/away.dat");
        const bool folderLookFails = cause.startsWith(QLatin1String("folder"));
        // The file is out of the way and the fault tells why the look at it failed, so the path
        // looks empty to a plain existence check.
        if (folderLookFails) {
            QVERIFY(QFile::rename(m_path, away));
            QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                           {{QStringLiteral("path"), m_path}},
                                           cause.endsWith(QLatin1String("refused")) ? vplat::ErrorAccessDenied
                                                                                    : vplat::ErrorIoDevice));
        }
        {
            LogCapture log;
            O1SettingsStore store;
            {
                // The inner block ends the shortage right after the read. The checks that follow
                // need file handles themselves, and the write has to be refused for the failed
                // read and not for want of a handle.
                std::unique_ptr<NoFileHandleLeft> noHandle;
                if (cause == QLatin1String("handles"))
                    noHandle = std::make_unique<NoFileHandleLeft>();
                store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            }
            QVERIFY(store.readFailed());
            // Stricter than readFailed(): it also holds when the content could not be examined at
            // all, and the load below does not lift it as it does for a damaged file.
            QVERIFY(store.unread());
            QVERIFY(log.contains(logged + QStringLiteral(" \"") + m_path + QLatin1Char('"')));
            QVERIFY(!log.contains(QStringLiteral("set aside as")));
            store.setValue(QStringLiteral("workhourEndTime"), QStringLiteral("09:00"));
            QVERIFY(!store.writeToFile());
            // A whole content, which would be enough to replace a damaged file.
            load(store, plaintextOf({{QStringLiteral("workhourEndTime"), QStringLiteral("09:00")}}, Groups()));
            QVERIFY(store.unread());
            QVERIFY(!store.writeToFile());
        }
        if (folderLookFails) {
            // Nothing may have been written to the empty path meanwhile, or the good file could
            // not come back.
            QVERIFY(!QFileInfo::exists(m_path));
            QVERIFY(QFile::rename(away, m_path));
        }
        // The settings file is alone in its folder: no copy was set aside and no temporary file
        // was left.
        QCOMPARE(settingsFiles(), QStringList{QFileInfo(m_path).fileName()});
        QCOMPARE(readFile(m_path), before);

        if (cause == QLatin1String("vault")) {
            QCOMPARE(vault.open(O1SecVault::defaultPassphrase().value_or(QString())), 0);
        } else if (cause == QLatin1String("entry")) {
            // rmdir removes an empty folder only, so this also shows that nothing was put inside
            // it.
            QVERIFY(QDir().rmdir(entry));
            QVERIFY(QFile::rename(entry + QStringLiteral(".kept"), entry));
        }
        // The folder faults served their one read, so they need no clearing here.
        O1SettingsStore reread;
        reread.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
        QVERIFY(!reread.readFailed());
        QCOMPARE(reread.getValue(QStringLiteral("workhourEndTime"), QString()), QStringLiteral("17:00"));
    }

    // A move that fails other than for a name taken keeps the damaged file where it is, and
    // the copy set aside earlier stays as it is whatever follows.
    void earlierCopyStaysWhenTheMoveFails()
    {
        const QString aside = O1SettingsStore::damagedCopyPath(m_path, 1);
        const QString next = O1SettingsStore::damagedCopyPath(m_path, 2);
        // The first name is taken by an earlier copy, so the store has to go on to the second,
        // where the fault waits.
        QVERIFY(writeFile(aside, QByteArray(16, 'E')));
        QVERIFY(writeFile(m_path, QByteArray(32, 'G')));
        // The fault is bound to the second name as its target. The move to the first name fails by
        // itself, because something is there, and that failure must lead on to the next name,
        // while this one must end the attempt.
        QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"),
                                       {{QStringLiteral("to"), next}}, 5));
        {
            LogCapture log;
            O1SettingsStore store;
            store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
            QVERIFY(store.readFailed());
            QVERIFY(log.contains(QStringLiteral("Damaged settings file could not be set aside, it is kept:")));
        }
        QCOMPARE(readFile(aside), QByteArray(16, 'E'));
        QCOMPARE(readFile(m_path), QByteArray(32, 'G'));

        // The fault is used up, so the same steps now succeed and the damaged file goes to the
        // second name.
        O1SettingsStore store;
        store.setFile(m_path, O1SettingsStore::DamagedFile::SetAside);
        QVERIFY(!store.readFailed());
        QCOMPARE(readFile(aside), QByteArray(16, 'E'));
        QCOMPARE(readFile(next), QByteArray(32, 'G'));
        // Just the two copies are left: nothing was written, so no new settings file exists yet.
        QCOMPARE(settingsFiles(), (QStringList{QFileInfo(aside).fileName(), QFileInfo(next).fileName()}));
    }

    void failedWriteKeepsThePreviousFile()
    {
        O1SettingsStore store;
        store.setFile(m_path);
        store.setValue(QStringLiteral("key"), QStringLiteral("old"));
        QVERIFY(store.writeToFile());
        const QByteArray before = readFile(m_path);
        // 200 characters take 400 bytes in UTF-16, so the plaintext grows to 444 bytes, well past
        // the limit of 256 below. The first file, with 28 bytes of plaintext, fits in two blocks.
        store.setValue(QStringLiteral("long"), QString(200, QLatin1Char('x')));
        {
            // The limit holds for this block only. The error code is read right after the write,
            // before another call can change it.
            FileSizeLimit limit(256);
            QVERIFY(!store.writeToFile());
            // What a caller tells a full disk by.
            QCOMPARE(vplat::lastError(), vplat::ErrorDiskFull);
        }
        QCOMPARE(readFile(m_path), before);
        // The part that was written before the limit struck has to be cleaned up, hidden files
        // included.
        QCOMPARE(QDir(m_dir->path() + QStringLiteral("/UserSettings")).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void unopenableFile()
    {
        const QString path = m_dir->path() + QStringLiteral("/missing folder/settings.dat");
        LogCapture log;
        O1SettingsStore store;
        // A path in a missing folder counts as an absent file on reading, so the store accepts
        // values and fails at the write.
        store.setFile(path);
        store.setValue(QStringLiteral("key"), QStringLiteral("value"));
        QVERIFY(!store.writeToFile());
        // This is the 3 in the log line below; a caller gets the same code without having to parse
        // the text.
        QCOMPARE(vplat::lastError(), vplat::ErrorPathNotFound);
        QVERIFY2(log.contains(QStringLiteral("Unable to write secure settings storage \"") + path
                              + QStringLiteral("\" Error: 3 ")),
                 qPrintable(log.allText()));
        QVERIFY(!QFile::exists(path));
    }

    // A file past the bound of its read waits as any unread file does, until it is made
    // smaller: the warning names the bound, or nobody learns how small is small enough.
    void fileBeyondItsBound()
    {
        // Uses the reading function directly. The bound is a parameter there, so a small one will
        // do and no large file is needed.
        const QString path = m_dir->path() + QStringLiteral("/override.ini");
        // One byte over the bound of 100. The file with exactly 100 bytes further down is read, so
        // the bound itself is still allowed.
        QVERIFY(writeFile(path, QByteArray(101, 'x')));
        QByteArray bytes;
        LogCapture log;
        QCOMPARE(o1settings::readStoredFile(path, 100, &bytes, "The override file could not be read:"),
                 o1settings::StoredFile::Unread);
        QCOMPARE(vplat::lastError(), vplat::ErrorInvalidData);
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("The override file could not be read: \"") + path
                                               + QStringLiteral("\" is larger than 100 bytes, the most it may hold; "
                                                                "it is not read until it is made smaller")),
                 qPrintable(log.allText()));
        QVERIFY(writeFile(path, QByteArray(100, 'x')));
        QCOMPARE(o1settings::readStoredFile(path, 100, &bytes, "The override file could not be read:"),
                 o1settings::StoredFile::Read);
        // The content arrives whole, with nothing left in the buffer from the refused read.
        QCOMPARE(bytes, QByteArray(100, 'x'));
    }
};

// The name is the one under which the registry knows this class. As in any source file that
// defines a Q_OBJECT class, the moc output is included at the end, after the definition it refers
// to.
VELMORA_TEST(TstSettingsStore, "settingsstore")
#include "tst_settingsstore.moc"
