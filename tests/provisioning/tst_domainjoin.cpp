/*
 * Exercises joining a domain, reading back names and domain membership, filling local groups, and
 * opening and deleting directory objects, with a simulated host in place of a real network. Qt
 * Test runs init before and cleanup after each test function and each data row, so a row starts
 * from a new host holding one domain, one account, one OU and one stored credential. The _data
 * slots supply the rows for the slot of the same name. Failures are provoked by wrong input or by
 * faults injected into the host, then checked through the return value, the code and text handed
 * back, the captured log and the state of the directory.
 */
#include "keyvaultfixture.h"
#include "logcapture.h"
#include "testregistry.h"

#include "o1systeminfo.h"
#include "util/o1adsutils.h"

#include "vplat/codes.h"
#include "vplat/errors.h"

#include <QTest>

using namespace vplat;

namespace {

// init creates this OU in the directory. Rows naming OU=Gone rely on that one not being created.
const QString kOu = QStringLiteral("OU=VDI,DC=corp,DC=example");
// Where the computer object must turn up when a join names no OU.
const QString kDefaultContainer = QStringLiteral("CN=Computers,DC=corp,DC=example");

// Expected messages are built from the system's own text for a code, untrimmed, so the comparisons
// include whatever line end that text carries. HRESULT constants are cast to quint32 at the
// callers because they are negative as signed numbers.
QString text(quint32 code)
{
    return systemMessageText(code);
}

}  // namespace

// Joining the domain, local groups and the directory operations, over the host's
// simulated directory.
class TstDomainJoin : public QObject {
    Q_OBJECT

    std::unique_ptr<KeyVaultHost> m_host;
    QString m_target;   // the stored domain account

    // Goes through m_host, so it may be used only between init and cleanup.
    sim::SimHost::Directory &directory() { return m_host->host().directory(); }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<KeyVaultHost>();
        QVERIFY(m_host->isValid());
        // The name a machine keeps when the rename during a join fails, and the one it reports
        // until a restart.
        QVERIFY(m_host->host().machine().setHostName(QStringLiteral("template-1")));
        QVERIFY(directory().addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
        QVERIFY(directory().addAccount(QStringLiteral("CORP"), QStringLiteral("joiner"), QStringLiteral("pw")));
        QVERIFY(directory().addOu(kOu));
        // A new identifier for each run, so a credential stored under an earlier one can't be
        // picked up by accident.
        m_target = QUuid::createUuid().toString(QUuid::WithBraces);
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(m_target, QStringLiteral("CORP\\joiner"), QStringLiteral("pw")));
    }

    void cleanup() { m_host.reset(); }

    void join_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("ou");
        // Null and empty differ here: join tests isNull, so QString() means that nothing is
        // stored, while "" would store an empty password.
        QTest::addColumn<QString>("password");   // of the stored account; null: none stored
        QTest::addColumn<bool>("renameFails");
        QTest::addColumn<int>("result");
        QTest::addColumn<long>("code");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("container");   // where the computer object is then

        QTest::newRow("into the OU") << "CORP" << kOu << "pw" << false << 1 << 0L << QString() << kOu;
        // The domain is given by its DNS name here, yet join still expects the joined domain to
        // read CORP, the short name.
        QTest::newRow("default container") << "corp.example" << QString() << "pw" << false << 1 << 0L << QString()
                                           << kDefaultContainer;
        // A failed rename doesn't undo the join or reach the caller: the result stays 1 with code
        // 0 and no text. Only the log and the name of the computer object tell the difference.
        QTest::newRow("rename fails, still joined") << "CORP" << kOu << "pw" << true << 1 << 0L << QString() << kOu;
        QTest::newRow("bad password") << "CORP" << kOu << "nope" << false << 0 << 1326L
                                      << "Domain join failed with [Error Code: 1326] " + text(1326) << QString();
        QTest::newRow("unknown domain") << "OTHER" << kOu << "pw" << false << 0 << 1355L
                                        << "Domain join failed with [Error Code: 1355] " + text(1355) << QString();
        QTest::newRow("missing OU") << "CORP" << "OU=Gone,DC=corp,DC=example" << "pw" << false << 0 << 2L
                                    << "Domain join failed with [Error Code: 2] " + text(2) << QString();
        // The text differs from the other failures, "Read Credentials failure" instead of "Domain
        // join failed", because the join is never attempted without an account.
        QTest::newRow("no credential") << "CORP" << kOu << QString() << false << 0 << 1168L
                                       << "Domain join Read Credentials failure [Error Code: 1168] " + text(1168)
                                       << QString();
    }

    void join()
    {
        QFETCH(QString, domain);
        QFETCH(QString, ou);
        QFETCH(QString, password);
        QFETCH(bool, renameFails);
        QFETCH(int, result);
        QFETCH(long, code);
        QFETCH(QString, error);
        QFETCH(QString, container);
        QString target = m_target;
        // With a null password the target is a new identifier under which nothing is stored, which
        // gives 1168. Otherwise the row's password replaces the one init stored under m_target:
        // "nope" makes the logon fail with 1326.
        if (password.isNull())
            target = QUuid::createUuid().toString(QUuid::WithBraces);
        else
            QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(target, QStringLiteral("CORP\\joiner"), password));
        if (renameFails)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("identity"), QStringLiteral("setComputerNameEx"), {},
                                                   ErrorAccessDenied));
        // Created after the credential is written and just before the call, so that the checks
        // below look at the output of the join.
        LogCapture log;
        long errorCode = 0;
        QString errorText;
        const bool useKeyVault = false;
        QCOMPARE(O1AgentUtils::o1JoinDomainHelper(target, domain, ou, QStringLiteral("DESK-7"), errorCode, errorText,
                                                  QString(), useKeyVault),
                 result);
        QCOMPARE(errorCode, code);
        QCOMPARE(errorText, error);
        // This is a plain substring search, so a log line containing the letters "pw" in any other
        // word would fail it too.
        QVERIFY(!log.allText().contains(QStringLiteral("pw")));
        if (renameFails)
            QVERIFY(log.contains(QStringLiteral("Set computer name failed with error: [Access is denied.")));
        if (result == 1) {
            // Not yet joined before: leaving the old domain failed and was only logged.
            QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("NetUnjoinDomain error:  2692")));
            QCOMPARE(directory().joinedDomain(), QStringLiteral("CORP"));
            // The computer object carries the name the machine had at the join: DESK-7 after a
            // successful rename, which is then also pending until the restart, or template-1 with
            // nothing pending when the rename was denied.
            const QString name = renameFails ? QStringLiteral("template-1") : QStringLiteral("DESK-7");
            QVERIFY(directory().computerExists(container, name));
            QCOMPARE(m_host->host().machine().pendingComputerName(), renameFails ? QString() : name);
        } else {
            QVERIFY(directory().joinedDomain().isEmpty());
        }
    }

    // After the join the restart brings the new name in the domain's DNS domain.
    void rebootAppliesTheNameAndSuffix()
    {
        long code = 0;
        QString error;
        QCOMPARE(O1AgentUtils::o1JoinDomainHelper(m_target, QStringLiteral("CORP"), kOu, QStringLiteral("DESK-7"), code,
                                                  error, QString(), false),
                 1);
        // The join alone changes nothing here: until the restart the machine reports its old name
        // without a suffix.
        QCOMPARE(O1SystemInfo::getFQDN(), QStringLiteral("template-1"));
        QVERIFY(m_host->host().machine().reboot());
        QCOMPARE(O1SystemInfo::getFQDN(), QStringLiteral("DESK-7.corp.example"));
        QVERIFY(m_host->host().machine().pendingComputerName().isEmpty());
        QString domain;
        QVERIFY(O1AgentUtils::o1IsMachineInDomain(domain));
        QCOMPARE(domain, QStringLiteral("CORP"));
        QString dns;
        QVERIFY(O1SystemInfo::getDomainFQDN(QStringLiteral("CORP"), dns));
        QCOMPARE(dns, QStringLiteral("corp.example"));
        LogCapture log;
        // The failed lookup must leave its output argument alone: dns still holds corp.example
        // from the successful call above.
        QVERIFY(!O1SystemInfo::getDomainFQDN(QStringLiteral("NOPE"), dns));
        QCOMPARE(dns, QStringLiteral("corp.example"));
        QVERIFY(log.contains(QStringLiteral("Failed to get FQDN for DN error  1355")));
    }

    void joinThroughTheKeyVault()
    {
        QVERIFY(m_host->mapProgramsToStub());
        QVERIFY(m_host->installShippedScript());
        QVERIFY(directory().addKeyVault(QStringLiteral("kv"), QStringLiteral("app"), QStringLiteral("key"),
                                        QStringLiteral("CORP\\joiner"), QStringLiteral("pw")));
        // This credential holds the application id and key for the vault, not a domain account.
        // The account used for the join, CORP\joiner, comes out of the vault.
        const QString target = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("app"), QStringLiteral("key"));
        long code = 0;
        QString error;
        QCOMPARE(O1AgentUtils::o1JoinDomainHelper(target, QStringLiteral("CORP"), kOu, QStringLiteral("DESK-8"), code,
                                                  error, QStringLiteral("kv"), true),
                 1);
        QVERIFY(directory().computerExists(kOu, QStringLiteral("DESK-8")));
        // A vault that does not know the application: the fetch's text, no code.
        code = 0;
        // The target is the same valid credential as before. Only the vault name differs, so the
        // failure arises in the fetch and not in reading the credential.
        QCOMPARE(O1AgentUtils::o1JoinDomainHelper(target, QStringLiteral("CORP"), kOu, QStringLiteral("DESK-8"), code,
                                                  error, QStringLiteral("other"), true),
                 0);
        QCOMPARE(code, 0L);
        QVERIFY2(error.startsWith(QStringLiteral("Key Vault Read Credentials failure: No key vault named other")),
                 qPrintable(error));
    }

    void workgroupIsNoDomain()
    {
        QString name;
        // The answer is false, but the name is still filled in, with the workgroup, so callers
        // must go by the return value and not by whether the name is empty.
        QVERIFY(!O1AgentUtils::o1IsMachineInDomain(name));
        QCOMPARE(name, QStringLiteral("WORKGROUP"));
    }

    void localGroups()
    {
        QVERIFY(directory().addLocalGroup(QStringLiteral("Remote Desktop Users")));
        QString error;
        // The group was created as "Remote Desktop Users" and is addressed in lower case: the
        // existing group has to be found regardless of case.
        QVERIFY(O1AgentUtils::o1LocalGroupAddMembers(QStringLiteral("remote desktop users"), QStringLiteral("CORP\\joiner"),
                                                     error));
        // The existing group is no failure, but its text stays.
        QCOMPARE(error, "[Error Code: 1379] " + text(1379));
        QCOMPARE(directory().groupMembers(QStringLiteral("Remote Desktop Users")), QStringList{"CORP\\joiner"});
        error.clear();
        // Adding the same member twice is a failure, unlike a group that already exists, and its
        // text 1378 stands alone without the 1379 of the group.
        QVERIFY(!O1AgentUtils::o1LocalGroupAddMembers(QStringLiteral("Remote Desktop Users"),
                                                      QStringLiteral("CORP\\joiner"), error));
        QCOMPARE(error, "[Error Code: 1378] " + text(1378));
        error.clear();
        // Nobody created Helpdesk beforehand, so this call has to create the group itself, and no
        // text about an existing group appears.
        QVERIFY(O1AgentUtils::o1LocalGroupAddMembers(QStringLiteral("Helpdesk"), QStringLiteral("CORP\\joiner"), error));
        QVERIFY(error.isEmpty());
        QCOMPARE(directory().groupMembers(QStringLiteral("Helpdesk")), QStringList{"CORP\\joiner"});
        QVERIFY(!O1AgentUtils::o1LocalGroupAddMembers(QStringLiteral("Helpdesk"), QStringLiteral("CORP\\ghost"), error));
        QCOMPARE(error, "[Error Code: 1332] " + text(1332));
    }

    void connectionTest_data()
    {
        QTest::addColumn<QString>("ou");
        QTest::addColumn<QString>("password");   // null: no credential stored
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");

        QTest::newRow("opens") << kOu << "pw" << true << QString();
        // The code is printed as a signed decimal: 0x80072030 appears as -2147016656. The logon
        // failure in the next row is 0x8007052E, whose low 16 bits are 1326, the code a join with
        // a bad password gives.
        QTest::newRow("missing OU") << "OU=Gone,DC=corp,DC=example" << "pw" << false
                                    << "Error: " + text(quint32(HrDsNoSuchObject)) + " (Code: -2147016656)";
        QTest::newRow("bad password") << kOu << "nope" << false
                                      << "Error: " + text(quint32(HrLogonFailure)) + " (Code: -2147023570)";
        // A missing credential leaves the caller's text untouched. It shows only in the log, which
        // the end of connectionTest checks for 1168.
        QTest::newRow("no credential") << kOu << QString() << false << "unchanged";
        // A store that did not read says so: an empty text is a credential that is not there.
        QTest::newRow("credential unread") << kOu << "pw" << false
                                           << "Could not read Credential from Secure Store[Error Code:1117 (" + text(1117)
                                                  + ")";
    }

    void connectionTest()
    {
        QFETCH(QString, ou);
        QFETCH(QString, password);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QString target = QUuid::createUuid().toString(QUuid::WithBraces);
        if (!password.isNull())
            QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(target, QStringLiteral("CORP\\joiner"), password));
        // The fault is chosen by the row's name, so renaming that row means changing this string
        // as well.
        if (QString(QTest::currentDataTag()) == QLatin1String("credential unread"))
            QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("read"),
                                                   {{QStringLiteral("target"), target}}, 1117));
        LogCapture log;
        // A marker rather than an empty string, so that a call that clears the text can be told
        // from one that leaves it alone.
        QString errorText = QStringLiteral("unchanged");
        QCOMPARE(O1AgentADSUtils::conectADsOpenObject(target, ou, errorText, QString(), false), ok);
        QCOMPARE(errorText, ok ? QStringLiteral("unchanged") : error);
        if (password.isNull())
            QVERIFY(log.contains(QStringLiteral("Could not read Credential from Secure Store[Error Code:1168 (")));
    }

    void removal_data()
    {
        QTest::addColumn<QString>("machine");
        // An empty list is a computer object without children, whereas the single entry "none"
        // means that no object is created.
        QTest::addColumn<QStringList>("children");   // of the computer object; none: no object
        QTest::addColumn<QString>("fault");          // directory operation that fails
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("error");

        QTest::newRow("subtree") << "DESK-9" << QStringList{"CN=Volume"} << QString() << 1 << QString();
        QTest::newRow("missing object") << "DESK-9" << QStringList{"none"} << QString() << 0
                                        << "Failed to get machine: " + text(quint32(HrDsNoSuchObject));
        // When the recursive deletion isn't available, a plain deletion is tried instead. It works
        // on an object without children and fails on one with children, as the next row shows with
        // the non-leaf error in place of the injected access denial.
        QTest::newRow("fallback on a leaf") << "DESK-9" << QStringList() << "queryDeleteOps" << 1 << QString();
        QTest::newRow("failing fallback") << "DESK-9" << QStringList{"CN=Volume"} << "queryDeleteOps" << 0
                                          << "Failed to delete machine: " + text(quint32(HrDsCantOnNonLeaf));
        // Once the recursive deletion is available but fails, there is no fallback: even a
        // childless object, which a plain deletion could remove, ends in an error.
        QTest::newRow("failing recursive delete") << "DESK-9" << QStringList() << "deleteObject" << 0
                                                  << "Failed to delete machine container: " + text(quint32(HrAccessDenied));
        QTest::newRow("not a computer name") << "a,b" << QStringList() << QString() << 0
                                             << "Failed to get machine: " + text(87);
    }

    void removal()
    {
        QFETCH(QString, machine);
        QFETCH(QStringList, children);
        QFETCH(QString, fault);
        QFETCH(int, result);
        QFETCH(QString, error);
        const bool present = children != QStringList{"none"};
        // For the name "a,b" the list is empty, so an object of that name does exist, and the
        // refusal can't be put down to a missing one.
        if (present)
            QVERIFY(directory().addComputer(kOu, machine, children));
        if (!fault.isEmpty())
            QVERIFY(m_host->host().faults().inject(QStringLiteral("directory"), fault, {}, HrAccessDenied));
        // A name that is refused reaches neither the credential store nor the directory:
        // faults on the container it would open and on the credential it would read stay
        // pending.
        const bool refused = machine == QLatin1String("a,b");
        if (refused) {
            QVERIFY(m_host->host().faults().inject(QStringLiteral("directory"), QStringLiteral("openContainer"),
                                                   {{QStringLiteral("path"), QStringLiteral("LDAP://") + kOu}}, HrFail));
            QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("read"),
                                                   {{QStringLiteral("target"), m_target}}, 5));
        }
        // An injected fault counts as pending until an operation hits it. The refused row has no
        // fault of its own, so the count is exactly the two injected above, and an unchanged count
        // after the call proves that neither was reached.
        const int pendingBefore = m_host->host().faults().pending();
        long code = 0;
        QString errorText;
        QCOMPARE(O1AgentADSUtils::o1RemoveMachineFromAD(m_target, kOu, machine, code, errorText, QString(), false),
                 result);
        QCOMPARE(errorText, error);
        if (result == 1)
            QVERIFY(!directory().computerExists(kOu, machine));
        if (refused) {
            QCOMPARE(pendingBefore, 2);
            QCOMPARE(m_host->host().faults().pending(), pendingBefore);
        }
        else if (fault == QLatin1String("queryDeleteOps") && result == 0)
            QVERIFY(directory().computerExists(kOu, machine));
    }

    void removalWithoutCredential_data()
    {
        QTest::addColumn<bool>("keyVault");
        QTest::addColumn<qint64>("readFault");   // 0: the credential is not there
        QTest::addColumn<QString>("error");
        QTest::newRow("domain credential gone")
            << false << qint64(0) << "Remove from Domain Read Credentials failure [Error Code: 1168] " + text(1168);
        QTest::newRow("key-vault credential gone")
            << true << qint64(0) << "Key Vault Read Credentials failure [Error Code: 1168] " + text(1168);
        QTest::newRow("key-vault credential unread")
            << true << qint64(1117) << "Key Vault Read Credentials failure [Error Code: 1117] " + text(1117);
    }

    // A removal whose credential does not read answers with the read's code: the deletion's
    // answer never carries 0, the code of a removal done, for one that failed.
    void removalWithoutCredential()
    {
        QFETCH(bool, keyVault);
        QFETCH(qint64, readFault);
        QFETCH(QString, error);
        // Nothing is stored under this target, which gives 1168. A row with a read fault stores a
        // credential first, so that the injected code, 1117, is the only reason for the failure.
        QString target = QStringLiteral("{gone}");
        if (readFault) {
            target = KeyVaultHost::storeKeyVaultCredential(QStringLiteral("app"), QStringLiteral("key"));
            QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("read"),
                                                   {{QStringLiteral("target"), target}}, readFault));
        }
        long code = 0;
        QString errorText;
        // No DESK-9 object, vault or script is set up: the credential has to fail before any of
        // them matters, or the text would be a different one.
        QCOMPARE(O1AgentADSUtils::o1RemoveMachineFromAD(target, kOu, QStringLiteral("DESK-9"), code, errorText,
                                                        keyVault ? QStringLiteral("kv") : QString(), keyVault),
                 0);
        QCOMPARE(code, readFault ? long(readFault) : 1168L);
        QCOMPARE(errorText, error);
    }

    void commonNameEscapesSpecials()
    {
        QCOMPARE(O1AgentADSUtils::commonName(QStringLiteral("DESK-1")), QStringLiteral("CN=DESK-1"));
        QCOMPARE(O1AgentADSUtils::commonName(QStringLiteral("#a,b+c=d ")), QStringLiteral("CN=\\#a\\,b\\+c\\=d\\ "));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file
// and not in a header.
VELMORA_TEST(TstDomainJoin, "domainjoin")
#include "tst_domainjoin.moc"
