/*
 * Drives a TestModule through the storage of its registration and compares the module's fields,
 * the files on disk and the log after each step. The settings tests seed the store through
 * storeRegistration or settingsWrite, call a module method and read the result back with
 * settingsRead. The migration tests lay out an old tree, inject faults into the simulated host or
 * limit the file size, and start a fresh module through initialize. Order matters throughout: a
 * vault is set up before the stores that depend on it are written, and snapshots of the files are
 * taken before the start they are compared with.
 */
#include "filesizelimit.h"
#include "logcapture.h"
#include "modulefixture.h"
#include "testfiles.h"
#include "testpaths.h"
#include "testregistry.h"

#include "baseagentmodule/agentmodule_p.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/sim/simhost.h"
#include "vplat/host.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QMap>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// init serves this value as the machine's BIOS GUID, so a store that holds it as vmBiosGuid
// belongs to this simulated machine.
const QString kGuid = QStringLiteral("4C4C4544-0051-3010-8052-B4C04F4E3432");
// A migration's time as the store keeps it.
const QString kMovedAt = QStringLiteral("Mon Jan 8 09:00:00 2024");

// Adds to what the file already holds: setFile picks up the existing values and the write puts
// them back with the new ones. backupAndRestore relies on that, as vmName survives two later
// writes that do not name it. A test that needs a store without an earlier key has to remove the
// file first. A failed QVERIFY here returns from this helper alone; the calling test is marked
// failed but runs on.
void settingsWrite(const QString &path, const QVariantMap &values)
{
    O1SettingsStore store;
    store.setFile(path);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value().toString());
    QVERIFY(store.writeToFile());
}

// Opens the file afresh at each call, so the answer is what is on disk and not what a module holds
// in memory. A key that is absent and a key stored empty both come back as an empty string, which
// is why the tests check a cleared value with isEmpty.
QString settingsRead(const QString &path, const QString &key)
{
    O1SettingsStore store;
    store.setFile(path);
    return store.getValue(key, QString());
}

// Turns the module's state into a map so that a row of load_data can name just the facts it cares
// about; the others are not compared. It dereferences m_maintenanceManager, so the module must
// have come from newModule or an equal setup.
QVariantMap settingsModuleFacts(TestModule &module)
{
    QVariantList groups;
    // Flattened as domain, account, group, the order of the stored text:
    // "CORP,alice,Administrators" becomes the list CORP, alice, Administrators.
    for (const auto &g : module.m_velmoraConfigMgr.localGroupInfo)
        groups << QStringList{g.domain, g.domainAccountName, g.localGroup};
    return {{"dangling", module.danglingState()},
            {"autoRestart", module.m_autoRestart},
            {"suspended", module.isSuspendedVM()},
            {"upgradeAttempts", module.m_maintenanceManager->upgradeAttemptCount()},
            {"configStatus", module.m_configStatus},
            {"uploadKey", module.uploadIdentity().registrationKey},
            {"templateKey", module.m_templateRegKey},
            {"vmBiosGuid", module.m_vmBiosGuid},
            {"localGroups", groups}};
}

}  // namespace

// The stored registration settings: their load, the deployment configuration's values,
// backup and restore of the store, and the migration of an old per-account tree, over a
// simulated host with the real vault, stores and data protection.
class TstRegistrationSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<TestModule> m_module;

    // Asked of O1Path at each call and not kept in a member, because init sets up a new host for
    // each test and row.
    QString mainPath() const { return O1Path::instance()->getUserClientSettingsStorePath(); }
    QString backupPath() const { return O1Path::instance()->getUserClientSettingsBackupStorePath(); }

    // A module as the start leaves it before the load: providers, maintenance manager.
    bool newModule()
    {
        // Replaces the module of before, which is how saveThenLoad plays a restart: the new object
        // knows nothing the old one had in memory. The new module is constructed before the
        // assignment destroys the old one, so both exist for a moment.
        m_module = std::make_unique<TestModule>();
        if (!m_module->checkAndLoadOpenSSLProvider())
            return false;
        // Needed before a load, which takes over the stored upgrade attempt count;
        // settingsModuleFacts reads that count back from this object.
        m_module->m_maintenanceManager = new O1MaintenanceManager(m_module.get());
        return true;
    }

    // The old version's folders, its vault locked by vaultPin.
    static bool makeOldVault(const QString &vaultPin)
    {
        // The vault is a single instance for the process. After this method it stands on the old
        // folder and is open, so the stores written next are made under the old vault. That is why
        // the callers create the vault first and the stores after it.
        O1Path *paths = O1Path::instance();
        const QString oldVault = paths->getOldSecVaultPath();
        if (!QDir().mkpath(oldVault) || !QDir().mkpath(paths->getOldConfigPath())
            || !QDir().mkpath(QFileInfo(paths->getOldSecStorePath()).absolutePath()))
            return false;
        o1works::O1SecVault &vault = o1works::O1SecVault::instance();
        // The first argument is the name from which the vault derives its entries' file names, the
        // second the folder they lie in. oldKeyEntryPath builds the same lower-case name; if the
        // two differed, it would point at files that do not exist.
        vault.init(oldVault.toLower(), oldVault);
        // A new vault has the built-in passphrase, which is exchanged for vaultPin here. Both
        // calls return 0 on success, and the && makes sure that open is tried only once the
        // passphrase has been changed.
        return vault.setPassphrase(o1works::O1SecVault::defaultPassphrase().value_or(QString()), vaultPin) == 0
               && vault.open(vaultPin) == 0;
    }

    // The old version's tree holding a registration: its vault locked by pin, the
    // passphrase file, the settings store with the values and a configuration file.
    static bool makeOldTree(const QString &pin, const QVariantMap &values)
    {
        O1Path *paths = O1Path::instance();
        // Comes before the settings are written, since the store is written under the vault that
        // is open at that time.
        if (!makeOldVault(pin))
            return false;
        settingsWrite(paths->getOldUserClientSettingsStorePath(), values);
        // The passphrase file carries the vault's PIN under "key". The migration reads it from
        // here to open the old vault, so a PIN that does not match the vault makes the whole tree
        // undecipherable.
        O1PlatformSecureStore secure;
        secure.setFile(paths->getOldSecStorePath());
        secure.setValue(QStringLiteral("key"), pin);
        QFile config(paths->getOldConfigPath() + QStringLiteral("/VelmoraConfig.xml"));
        // The && chain stops at the first failure, so the configuration file is created only after
        // the passphrase file was written. The file's content does not matter to the tests that
        // use this tree; its presence and its bytes do.
        return secure.writeToFile() && config.open(QIODevice::WriteOnly) && config.write("<root/>") > 0;
    }

    // Every file under the folders, with its bytes.
    static QMap<QString, QByteArray> filesUnder(const QStringList &folders)
    {
        // Keyed by full path, so comparing two snapshots shows files that were added, removed,
        // renamed or changed. Empty folders do not appear, and a folder that does not exist adds
        // nothing. A test that cares about an empty folder has to check it by itself, as
        // oldFolderThatIsTheDataFolder does.
        QMap<QString, QByteArray> bytes;
        for (const QString &folder : folders) {
            // QDir::Hidden is asked for by name because the iterator leaves hidden files out
            // otherwise, and a change to one of them would pass unnoticed.
            QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                bytes.insert(path, readFile(path));
            }
        }
        return bytes;
    }

    // The data tree's files of the registration: its vault and its settings folder.
    static QMap<QString, QByteArray> dataTreeFiles()
    {
        O1Path *paths = O1Path::instance();
        return filesUnder({paths->getSecVaultRealPath(), QFileInfo(paths->getSecStorePath()).absolutePath()});
    }

    // The path of one of the old vault's key entries, which the vault reads by its name.
    static QString oldKeyEntryPath(const char *suffix)
    {
        // The suffix is an entry's identifier. It is appended to the lower-case vault path, and
        // getFileName turns the result into the name of the file on disk.
        const QString oldVault = O1Path::instance()->getOldSecVaultPath();
        return oldVault + QLatin1Char('/')
               + o1works::O1SecVault::getFileName(oldVault.toLower() + QLatin1String(suffix));
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        // The module asks WMI for this instance to learn the BIOS GUID. The row "auto restart
        // once, BIOS GUID kept" starts from a store without a GUID and expects this value to be
        // written into it.
        QVERIFY(m_host->host().wmi().setInstances(QStringLiteral("root\\cimv2"),
                                                  QStringLiteral("Win32_ComputerSystemProduct"),
                                                  {QVariantMap{{QStringLiteral("uuid"), kGuid}}}));
        QVERIFY(newModule());
    }

    void cleanup()
    {
        // The module goes before the host, as it was created while that host was in place and may
        // still use it while it is destroyed.
        m_module.reset();
        m_host.reset();
    }

    void load_data()
    {
        QTest::addColumn<QVariantMap>("stored");   // null: no registration at all
        QTest::addColumn<QVariantMap>("backup");
        QTest::addColumn<QString>("cloud");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QVariantMap>("facts");
        QTest::addColumn<QVariantMap>("afterwards");   // stored values after the load
        QTest::addColumn<QString>("logged");

        // The smallest registration that loads without side effects: a template key, so that the
        // load does not turn to the backup, and a BIOS GUID, so that none is filled in and logged
        // as not present.
        const QVariantMap tpl{{"templateRegKey", "tpl-5501"}, {"vmBiosGuid", "old-guid"}};
        const auto with = [&tpl](const QVariantMap &more) {
            QVariantMap values = tpl;
            // Inserting a map overwrites keys that are there already, so a row can replace a base
            // value as well as add one.
            values.insert(more);
            return values;
        };
        // On premises the old value 1 is taken back: both the module and the store end at 0, and
        // the stored reason is cleared.
        QTest::newRow("dangling 1, on premises")
            << with({{"vmIsDangling", "1"}, {"vmIsDanglingBecause", "MAC"}}) << QVariantMap() << "OMPREM" << true
            << QVariantMap{{"dangling", 0}} << QVariantMap{{"vmIsDangling", "0"}, {"vmIsDanglingBecause", QString()}}
            << "Old system where MAC address was checked";
        // With a cloud provider the module also reports 0, but the stored 1 is left alone. The
        // pair of rows keeps the two behaviours apart.
        QTest::newRow("dangling 1, cloud")
            << with({{"vmIsDangling", "1"}}) << QVariantMap() << "AWS" << true << QVariantMap{{"dangling", 0}}
            << QVariantMap{{"vmIsDangling", "1"}} << QString();
        QTest::newRow("dangling 2 stays")
            << with({{"vmIsDangling", "2"}}) << QVariantMap() << "OMPREM" << true << QVariantMap{{"dangling", 2}}
            << QVariantMap{{"vmIsDangling", "2"}} << QString();
        // Does not use the base map, because the GUID has to be missing for the load to store the
        // machine's own one.
        QTest::newRow("auto restart once, BIOS GUID kept")
            << QVariantMap{{"templateRegKey", "tpl-5502"}, {"autoRestart", "1"}} << QVariantMap() << "OMPREM" << true
            << QVariantMap{{"autoRestart", true}, {"vmBiosGuid", kGuid}}
            << QVariantMap{{"autoRestart", "0"}, {"vmBiosGuid", kGuid}} << "BIOS GUID is not present";
        // Values outside what the load accepts. A suspend value of 2 does not count as suspended,
        // -3 attempts become 0, and 99999999999 does not fit a 32-bit int, whose largest value is
        // 2147483647, so the status becomes 0 as well.
        QTest::newRow("suspend 2, upgrades -3, status overflow")
            << with({{"vmIsSuspend", "2"}, {"upgradeAttemptCount", "-3"}, {"configStatus", "99999999999"}})
            << QVariantMap() << "OMPREM" << true
            << QVariantMap{{"suspended", false}, {"upgradeAttempts", 0}, {"configStatus", 0}, {"autoRestart", false}}
            << QVariantMap() << QString();
        // The base map supplies tpl-5501 too, so this row shows that the VM key wins over the
        // template key for uploads when both are stored.
        QTest::newRow("suspend 1, VM key for uploads")
            << with({{"vmIsSuspend", "1"}, {"vmRegKey", "vm-5503"}, {"upgradeAttemptCount", "2"}}) << QVariantMap()
            << "OMPREM" << true << QVariantMap{{"suspended", true}, {"uploadKey", "vm-5503"}, {"upgradeAttempts", 2}}
            << QVariantMap() << QString();
        QTest::newRow("template key for uploads")
            << tpl << QVariantMap() << "OMPREM" << true << QVariantMap{{"uploadKey", "tpl-5501"}} << QVariantMap()
            << QString();
        QVariantList groups{QStringList{"CORP", "alice", "Administrators"}, QStringList{"", "bob", "Users"}};
        // Three entries are stored and two are loaded. "CORP,carol" has two parts and is dropped
        // with a log line, while ",bob,Users" still has three parts, the first one empty, and is
        // kept with an empty domain.
        QTest::newRow("local groups of 2 and 3 parts, a leading comma")
            << with({{"localGroupInfoCount", "3"},
                     {"localGroupInfo0", "CORP,alice,Administrators"},
                     {"localGroupInfo1", "CORP,carol"},
                     {"localGroupInfo2", ",bob,Users"}})
            << QVariantMap() << "OMPREM" << true << QVariantMap{{"localGroups", groups}} << QVariantMap()
            << "Did not find all components of local group addition in  \"CORP,carol\"";
        // The main store has neither registration key, so the load turns to the backup. The status
        // ends at 0, neither the 8 of the main store nor the 4 of the backup. vmName was in the
        // main store alone and is gone, because a restore replaces the store and does not merge
        // into it.
        QTest::newRow("restored from the backup")
            << QVariantMap{{"vmName", "desk-1"}, {"configStatus", "8"}}
            << QVariantMap{{"templateRegKey", "tpl-5504"}, {"vmRegKey", "vm-5504"}, {"configStatus", "4"}}
            << "OMPREM" << true << QVariantMap{{"templateKey", "tpl-5504"}, {"configStatus", 0}, {"uploadKey", "vm-5504"}}
            << QVariantMap{{"configStatus", "0"}, {"vmName", QString()}} << "Successfully restored User Client";
        // A failed load must leave the registration key that was set before it, which load sets to
        // "kept".
        QTest::newRow("neither key, no backup")
            << QVariantMap{{"vmName", "desk-2"}} << QVariantMap() << "OMPREM" << false
            << QVariantMap{{"uploadKey", "kept"}} << QVariantMap() << "Failed to unlock";
        QTest::newRow("no secure store") << QVariantMap() << QVariantMap() << "OMPREM" << false
                                         << QVariantMap{{"uploadKey", "kept"}} << QVariantMap() << "Key not found: ";
    }

    void load()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QVariantMap, backup);
        QFETCH(QString, cloud);
        QFETCH(bool, result);
        QFETCH(QVariantMap, facts);
        QFETCH(QVariantMap, afterwards);
        QFETCH(QString, logged);

        // An empty map means that not even the passphrase file is created. Otherwise
        // storeRegistration sets up the vault and the secure store first, since settingsWrite
        // needs them in place.
        if (!stored.isEmpty()) {
            QVERIFY(ModuleHost::storeRegistration({}));
            settingsWrite(mainPath(), stored);
            if (!backup.isEmpty())
                settingsWrite(backupPath(), backup);
        }
        m_module->m_cloudProviderType = cloud;
        // Gives the module a key that no store holds. In the rows where the load fails it must
        // still be there afterwards, which shows that a failure does not overwrite the key.
        m_module->setRegistrationKey(QStringLiteral("kept"));
        LogCapture log;
        QCOMPARE(m_module->loadRegistrationSettings(), result);
        const QVariantMap got = settingsModuleFacts(*m_module);
        // Walks the expected facts, not the ones the module has, so a fact the row does not name
        // is not looked at. A mistyped name yields an invalid QVariant and fails with that name in
        // the message.
        for (auto it = facts.cbegin(); it != facts.cend(); ++it)
            QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key() + ": " + got.value(it.key()).toString()));
        for (auto it = afterwards.cbegin(); it != afterwards.cend(); ++it)
            QCOMPARE(settingsRead(mainPath(), it.key()), it.value().toString());
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        const QString all = log.allText();
        // Registration keys are secrets and must not reach the log, whatever path the load took,
        // the one through the backup included.
        for (const char *key : {"tpl-5501", "vm-5503", "tpl-5504"})
            QVERIFY2(!all.contains(QLatin1String(key)), key);
        // The flag works once. The first load returned it and wrote 0 into the store, so a second
        // load of the same store must find it off; otherwise each start would ask for another
        // restart.
        if (got.value("autoRestart").toBool()) {
            QVERIFY(m_module->loadRegistrationSettings());
            QVERIFY(!m_module->m_autoRestart);
        }
    }

    // What the configuration record holds comes back from the store at the next start.
    void saveThenLoad()
    {
        // A registration has to exist first: the configuration values are saved into its store,
        // and the load further down needs the template key to succeed.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-5601")}}));
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        config.credentialsKey = QStringLiteral("{domain-target}");
        config.keyVaultCredentialsKey = QStringLiteral("{vault-target}");
        config.keyVaultName = QStringLiteral("corp-vault");
        config.useSecureCredentials = true;
        config.useSecureKeyVaultCredentials = true;
        config.domainFQDN = QStringLiteral("corp.example");
        config.domainOU = QStringLiteral("OU=VDI");
        // The record's fields are in the order domain, group, account, while the stored text has
        // domain, account, group. So CORP, Users, alice is stored as "CORP,alice,Users", and the
        // load has to turn the order round again.
        config.localGroupInfo = {{QStringLiteral("CORP"), QStringLiteral("Users"), QStringLiteral("alice")},
                                 {QString(), QStringLiteral("Admins"), QStringLiteral("bob")}};
        config.runOnceScript.needsReboot = true;
        config.runOnceScript.stopOnFailure = true;
        config.customStartupScript.stopOnFailure = true;
        config.customScriptRunOnResume = true;
        config.aadPackageName = QStringLiteral("aad.ppkg");
        config.doNotJoinAAD = true;
        config.needsTemplateJoin = true;
        config.templateJoinOU = QStringLiteral("OU=Templates");
        config.doNotResizeDisk = true;
        m_module->saveVelmoraConfigDetails();
        // Fixes the key names and the text form on disk, which the next start depends on: flags
        // are stored as 1 or 0, and the spelling of the keys is not uniform (keyvaultname beside
        // credentialsKey). Changing one of them would make stores that are already in use
        // unreadable in that value.
        const QMap<QString, QString> keys{{"velmoraConfigPresent", "1"},
                                          {"useSecureCredentials", "1"},
                                          {"doNotJoinDomain", "0"},
                                          {"credentialsKey", "{domain-target}"},
                                          {"useSecureKeyVaultCredentials", "1"},
                                          {"keyvaultcredentialsKey", "{vault-target}"},
                                          {"domainOU", "OU=VDI"},
                                          {"domainFQDN", "corp.example"},
                                          {"keyvaultname", "corp-vault"},
                                          {"localGroupInfoCount", "2"},
                                          {"localGroupInfo0", "CORP,alice,Users"},
                                          {"localGroupInfo1", ",bob,Admins"},
                                          {"runOnceNeedsReboot", "1"},
                                          {"runOnceStopOnFailure", "1"},
                                          {"customStartupStopOnFailure", "1"},
                                          {"customScriptRunOnResume", "1"},
                                          {"aadPackageName", "aad.ppkg"},
                                          {"doNotJoinAAD", "1"},
                                          {"templateOU", "OU=Templates"},
                                          {"needsTemplateDomainJoin", "1"},
                                          {"doNotResize", "1"}};
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            QVERIFY2(settingsRead(mainPath(), it.key()) == it.value(), qPrintable(it.key()));

        // A new module starts with an empty configuration record, so the values compared below can
        // only have come from the store.
        QVERIFY(newModule());
        QVERIFY(m_module->loadRegistrationSettings());
        const O1VelmoraConfigMgr &loaded = m_module->m_velmoraConfigMgr;
        QCOMPARE(loaded.credentialsKey, QStringLiteral("{domain-target}"));
        QCOMPARE(loaded.keyVaultCredentialsKey, QStringLiteral("{vault-target}"));
        QCOMPARE(loaded.keyVaultName, QStringLiteral("corp-vault"));
        QVERIFY(loaded.useSecureCredentials && loaded.useSecureKeyVaultCredentials && loaded.velmoraConfigPresent);
        QVERIFY(!loaded.doNotJoinDomain);
        QCOMPARE(loaded.domainFQDN, QStringLiteral("corp.example"));
        QCOMPARE(loaded.domainOU, QStringLiteral("OU=VDI"));
        QCOMPARE(loaded.localGroupInfo.size(), 2);
        // The entry without a domain is the one to watch: its text ",bob,Admins" begins with the
        // separator, and a split that skipped empty parts would move bob into the domain.
        QCOMPARE(loaded.localGroupInfo.at(1).domain, QString());
        QCOMPARE(loaded.localGroupInfo.at(1).localGroup, QStringLiteral("Admins"));
        QCOMPARE(loaded.localGroupInfo.at(1).domainAccountName, QStringLiteral("bob"));
        QVERIFY(loaded.runOnceScript.needsReboot && loaded.runOnceScript.stopOnFailure);
        QCOMPARE(loaded.aadPackageName, QStringLiteral("aad.ppkg"));
        QVERIFY(loaded.doNotJoinAAD && loaded.needsTemplateJoin);
        QCOMPARE(loaded.templateJoinOU, QStringLiteral("OU=Templates"));
        // The join type follows from the loaded record: doNotJoinDomain is off and doNotJoinAAD is
        // on, which leaves a join to AD.
        QCOMPARE(m_module->getDomainJoinType(), QStringLiteral("AD"));
        // These two flags are checked in the store and not in the record: the load must have left
        // them as they were saved.
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("customStartupStopOnFailure")), QStringLiteral("1"));
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("customScriptRunOnResume")), QStringLiteral("1"));

        // A shorter list and no join: the count says 1, the organisational unit and the
        // domain are cleared, the credential target stays.
        m_module->m_velmoraConfigMgr.localGroupInfo.removeLast();
        m_module->m_velmoraConfigMgr.doNotJoinDomain = true;
        m_module->saveVelmoraConfigDetails();
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("localGroupInfoCount")), QStringLiteral("1"));
        // The text of the removed entry stays in the store. The count is therefore what tells how
        // many entries are valid, and the presence of a localGroupInfo key is not.
        QVERIFY(!settingsRead(mainPath(), QStringLiteral("localGroupInfo1")).isEmpty());
        QVERIFY(settingsRead(mainPath(), QStringLiteral("domainFQDN")).isEmpty());
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("credentialsKey")), QStringLiteral("{domain-target}"));
        QCOMPARE(m_module->getCredentialKeyForSecureVault("credentialsKey"), QStringLiteral("{domain-target}"));
        // A null name is answered with an empty string, so a caller may pass one without checking
        // it first.
        QVERIFY(m_module->getCredentialKeyForSecureVault(nullptr).isEmpty());
        LogCapture log;
        QVERIFY(m_module->getDefaultScriptPathFromStore().isEmpty());
        QVERIFY(log.hasLine(QStringLiteral("AgentModule::getDefaultScriptPathFromStore")));
    }

    // Without a file the VM registration asks for no domain; a file is read and stored.
    void readNStoreBeforeRegistration()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-5701")}}));
        QVERIFY(m_module->loadRegistrationSettings());
        // No configuration file exists yet. The module settles on no domain and writes nothing, so
        // velmoraConfigPresent does not appear in the store and a file that arrives later is still
        // read.
        m_module->readNStoreVelmoraConfig();
        QCOMPARE(m_module->getDomainJoinType(), QStringLiteral("NO_AD"));
        QVERIFY(settingsRead(mainPath(), QStringLiteral("velmoraConfigPresent")).isEmpty());

        // QFile::copy refuses to replace an existing file and returns false, so this also shows
        // that the call above did not create one.
        QVERIFY(QFile::copy(velmora::test::sourceDir() + QStringLiteral("/tests/provisioning/fixtures/full.xml"),
                            O1Path::instance()->getConfigFilePath()));
        m_module->readNStoreVelmoraConfig();
        QCOMPARE(m_module->getDomainJoinType(), QStringLiteral("AAD"));
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("domainFQDN")), QStringLiteral("corp.example"));
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("localGroupInfoCount")), QStringLiteral("3"));
        // Only the presence of a value is checked, as the credential's name is made when the file
        // is read and is not known beforehand.
        QVERIFY(!settingsRead(mainPath(), QStringLiteral("credentialsKey")).isEmpty());
    }

    // A configuration file that cannot be opened changes nothing: neither the record nor
    // the values stored from an earlier one.
    void unreadableConfigurationChangesNothing()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-5702")},
                                               {QStringLiteral("velmoraConfigPresent"), QStringLiteral("1")},
                                               {QStringLiteral("domainFQDN"), QStringLiteral("corp.example")},
                                               {QStringLiteral("domainOU"), QStringLiteral("OU=VDI")}}));
        QVERIFY(m_module->loadRegistrationSettings());
        // A folder in the file's place: the path exists, so the module does not treat the
        // configuration as missing, but opening it as a file fails.
        QVERIFY(QDir().mkpath(O1Path::instance()->getConfigFilePath()));
        LogCapture log;
        m_module->readNStoreVelmoraConfig();
        QVERIFY(log.contains(QStringLiteral("Couldn't open ")));
        QVERIFY(log.contains(QStringLiteral("Going to save the Velmora Config details in secured storage, it's   Absent")));
        // The record was filled by the load and must survive the failed read. If it were reset
        // first, the save that follows would write the empty values over the stored ones.
        QCOMPARE(m_module->m_velmoraConfigMgr.domainFQDN, QStringLiteral("corp.example"));
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("domainFQDN")), QStringLiteral("corp.example"));
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("domainOU")), QStringLiteral("OU=VDI"));
    }

    void configurationCredentialReplaced_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("the store names the new one") << true;
        QTest::newRow("the store cannot take it") << false;
    }

    // The domain credential of a new configuration file replaces the one of before only
    // once the settings store names it; a configuration the store refuses goes with the
    // registration's write, and the credential is taken back once that one is refused too.
    void configurationCredentialReplaced()
    {
        QFETCH(bool, stored);
        const QString previous = QStringLiteral("{00000000-0000-0000-0000-00000000a001}");
        // Creates the credential that the store will name, so that there is something to replace
        // or to keep. The test later counts the entries of the credential manager to see which one
        // was removed.
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(previous, QStringLiteral("CORP\\old"), QStringLiteral("old")));
        // A store far larger than the credential manager's file: only its write fails.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-5703")},
                                               {QStringLiteral("credentialsKey"), previous},
                                               {QStringLiteral("padding"), QString(8192, QLatin1Char('p'))}}));
        QVERIFY(m_module->loadRegistrationSettings());
        QCOMPARE(m_module->m_velmoraConfigMgr.credentialsKey, previous);
        QVERIFY(QFile::copy(velmora::test::sourceDir() + QStringLiteral("/tests/provisioning/fixtures/full.xml"),
                            O1Path::instance()->getConfigFilePath()));
        {
            // The limit holds until this block ends. The padding alone is 8192 characters, so the
            // settings store cannot be written within 4096 bytes, while the credential manager's
            // small file still can.
            std::unique_ptr<FileSizeLimit> limit;
            if (!stored)
                limit = std::make_unique<FileSizeLimit>(4096);
            m_module->readNStoreVelmoraConfig();
            if (!stored) {
                // While the new name is not stored yet, both credentials exist: the one the store
                // still names and the one from the file. Deleting the old one at this point would
                // leave the store naming nothing if the process ended here.
                QList<vplat::Credential> pending;
                QVERIFY(vplat::Host::instance().credentials().list(&pending));
                QCOMPARE(pending.size(), 2);
                // The second chance to store the configuration, refused by the same limit. The
                // configuration file must stay so that it can be read again later, and the new
                // credential is withdrawn.
                m_module->onVMRegistrationSucceeded(QStringLiteral("vm-5703"), QStringLiteral("DESK-5703"), false, {});
                QVERIFY(QFileInfo::exists(O1Path::instance()->getConfigFilePath()));
            }
        }
        QList<vplat::Credential> all;
        QVERIFY(vplat::Host::instance().credentials().list(&all));
        // One credential remains either way: an entry that no store names would never be found
        // again to be removed.
        QCOMPARE(all.size(), 1);
        const QString key = settingsRead(mainPath(), QStringLiteral("credentialsKey"));
        QCOMPARE(all.first().targetName, key);
        QCOMPARE(m_module->m_velmoraConfigMgr.credentialsKey, key);
        // Both outcomes in one comparison. With the write accepted the key differs from the
        // previous one, so false is compared with false; with the write refused the key is
        // unchanged, so true is compared with true.
        QCOMPARE(key == previous, !stored);
        QCOMPARE(all.first().userName, stored ? QStringLiteral("CORP\\joiner") : QStringLiteral("CORP\\old"));
    }

    void erase()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-5801")},
                                               {QStringLiteral("adminDomain"), QStringLiteral("CORP")},
                                               {QStringLiteral("adminUserName"), QStringLiteral("joiner")},
                                               {QStringLiteral("domainPWD"), QStringLiteral("pw")},
                                               {QStringLiteral("domainFQDN"), QStringLiteral("corp.example")},
                                               {QStringLiteral("domainOU"), QStringLiteral("OU=VDI")},
                                               {QStringLiteral("velmoraConfigPresent"), QStringLiteral("1")}}));
        // A reference to the module's own record, filled directly without a load, so the checks in
        // the loop see what eraseVelmoraConfig does to it.
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        config.adminPassword = QString::fromLatin1("eightchr");
        config.adminDomain = QStringLiteral("CORP");
        config.adminUserName = QStringLiteral("joiner");
        config.domainOU = QStringLiteral("OU=VDI");
        config.domainFQDN = QStringLiteral("corp.example");
        // The second round runs on a record and a store that are erased already and must end the
        // same way, as an erase may be repeated.
        for (int round = 0; round < 2; ++round) {
            m_module->eraseVelmoraConfig();
            // The password is overwritten character by character and keeps its length: the eight
            // characters of "eightchr" become eight zeros. The other fields are simply emptied.
            QCOMPARE(config.adminPassword, QStringLiteral("00000000"));
            QVERIFY(config.adminDomain.isEmpty() && config.adminUserName.isEmpty() && config.domainOU.isEmpty()
                    && config.domainFQDN.isEmpty());
            for (const char *key : {"velmoraConfigPresent", "adminDomain", "adminUserName", "domainPWD", "domainFQDN"})
                QVERIFY2(settingsRead(mainPath(), QLatin1String(key)).isEmpty(), key);
            // The organisational unit is cleared in the record but stays in the store, unlike the
            // domain's name and the administrator's values.
            QCOMPARE(settingsRead(mainPath(), QStringLiteral("domainOU")), QStringLiteral("OU=VDI"));
        }
    }

    void backupAndRestore()
    {
        // A store without a registration is not backed up.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("vmName"), QStringLiteral("desk-9")}}));
        LogCapture log;
        m_module->backupUserClientSettings();
        QVERIFY(!m_module->isUserClientSettingsBackupPresent());

        // Adds the two keys to the existing store, so vmName is still there and goes into the
        // backup with them.
        settingsWrite(mainPath(), {{"templateRegKey", "tpl-5901"}, {"vmRegKey", "vm-5901"}});
        m_module->backupUserClientSettings();
        // Changes the VM key after the first backup. The second backup has to replace the first,
        // which is why vm-5902 is expected below and not vm-5901.
        settingsWrite(mainPath(), {{"vmRegKey", "vm-5902"}, {"vmMacAddr", "00:11"}});
        m_module->backupUserClientSettings();
        QCOMPARE(settingsRead(backupPath(), QStringLiteral("vmRegKey")), QStringLiteral("vm-5902"));
        QCOMPARE(settingsRead(backupPath(), QStringLiteral("vmName")), QStringLiteral("desk-9"));

        // Written after the last backup, so a restore has to lose the first value and must not
        // bring back the second.
        settingsWrite(mainPath(), {{"onlyMain", "1"}, {"configStatus", "8"}});
        QVERIFY(m_module->restoreUserClientSettings());
        QVERIFY(settingsRead(mainPath(), QStringLiteral("onlyMain")).isEmpty());
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("vmRegKey")), QStringLiteral("vm-5902"));
        // The restore sets the status to 0 by itself: the backup holds no configStatus, as the
        // check of the backup further down shows, and the 8 was in the store that was replaced.
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("configStatus")), QStringLiteral("0"));
        QVERIFY(QDateTime::fromString(settingsRead(mainPath(), QStringLiteral("settingsStoreRestoreDate")), Qt::TextDate)
                    .isValid());
        // The restore also refreshes the module's own fields; nothing calls a load in between.
        QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-5902"));
        QCOMPARE(settingsRead(backupPath(), QStringLiteral("configStatus")), QString());

        // A damaged backup leaves the main store as it is.
        QFile damaged(backupPath());
        QVERIFY(damaged.open(QIODevice::WriteOnly) && damaged.write("not a store") > 0);
        damaged.close();
        QVERIFY(!m_module->restoreUserClientSettings());
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("vmRegKey")), QStringLiteral("vm-5902"));
        // The common beginning of vm-5901 and vm-5902, so one search covers both keys.
        QVERIFY(!log.allText().contains(QLatin1String("vm-590")));
    }

    // A backup or a restore whose write fails (the disk is full) keeps the file it would
    // have replaced.
    void failedWritesKeepTheFiles()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-5911")},
                                               {QStringLiteral("padding"), QString(8192, QLatin1Char('p'))}}));
        // Makes a good backup of more than 8192 characters. It is the file that the failed write
        // must not harm, and also the source that is too large to restore under the limit.
        m_module->backupUserClientSettings();
        const QByteArray backup = readFile(backupPath());
        QVERIFY(!backup.isEmpty());
        // Makes the main store differ from the backup while the padding stays in it. A backup that
        // got through would then show as changed bytes, and one that wrote in place would leave a
        // cut file.
        settingsWrite(mainPath(), {{"templateRegKey", "tpl-5912"}});
        {
            FileSizeLimit limit(4096);
            m_module->backupUserClientSettings();
        }
        QCOMPARE(readFile(backupPath()), backup);

        // The file has to go first, because settingsWrite would keep the template key that is
        // already in it. The new store then holds a name and no registration.
        QVERIFY(QFile::remove(mainPath()));
        settingsWrite(mainPath(), {{"vmName", "desk-5913"}});
        const QByteArray main = readFile(mainPath());
        {
            FileSizeLimit limit(4096);
            QVERIFY(!m_module->restoreUserClientSettings());
        }
        QCOMPARE(readFile(mainPath()), main);
        // A failed restore must not leave the module with keys that the main store does not hold.
        QVERIFY(m_module->m_templateRegKey.isEmpty());
        // The same call with the limit gone succeeds, so it was the write that failed and the
        // backup is still whole. It brings back tpl-5911, the value of the first backup, because
        // the attempt with tpl-5912 was refused.
        QVERIFY(m_module->restoreUserClientSettings());
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("templateRegKey")), QStringLiteral("tpl-5911"));
    }

    // The tree of an earlier version under the service account's local application data.
    void migration_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("result");
        QTest::newRow("VM carried over") << "vm" << true;
        QTest::newRow("template only") << "template" << true;
        QTest::newRow("no old sec.store") << "no sec.store" << false;
        QTest::newRow("vault under another PIN") << "other pin" << false;
        QTest::newRow("store does not decipher") << "garbage store" << false;
        QTest::newRow("earlier lock-out") << "lock-out" << true;
    }

    void migration()
    {
        QFETCH(QString, kind);
        QFETCH(bool, result);
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        const QString pin = QStringLiteral("old-pin-0a1b2c3d4e5f");
        {
            // For "other pin" the vault is locked with one PIN while the passphrase file below
            // names another, so the file reads well but does not open the vault.
            QVERIFY(makeOldVault(kind == QLatin1String("other pin") ? QStringLiteral("another-pin-99") : pin));
            QVariantMap values{{"templateRegKey", "tpl-6001"}, {"adminEmail", "admin@corp.example"}};
            if (kind != QLatin1String("template"))
                values.insert("vmRegKey", "vm-6001");
            settingsWrite(paths->getOldUserClientSettingsStorePath(), values);
            // Overwrites the finished store with 64 bytes that were never encrypted: the file is
            // there and can be read, but does not decipher. The migration has to tell this apart
            // from a file that cannot be read for a while.
            if (kind == QLatin1String("garbage store")) {
                QFile file(paths->getOldUserClientSettingsStorePath());
                QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(64, 'x')) == 64);
            }
            if (kind != QLatin1String("no sec.store")) {
                O1PlatformSecureStore secure;
                secure.setFile(paths->getOldSecStorePath());
                secure.setValue(QStringLiteral("key"), pin);
                QVERIFY(secure.writeToFile());
            }
            QFile config(paths->getOldConfigPath() + QStringLiteral("/VelmoraConfig.xml"));
            QVERIFY(config.open(QIODevice::WriteOnly) && config.write("<root/>") > 0);
        }
        if (kind == QLatin1String("lock-out")) {
            // What the earlier migration left: the safety copy, the copied sec.store and a
            // new vault with the built-in passphrase, but no new settings store.
            QVERIFY(copyDirectoryRecursively(old, old + QStringLiteral(" Backup"), false));
            QVERIFY(QFile::copy(paths->getOldSecStorePath(), paths->getSecStorePath()));
            QVERIFY(QDir().mkpath(paths->getSecVaultRealPath()));
            ModuleHost::openVault();
        }

        LogCapture log;
        // A new module that goes through the whole start, unlike the one from init, which is
        // prepared by hand just far enough for a load.
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY2(m_module->initialize(params) == result, qPrintable(log.allText().right(2000)));
        // Expected for each kind, the failing ones included: the copy is made before anything is
        // decided, so that a tree given up as undecipherable is still kept somewhere.
        QVERIFY(QFileInfo::exists(old + QStringLiteral(" Backup/UserSettings/VelmoraUserClientSettings.store")));
        QVERIFY(!log.allText().contains(pin));
        if (kind == QLatin1String("other pin") || kind == QLatin1String("garbage store")) {
            QVERIFY(QFileInfo::exists(old + QStringLiteral(" Backup/UserSettings/sec.store")));
            QVERIFY(!QFileInfo::exists(mainPath()));
        }
        // For these kinds the failure is final. The old tree is removed so that the next start
        // does not meet it again, and what is left of it is the copy checked above.
        if (!result) {
            QVERIFY(!QFileInfo::exists(old));
            QVERIFY(log.contains(QStringLiteral("Old directory cannot be decrypted, removing it now (")));
            m_module->unInitialize();
            return;
        }
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(paths->getConfigFilePath()));
        QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-6001"));
        QVERIFY(!settingsRead(mainPath(), QStringLiteral("movedFromOldLocation")).isEmpty());
        // A template has no VM key, so the setup does not count as complete and
        // initialSetupComplete stays unset. A carried-over VM gets a 1 and need not run its first
        // setup again.
        const bool vm = kind != QLatin1String("template");
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("initialSetupComplete")), vm ? QStringLiteral("1") : QString());
        QCOMPARE(m_module->vmRegKey(), vm ? QStringLiteral("vm-6001") : QString());
        m_module->unInitialize();

        // The next start finds the registration without a migration.
        LogCapture second;
        // The second start must read the new store alone. If it looked for the old tree again, the
        // log would show the loading from the old location.
        m_module = std::make_unique<TestModule>();
        params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-6001"));
        QCOMPARE(m_module->vmRegKey(), vm ? QStringLiteral("vm-6001") : QString());
        QVERIFY(!second.contains(QStringLiteral("Loading registration settings from old location")));
        m_module->unInitialize();
    }

    void migrationAfterAFault_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("then");     // what happens while the start waits
        QTest::addColumn<QString>("failed");   // what the log names, {old} and {new}: the two trees
        const QString faultEnds = QStringLiteral("fault ends");
        QTest::newRow("old passphrase file unread")
            << "old passphrase file" << faultEnds
            << "the old passphrase file {old}/UserSettings/sec.store could not be read";
        QTest::newRow("old key files unread")
            << "old key files" << faultEnds << "the old vault's key files in {old}/SecVault could not be read";
        QTest::newRow("old settings store unread")
            << "old settings store" << faultEnds
            << "the old settings store {old}/UserSettings/VelmoraUserClientSettings.store could not be read";
        QTest::newRow("old configuration folder's listing fails")
            << "config listing" << faultEnds << "the old configuration files could not be copied to {new}/Config";
        // What the passphrase change returned is named, not a last error of another call.
        QTest::newRow("new vault unread") << "new vault" << faultEnds
                                          << "the new vault in {new}/SecVault did not open with the built-in "
                                             "passphrase (1)";
        // No new vault is made among files of an earlier attempt's that stayed.
        QTest::newRow("new vault's folder does not empty")
            << "vault folder" << faultEnds << "the new vault's folder {new}/SecVault could not be emptied";
        QTest::newRow("failed copy") << "failed copy" << faultEnds
                                     << "the old passphrase file could not be copied to {new}/UserSettings/sec.store";
        QTest::newRow("full disk while writing the new store")
            << "full disk" << faultEnds
            << "the new settings store {new}/UserSettings/VelmoraUserClientSettings.store could not be written: no "
               "room on the disk";
        QTest::newRow("old tree removed while it waits")
            << "old passphrase file" << "old tree removed"
            << "the old passphrase file {old}/UserSettings/sec.store could not be read";
        QTest::newRow("unregistration while it waits")
            << "old settings store" << "unregistration"
            << "the old settings store {old}/UserSettings/VelmoraUserClientSettings.store could not be read";
    }

    // A migration that fails on something that may pass (an old file that is there and
    // does not read, a copy that fails, a disk that is full) is no old tree that cannot
    // be decrypted: the old tree stays byte for byte, the service stays up without
    // registering, and the migration is tried again, with the start's reads and then at
    // the slow pace, until it carries the registration over once the fault has ended. The
    // log names what failed. Each try asks first whether an old tree is still there: once
    // it is gone, the start goes on with what the data folder holds. An unregistration
    // meeting it ends as one meeting files that do not read: the control error, nothing
    // deleted.
    void migrationAfterAFault()
    {
        QFETCH(QString, fault);
        QFETCH(QString, then);
        QFETCH(QString, failed);
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        // The rows are built before the host exists, so they name the two trees by placeholders.
        // The real paths are put in here, in the old and the new base folder.
        failed.replace(QStringLiteral("{old}"), old).replace(QStringLiteral("{new}"), paths->getBasePath());
        const QString pin = QStringLiteral("old-pin-7a6b5c4d3e2f");
        {
            QVERIFY(makeOldVault(pin));
            QVariantMap values{{"templateRegKey", "tpl-7401"}, {"vmRegKey", "vm-7401"}};
            // Larger than the disk leaves room for.
            if (fault == QLatin1String("full disk"))
                values.insert("padding", QString(8192, QLatin1Char('p')));
            settingsWrite(paths->getOldUserClientSettingsStorePath(), values);
            O1PlatformSecureStore secure;
            secure.setFile(paths->getOldSecStorePath());
            secure.setValue(QStringLiteral("key"), pin);
            QVERIFY(secure.writeToFile());
        }
        // Reads the tree at the time of the call, so the same lambda gives the snapshot before the
        // start and the one after the failed attempts.
        const auto tree = [&old] {
            QMap<QString, QByteArray> bytes;
            QDirIterator it(old, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                bytes.insert(path, readFile(path));
            }
            return bytes;
        };
        const QMap<QString, QByteArray> before = tree();
        // Two vault entries, the settings store and the passphrase file make four. The check keeps
        // the later comparison from passing on two empty maps.
        QVERIFY(before.size() >= 4);
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        QStringList unreadPaths;
        if (fault == QLatin1String("old passphrase file")) {
            unreadPaths << paths->getOldSecStorePath();
        } else if (fault == QLatin1String("old settings store")) {
            unreadPaths << paths->getOldUserClientSettingsStorePath();
        } else if (fault == QLatin1String("new vault")) {
            // The entry's folder comes from the real vault path, its file name from the vault's
            // name plus the identifier. The two are not interchangeable: the name is input to
            // getFileName and not a place on disk.
            unreadPaths << paths->getSecVaultRealPath() + QLatin1Char('/')
                               + o1works::O1SecVault::getFileName(
                                   paths->getSecVaultPath() + QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb"));
        } else if (fault == QLatin1String("old key files")) {
            // Takes the names from the folder itself, so every file the old vault has at this time
            // fails to read.
            const QDir oldVault(paths->getOldSecVaultPath());
            for (const QString &name : oldVault.entryList(QDir::Files))
                unreadPaths << oldVault.filePath(name);
        }
        // The high count makes the fault last for all the retries; faults.clear() is what ends it,
        // not the number of reads.
        for (const QString &path : unreadPaths)
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", path}},
                                  vplat::ErrorAccessDenied, 1000000));
        // Used by the row of migrationMeetsAPassphraseFileThatDoesNotUnprotect_data, which shares
        // this body. The file itself reads here, but the key that unprotects it does not.
        if (fault == QLatin1String("machine key"))
            QVERIFY(faults.inject(QStringLiteral("dataProtection"), QStringLiteral("readMachineKey"), {},
                                  vplat::ErrorIoDevice, 1000000));

        if (fault == QLatin1String("vault folder"))
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("removeFolderTree"),
                                  {{"path", paths->getSecVaultRealPath()}}, vplat::ErrorAccessDenied, 1000000));
        if (fault == QLatin1String("config listing"))
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("listFolder"),
                                  {{"folder", paths->getOldConfigPath()}}, vplat::ErrorIoDevice, 1000000));
        // A folder in the place of the passphrase file's copy.
        if (fault == QLatin1String("failed copy"))
            QVERIFY(QDir().mkpath(paths->getSecStorePath()));
        // Stays null in the other rows, so the reset further down does nothing for them.
        std::unique_ptr<FileSizeLimit> fullDisk;
        if (fault == QLatin1String("full disk")) {
            // The safety copy made by an earlier attempt: the disk fills up after it.
            QVERIFY(copyDirectoryRecursively(old, old + QStringLiteral(" Backup"), false));
            // Set after the safety copy was made by hand. With the limit in force earlier, the
            // copy of the padded store would fail first and the log would name another cause than
            // the one expected.
            fullDisk = std::make_unique<FileSizeLimit>(4096);
        }

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        const bool unregistration = then == QLatin1String("unregistration");
        // Connected before the start, as the module may ask to close at any time from there on and
        // a signal sent earlier would be lost.
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        QMap<QString, QString> params = ModuleHost::params(
            unregistration ? QMap<QString, QString>{{QStringLiteral("UnregisterAgent"), QStringLiteral("1")}}
                           : QMap<QString, QString>{});
        // Returns true although nothing was carried over: the service stays up and waits. A false
        // would end it and leave the retry to somebody starting it again.
        QVERIFY(m_module->initialize(params));
        // An old vault whose key files do not read leaves it unknown whether there is
        // anything to carry over: nothing is tried.
        QVERIFY2(log.contains(fault == QLatin1String("old key files")
                                  ? QStringLiteral("Whether the old version's files are to be carried over is not known (")
                                  : QStringLiteral("Old directory could not be carried over, keeping it for another "
                                                   "attempt (")),
                 qPrintable(log.allText().right(2000)));
        const QString carriedOver = QStringLiteral("The old version's files could not be carried over (") + failed;
        QVERIFY2(log.hasLine(QtWarningMsg, carriedOver + QStringLiteral("), the start reads them again for 30 s")),
                 qPrintable(log.allText().right(2000)));
        if (unregistration) {
            // An unregistration is not left waiting like a normal start: once the quick reads are
            // used up, the module asks for the service to close and reports the control error to
            // the installer.
            QVERIFY(close.wait(30000));
            QCOMPARE(close.first().first().toBool(), true);
            QCOMPARE(m_module->installerResult(), InstallerResultControlError);
            QVERIFY2(log.hasLine(QtCriticalMsg, carriedOver
                                                    + QStringLiteral("), the agent is not unregistered and nothing is "
                                                                     "deleted; run the unregistration again")),
                     qPrintable(log.allText().right(2000)));
            QVERIFY(!m_module->m_workFlowControl);
            QVERIFY(faults.clear());
            QCOMPARE(tree(), before);
            // What the migration had carried over stays as well.
            QVERIFY(QFileInfo::exists(paths->getSecStorePath()));
            m_module->unInitialize();
            return;
        }
        // Marks the change from the quick reads to the slow pace. Each fault is still in force
        // here, so the checks that follow describe the lasting state and not the first attempt.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("next read in 5 minutes")), 30000);
        QVERIFY(log.hasLine(QtCriticalMsg, carriedOver + QStringLiteral("), the agent does not register and reads "
                                                                        "them again every 5 minutes")));
        QVERIFY(!log.contains(QStringLiteral("could not be read (the old version's files")));
        QVERIFY(!log.contains(QStringLiteral("Old directory cannot be decrypted")));
        // Stays unset as long as the module does not go on to its normal work, so it serves here
        // as the sign that nothing was registered.
        QVERIFY(!m_module->m_workFlowControl);
        fullDisk.reset();
        QCOMPARE(tree(), before);
        // Without a settings store the next try still sees a migration to be done. A half-written
        // one left here would be taken for a live registration.
        QVERIFY(!QFileInfo::exists(mainPath()));

        if (then == QLatin1String("old tree removed")) {
            // The fault is still armed at this point. That the start goes on shows that the try
            // asks whether the tree exists before it reads the file that would fail.
            QVERIFY(QDir(old).removeRecursively());
            QTRY_VERIFY_WITH_TIMEOUT(m_module->m_workFlowControl, 30000);
            QVERIFY(log.contains(QStringLiteral("The old version's files are no longer there to carry over, the "
                                                "start goes on with the data folder as it is (")));
            QVERIFY(faults.clear());
            // Nothing of the registration was carried over: the machine starts as one never
            // registered.
            QVERIFY(m_module->templateRegKey().isEmpty());
            QVERIFY(m_module->vmRegKey().isEmpty());
            QVERIFY(!QFileInfo::exists(mainPath()));
            m_module->unInitialize();
            return;
        }
        QVERIFY(faults.clear());
        // This obstacle is a real folder and not an injected fault, so faults.clear() does not
        // lift it; it has to be removed for the copy to succeed.
        if (fault == QLatin1String("failed copy"))
            QVERIFY(QDir(paths->getSecStorePath()).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(m_module->m_workFlowControl, 30000);
        QVERIFY(log.contains(QStringLiteral("The registration's files were read, the agent starts with its stored "
                                            "registration")));
        QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-7401"));
        QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-7401"));
        // The order is the point: the old tree goes only after the registration was carried over,
        // and the safety copy outlives it.
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(old + QStringLiteral(" Backup/UserSettings/VelmoraUserClientSettings.store")));
        m_module->unInitialize();
    }

    void migrationMeetsAPassphraseFileThatDoesNotUnprotect_data()
    {
        // The same three columns as in migrationAfterAFault_data, because the body is shared and
        // fetches them by name from the row that is running.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("failed");
        QTest::newRow("the data protection's key does not read")
            << "machine key" << "fault ends"
            << "the old passphrase file {old}/UserSettings/sec.store could not be read";
    }

    // An old passphrase file that reads and does not unprotect for a while (the data
    // protection's own key fails to read) is no undecipherable tree: the migration waits as
    // for any old file that does not read, and carries the tree over once the fault ends.
    void migrationMeetsAPassphraseFileThatDoesNotUnprotect() { migrationAfterAFault(); }

    void oldTreeBesideTheDataTree_data()
    {
        QTest::addColumn<bool>("liveRegistration");   // the data tree holds a registration of its own
        QTest::addColumn<QString>("fault");            // none, old vault folder, live store
        QTest::newRow("plain migration") << false << "none";
        QTest::newRow("plain both exist") << true << "none";
        QTest::newRow("old vault's folder unread") << false << "old vault folder";
        QTest::newRow("old vault's folder unread beside a live registration") << true << "old vault folder";
        QTest::newRow("live store unread beside an old tree") << true << "live store";
    }

    // Whether the old tree is carried over is decided by what the platform says of each
    // side: an old vault whose key files are there and do not read, or a live settings
    // store that is there and does not read (each with its folder's look failing, so that
    // the system finds no file, and says why not), makes the start wait: nothing is
    // carried over, registered or written, and each try decides afresh. Once the fault
    // ends, the old tree is carried over where no settings store is, and a live
    // registration beside it is kept, the old tree left as it is.
    void oldTreeBesideTheDataTree()
    {
        QFETCH(bool, liveRegistration);
        QFETCH(QString, fault);
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        // The old tree and the live registration get different keys, tpl-8101 and tpl-8102, so the
        // checks at the end can tell which of the two the module took.
        QVERIFY(makeOldTree(QStringLiteral("old-pin-81a2b3c4d5e6"),
                            {{"templateRegKey", "tpl-8101"}, {"vmRegKey", "vm-8101"}, {"vmBiosGuid", kGuid}}));
        if (liveRegistration)
            QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-8102")},
                                                   {QStringLiteral("vmRegKey"), QStringLiteral("vm-8102")},
                                                   {QStringLiteral("vmBiosGuid"), kGuid}}));
        // Taken after both trees are complete and before a fault or a rename touches them, as this
        // is the state the waiting start must leave behind.
        const QMap<QString, QByteArray> oldBefore = filesUnder({old});
        // A data tree with no registration gets the empty vault of every start: only its
        // settings folder tells whether anything was carried over.
        const auto dataFiles = [liveRegistration, paths] {
            return liveRegistration ? dataTreeFiles()
                                    : filesUnder({QFileInfo(paths->getSecStorePath()).absolutePath()});
        };
        const QMap<QString, QByteArray> dataBefore = dataFiles();

        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        QString moved;
        QString unread;
        if (fault == QLatin1String("old vault folder")) {
            // The two entries that make up the vault's key: the first is its master entry, the
            // second its salt. Both have to fail, so that no part of the old vault reads.
            for (const char *suffix : {"62a96d55-4940-47f3-b078-6c67504562bb", "fd98e0da-176f-41ac-8b35-8991c2b8571a"})
                QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                      {{"path", oldKeyEntryPath(suffix)}}, vplat::ErrorIoDevice, 1000000));
            // moved is the path that is taken away during the start, unread the wording by which
            // the log names it. Both stay empty in the rows without a fault, which then skip the
            // waiting part.
            moved = paths->getOldSecVaultPath();
            unread = QStringLiteral("the old vault's key files in ") + moved;
        } else if (fault == QLatin1String("live store")) {
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", mainPath()}},
                                  vplat::ErrorIoDevice, 1000000));
            moved = mainPath();
            unread = QStringLiteral("the settings store ") + moved;
        }
        const QString away = m_host->root() + QStringLiteral("/away");
        // With the path renamed, a plain look for the file finds nothing, while the injected fault
        // answers a read with an I/O error. Code that trusted the look alone would take the vault
        // or the store for absent and would carry over or overwrite the wrong side.
        if (!moved.isEmpty())
            QVERIFY(QDir().rename(moved, away));

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        if (!moved.isEmpty()) {
            const QString waits = QStringLiteral("The old version's files could not be carried over (") + unread
                                  + QStringLiteral(" could not be read)");
            QVERIFY2(log.hasLine(QtWarningMsg, waits + QStringLiteral(", the start reads them again for 30 s")),
                     qPrintable(log.allText().right(2000)));
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("next read in 5 minutes")), 30000);
            QVERIFY(log.hasLine(QtCriticalMsg, waits + QStringLiteral(", the agent does not register and reads them "
                                                                      "again every 5 minutes")));
            QVERIFY(!m_module->m_workFlowControl);
            QVERIFY(!log.contains(QStringLiteral("Loading registration settings from old location")));
            QVERIFY(!log.contains(QStringLiteral("Old and new path (improperly created?)both exist")));
            // Moved back before the comparison, since the snapshots are keyed by full path and a
            // file under the other name would count as lost.
            QVERIFY(QDir().rename(away, moved));
            QCOMPARE(filesUnder({old}), oldBefore);
            QCOMPARE(dataFiles(), dataBefore);
            QVERIFY(faults.clear());
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_module->m_workFlowControl, 30000);
        if (liveRegistration) {
            QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-8102"));
            QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-8102"));
            // One warning for the whole start, although the decision was made anew at each try:
            // while a side could not be read, nothing was said about two trees.
            QCOMPARE(log.count(QStringLiteral("Old and new path (improperly created?)both exist")), 1);
            QCOMPARE(filesUnder({old}), oldBefore);
            // Checks the store on disk as well as the module: the old tree's key must not have
            // been written over the live one.
            QCOMPARE(settingsRead(mainPath(), QStringLiteral("templateRegKey")), QStringLiteral("tpl-8102"));
        } else {
            QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-8101"));
            QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-8101"));
            QVERIFY(!QFileInfo::exists(old));
            // The safety copy is compared by the number of its files, because its paths differ
            // from those of the old tree.
            QCOMPARE(filesUnder({paths->getOldBackupPath()}).size(), oldBefore.size());
        }
        // Counts across all tries: a single loading where the tree was carried over, none where a
        // live registration stood beside it.
        QCOMPARE(log.count(QStringLiteral("Loading registration settings from old location")),
                 liveRegistration ? 0 : 1);
        m_module->unInitialize();
    }

    void interruptedMigration_data()
    {
        QTest::addColumn<QString>("interruption");
        QTest::newRow("after the store's write") << "after the write";
        QTest::newRow("after the old tree took its marked name") << "marked";
        QTest::newRow("during the removal") << "during the removal";
        QTest::newRow("during an earlier version's removal") << "unmarked removal";
    }

    // A migration stopped after the new settings store was written (and read back) had
    // finished its write: the next start finds the store holding, whole, the registration
    // the old tree holds and finishes the removal, with the safety copy made, instead of
    // warning of two trees. A removal that stopped half-way is finished too. Nothing is
    // carried over again, nothing registers, and the live store stays as it was.
    void interruptedMigration()
    {
        QFETCH(QString, interruption);
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        const QString marked = paths->getOldCarriedOverPath();
        QVERIFY(makeOldTree(QStringLiteral("old-pin-82a3b4c5d6e7"),
                            {{"templateRegKey", "tpl-8201"}, {"vmRegKey", "vm-8201"}, {"vmBiosGuid", kGuid}}));
        const QMap<QString, QByteArray> oldBefore = filesUnder({old});

        // The migration's write completes; the old tree's removal does not begin.
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Refuses the renaming of the old tree once. The first start therefore completes the write
        // of the new store and stops just before the removal, which gives the state that the
        // second start has to meet.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"), {{"to", marked}},
                              vplat::ErrorAccessDenied, 1));
        {
            LogCapture log;
            m_module = std::make_unique<TestModule>();
            QMap<QString, QString> params = ModuleHost::params();
            QVERIFY2(m_module->initialize(params), qPrintable(log.allText().right(2000)));
            QVERIFY(log.contains(QStringLiteral("The old version's files could not be set aside for their removal")));
            QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-8201"));
            QVERIFY(!settingsRead(mainPath(), QStringLiteral("movedFromOldLocation")).isEmpty());
            m_module->unInitialize();
        }
        QCOMPARE(faults.pending(), 0);
        // The refused renaming must leave the old tree whole; the later steps rely on that when
        // they take it apart by hand.
        QCOMPARE(filesUnder({old}), oldBefore);
        // Taken between the two starts. The second one has to leave both files byte for byte as
        // they are, which rules out that it carried the tree over again.
        const QByteArray live = readFile(mainPath());
        const QByteArray passphrase = readFile(paths->getSecStorePath());

        if (interruption != QLatin1String("after the write")) {
            // Does by hand what the fault prevented, so the tree now has its marked name. The row
            // "marked" ends here, as a stop right after the renaming would.
            QVERIFY(QDir().rename(old, marked));
            // The tree that gets its files removed: under its old name for "unmarked removal",
            // under the marked one for "during the removal".
            const QString base = interruption == QLatin1String("unmarked removal") ? old : marked;
            if (interruption != QLatin1String("marked")) {
                // Some of its files gone, its vault's folder left empty.
                if (base == old)
                    QVERIFY(QDir().rename(marked, old));
                // Removed with its entries and made again empty, so the folder exists but no
                // longer holds a vault that could be opened.
                QVERIFY(QDir(base + QStringLiteral("/SecVault")).removeRecursively());
                QVERIFY(QDir().mkpath(base + QStringLiteral("/SecVault")));
                QVERIFY(QFile::remove(base + QStringLiteral("/UserSettings/sec.store")));
                // Under the old name the settings store and the configuration file go as well, so
                // the remains hold no registration to compare with the live one. Under the marked
                // name both stay, as the name itself already says that the tree was carried over.
                if (base == old) {
                    QVERIFY(QFile::remove(base + QStringLiteral("/UserSettings/VelmoraUserClientSettings.store")));
                    QVERIFY(QFile::remove(base + QStringLiteral("/Config/VelmoraConfig.xml")));
                }
            }
        }

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY2(m_module->initialize(params), qPrintable(log.allText().right(2000)));
        QVERIFY(m_module->m_workFlowControl);
        QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-8201"));
        QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-8201"));
        QVERIFY(!log.contains(QStringLiteral("Old and new path (improperly created?)both exist")));
        QVERIFY(!log.contains(QStringLiteral("Loading registration settings from old location")));
        // The line appears where the tree is whole under its old name and the start has to compare
        // registrations to know that it was carried over. In the other rows the marked name, or
        // remains without a registration, take it another way.
        QCOMPARE(log.contains(QStringLiteral("The old version's files were carried over by an earlier start")),
                 interruption == QLatin1String("after the write"));
        QVERIFY2(!QFileInfo::exists(old), qPrintable(log.allText().right(2000)));
        QVERIFY(!QFileInfo::exists(marked));
        // The number comes from the intact tree. A copy made again from the half-removed tree, in
        // place of the first one, would have fewer files.
        QCOMPARE(filesUnder({paths->getOldBackupPath()}).size(), oldBefore.size());
        QCOMPARE(readFile(mainPath()), live);
        QCOMPARE(readFile(paths->getSecStorePath()), passphrase);
        m_module->unInitialize();
    }

    void undecipherableTreeWithoutSafetyCopy_data()
    {
        QTest::addColumn<bool>("saltMissing");
        QTest::newRow("its settings store does not decipher") << false;
        // Read where it lies, the vault gets no new key entries in place of the one it lacks.
        QTest::newRow("its vault lacks its salt as well") << true;
    }

    // A safety copy whose listing failed is no copy: an old tree that does not decipher
    // stays, the migration pending, rather than go with nothing saved. Nothing is written
    // into it.
    void undecipherableTreeWithoutSafetyCopy()
    {
        QFETCH(bool, saltMissing);
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        QVERIFY(makeOldTree(QStringLiteral("old-pin-83a4b5c6d7e8"), {{"templateRegKey", "tpl-8301"}}));
        // The tree was complete and valid until here; now its settings store reads but does not
        // decipher, which in itself would allow its removal.
        QVERIFY(writeFile(paths->getOldUserClientSettingsStorePath(), QByteArray(64, 'x')));
        // Removes the vault's salt. Opening a vault in place could create a missing entry, and the
        // comparison of the tree below would show that as a new file.
        if (saltMissing)
            QVERIFY(QFile::remove(oldKeyEntryPath("fd98e0da-176f-41ac-8b35-8991c2b8571a")));
        const QMap<QString, QByteArray> oldBefore = filesUnder({old});
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Fails for the one subfolder that holds the store and the passphrase file, so the rest of
        // the tree can still be copied. A copy with that gap must count as no copy at all.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("listFolder"),
                              {{"folder", old + QStringLiteral("/UserSettings")}}, vplat::ErrorIoDevice, 1000000));
        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(m_module->initialize(params));
        // 1117 is the Windows error code for an I/O device error, the one injected above, so the
        // log names the cause and not a later error.
        QVERIFY(log.contains(QStringLiteral("The folder could not be listed:  \"") + old
                             + QStringLiteral("/UserSettings\"  Error: ( 1117 )")));
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("The old version's files could not be carried over (its "
                                                          "safety copy ")
                                               + paths->getOldBackupPath()
                                               + QStringLiteral(" could not be made), the start reads them again "
                                                                "for 30 s")),
                 qPrintable(log.allText().right(2000)));
        // This line announces a removal. It must not appear, as the tree on disk is the only one
        // there is.
        QVERIFY(!log.contains(QStringLiteral("Old directory cannot be decrypted")));
        QVERIFY(!m_module->m_workFlowControl);
        QCOMPARE(filesUnder({old}), oldBefore);
        m_module->unInitialize();
        QVERIFY(faults.clear());
    }

    void undecipherableTreeThatCannotBeSetAside_data()
    {
        QTest::addColumn<bool>("fileHeld");   // one of its files cannot be removed for a while
        QTest::newRow("its new name is refused") << false;
        QTest::newRow("its new name is refused, one of its files held") << true;
    }

    // An old tree that does not decipher and whose safety copy is whole goes where it is
    // when it cannot take its carried-over name, and the start ends as for any such tree.
    // One that stays is not reported lost (which ended every start the same way): the
    // migration stays pending, and a later try removes it and ends the start.
    void undecipherableTreeThatCannotBeSetAside()
    {
        QFETCH(bool, fileHeld);
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        QVERIFY(makeOldTree(QStringLiteral("old-pin-85a6b7c8d9e0"), {{"templateRegKey", "tpl-8501"}}));
        QVERIFY(writeFile(paths->getOldUserClientSettingsStorePath(), QByteArray(64, 'x')));
        const QMap<QString, QByteArray> oldBefore = filesUnder({old});
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Refused for as long as the test runs, so the removal has to work without the renaming
        // that normally comes before it.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("moveWithoutReplacing"),
                              {{"to", paths->getOldCarriedOverPath()}}, vplat::ErrorAccessDenied, 1000000));
        // Its vault's master entry: what is left of it still reads as an old tree.
        const QString held = oldKeyEntryPath("62a96d55-4940-47f3-b078-6c67504562bb");
        if (fileHeld && !setImmutable(held, true))
            QSKIP("this file system or account cannot make a file immutable");
        // A failing QVERIFY returns from the test at once. The guard lifts the immutable flag on
        // that path too, as the temporary folder could not be deleted otherwise.
        const auto release = qScopeGuard([&] {
            if (fileHeld)
                setImmutable(held, false);
        });

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        QMap<QString, QString> params = ModuleHost::params();
        // The result equals fileHeld: a tree that could be removed ends the start with false,
        // while one that stays keeps the service up and waiting, which is true.
        QCOMPARE(m_module->initialize(params), fileHeld);
        QVERIFY(log.contains(QStringLiteral("Old directory cannot be decrypted, removing it now (")));
        QVERIFY(log.contains(QStringLiteral("The old version's files could not be set aside for their removal")));
        QCOMPARE(filesUnder({paths->getOldBackupPath()}).size(), oldBefore.size());
        if (fileHeld) {
            QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("The old version's files could not be carried over "
                                                              "(they do not decipher and could not be removed from ")
                                                   + old + QStringLiteral("), the start reads them again for 30 s")),
                     qPrintable(log.allText().right(2000)));
            QVERIFY(!m_module->m_workFlowControl);
            QVERIFY(QFileInfo::exists(held));
            // No request to close yet: it may come only after the tree is really gone, or the next
            // start would find the same tree and end the same way.
            QVERIFY(close.isEmpty());
            // Frees the file while the module is waiting. The next try removes the tree, and the
            // signal awaited below is its result.
            QVERIFY(setImmutable(held, false));
            QVERIFY(close.wait(30000));
            QCOMPARE(close.first().first().toBool(), true);
            QVERIFY(!m_module->m_workFlowControl);
        }
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo::exists(paths->getOldCarriedOverPath()));
        m_module->unInitialize();
        QVERIFY(faults.clear());
    }

    // The live store holds the old tree's registration, and the old vault lacks its salt:
    // it cannot be shown to hold that registration, so both stay, with the warning, and the
    // look at the old tree writes nothing into it.
    void readingTheOldTreeWritesNothing()
    {
        O1Path *paths = O1Path::instance();
        const QString old = paths->getOldBasePath();
        QVERIFY(makeOldTree(QStringLiteral("old-pin-86a7b8c9d0e1"), {{"templateRegKey", "tpl-8601"}}));
        // Without its salt the old vault cannot be opened, so the old tree's registration cannot
        // be read and compared, although it does hold the same key.
        QVERIFY(QFile::remove(oldKeyEntryPath("fd98e0da-176f-41ac-8b35-8991c2b8571a")));
        // The same template key and the mark of an earlier migration: all that would let a start
        // finish the removal, if the old tree could be read. The test shows that these two signs
        // on the live side are not enough.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-8601")},
                                               {QStringLiteral("movedFromOldLocation"), kMovedAt}}));
        const QMap<QString, QByteArray> oldBefore = filesUnder({old});

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY2(m_module->initialize(params), qPrintable(log.allText().right(2000)));
        QCOMPARE(log.count(QStringLiteral("Old and new path (improperly created?)both exist")), 1);
        QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-8601"));
        // Reading a vault that lacks an entry must not create one. A new salt would not fit the
        // old master entry and would add a file to the tree.
        QCOMPARE(filesUnder({old}), oldBefore);
        m_module->unInitialize();
    }

    // An old version's folder that is the data folder (a local application-data folder
    // set to the program-data folder, by its name or through a link) is no old tree: the
    // data tree, which once was carried over, is neither taken for one carried over again
    // nor set aside and removed.
    void oldFolderThatIsTheDataFolder_data()
    {
        QTest::addColumn<bool>("throughALink");
        QTest::newRow("by its name") << false;
        QTest::newRow("through a link") << true;
    }
    void oldFolderThatIsTheDataFolder()
    {
        QFETCH(bool, throughALink);
        O1Path *paths = O1Path::instance();
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-8701")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-8701")},
                                               {QStringLiteral("vmBiosGuid"), kGuid},
                                               {QStringLiteral("movedFromOldLocation"), kMovedAt}}));
        // The parent of the data folder. The old base path is built below the local
        // application-data folder, so pointing that one here makes both end in the same place.
        const QString programData = QFileInfo(paths->getBasePath()).absolutePath();
        QTemporaryDir links;
        QVERIFY(links.isValid());
        const QString localAppData = throughALink ? links.filePath(QStringLiteral("Local")) : programData;
        // Through the link the two paths differ as text and lead to the same folder, so a
        // comparison of the strings alone would miss it.
        if (throughALink)
            QVERIFY(QFile::link(programData, localAppData));
        // getOldBasePath follows this variable, so it is set before the path is asked for and
        // before the module starts.
        qputenv("LOCALAPPDATA", QFile::encodeName(localAppData));
        // Checks the setup itself: canonicalFilePath resolves links, so equal results mean that
        // both names reach the same folder. If they did not, the checks after the start would
        // prove nothing.
        QCOMPARE(QFileInfo(paths->getOldBasePath()).canonicalFilePath(),
                 QFileInfo(paths->getBasePath()).canonicalFilePath());
        // An empty folder of the data tree: an old tree's empty folders would go.
        const QString empty = paths->getBasePath() + QStringLiteral("/Empty");
        QVERIFY(QDir().mkpath(empty));

        LogCapture log;
        m_module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY2(m_module->initialize(params), qPrintable(log.allText().right(2000)));
        QCOMPARE(m_module->templateRegKey(), QStringLiteral("tpl-8701"));
        QCOMPARE(m_module->vmRegKey(), QStringLiteral("vm-8701"));
        QCOMPARE(settingsRead(mainPath(), QStringLiteral("templateRegKey")), QStringLiteral("tpl-8701"));
        // Neither the marked name nor a safety copy may appear: either one would mean that the
        // data folder was handled as an old tree.
        QVERIFY(!QFileInfo::exists(paths->getOldCarriedOverPath()));
        QVERIFY(!QFileInfo::exists(paths->getOldBackupPath()));
        QVERIFY(QFileInfo(empty).isDir());
        QVERIFY(log.contains(QStringLiteral("The old version's folder is the data folder or shares its tree")));
        m_module->unInitialize();
    }
};

VELMORA_TEST(TstRegistrationSettings, "registrationsettings")
#include "tst_registrationsettings.moc"
