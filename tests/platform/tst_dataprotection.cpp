/*
 * Exercises encryption of data under a machine key, caller-supplied entropy and, unless the
 * machine flag is given, the calling account. The first protect on a host folder makes the key
 * file, and other objects on the same folder share it, so a blob opens where key, entropy and
 * account all match. A failed unprotect returns an empty array, as does a blob of empty data,
 * which is why many tests clear the last error before a call and read it afterwards. The failure
 * tests damage blobs and keys, limit file size, inject faults or change the account, and check the
 * code each one gives.
 */
#include "filesizelimit.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/dataprotection.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


// m_dir is one host folder for the whole class, so the tests using it share a machine key. Tests
// that damage the key, inject faults or need a first use make their own folder and leave this key
// alone.
class TstDataProtection : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    const QByteArray m_entropy = QByteArrayLiteral("entropy");

private Q_SLOTS:
    void roundTripAndMachineKey()
    {
        QTemporaryDir host;
        vplat::DataProtection protection(host.path());
        const QByteArray blob = protection.protect("secret data", QStringLiteral("1.0.0"), m_entropy,
                                                   vplat::CryptProtectUiForbidden);
        QVERIFY(blob.startsWith("VDP1"));
        QVERIFY(!blob.contains("secret data"));

        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(protection.machineKeyPath()).constData(), &info), 0);
        // The key must be readable and writable by its owner alone, since whoever can read it can
        // open machine-scope blobs, given the entropy.
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QCOMPARE(int(info.st_size), 32);

        QString description;
        QCOMPARE(protection.unprotect(blob, m_entropy, &description), QByteArray("secret data"));
        QCOMPARE(description, QStringLiteral("1.0.0"));
        // Another object on the same host root is the same machine.
        QCOMPARE(vplat::DataProtection(host.path()).unprotect(blob, m_entropy, nullptr), QByteArray("secret data"));
        // Every blob has its own nonce.
        QVERIFY(protection.protect("secret data", QStringLiteral("1.0.0"), m_entropy, 0) != blob);

        const QByteArray empty = protection.protect(QByteArray(), QStringLiteral("d"), QByteArray(), 0);
        QVERIFY(!empty.isEmpty());
        // Empty data gives a blob that is not empty, but unprotecting it returns an empty array
        // just like a failure. Only the last error staying 0, and the description being filled in,
        // show the success.
        vplat::setLastError(0);
        QVERIFY(protection.unprotect(empty, QByteArray(), &description).isEmpty());
        QCOMPARE(vplat::lastError(), 0u);
        QCOMPARE(description, QStringLiteral("d"));
    }

    void mismatchesFailWithInvalidData_data()
    {
        // The number selects the case in the switch of mismatchesFailWithInvalidData, so a new row
        // needs a case there; without one the blob would stay intact and open.
        QTest::addColumn<int>("change");
        QTest::newRow("other entropy") << 0;
        QTest::newRow("no entropy") << 1;
        QTest::newRow("other machine key") << 2;
        QTest::newRow("description changed") << 3;
        QTest::newRow("ciphertext changed") << 4;
        QTest::newRow("tag changed") << 5;
        QTest::newRow("truncated") << 6;
        QTest::newRow("not a blob") << 7;
        QTest::newRow("scope flag changed") << 8;
    }

    void mismatchesFailWithInvalidData()
    {
        QFETCH(int, change);
        vplat::DataProtection protection(m_dir.path());
        QByteArray blob = protection.protect("secret data", QStringLiteral("1.0.0"), m_entropy, 0);
        QByteArray entropy = m_entropy;
        QTemporaryDir otherHost;
        // Nothing has been protected on this host, so it has no key of its own from before; row 2
        // hands it a blob made under the key in m_dir.
        vplat::DataProtection otherMachine(otherHost.path());
        vplat::DataProtection *unprotecting = &protection;
        switch (change) {
        // Differs from m_entropy only in the case of its first letter.
        case 0: entropy = "Entropy"; break;
        case 1: entropy.clear(); break;
        case 2: unprotecting = &otherMachine; break;
        // The offsets here and in the cases below rely on the blob's layout and on the description
        // and data used above. If either changes, they must be worked out again, or a row would
        // damage another field than its name says. XOR with 1 flips one bit, so the byte is sure
        // to change while the size stays.
        case 3: blob[12] = char(blob[12] ^ 1); break;
        case 4: blob[blob.size() - 20] = char(blob[blob.size() - 20] ^ 1); break;
        case 5: blob[blob.size() - 1] = char(blob[blob.size() - 1] ^ 1); break;
        case 6: blob.chop(1); break;
        // Lacks the VDP1 prefix but has over 40 characters, so it is not turned down merely for
        // being short.
        case 7: blob = "not a protected blob at all, but long enough"; break;
        // Byte 4 comes right after the four characters VDP1. The blob was made with flags 0, so
        // the XOR claims machine scope for a blob bound to an account, and that must not open it.
        case 8: blob[4] = char(blob[4] ^ vplat::CryptProtectLocalMachine); break;
        }
        vplat::setLastError(0);
        // A known text put in beforehand shows that a failed call leaves the caller's description
        // untouched.
        QString description = QStringLiteral("unchanged");
        QVERIFY(unprotecting->unprotect(blob, entropy, &description).isEmpty());
        QCOMPARE(vplat::lastError(), vplat::ErrorInvalidData);
        QCOMPARE(description, QStringLiteral("unchanged"));
    }

    void machineScope()
    {
        vplat::DataProtection protection(m_dir.path());
        const QByteArray blob = protection.protect("machine data", QString(), m_entropy, vplat::CryptProtectLocalMachine);
        QCOMPARE(protection.unprotect(blob, m_entropy, nullptr), QByteArray("machine data"));
    }

    void otherAccountFails()
    {
        if (::geteuid() != 0)
            QSKIP("switching accounts needs root");
        QTemporaryDir host;
        vplat::DataProtection protection(host.path());
        const QByteArray blob = protection.protect("account data", QStringLiteral("1.0.0"), m_entropy, 0);
        const QByteArray machineBlob = protection.protect("machine data", QString(), m_entropy,
                                                          vplat::CryptProtectLocalMachine);
        // Let the other account reach the key, so that only the account binding is tested.
        QVERIFY(QFile::setPermissions(host.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                       | QFile::ExeGroup | QFile::ExeOther));
        // The owner's and everybody's read bits; the folder above gets only the execute bit for
        // others, which is enough to reach a file by its known path.
        QVERIFY(QFile::setPermissions(protection.machineKeyPath(), QFile::ReadOwner | QFile::ReadOther));

        // The child leaves only through _exit, so it neither runs the destructor that would delete
        // the host folder nor carries on with the parent's tests. Its exit status is the result:
        // 100 for a failed account switch, 101 or 102 for a wrong outcome, otherwise the last
        // error.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group goes first, because after setuid the process is no longer root and may not
            // change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(100);
            vplat::DataProtection asNobody(host.path());
            // Opening the machine blob first proves that this account can read the key, so the
            // failure of the next blob must come from the account binding.
            if (asNobody.unprotect(machineBlob, m_entropy, nullptr) != "machine data")
                ::_exit(101);
            if (!asNobody.unprotect(blob, m_entropy, nullptr).isEmpty())
                ::_exit(102);
            ::_exit(int(vplat::lastError()));
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // An exit status carries only 8 bits; ErrorInvalidData is 13 and passes through whole,
        // clear of the child's own codes from 100 up.
        QCOMPARE(WEXITSTATUS(status), int(vplat::ErrorInvalidData));
    }

    void unusableMachineKey()
    {
        QTemporaryDir host;
        vplat::DataProtection protection(host.path());
        const QByteArray blob = protection.protect("data", QString(), m_entropy, 0);
        const QByteArray key = readFile(protection.machineKeyPath());
        QFile file(protection.machineKeyPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Half of the 32 bytes. Protecting must fail rather than replace the key, as a new one
        // would leave all earlier blobs unreadable.
        file.write(key.left(16));
        file.close();
        vplat::setLastError(0);
        QVERIFY(protection.protect("data", QString(), m_entropy, 0).isEmpty());
        QCOMPARE(vplat::lastError(), vplat::ErrorInvalidData);
        QVERIFY(protection.unprotect(blob, m_entropy, nullptr).isEmpty());

        // The host folder itself is missing, and it is reported as such instead of being created.
        vplat::DataProtection noHost(m_dir.path() + QStringLiteral("/no such folder"));
        vplat::setLastError(0);
        QVERIFY(noHost.protect("data", QString(), m_entropy, 0).isEmpty());
        QCOMPARE(vplat::lastError(), vplat::ErrorFileNotFound);
    }

    void machineKeyThatDoesNotRead_data()
    {
        QTest::addColumn<bool>("fullDisk");   // or the read of the key fails
        QTest::addColumn<quint32>("code");
        QTest::newRow("the key's read fails with an I/O error") << false << quint32(vplat::ErrorIoDevice);
        QTest::newRow("the disk is full as the key is made") << true << quint32(vplat::ErrorDiskFull);
    }

    // A machine key that does not read, or cannot be made, is the system's failure, named
    // as the layer names every errno: no damaged blob, and the blob opens once it passes.
    void machineKeyThatDoesNotRead()
    {
        QFETCH(bool, fullDisk);
        QFETCH(quint32, code);
        QTemporaryDir host;
        vplat::DataProtection protection(host.path());
        QByteArray blob;
        if (fullDisk) {
            // 16 bytes are fewer than the 32 of a key, so writing it fails partway. The limit ends
            // with this block, which lets the protect further down make the key normally.
            FileSizeLimit limit(16);
            vplat::setLastError(0);
            QVERIFY(protection.protect("data", QString(), m_entropy, 0).isEmpty());
            QCOMPARE(vplat::lastError(), code);
            // No partial key may stay behind: a short file would be taken for a damaged key on
            // every later call.
            QVERIFY(!QFile::exists(protection.machineKeyPath()));
        } else {
            blob = protection.protect("data", QString(), m_entropy, 0);
            // The count of 2 covers exactly the unprotect and the protect that follow, so the
            // unprotect at the end reads the key normally.
            QVERIFY(vplat::Faults(host.path())
                        .inject(QStringLiteral("dataProtection"), QStringLiteral("readMachineKey"), {}, code, 2));
            vplat::setLastError(0);
            QVERIFY(protection.unprotect(blob, m_entropy, nullptr).isEmpty());
            QCOMPARE(vplat::lastError(), code);
            vplat::setLastError(0);
            QVERIFY(protection.protect("data", QString(), m_entropy, 0).isEmpty());
            QCOMPARE(vplat::lastError(), code);
        }
        // Still empty only in the full-disk case, where no key existed to make a blob with; this
        // call now creates it.
        if (blob.isEmpty())
            blob = protection.protect("data", QString(), m_entropy, 0);
        QCOMPARE(protection.unprotect(blob, m_entropy, nullptr), QByteArray("data"));
    }

    void ownFailuresAreNoInvalidData_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("the blob key's derivation fails") << "deriveKey";
        QTest::newRow("no cipher can be set up") << "makeCipher";
    }

    // The layer's own cryptography failing says nothing of the blob: not enough memory,
    // never invalid data (which its readers take for a store that holds nothing), and the
    // blob opens once it passes.
    void ownFailuresAreNoInvalidData()
    {
        QFETCH(QString, step);
        QTemporaryDir host;
        vplat::DataProtection protection(host.path());
        const QByteArray blob = protection.protect("data", QString(), m_entropy, 0);
        // The injected code is 1, yet the calls must report ErrorNotEnoughMemory: a failing step's
        // own code is not passed on. The fault lasts for two calls, one protect and one unprotect,
        // and the third call succeeds.
        QVERIFY(vplat::Faults(host.path()).inject(QStringLiteral("dataProtection"), step, {}, 1, 2));
        vplat::setLastError(0);
        QVERIFY(protection.protect("data", QString(), m_entropy, 0).isEmpty());
        QCOMPARE(vplat::lastError(), vplat::ErrorNotEnoughMemory);
        vplat::setLastError(0);
        QVERIFY(protection.unprotect(blob, m_entropy, nullptr).isEmpty());
        QCOMPARE(vplat::lastError(), vplat::ErrorNotEnoughMemory);
        QCOMPARE(protection.unprotect(blob, m_entropy, nullptr), QByteArray("data"));
    }

    void injectedFaults()
    {
        QTemporaryDir host;
        vplat::DataProtection protection(host.path());
        const QByteArray blob = protection.protect("data", QStringLiteral("1.0.0"), m_entropy, 0);
        vplat::Faults faults(host.path());
        // Applies only to the description "other". The protect with "1.0.0" passes and does not
        // use the fault up, as the next call still gets code 5.
        QVERIFY(faults.inject(QStringLiteral("dataProtection"), QStringLiteral("protect"),
                              {{QStringLiteral("description"), QStringLiteral("other")}}, 5));
        QVERIFY(faults.inject(QStringLiteral("dataProtection"), QStringLiteral("unprotect"), {}, 1450, 2));
        QVERIFY(!protection.protect("data", QStringLiteral("1.0.0"), m_entropy, 0).isEmpty());
        QVERIFY(protection.protect("data", QStringLiteral("other"), m_entropy, 0).isEmpty());
        QCOMPARE(vplat::lastError(), 5u);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(protection.unprotect(blob, m_entropy, nullptr).isEmpty());
            QCOMPARE(vplat::lastError(), 1450u);
        }
        QCOMPARE(protection.unprotect(blob, m_entropy, nullptr), QByteArray("data"));
        // Both faults are spent: the one without a count after a single hit, the other after its
        // two.
        QCOMPARE(faults.pending(), 0);
    }

    void concurrentFirstUseAgreesOnOneKey()
    {
        QTemporaryDir host;
        // Sized before the threads start, so each writes its own element without a lock and
        // nothing is moved meanwhile. The index is captured by value because the loop goes on
        // changing it.
        std::vector<QByteArray> blobs(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < blobs.size(); ++i)
            threads.emplace_back([&, i] {
                blobs[i] = vplat::DataProtection(host.path()).protect("data", QString(), m_entropy, 0);
            });
        for (std::thread &thread : threads)
            thread.join();
        // Read back only after all threads have joined. Had two of them kept different keys, the
        // blobs made under the key that lost would fail to open here.
        vplat::DataProtection protection(host.path());
        for (const QByteArray &blob : blobs)
            QCOMPARE(protection.unprotect(blob, m_entropy, nullptr), QByteArray("data"));
    }
};

VELMORA_TEST(TstDataProtection, "dataprotection")
#include "tst_dataprotection.moc"
