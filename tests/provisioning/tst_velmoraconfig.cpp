/*
 * Reads deployment configuration files into a record and checks the record, the credentials
 * written to the host's store and the log. A read fills the fields, stores a domain or key-vault
 * credential under a key kept in the record, and overwrites the secrets in the record with zeros,
 * so the tests fetch the real values back through that key. Other tests cover repeated, missing
 * and unreadable files, the choice of script paths, and domain join and removal against a
 * simulated directory. Each test function and data row gets its own host, so stored credentials
 * never pass between them.
 */
#include "logcapture.h"
#include "modulefixture.h"
#include "testpaths.h"
#include "testregistry.h"

#include "util/o1path.h"
#include "util/o1util.h"
#include "util/o1velmoraconfigmgr.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/host.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

namespace {

// The fixtures are read from the source tree, so the path does not depend on the folder the test
// runs in.
QString configFixture(const QString &name)
{
    return velmora::test::sourceDir() + QStringLiteral("/tests/provisioning/fixtures/") + name;
}

// The record's fields by their names, for the rows to name what they expect.
QVariantMap configFields(const O1VelmoraConfigMgr &c)
{
    QVariantList groups;
    // Each group becomes a list of domain, account and local group, in the order configGroup uses;
    // another order would make equal groups compare as different.
    for (const auto &g : c.localGroupInfo)
        groups << QStringList{g.domain, g.domainAccountName, g.localGroup};
    // The script entries hold the reboot flag first and the stop flag second. The credential keys
    // and configUnread are not in this map, so tests that compare whole maps check those on their
    // own.
    return {{"adminUserName", c.adminUserName},
            {"adminDomain", c.adminDomain},
            {"adminPassword", c.adminPassword},
            {"domainFQDN", c.domainFQDN},
            {"domainOU", c.domainOU},
            {"localGroupInfo", groups},
            {"doNotJoinDomain", c.doNotJoinDomain},
            {"velmoraConfigPresent", c.velmoraConfigPresent},
            {"useSecureCredentials", c.useSecureCredentials},
            {"doNotResizeDisk", c.doNotResizeDisk},
            {"gpuDriverFileName", c.gpuDriverFileName},
            {"customScriptRunOnResume", c.customScriptRunOnResume},
            {"aadPackageName", c.aadPackageName},
            {"doNotJoinAAD", c.doNotJoinAAD},
            {"templateJoinOU", c.templateJoinOU},
            {"needsTemplateJoin", c.needsTemplateJoin},
            {"useSecureKeyVaultCredentials", c.useSecureKeyVaultCredentials},
            {"keyVaultAppId", c.keyVaultAppId},
            {"keyVaultAppKey", c.keyVaultAppKey},
            {"keyVaultName", c.keyVaultName},
            {"setupComplete", QVariantList{c.setupCompleteScript.needsReboot, c.setupCompleteScript.stopOnFailure}},
            {"runOnce", QVariantList{c.runOnceScript.needsReboot, c.runOnceScript.stopOnFailure}},
            {"preSetupStopOnFailure", c.preSetupCompleteScript.stopOnFailure},
            {"customStartupStopOnFailure", c.customStartupScript.stopOnFailure}};
}

// Returns a list with a single group, so that several can be joined with the stream operator:
// three calls give three entries side by side, not lists inside a list.
QVariantList configGroup(const char *domain, const char *account, const char *group)
{
    return {QStringList{QLatin1String(domain), QLatin1String(account), QLatin1String(group)}};
}

// The user name of the domain credential under the target; empty when there is none.
QString configDomainUser(const QString &target, QString *password = nullptr)
{
    // The read hands out two buffers through these pointers, and the caller has to give each of
    // them back with releaseSecret.
    char16_t *user = nullptr;
    char16_t *secret = nullptr;
    long code = 0;
    QString text;
    // An empty target means that no credential was written, so the store is not asked. On this way
    // out the password is left as the caller set it.
    if (target.isEmpty() || !O1AgentUtils::O1CredReadDomainCredentials(target, user, secret, code, text))
        return QString();
    // The texts are copied before the buffers are released; the pointers must not be used after
    // that.
    const QString name = QString::fromUtf16(user);
    if (password)
        *password = QString::fromUtf16(secret);
    O1AgentUtils::releaseSecret(user);
    O1AgentUtils::releaseSecret(secret);
    return name;
}

}  // namespace

// The deployment configuration file read into its record, its credentials in the host's
// credential store, its directory operations over the simulated directory.
class TstVelmoraConfig : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

private Q_SLOTS:
    // A new host for each row brings an empty credential store, so a credential found by a row was
    // written by that row.
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
    }

    void cleanup() { m_host.reset(); }

    // A row names only the fields it is about, and read() compares just those. The columns after
    // them say which credential must be in the store afterwards.
    void read_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QString>("domainUser");   // of the credential written; empty: none
        QTest::addColumn<QString>("domainPassword");
        QTest::addColumn<bool>("keyVaultCredential");

        QVariantList fullGroups = configGroup("CORP", "alice", "Administrators");
        // The list keeps the file's order, a group without a domain and a repeated group, so three
        // entries are expected and not two.
        fullGroups << configGroup("", "bob", "Remote Desktop Users") << configGroup("CORP", "alice", "Administrators");
        // Spaces around the values stay in the record, but the stored user name is built from the
        // trimmed domain: " CORP " and "joiner" give CORP\joiner. The password " pass wd " keeps
        // its spaces in the store, and its nine characters become nine zeros in the record.
        QTest::newRow("every component")
            << "full.xml"
            << QVariantMap{{"adminDomain", " CORP "},
                           {"adminUserName", "joiner"},
                           {"adminPassword", QString(9, QLatin1Char('0'))},
                           {"domainOU", " OU=VDI,DC=corp,DC=example "},
                           {"domainFQDN", "corp.example"},
                           {"doNotJoinDomain", false},
                           {"useSecureCredentials", false},
                           {"needsTemplateJoin", true},
                           {"templateJoinOU", "OU=Templates,DC=corp,DC=example"},
                           {"aadPackageName", "aadjoin.ppkg"},
                           {"localGroupInfo", fullGroups},
                           {"doNotResizeDisk", true},
                           {"preSetupStopOnFailure", true},
                           {"gpuDriverFileName", " driver.zip "},
                           {"setupComplete", QVariantList{true, true}},
                           {"runOnce", QVariantList{true, false}},
                           {"customScriptRunOnResume", true},
                           {"customStartupStopOnFailure", true}}
            << "CORP\\joiner" << " pass wd " << false;
        QTest::newRow("name case, attribute case")
            << "namecase.xml" << QVariantMap{{"domainFQDN", "corp.example"}, {"aadPackageName", QString()}}
            << QString() << QString() << false;
        // The component is still found inside an element the reader does not know: its template
        // join is read, while the domain name stays empty.
        QTest::newRow("component inside an unknown one")
            << "nested.xml"
            << QVariantMap{{"domainFQDN", QString()}, {"needsTemplateJoin", true}, {"templateJoinOU", "OU=Inner"}}
            << QString() << QString() << false;
        // Only useSecureCredentials comes out true here; the other three flags stay false, and
        // neither kind of credential is written.
        QTest::newRow("usesecurecredentials 2, numbers that are none")
            << "usesecure.xml"
            << QVariantMap{{"useSecureCredentials", true},
                           {"useSecureKeyVaultCredentials", false},
                           {"doNotJoinDomain", false},
                           {"doNotJoinAAD", false}}
            << QString() << QString() << false;
        // Without a domain the stored user name is the bare "late", with no backslash before it.
        // The eight characters of "secret12" leave eight zeros.
        QTest::newRow("credentials outside their section")
            << "outside.xml"
            << QVariantMap{{"adminUserName", "late"}, {"adminPassword", "00000000"}, {"domainFQDN", "corp.example"}}
            << "late" << "secret12" << false;
        // With a full set of key-vault values only the vault credential is written. The domain
        // password is wiped all the same, and so are the id of eight characters and the key of
        // twelve.
        QTest::newRow("key-vault trio excludes the domain write")
            << "keyvault.xml"
            << QVariantMap{{"keyVaultName", "corp-vault"},
                           {"keyVaultAppId", "00000000"},
                           {"keyVaultAppKey", "000000000000"},
                           {"adminPassword", "00000000"}}
            << QString() << QString() << true;
        QTest::newRow("no domain credentials, none written")
            << "scriptsonly.xml" << QVariantMap{{"runOnce", QVariantList{false, true}}, {"adminUserName", QString()}}
            << QString() << QString() << false;
        // A flag set in one script's section must not carry over to the next: setupComplete needs
        // a reboot, and runOnce keeps both its flags false.
        QTest::newRow("sections closed by end tags")
            << "sections.xml"
            << QVariantMap{{"setupComplete", QVariantList{true, false}},
                           {"customScriptRunOnResume", false},
                           {"runOnce", QVariantList{false, false}}}
            << QString() << QString() << false;
        // The package name after the closed component is expected too, which shows that the reader
        // went on in the right place.
        QTest::newRow("adjacent end tags end the component")
            << "adjacent.xml"
            << QVariantMap{{"localGroupInfo", configGroup("CORP", "carol", "Users")}, {"aadPackageName", "after.ppkg"}}
            << QString() << QString() << false;
        // What was read before the bad element still counts: the credential is written, "pw"
        // becomes two zeros and the read reports success. The package name stays empty.
        QTest::newRow("value with a child element ends the scan")
            << "malformed.xml"
            << QVariantMap{{"adminUserName", "joiner"}, {"adminPassword", "00"}, {"aadPackageName", QString()}}
            << "joiner" << "pw" << false;
    }

    // Reads one fixture and follows its secrets: they must be in the credential store, be zeros in
    // the record, and be absent from the log.
    void read()
    {
        QFETCH(QString, fixture);
        QFETCH(QVariantMap, expected);
        QFETCH(QString, domainUser);
        QFETCH(QString, domainPassword);
        QFETCH(bool, keyVaultCredential);

        O1VelmoraConfigMgr config;
        // Copied before the read, so that the check further down can show the password did not
        // reach an earlier copy of the record.
        const O1VelmoraConfigMgr copy = config;
        LogCapture log;
        QVERIFY(config.readVelmoraConfig(configFixture(fixture)));
        const QVariantMap fields = configFields(config);
        // Goes through the row's fields only. A name that configFields does not know gives an
        // invalid value and fails the row, with the name as the message.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(fields.value(it.key()) == it.value(), qPrintable(it.key()));
        QVERIFY(config.velmoraConfigPresent);

        QString password;
        // For a row without a domain credential the key is empty, the helper returns at once, and
        // both texts compare as empty.
        QCOMPARE(configDomainUser(config.credentialsKey, &password), domainUser);
        QCOMPARE(password, domainPassword);
        // The key is set exactly when a credential was written, so an empty key can be taken to
        // mean that there is none.
        QCOMPARE(config.credentialsKey.isEmpty(), domainUser.isEmpty());
        QCOMPARE(config.keyVaultCredentialsKey.isEmpty(), !keyVaultCredential);
        // The record holds only zeros by now, so the id and the key are read back from the store
        // to show that the true values went there.
        if (keyVaultCredential) {
            char16_t *appId = nullptr;
            char16_t *appKey = nullptr;
            long code = 0;
            QString text;
            QVERIFY(O1AgentUtils::O1CredReadKeyVaultCredentials(config.keyVaultCredentialsKey, appId, appKey, code,
                                                                text));
            QCOMPARE(QString::fromUtf16(appId), QStringLiteral("app-1234"));
            QCOMPARE(QString::fromUtf16(appKey), QStringLiteral("appkey-98765"));
            O1AgentUtils::releaseSecret(appId);
            O1AgentUtils::releaseSecret(appKey);
        }
        // Each wiped text keeps its length: the expected value is built from as many zeros as the
        // field has characters. An empty field passes, as it has nothing to wipe.
        for (const QString &secret : {config.adminPassword, config.keyVaultAppId, config.keyVaultAppKey})
            QCOMPARE(secret, QString(secret.size(), QLatin1Char('0')));
        QVERIFY(copy.adminPassword.isEmpty());
        // The list holds the secrets of several fixtures, and each row checks all of them against
        // its log.
        for (const char *secret : {"pass wd", "secret12", "domainpw", "appkey-98765", "app-1234"})
            QVERIFY2(!log.allText().contains(QLatin1String(secret)), secret);
    }

    // A copy that shares the password's storage sees the wipe too.
    void wipeReachesSharedCopies()
    {
        O1VelmoraConfigMgr config;
        // This call allocates the text. The data of a QStringLiteral is read-only, and a wipe in
        // place could not write to it.
        config.adminPassword = QString::fromLatin1("hunter22");
        config.domainFQDN = QStringLiteral("corp.example");
        // Qt strings share their storage until one of them is changed, so this copy points at the
        // same characters as the record's password. Changing it before the wipe would give it a
        // storage of its own.
        const QString shared = config.adminPassword;
        config.wipeSecretString();
        // Eight characters become eight zeros in both strings, while the domain name is emptied
        // instead of being overwritten.
        QCOMPARE(config.adminPassword, QStringLiteral("00000000"));
        QCOMPARE(shared, QStringLiteral("00000000"));
        QVERIFY(config.domainFQDN.isEmpty());
    }

    // A second read keeps what the file does not name, but not the texts and the list; a
    // file that is missing or cannot be opened changes nothing but, when missing, the mark
    // that a configuration is present.
    void secondReadAndMissingFile()
    {
        O1VelmoraConfigMgr config;
        QVERIFY(config.readVelmoraConfig(configFixture(QStringLiteral("full.xml"))));
        // Kept to compare after the next read, whose file brings no domain credentials and so
        // writes none.
        const QString key = config.credentialsKey;
        QVERIFY(config.readVelmoraConfig(configFixture(QStringLiteral("scriptsonly.xml"))));
        // The first file's credential stays reachable, although the user name and password fields
        // are emptied by the second read.
        QCOMPARE(config.credentialsKey, key);
        QCOMPARE(config.aadPackageName, QStringLiteral("aadjoin.ppkg"));
        QVERIFY(config.doNotResizeDisk);
        QVERIFY(config.setupCompleteScript.needsReboot);
        // Unlike the reboot flag of the set-up script, this flag does not survive a read of a file
        // that leaves it out.
        QVERIFY(!config.preSetupCompleteScript.stopOnFailure);
        for (const QString &text : {config.adminUserName, config.adminDomain, config.adminPassword, config.domainFQDN,
                                    config.domainOU})
            QVERIFY(text.isEmpty());
        QVERIFY(config.localGroupInfo.isEmpty());

        // The full file is read once more so that the record has something to lose when the
        // missing file is tried.
        QVERIFY(config.readVelmoraConfig(configFixture(QStringLiteral("full.xml"))));
        LogCapture log;
        QVERIFY(!config.readVelmoraConfig(configFixture(QStringLiteral("none.xml"))));
        // Only the mark is cleared: the domain name and all three groups of the last good read are
        // still there.
        QVERIFY(!config.velmoraConfigPresent);
        QCOMPARE(config.domainFQDN, QStringLiteral("corp.example"));
        QCOMPARE(config.localGroupInfo.size(), 3);
        QVERIFY(log.contains(QStringLiteral(" does not exist, domain join will not be attempted ")));

        // Sets the mark again, which the missing file had cleared, so that the comparison below
        // covers it as well.
        QVERIFY(config.readVelmoraConfig(configFixture(QStringLiteral("full.xml"))));
        const QVariantMap before = configFields(config);
        // A folder under this name exists but cannot be opened as a file, which makes it a
        // different case from a missing one.
        const QString folder = m_host->root() + QStringLiteral("/folder.xml");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(!config.readVelmoraConfig(folder));
        QCOMPARE(configFields(config), before);
        QVERIFY(log.contains(QStringLiteral("Couldn't open ")));
    }

    // Pairs a platform error with whether it means that the file is absent. The two "not found"
    // codes do; the others leave open whether a configuration is there.
    void lookThatFails_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("absent");
        QTest::newRow("I/O error") << int(vplat::ErrorIoDevice) << false;
        QTest::newRow("access denied") << int(vplat::ErrorAccessDenied) << false;
        QTest::newRow("no handle left") << int(vplat::ErrorNotEnoughMemory) << false;
        QTest::newRow("file not found") << int(vplat::ErrorFileNotFound) << true;
        QTest::newRow("path not found") << int(vplat::ErrorPathNotFound) << true;
    }

    // A configuration file that is there and does not read is not taken for a missing
    // one: the record, its mark of a configuration included, stays as it was, and the
    // next read takes the file. Only the platform's "not found" makes it absent.
    void lookThatFails()
    {
        QFETCH(int, code);
        QFETCH(bool, absent);
        const QString path = configFixture(QStringLiteral("full.xml"));
        O1VelmoraConfigMgr config;
        // A different file is read first, so the record has known contents and its mark is set; a
        // change made by the failing read would then show.
        QVERIFY(config.readVelmoraConfig(configFixture(QStringLiteral("scriptsonly.xml"))));
        const QVariantMap before = configFields(config);
        // The fault is tied to this path and to the reading of a regular file. The read at the end
        // of the test succeeds, so it must have been used up by then.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                               {{"path", path}}, code));
        LogCapture log;
        QVERIFY(!config.readVelmoraConfig(path));
        // This flag lets a caller tell "could not be read" from "not there", as the read returns
        // false for both.
        QCOMPARE(config.configUnread, !absent);
        // Starts from the state before the failed read; for an absent file the mark is the one
        // field that may differ.
        QVariantMap expected = before;
        if (absent)
            expected.insert(QStringLiteral("velmoraConfigPresent"), false);
        QCOMPARE(configFields(config), expected);
        // The two log lines exclude each other: an absent file is reported as such, and for the
        // other codes the platform's number is logged.
        QCOMPARE(log.contains(QStringLiteral(" does not exist, domain join will not be attempted ")), absent);
        QCOMPARE(log.contains(QStringLiteral("Error: %1").arg(code)), !absent);

        // Nothing may be left over from the failure: the same record takes the file on the next
        // try and clears the flag.
        QVERIFY(config.readVelmoraConfig(path));
        QVERIFY(!config.configUnread);
        QVERIFY(config.velmoraConfigPresent);
        QCOMPARE(config.domainFQDN, QStringLiteral("corp.example"));
    }

    // A new record already has its script paths, so one is made before the .ps1 files exist and
    // another after, and the two are compared.
    void scriptPaths()
    {
        const QString config = O1Path::instance()->getConfigPath();
        O1VelmoraConfigMgr without;
        // With no PowerShell file present, the set-up and run-once scripts fall back to .cmd. The
        // other two name a .ps1 file even though none was created here.
        QCOMPARE(without.setupCompleteScript.scriptPath, config + QStringLiteral("/VLSetupComplete.cmd"));
        QCOMPARE(without.runOnceScript.scriptPath, config + QStringLiteral("/VLRunOnce.cmd"));
        QCOMPARE(without.customStartupScript.scriptPath, config + QStringLiteral("/VLCustomStartup.ps1"));
        // This script is looked for in the scripts folder, not in the configuration folder like
        // the other three.
        QCOMPARE(without.preSetupCompleteScript.scriptPath,
                 O1Path::instance()->getScriptsPath() + QStringLiteral("/VLPreSetupComplete.ps1"));
        // Opening for writing creates an empty file, and that is enough, as only its presence
        // matters. Each file is closed when its object goes out of scope.
        for (const char *name : {"/VLSetupComplete.ps1", "/VLRunOnce.ps1"}) {
            QFile file(config + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        O1VelmoraConfigMgr with;
        // The .ps1 file now takes the place of the .cmd one under the same base name.
        QCOMPARE(with.setupCompleteScript.scriptPath, config + QStringLiteral("/VLSetupComplete.ps1"));
        QCOMPARE(with.runOnceScript.scriptPath, config + QStringLiteral("/VLRunOnce.ps1"));
    }

    // A join without a domain is refused before the directory is asked; with a vault
    // name and no vault credential the domain credential serves, the vault still named.
    void joinAndRemoval()
    {
        O1VelmoraConfigMgr config;
        // An odd starting value, so the check below can tell a code left alone from one that was
        // set to zero.
        long code = 7;
        QString text;
        // The return value 0 means failure and 1 success, which is the reverse of the platform's
        // usual error codes. The refusal gives its reason in the text only.
        QCOMPARE(config.performDomainJoinOperation(QStringLiteral("DESK-1"), code, text), 0);
        QCOMPARE(code, 7L);
        QCOMPARE(text, QStringLiteral("Required Domain join details not provided in VelmoraConfig.xml"));

        vplat::sim::SimHost::Directory &directory = m_host->host().directory();
        const QString ou = QStringLiteral("OU=VDI,DC=corp,DC=example");
        QVERIFY(directory.addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
        QVERIFY(directory.addAccount(QStringLiteral("CORP"), QStringLiteral("joiner"), QStringLiteral("pw")));
        QVERIFY(directory.addOu(ou));
        QVERIFY(directory.addComputer(ou, QStringLiteral("DESK-2"), {}));
        // The test picks the key itself and stores the credential under it, in place of the read
        // that would otherwise do both.
        config.credentialsKey = QStringLiteral("{join-target}");
        // User and password have to match the account added to the directory above.
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(config.credentialsKey, QStringLiteral("CORP\\joiner"),
                                                           QStringLiteral("pw")));
        config.domainOU = ou;
        code = 0;
        text.clear();
        // No vault is named yet, so the removal works with the stored domain credential, and the
        // computer is gone from its unit afterwards.
        QCOMPARE(config.performDomainRemoveFromAD(QStringLiteral("DESK-2"), code, text), 1);
        QVERIFY(!directory.computerExists(ou, QStringLiteral("DESK-2")));

        // The vault name sends the removal to the key vault, whose script is not here.
        QVERIFY(directory.addComputer(ou, QStringLiteral("DESK-3"), {}));
        // The credential and the unit are the same as for DESK-2, so the vault name alone accounts
        // for the different result.
        config.keyVaultName = QStringLiteral("corp-vault");
        QCOMPARE(config.performDomainRemoveFromAD(QStringLiteral("DESK-3"), code, text), 0);
        // A removal that fails must leave the computer in the directory.
        QVERIFY(directory.computerExists(ou, QStringLiteral("DESK-3")));
    }
};

// The moc file has to follow the class, as Q_OBJECT is used in a source file here.
VELMORA_TEST(TstVelmoraConfig, "velmoraconfig")
#include "tst_velmoraconfig.moc"
