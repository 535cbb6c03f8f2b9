/*
 * Exercises the credential helpers of O1AgentUtils and the CredentialStore beneath them on a
 * temporary host, from the bytes of an entry to the behaviour of a write that is refused. The
 * tests write through the helpers and look at the outcome in the store, in the last error code, in
 * the log and in the order of the callbacks. Failures come from faults injected through m_host,
 * which concerns the same host that Host::instance() hands to the helpers. The retry tests also
 * change the process-wide time scale, so they restore it through a guard, and their callbacks
 * write into locals that have to outlive the waiting write.
 */
#include "filesizelimit.h"
#include "logcapture.h"
#include "temporarysimhost.h"
#include "testfiles.h"
#include "testbounds.h"
#include "testregistry.h"

#include "util/o1util.h"

#include "vplat/credentialstore.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

using namespace vplat;
using velmora::test::kThreadWorkBoundMs;

namespace {

// A fresh target per call keeps the entries of one test apart, and lets a fault be aimed at one
// entry by its target.
QString newTarget()
{
    return QUuid::createUuid().toString(QUuid::WithBraces);
}

// Returns an empty array when there is no entry. That is not mistaken for an empty secret, whose
// blob still holds the two bytes of its terminating zero.
QByteArray storedBlob(const QString &target, quint32 type)
{
    Credential credential;
    return Host::instance().credentials().read(target, type, &credential) ? credential.blob : QByteArray();
}

}  // namespace

// The agent's entries in the credential manager: their layout, the limits of a write and
// what a read hands out and reports.
class TstCredentialStore : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // The handle through which the tests inject faults; init() passes it on to be set up along
    // with the directory before it is used.
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    // Runs before each data row too, so a test begins with a store of its own.
    // twoWritesTwoEntries() relies on this when it expects exactly two entries.
    void init() { QVERIFY(installTemporarySimHost(m_dir, m_host)); }

    void domainRoundTrip()
    {
        const QString target = newTarget();
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(target, QStringLiteral("CORP\\admin"), QStringLiteral("pä55 w")));
        Credential stored;
        QVERIFY(Host::instance().credentials().read(target, CredTypeDomainVisiblePassword, &stored));
        QCOMPARE(stored.userName, QStringLiteral("CORP\\admin"));
        QCOMPARE(stored.persist, CredPersistLocalMachine);
        QCOMPARE(stored.flags, 0u);
        // UTF-16 with its zero: "pä55 w" is six units.
        QCOMPARE(stored.blob.size(), 14);
        QCOMPARE(stored.blob.right(2), QByteArray(2, '\0'));

        char16_t *user = nullptr;
        char16_t *password = nullptr;
        // A value no call would report. It is still there after the successful read, which shows
        // that the code is written on failure alone.
        long code = -1;
        QString text;
        QVERIFY(O1AgentUtils::O1CredReadDomainCredentials(target, user, password, code, text));
        QCOMPARE(QString::fromUtf16(user), QStringLiteral("CORP\\admin"));
        QCOMPARE(QString::fromUtf16(password), QStringLiteral("pä55 w"));
        QCOMPARE(code, -1L);
        // The read hands out buffers that the caller has to give back. The release also sets the
        // pointer to null, so the variable can serve for another read.
        O1AgentUtils::releaseSecret(user);
        O1AgentUtils::releaseSecret(password);
        QVERIFY(!user && !password);
        // The domain kind is apart from the generic one of the same target.
        QVERIFY(!O1AgentUtils::O1CredDeleteCredentials(target));
        // The generic delete just above failed and left this entry in place, as type and target
        // together name an entry. After this delete the same read finds nothing.
        QVERIFY(O1AgentUtils::O1CredDeleteDomainCredentials(target));
        QVERIFY(!O1AgentUtils::O1CredReadDomainCredentials(target, user, password, code, text));
    }

    void blobLimits_data()
    {
        // A secret takes (units + 1) * 2 bytes, the added unit being the terminating zero: 0 units
        // give 2 bytes, 3 give 8 and 1279 give 2560.
        QTest::addColumn<int>("userUnits");
        QTest::addColumn<int>("secretUnits");
        QTest::addColumn<int>("blobBytes");   // -1: nothing written
        QTest::addColumn<QString>("warning");

        QTest::newRow("empty secret") << 5 << 0 << 2 << QString();
        QTest::newRow("1279 units") << 5 << 1279 << 2560 << QString();
        // One unit more makes 2562 bytes, and the store refuses with code 87. The next row is
        // turned down with a different message, "does not fit", which has no store code in it.
        QTest::newRow("1280 units, store refuses") << 5 << 1280 << -1
                                                   << " Credentials write failed with error code: 87The parameter";
        QTest::newRow("secret of 2560 units") << 5 << 2560 << -1 << "does not fit";
        // With its zero the name takes 512 units, the longest accepted here; a name of 512 units
        // would need 513.
        QTest::newRow("user of 511 units") << 511 << 3 << 8 << QString();
        QTest::newRow("user of 512 units") << 512 << 3 << -1 << "does not fit";
    }

    void blobLimits()
    {
        QFETCH(int, userUnits);
        QFETCH(int, secretUnits);
        QFETCH(int, blobBytes);
        QFETCH(QString, warning);
        const QString target = newTarget();
        LogCapture log;
        const bool written = O1AgentUtils::O1CredWriteKeyVaultCredentials(target, QString(userUnits, QLatin1Char('u')),
                                                                         QString(secretUnits, QLatin1Char('k')));
        // The -1 in the data means that the write fails and no entry exists, which is why the next
        // check compares the blob's size with 0 and not with -1.
        QCOMPARE(written, blobBytes >= 0);
        QCOMPARE(storedBlob(target, CredTypeGeneric).size(), qMax(blobBytes, 0));
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.allText()));
        // The secret consists of the letter k alone, so a piece of it in a log line, even a cut
        // one, would show up here.
        QVERIFY(!log.allText().contains(QStringLiteral("kkk")));
    }

    void missingTargetReportsNotFound()
    {
        char16_t *user = nullptr;
        char16_t *token = nullptr;
        // Starts at 0, so the 1168 below must have come from the call. On success the code is left
        // as it was, which domainRoundTrip() shows.
        long code = 0;
        QString text;
        LogCapture log;
        QVERIFY(!O1AgentUtils::O1CredReadKeyVaultCredentials(newTarget(), user, token, code, text));
        QCOMPARE(code, 1168L);
        QCOMPARE(text, systemMessageText(1168));
        // A failed read hands out no buffers, so there is nothing to release on this path.
        QVERIFY(!user && !token);
        QVERIFY(log.hasLine(QtWarningMsg, " Credentials Read failed with error code: 1168 (" + text + ")"));
        QVERIFY(!O1AgentUtils::O1CredReadBPRTCredentials(newTarget(), token, code, text));
        QVERIFY(log.contains(" BPRT Read failed with error code: 1168 ("));
    }

    void bprtHasNoUser()
    {
        const QString target = newTarget();
        QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(target, QStringLiteral("bprt-token")));
        Credential stored;
        QVERIFY(Host::instance().credentials().read(target, CredTypeGeneric, &stored));
        QVERIFY(stored.userName.isEmpty());
        // Read as a key-vault entry it has an empty user name.
        char16_t *user = nullptr;
        char16_t *secret = nullptr;
        long code = 0;
        QString text;
        QVERIFY(O1AgentUtils::O1CredReadKeyVaultCredentials(target, user, secret, code, text));
        // Holds for a null pointer as well as for an empty text, since fromUtf16() turns null into
        // a null QString and that equals an empty one.
        QCOMPARE(QString::fromUtf16(user), QString());
        QCOMPARE(QString::fromUtf16(secret), QStringLiteral("bprt-token"));
        // Both buffers go back before the second read, which puts a new one into the same
        // variable; the pointer to the first would be lost otherwise.
        O1AgentUtils::releaseSecret(user);
        O1AgentUtils::releaseSecret(secret);
        QVERIFY(O1AgentUtils::O1CredReadBPRTCredentials(target, secret, code, text));
        QCOMPARE(QString::fromUtf16(secret), QStringLiteral("bprt-token"));
        O1AgentUtils::releaseSecret(secret);
    }

    void twoWritesTwoEntries()
    {
        const QString first = newTarget();
        const QString second = newTarget();
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(first, QStringLiteral("a"), QStringLiteral("p")));
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(second, QStringLiteral("a"), QStringLiteral("p")));
        // The same target and type again replaces its entry.
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(second, QStringLiteral("b"), QStringLiteral("q")));
        QList<Credential> entries;
        QVERIFY(Host::instance().credentials().list(&entries));
        // Three writes leave two entries, the third having replaced the second. The listing names
        // entries without their secrets, so the blobs are empty although each write had one.
        QCOMPARE(entries.size(), 2);
        for (const Credential &entry : std::as_const(entries))
            QVERIFY(entry.blob.isEmpty());
    }

    void failedWriteAndDeleteReportTheirCodes()
    {
        const QString target = newTarget();
        // Aimed at this target and used up by one write: the same call further down succeeds.
        QVERIFY(m_host.faults().inject(QStringLiteral("credentials"), QStringLiteral("write"),
                                       {{QStringLiteral("target"), target}}, ErrorAccessDenied));
        LogCapture log;
        QVERIFY(!O1AgentUtils::O1CredWriteBPRTCredentials(target, QStringLiteral("t")));
        QVERIFY(log.contains(" BPRT write failed with error code: 5Access is denied."));
        // The status line carries the last error whether or not the delete succeeded.
        QVERIFY(!O1AgentUtils::O1CredDeleteCredentials(target));
        QVERIFY(log.hasLine(QtDebugMsg, QStringLiteral("Credentials Deletion Status 1168")));
        QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(target, QStringLiteral("t")));
        QVERIFY(O1AgentUtils::O1CredDeleteCredentials(target));
        // The second delete succeeds but logs 1168 again, the code left over from the first. The
        // status line is therefore no sign of whether a delete worked.
        QCOMPARE(log.count(QStringLiteral("Credentials Deletion Status 1168")), 2);
    }

    // A process without a host root has no store at all: each call says so with its own code,
    // and a write is not tried again at the start's pauses, which no later try would change.
    void noHostRootIsFinal()
    {
        CredentialStore none{QString()};
        Credential credential;
        credential.targetName = newTarget();
        // The letter and a terminating zero in UTF-16, four bytes. The literal macro keeps the
        // embedded zeros, where a conversion from a plain C string would stop at the first.
        credential.blob = QByteArrayLiteral("b\0\0\0");
        LogCapture log;
        // Empty until the callback runs, so an answer that did not come differs from the answer 0.
        std::optional<long> code;
        O1AgentUtils::O1CredWriteWithRetries(
            nullptr, [&] { return none.write(credential); }, [&code](long refusal) { code = refusal; });
        // Answered before the call returned.
        QCOMPARE(code, std::optional<long>(long(ErrorNoSuchLogonSession)));
        QVERIFY(!log.contains(QStringLiteral("tried again")));
        for (const auto &call : std::initializer_list<std::function<bool()>>{
                 [&] { return none.read(credential.targetName, CredTypeGeneric, nullptr); },
                 [&] { return none.remove(credential.targetName, CredTypeGeneric); },
                 [&] { return none.list(nullptr); }}) {
            // Cleared before each call, so that the code left by the one before cannot pass for
            // this one's.
            setLastError(0);
            QVERIFY(!call());
            QCOMPARE(lastError(), ErrorNoSuchLogonSession);
        }
    }

    void writeRetries_data()
    {
        // The store's refusals before the write lands (a number past the pauses: never).
        QTest::addColumn<int>("refusals");
        QTest::addColumn<quint32>("code");
        QTest::addColumn<int>("tries");
        QTest::addColumn<long>("answer");
        // Two refusals and then a success make three tries and the answer 0. When the refusals do
        // not end there are six tries, the first and five after pauses, and the answer is the last
        // refusal's code.
        QTest::newRow("written at the third try") << 2 << quint32(ErrorAccessDenied) << 3 << 0L;
        QTest::newRow("refused at every try") << 100 << quint32(ErrorAccessDenied) << 6 << long(ErrorAccessDenied);
        // A refusal that waiting would not cure is not retried: one try, and the code is given
        // before the call returns. The full store in the next row is treated alike.
        QTest::newRow("an invalid parameter, at once") << 100 << quint32(ErrorInvalidParameter) << 1
                                                       << long(ErrorInvalidParameter);
        QTest::newRow("a full store, at once") << 100 << quint32(ErrorDiskFull) << 1 << long(ErrorDiskFull);
    }

    // The tries after a refusal run from a timer: the call returns with the answer still to
    // come and the thread serves its events meanwhile. The secret's wipe comes after the
    // last try and before the answer.
    void writeRetries()
    {
        QFETCH(int, refusals);
        QFETCH(quint32, code);
        QFETCH(int, tries);
        QFETCH(long, answer);
        const double scaleBefore = vplat::timeScale();
        vplat::setTimeScale(0.01);
        // A guard because a failing QVERIFY leaves the function at once; the short scale would
        // otherwise stay in force for the tests that follow.
        const auto scale = qScopeGuard([scaleBefore] { vplat::setTimeScale(scaleBefore); });
        const QString target = newTarget();
        QVERIFY(m_host.faults().inject(QStringLiteral("credentials"), QStringLiteral("write"),
                                       {{QStringLiteral("target"), target}}, code, refusals));
        QStringList steps;
        int tried = 0;
        bool served = false;
        // Declared after the locals that the callbacks write to, so it is destroyed before them.
        // If a check fails while a write still waits, the wipe that follows the owner's end finds
        // its list alive.
        QObject context;
        // Fires once the thread gets back to its event loop, so a set flag shows that events were
        // served between the tries.
        QTimer::singleShot(0, &context, [&served] { served = true; });
        O1AgentUtils::O1CredWriteWithRetries(
            &context,
            [&] {
                ++tried;
                return O1AgentUtils::O1CredWriteBPRTCredentials(target, QStringLiteral("t"));
            },
            [&steps](long given) { steps << QStringLiteral("answer %1").arg(given); },
            [&steps] { steps << QStringLiteral("wipe"); });
        // With one try the answer is in before the call returns and there is nothing to wait for.
        // With more, the call must have returned with one write pending and neither wipe nor
        // answer made.
        if (tries > 1) {
            QVERIFY(steps.isEmpty());
            QCOMPARE(O1AgentUtils::pendingCredentialWrites(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(!steps.isEmpty(), kThreadWorkBoundMs);
            QVERIFY(served);
        }
        // Checks the order as well as the number: one wipe, then one answer, whether the write
        // landed, ran out of tries or was refused at once.
        QCOMPARE(steps, QStringList({QStringLiteral("wipe"), QStringLiteral("answer %1").arg(answer)}));
        QCOMPARE(tried, tries);
        QCOMPARE(O1AgentUtils::pendingCredentialWrites(), 0);
        QCOMPARE(storedBlob(target, CredTypeGeneric).isEmpty(), answer != 0);
    }

    // A stop has each waiting write make its last try at once, keeping its refusal, and a
    // write it starts is tried once. A write whose owner goes first is dropped with its
    // secret wiped and no answer.
    void writesAtAStop()
    {
        // Pauses of seconds: nothing but the stop ends them within the test.
        const double scaleBefore = vplat::timeScale();
        vplat::setTimeScale(1);
        const auto scale = qScopeGuard([scaleBefore] { vplat::setTimeScale(scaleBefore); });
        // The match is empty because the write below takes a new target at each try. The large
        // count outlasts the tries of this test, so no write in it succeeds.
        QVERIFY(m_host.faults().inject(QStringLiteral("credentials"), QStringLiteral("write"), {}, ErrorAccessDenied,
                                       1000000));
        LogCapture log;
        QStringList steps;
        int tried = 0;
        QObject context;
        const auto write = [&tried] {
            ++tried;
            return O1AgentUtils::O1CredWriteBPRTCredentials(newTarget(), QStringLiteral("t"));
        };
        O1AgentUtils::O1CredWriteWithRetries(
            &context, write, [&steps](long given) { steps << QStringLiteral("answer %1").arg(given); },
            [&steps] { steps << QStringLiteral("wipe"); });
        QVERIFY(steps.isEmpty());
        {
            // The last try, the wipe and the answer take place while this object is constructed:
            // the checks that follow run without an event loop. That makes two tries, the first
            // one and the one at the stop.
            const O1AgentUtils::CredWriteStop stop;
            QCOMPARE(steps, QStringList({QStringLiteral("wipe"), QStringLiteral("answer 5")}));
            QCOMPARE(tried, 2);
            // Started while the stop is in force, so its one refusal is final and the count goes
            // to three. No wipe is passed here; that callback can be left out.
            O1AgentUtils::O1CredWriteWithRetries(&context, write,
                                                 [&steps](long given) { steps << QStringLiteral("then %1").arg(given); });
            QCOMPARE(steps.last(), QStringLiteral("then 5"));
            QCOMPARE(tried, 3);
        }
        // Of the three tries so far, the first alone was followed by a pause. The two made under
        // the stop announce none.
        QCOMPARE(log.count(QStringLiteral("tried again in")), 1);
        QCOMPARE(O1AgentUtils::pendingCredentialWrites(), 0);

        steps.clear();
        {
            QObject owner;
            O1AgentUtils::O1CredWriteWithRetries(
                &owner, write, [&steps](long given) { steps << QStringLiteral("answer %1").arg(given); },
                [&steps] { steps << QStringLiteral("wipe"); });
            // The stop ended with its scope, so a refused write waits again. When the owner goes
            // at the closing brace, the wipe runs and the answer does not.
            QCOMPARE(O1AgentUtils::pendingCredentialWrites(), 1);
        }
        QCOMPARE(steps, QStringList({QStringLiteral("wipe")}));
        QCOMPARE(O1AgentUtils::pendingCredentialWrites(), 0);
        QVERIFY(log.contains(QStringLiteral("dropped with its owner before its last try")));
    }

    void storeThatDoesNotReadIsKept_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<quint32>("code");
        QTest::newRow("the store's read fails") << "read" << quint32(ErrorIoDevice);
        QTest::newRow("the disk fills up as it is written") << "full disk" << quint32(ErrorDiskFull);
        // Unlocked, another process's write between a call's load and its save would be lost.
        QTest::newRow("the lock cannot be taken") << "lock" << quint32(ErrorIoDevice);
    }

    // The store holds every entry of the machine: one that is there and does not read is
    // no empty store, and no write replaces it with the new entry alone. Each failure is
    // named by the platform's code, and the entries are all there once it passes.
    void storeThatDoesNotReadIsKept()
    {
        // The fault is a word chosen by the data and picks one of three ways to disturb the store
        // in the block below.
        QFETCH(QString, fault);
        QFETCH(quint32, code);
        CredentialStore store = Host::instance().credentials();
        const QString domain = newTarget();
        const QString keyVault = newTarget();
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(domain, QStringLiteral("CORP\\join"), QStringLiteral("pw")));
        QVERIFY(O1AgentUtils::O1CredWriteKeyVaultCredentials(keyVault, QStringLiteral("app"), QStringLiteral("key")));
        // The file's bytes with two entries of different types in it, the state that the failing
        // calls must leave unchanged.
        const QByteArray before = readFile(store.filePath());

        const QString added = newTarget();
        Credential credential;
        credential.targetName = added;
        credential.blob = QByteArrayLiteral("b\0\0\0");
        {
            std::unique_ptr<FileSizeLimit> fullDisk;
            // A folder in the place of the lock's file: the lock does not open.
            const QString lockFile = m_host.root() + QStringLiteral("/.locks/credentials.lock");
            if (fault == QLatin1String("read")) {
                // Four failures for the four calls below: write, read, remove and list. The fault
                // is then used up, and the write after the block can succeed.
                QVERIFY(m_host.faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                               {{QStringLiteral("path"), store.filePath()}}, code, 4));
            } else if (fault == QLatin1String("lock")) {
                // The removal succeeds only if the file is there, which the two writes above have
                // seen to by taking the lock.
                QVERIFY(QFile::remove(lockFile) && QDir().mkdir(lockFile));
            } else {
                // Half the present size cannot hold the old entries and a new one, so the rewrite
                // breaks off. The limit is lifted when the pointer goes out of scope, before the
                // file is compared.
                fullDisk = std::make_unique<FileSizeLimit>(rlim_t(before.size() / 2));
            }
            // Removes the folder so that the lock opens again after the block. In the other two
            // rows there is no folder at this path, and the failed rmdir changes nothing.
            const auto unlock = qScopeGuard([&lockFile] { QDir().rmdir(lockFile); });
            setLastError(0);
            QVERIFY(!store.write(credential));
            QCOMPARE(lastError(), code);
            // A full disk hinders writing, while a read or a listing can still succeed, so the
            // loop that expects refusals is left out for it.
            if (fault != QLatin1String("full disk")) {
                for (const auto &call : std::initializer_list<std::function<bool()>>{
                         [&] { return store.read(domain, CredTypeDomainVisiblePassword, nullptr); },
                         [&] { return store.remove(keyVault, CredTypeGeneric); },
                         [&] { return store.list(nullptr); }}) {
                    setLastError(0);
                    QVERIFY(!call());
                    QCOMPARE(lastError(), code);
                }
            }
        }
        QCOMPARE(readFile(store.filePath()), before);
        // The same write as before, now with the cause gone. It must land next to the two older
        // entries and not in their place.
        QVERIFY(store.write(credential));
        QList<Credential> entries;
        QVERIFY(store.list(&entries));
        QStringList targets;
        for (const Credential &entry : std::as_const(entries))
            targets << entry.targetName;
        // The targets are random and no order is promised for the listing, so both lists are
        // sorted before they are compared.
        targets.sort();
        QStringList expected{domain, keyVault, added};
        expected.sort();
        QCOMPARE(targets, expected);
    }
};

VELMORA_TEST(TstCredentialStore, "credentialstore")
#include "tst_credentialstore.moc"
