/*
 * Drives an AgentModule through machine set-up on a simulated host: storing credentials, taking
 * over domain values, running set-up scripts, joining a domain or Azure AD, and finishing. A test
 * starts from a new host and module, puts registration values into the settings store, sets
 * configuration fields or the status by hand, and calls the method under test, often
 * performSetupCompleteChecks(). Results are read back from the stored values, the credential
 * manager, the simulated directory, the list of started processes and the captured log. Failures
 * come from faults injected into the host, some of them from a hook that fires on a given log line
 * in the middle of a call. Work that goes on from timers or child processes is awaited with the
 * QTRY macros under a time bound.
 */
#include "filesizelimit.h"
#include "logcapture.h"
#include "modulefixture.h"
#include "testbounds.h"
#include "testfiles.h"
#include "testpaths.h"
#include "testregistry.h"

#include "o1settingsstore.h"
#include "scriptmanager/o1scriptmanager.h"
#include "o1systeminfo.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/networkfacts.h"
#include "vplat/registry.h"
#include "vplat/statefiles.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUuid>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

using velmora::test::kChildRunBoundMs;
using velmora::test::kThreadWorkBoundMs;

using namespace vplat;

namespace {

// init() adds both OUs to the directory. A join then shows as a computer account in one of them,
// which is how templateJoin() tells whether the template's own OU or the configuration's was used.
const QString kProvOu = QStringLiteral("OU=VDI,DC=corp,DC=example");
const QString kProvTemplateOu = QStringLiteral("OU=Templates,DC=corp,DC=example");
// Holds the ImageState value that setSysprep() writes. The module reads the progress of sysprep
// from it, so changing this value from a test holds the set-up back or lets it go on.
const QString kProvSetupState =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State");

// Lists the whole credential manager and filters by type here rather than asking for one name. An
// entry left behind by a replaced or refused write therefore shows up in the size, which a lookup
// by the stored key would not reveal.
QList<Credential> provCredentials(quint32 type)
{
    QList<Credential> all;
    Host::instance().credentials().list(&all);
    QList<Credential> matching;
    for (const Credential &entry : std::as_const(all))
        if (entry.type == type)
            matching << entry;
    return matching;
}

// A set-up script in the Config folder that ends with the code, its error text on
// standard error.
QString provWriteScript(const QString &name, int exitCode)
{
    const QString path = O1Path::instance()->getConfigPath() + QLatin1Char('/') + name;
    QFile file(path);
    // An empty path stands for a file that could not be opened. sequence() compares the result
    // with the path it expects, so that case fails the test there.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // The body is plain shell whatever the extension, .ps1 or .cmd. With an exitCode of 2 the last
    // line is "exit 2", and the sequencer is expected to store "Execution failed with exitCode
    // (2)" for it.
    file.write("#!/bin/sh\necho \"$0 ran\"\necho failing >&2\nexit " + QByteArray::number(exitCode) + "\n");
    file.close();
    // QFile creates a file without execute permission. The owner's execute bit is added to the
    // bits already there instead of replacing them.
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return path;
}

// Compares the start of a command line only, so the arguments do not matter: "shutdown.exe" counts
// a restart whatever options follow the program name.
int provCount(const QStringList &lines, const QString &start)
{
    int count = 0;
    for (const QString &line : lines)
        if (line.startsWith(start))
            ++count;
    return count;
}

// A restart is seen here as a started shutdown.exe command line. The host's list grows from the
// host's creation, so the count covers the whole test, and 0 shows that no step asked for a
// restart.
int provShutdowns(const ModuleHost &host)
{
    int count = 0;
    for (const QString &line : host.startedProcesses())
        if (line.startsWith(QLatin1String("shutdown.exe")))
            ++count;
    return count;
}

// The settings store replaced by bytes that are no store; the bytes.
QByteArray provDamageStore()
{
    // Returns an empty array when the write fails. Callers check for that first, since a test on a
    // store that is still readable would prove nothing about a damaged one.
    const QByteArray garbage(512, 'G');
    return writeFile(O1Path::instance()->getUserClientSettingsStorePath(), garbage) ? garbage : QByteArray();
}

// Reads through the agent's own reader, so the check covers what a join would get and not just the
// presence of an entry. A failed read gives a null string, which differs from each password the
// tests expect.
QString provDomainPassword(const QString &target)
{
    char16_t *user = nullptr;
    char16_t *secret = nullptr;
    long code = 0;
    QString text;
    if (!O1AgentUtils::O1CredReadDomainCredentials(target, user, secret, code, text))
        return QString();
    // fromUtf16() makes a copy, so it has to come before the buffers are released. The caller owns
    // both buffers after a successful read, and the user name is released too although it is not
    // needed here.
    const QString password = QString::fromUtf16(secret);
    O1AgentUtils::releaseSecret(user);
    O1AgentUtils::releaseSecret(secret);
    return password;
}

// The index of the first line that holds the fragment; -1 when none does.
qsizetype provLineIndex(const LogCapture &log, const QString &fragment)
{
    const QList<LogCapture::Line> lines = log.lines();
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines.at(i).text.contains(fragment))
            return i;
    return -1;
}

// A credential helper's answer: unset until its write is over, then the failure it gave
// (empty once stored).
using ProvAnswer = std::shared_ptr<std::optional<QString>>;

ProvAnswer provAnswer()
{
    // Kept on the heap and shared, because a helper may answer long after it returned, from a
    // timer. The empty optional means "no answer yet", which an empty text could not express since
    // that already means "stored".
    return std::make_shared<std::optional<QString>>();
}

AgentModule::CredentialStored provTake(const ProvAnswer &answer)
{
    // The callback holds its own reference to the answer. One that comes after a failed check has
    // already ended the test function still writes into valid memory.
    return [answer](const QString &failure, const AgentModule::KeptCredential &) { *answer = failure; };
}

// The shipped stand-in of the product script, in the scripts folder and signed.
bool provInstallShippedScript(sim::SimHost &host, const QString &name)
{
    // QFile::copy() refuses to overwrite, so an earlier copy has to go first. The result of the
    // removal is not needed: a file that stays makes the copy below fail, and with it the
    // function.
    const QString path = O1Path::instance()->getScriptsPath() + QLatin1Char('/') + name;
    QFile::remove(path);
    // The order matters and && keeps it: the folder, then the copy, then the signature on the file
    // now at that path. A step that fails stops the rest and gives false.
    return QDir().mkpath(O1Path::instance()->getScriptsPath())
           && QFile::copy(velmora::test::sourceDir() + QStringLiteral("/scripts/") + name, path)
           && host.trust().sign(path, QStringLiteral("Velmora Inc"));
}

}  // namespace

// The credential helpers, the registration reply's domain values, the sysprep wait, the
// domain join with its retries and the sequencer over a simulated host with the real
// vault, stores, credential manager and directory.
class TstProvisioning : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<TestModule> m_module;

    sim::SimHost::Directory &directory() { return m_host->host().directory(); }
    // An empty text is taken by the tests as "this value is not stored". Checks such as
    // stored("credentialsKey").isEmpty() rely on it.
    QString stored(const char *key) const { return m_host->storedValue(QLatin1String(key)); }

    // IMAGE_STATE_COMPLETE lets the set-up go on, and IMAGE_STATE_UNDEPLOYABLE makes it wait and
    // look again. Tests use the second to keep the module from moving on while they arrange the
    // next step.
    bool setSysprep(const QString &state)
    {
        return m_host->host().registry().setValue(kProvSetupState, QStringLiteral("ImageState"),
                                                  RegValue{RegSz, state});
    }

    // A registered clone whose record asks for a join into the OU with a stored account.
    void prepareJoin(const QString &vmName = QStringLiteral("DESK-7"))
    {
        // A check that fails here returns from this helper and not from the test that called it.
        // The test is marked as failed all the same, but its later lines still run.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("pw");
        // Stores the account in the credential manager and its key in the settings store. The
        // password passed in is wiped, so a test that needs it again has to write it out anew.
        m_module->setDomainCredentialsHelper(user, password);
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        config.velmoraConfigPresent = true;
        config.domainFQDN = QStringLiteral("CORP");
        config.domainOU = kProvOu;
        // The record needs the key that the helper above has just stored, hence the order. Without
        // a key the join ends with "no stored account", as joinWithoutAKeyAsksNoStore() shows.
        config.setVelmoraConfigCredentialsInfo(true, stored("credentialsKey"));
        m_module->setSharedText(m_module->m_vmName, vmName);
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and each of its data rows. No row therefore
    // sees the credentials, faults, directory entries or started processes of another.
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
        // Sysprep counts as finished by default, so a join starts at once. Tests about the wait
        // set the other state themselves.
        QVERIFY(setSysprep(QStringLiteral("IMAGE_STATE_COMPLETE")));
        QVERIFY(m_host->host().machine().setHostName(QStringLiteral("template-1")));
        // CORP is the one domain in the directory, with joiner as its one account. A join to any
        // other name, such as NOPE in join_data(), meets an unknown domain, and the account
        // "ghost" in localGroupsOneFails() cannot be found.
        QVERIFY(directory().addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
        QVERIFY(directory().addAccount(QStringLiteral("CORP"), QStringLiteral("joiner"), QStringLiteral("pw")));
        QVERIFY(directory().addOu(kProvOu));
        QVERIFY(directory().addOu(kProvTemplateOu));
        m_module = std::make_unique<TestModule>();
        // Done for each module before it handles a secret.
        // configurationStoredWithTheRegistration(), which replaces the module halfway, has to
        // repeat this call for the new one.
        QVERIFY(m_module->checkAndLoadOpenSSLProvider());
    }

    void cleanup()
    {
        // The module goes first, while the host it works on still exists. This is the reverse of
        // the order in init().
        m_module.reset();
        m_host.reset();
    }

    // Storing twice leaves one entry, named by the key; the password reads as zeros once
    // the vault opened.
    void domainCredentialStoredTwice()
    {
        // The helpers store a credential only for a registered template.
        // neverRegisteredStoresNothing() shows the refusal when this key is not there.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        QString user = QStringLiteral("CORP\\joiner");
        // Built at run time, as a read secret is: every text that shares it is wiped too.
        QString password = QStringLiteral("first-") + QStringLiteral("pw");
        // Copying a QString shares its buffer. This copy turns to zeros only if the wipe writes
        // into the shared buffer; a wipe that detached first would zero a fresh copy and leave the
        // secret in memory here.
        const QString shared = password;
        m_module->setDomainCredentialsHelper(user, password);
        // The wipe keeps the length: "first-pw" has eight characters, so eight zeros remain.
        QCOMPARE(password, QStringLiteral("00000000"));
        QCOMPARE(shared, QStringLiteral("00000000"));
        const QString first = stored("credentialsKey");
        QVERIFY(!first.isEmpty());

        password = QStringLiteral("second");
        m_module->setDomainCredentialsHelper(user, password);
        // One entry is left, under a name that differs from the first. So the second call wrote
        // under a new name, stored that name as the key and deleted the entry it replaced, rather
        // than overwriting one entry in place.
        const QList<Credential> entries = provCredentials(CredTypeDomainVisiblePassword);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().targetName, stored("credentialsKey"));
        QVERIFY(entries.first().targetName != first);
    }

    // The Key Vault account follows the same replace rule, but as a generic credential and under
    // its own key name. It therefore cannot disturb the domain account, which has another type.
    void keyVaultCredentialStoredTwice()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        const QString id = QStringLiteral("app-1");
        // Joined at run time so that the text has a buffer of its own that can be wiped. "k1" and
        // "app-1" make seven characters, hence the seven zeros expected below, although the
        // variable itself is const.
        const QString key = QStringLiteral("k1") + id;
        m_module->setKeyVaultCredentialsHelper(id, key);
        QCOMPARE(key, QStringLiteral("0000000"));
        m_module->setKeyVaultCredentialsHelper(id, QStringLiteral("k2") + id);
        const QList<Credential> entries = provCredentials(CredTypeGeneric);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().targetName, stored("keyvaultcredentialsKey"));
        LogCapture log;
        // An empty id is refused before anything is written. The count below shows that the
        // credential already stored survives such a call.
        m_module->setKeyVaultCredentialsHelper(QString(), QStringLiteral("k3"));
        QVERIFY(log.contains(QStringLiteral("Keyvault credentials can not be empty")));
        QCOMPARE(provCredentials(CredTypeGeneric).size(), 1);
    }

    // The helper stops at the missing template key, before the write and before the wipe. The
    // password therefore keeps its text: a secret is zeroed once it has been handled, not when the
    // call was turned away at the start.
    void neverRegisteredStoresNothing()
    {
        LogCapture log;
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("kept-pw");
        m_module->setDomainCredentialsHelper(user, password);
        QCOMPARE(password, QStringLiteral("kept-pw"));
        QVERIFY(log.contains(QStringLiteral("Key not found, template has to be registered to perform this operation: ")));
        QVERIFY(provCredentials(CredTypeDomainVisiblePassword).isEmpty());
    }

    // A write refused for good keeps the entry and key there were; the secret is wiped all
    // the same.
    void failedWriteKeepsPrevious()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("pw");
        m_module->setDomainCredentialsHelper(user, password);
        const QString first = stored("credentialsKey");
        // Up to 100 writes are refused with code 5, so the tries that follow the first one in the
        // background fail as well. With a count of 1 the second try would succeed, and this would
        // test the retry instead.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("write"), {}, 5, 100));
        // Clears the faults on every way out, including a check that fails and returns early.
        const auto endFaults = qScopeGuard([this] { m_host->host().faults().clear(); });
        // Read at run time, as a secret is: the wipe after the last try reaches this text.
        password = QStringLiteral("ne") + QStringLiteral("xt");
        const ProvAnswer answer = provAnswer();
        m_module->setDomainCredentialsHelper(user, password, provTake(answer));
        // The final answer comes after the last try, once the event loop has run. The macro keeps
        // the loop going; a plain check here would see an answer that is not there yet.
        QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), kThreadWorkBoundMs);
        QVERIFY(!answer->value().isEmpty());
        // With an earlier credential still in place no error code is stored.
        // credentialWriteOverAnUnreadStore() has the other case: no key from before, so the code
        // takes its place.
        QVERIFY(stored("credentialsWriteError").isEmpty());
        QCOMPARE(password, QStringLiteral("0000"));
        QCOMPARE(stored("credentialsKey"), first);
        const QList<Credential> entries = provCredentials(CredTypeDomainVisiblePassword);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().targetName, first);
    }

    // Six writers with two kinds of failure make twelve rows. The writer's text is more than a
    // label: the test picks its branch from words such as "command", "deployment file" and "key
    // vault", so changing one changes the path a row takes.
    void credentialWriteOverAnUnreadStore_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("everyRead");   // every read of the store fails; otherwise the first one
        const QStringList writers{QStringLiteral("command, domain"),           QStringLiteral("command, key vault"),
                                  QStringLiteral("deployment file, domain"),   QStringLiteral("deployment file, key vault"),
                                  QStringLiteral("registration reply, domain"), QStringLiteral("enrolment token")};
        for (const QString &writer : writers) {
            QTest::newRow(qPrintable(writer + QStringLiteral(", one read fails"))) << writer << false;
            QTest::newRow(qPrintable(writer + QStringLiteral(", every read fails"))) << writer << true;
        }
    }

    // A write the store refuses is tried again while its secret is in memory: one read of
    // the store that fails stores the credential all the same. One refused for good leaves
    // its code where the key would be, and the join reports that write, without asking the
    // store for a credential that no key names.
    void credentialWriteOverAnUnreadStore()
    {
        QFETCH(QString, writer);
        QFETCH(bool, everyRead);
        const bool keyVault = writer.contains(QLatin1String("key vault"));
        const bool token = writer == QLatin1String("enrolment token");
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        // The machine's name for the join at the end of the test. It is set up front because the
        // writers that are not a registration bring no name with them.
        m_module->setSharedText(m_module->m_vmName, QStringLiteral("DESK-7"));
        // What the domain-join component of a deployment gives.
        const auto joinsThe = [&config, keyVault] {
            config.velmoraConfigPresent = true;
            config.domainFQDN = QStringLiteral("CORP");
            config.domainOU = kProvOu;
            if (keyVault)
                config.keyVaultName = QStringLiteral("kv");
        };
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Fails the read of the credential manager's own file with code 1117. One failure is what
        // the next try gets over; a million stands for a store that never reads during the test.
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                              {{QStringLiteral("path"), Host::instance().credentials().filePath()}}, ErrorIoDevice,
                              everyRead ? 1000000 : 1));
        const auto endFaults = qScopeGuard([&faults] { faults.clear(); });
        LogCapture log;
        QString password = QStringLiteral("pw-") + QStringLiteral("4471");
        QString failure;
        // Only the two command helpers report back. For the other writers this stays true, and the
        // check further down allows for that.
        bool written = true;
        const bool command = writer.startsWith(QLatin1String("command"));
        if (command) {
            const ProvAnswer answer = provAnswer();
            if (keyVault) {
                m_module->setKeyVaultCredentialsHelper(QStringLiteral("app"), password, provTake(answer));
            } else {
                QString user = QStringLiteral("CORP\\joiner");
                m_module->setDomainCredentialsHelper(user, password, provTake(answer));
            }
            QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), kThreadWorkBoundMs);
            failure = answer->value();
            written = failure.isEmpty();
            QCOMPARE(password, QString(password.size(), QLatin1Char('0')));
            // The command stores a credential and no domain. So the stored values are loaded into
            // the module first, and the domain, the OU and the vault name that a deployment would
            // bring are set on top by hand.
            m_module->loadRegistrationSettings();
            joinsThe();
        } else if (writer.startsWith(QLatin1String("deployment file"))) {
            // Either account stands in the file as plain values, with usesecurecredentials at 0.
            // Both forms carry the same secret, so one search of the log covers them.
            const QByteArray account =
                keyVault ? "<keyvaultcredentials><usesecurecredentials>0</usesecurecredentials><keyvaultname>kv"
                           "</keyvaultname><appid>app</appid><appkey>pw-4471</appkey></keyvaultcredentials>"
                         : "<credentials><usesecurecredentials>0</usesecurecredentials><admindomain>CORP</admindomain>"
                           "<adminusername>joiner</adminusername><password>pw-4471</password></credentials>";
            QVERIFY(QDir().mkpath(O1Path::instance()->getConfigPath()));
            QVERIFY(writeFile(O1Path::instance()->getConfigFilePath(),
                              "<unattend><component name=\"velmora-domainjoin\"><identification>" + account
                                  + "<machineobjectou>" + kProvOu.toUtf8()
                                  + "</machineobjectou><joindomain>CORP</joindomain></identification></component>"
                                    "</unattend>"));
            m_module->readNStoreVelmoraConfig();
        } else if (!token) {
            m_module->readNStoreVelmoraConfigFromRegResp({{"domainToJoin", "CORP"},
                                                          {"domainOU", kProvOu},
                                                          {"domainUser", "CORP\\joiner"},
                                                          {"domainPWD", password}});
        } else {
            // The enrolment token arrives with the VM's registration, so this writer is reached
            // through the registration's success handler and not through a credential helper.
            m_module->onVMRegistrationSucceeded(QStringLiteral("vm-1"), QStringLiteral("DESK-7"), false,
                                                {{"bprtToken", "bprt-TOKEN-5d1e"}});
        }
        // The tries after a refusal run from a timer: every writer's answer comes after it.
        QTRY_COMPARE_WITH_TIMEOUT(O1AgentUtils::pendingCredentialWrites(), 0, kThreadWorkBoundMs);
        QCOMPARE(written, !command || !everyRead);
        QVERIFY(!log.allText().contains(QLatin1String("pw-4471")));
        // A domain account, a Key Vault account and an enrolment token each have a key value and
        // an error value of their own. Exactly one of the two is filled afterwards: the key after
        // a single failed read, the error after a lasting failure.
        const QString keyName = token ? QStringLiteral("bprtCredentialsKey")
                                : keyVault ? QStringLiteral("keyvaultcredentialsKey")
                                           : QStringLiteral("credentialsKey");
        const QString errorName = token ? QStringLiteral("bprtWriteError")
                                  : keyVault ? QStringLiteral("keyvaultcredentialsWriteError")
                                             : QStringLiteral("credentialsWriteError");
        if (!everyRead) {
            // Zero faults left proves that the injected failure was really met. Otherwise the row
            // could pass without the write having been tried twice.
            QCOMPARE(faults.pending(), 0);
            QVERIFY(stored(qPrintable(errorName)).isEmpty());
            const QList<Credential> entries = provCredentials(keyVault || token ? CredTypeGeneric
                                                                                : CredTypeDomainVisiblePassword);
            QCOMPARE(entries.size(), 1);
            QCOMPARE(entries.first().targetName, stored(qPrintable(keyName)));
            if (!keyVault && !token)
                QCOMPARE(provDomainPassword(entries.first().targetName), QStringLiteral("pw-4471"));
            return;
        }
        // The bare number is stored, here 1117, so that a later join can build its report from it
        // without touching the credential store.
        QCOMPARE(stored(qPrintable(errorName)), QString::number(ErrorIoDevice));
        QVERIFY(stored(qPrintable(keyName)).isEmpty());
        if (command)
            QVERIFY2(failure.startsWith(QStringLiteral("the credential store refused its write [Error Code: 1117] ")),
                     qPrintable(failure));

        // The join reports the write; the store, which still reads nothing, is never asked.
        log.clear();
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        // Set by hand so that the next check goes straight to the join, without running through
        // the steps before it.
        m_module->m_configStatus = token ? AAD_JOIN_IN_PROGRESS : DOMAIN_JOIN_PENDING;
        m_module->performSetupCompleteChecks();
        const int failed = token ? AAD_JOIN_FAILED : DOMAIN_JOIN_FAILED;
        QTRY_COMPARE_WITH_TIMEOUT(m_module->configStatus(), failed, kThreadWorkBoundMs);
        QCOMPARE(errors.size(), 1);
        // The report begins with the kind of credential that could not be written. For the Key
        // Vault row this is "Key Vault Write Credentials failure [Error Code: 1117]", followed by
        // the system's text for the code.
        const QString kind = token ? QStringLiteral("BPRT") : keyVault ? QStringLiteral("Key Vault")
                                                                       : QStringLiteral("Domain join");
        QVERIFY2(errors.first().first().toString().startsWith(kind + QStringLiteral(" Write Credentials failure [Error "
                                                                                    "Code: 1117] ")),
                 qPrintable(errors.first().first().toString()));
        QVERIFY(!log.contains(QStringLiteral("Read failed")));
        // Cleared before the listing, which reads the same file. With the fault still active both
        // lists would come out empty whatever the file held.
        QVERIFY(faults.clear());
        QVERIFY(provCredentials(CredTypeGeneric).isEmpty());
        QVERIFY(provCredentials(CredTypeDomainVisiblePassword).isEmpty());
    }

    void replacedCredentialWhoseDeleteFails_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::newRow("command") << QStringLiteral("command");
        QTest::newRow("deployment file") << QStringLiteral("deployment file");
        QTest::newRow("registration reply") << QStringLiteral("registration reply");
        QTest::newRow("enrolment token") << QStringLiteral("enrolment token");
    }

    // The credential a new one replaces is forgotten only once it is gone: the write that
    // names the new one lists it, and a delete once the store takes it again ends it.
    void replacedCredentialWhoseDeleteFails()
    {
        QFETCH(QString, writer);
        const bool token = writer == QLatin1String("enrolment token");
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        const quint32 type = token ? CredTypeGeneric : CredTypeDomainVisiblePassword;
        const QString keyName = token ? QStringLiteral("bprtCredentialsKey") : QStringLiteral("credentialsKey");
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("first-pw");
        // No helper takes a token on its own, so the earlier one is written directly: an entry
        // under a new braced UUID, and that name stored as the key. The other writers get their
        // first credential from the domain helper.
        if (token) {
            const QString earlier = QUuid::createUuid().toString(QUuid::WithBraces);
            QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(earlier, QStringLiteral("earlier-token")));
            QVERIFY(ModuleHost::storeRegistration({{keyName, earlier}}));
        } else {
            const ProvAnswer answer = provAnswer();
            m_module->setDomainCredentialsHelper(user, password, provTake(answer));
            // Compared without waiting: when the store works, the helper has answered by the time
            // it returns. Timers come into play only after a refusal.
            QCOMPARE(*answer, std::optional<QString>(QString()));
            m_module->loadRegistrationSettings();
        }
        const QString previous = stored(qPrintable(keyName));
        QVERIFY(!previous.isEmpty());
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Limited to the name of the old credential, so the write of the new one and any other
        // delete still work. Just the clean-up of the replaced entry fails.
        QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("remove"),
                              {{QStringLiteral("target"), previous}}, ErrorIoDevice, 1000000));
        const auto endFaults = qScopeGuard([&faults] { faults.clear(); });
        password = QStringLiteral("second-pw");
        if (writer == QLatin1String("command")) {
            const ProvAnswer answer = provAnswer();
            m_module->setDomainCredentialsHelper(user, password, provTake(answer));
            QCOMPARE(*answer, std::optional<QString>(QString()));
        } else if (writer == QLatin1String("deployment file")) {
            QVERIFY(QDir().mkpath(O1Path::instance()->getConfigPath()));
            QVERIFY(writeFile(O1Path::instance()->getConfigFilePath(),
                              "<unattend><component name=\"velmora-domainjoin\"><identification><credentials>"
                              "<adminusername>joiner</adminusername><password>second-pw</password></credentials>"
                              "<joindomain>CORP</joindomain></identification></component></unattend>"));
            m_module->readNStoreVelmoraConfig();
        } else if (!token) {
            m_module->readNStoreVelmoraConfigFromRegResp(
                {{"domainToJoin", "CORP"}, {"domainUser", "CORP\\joiner"}, {"domainPWD", password}});
        } else {
            m_module->onVMRegistrationSucceeded(QStringLiteral("vm-1"), QStringLiteral("DESK-7"), false,
                                                {{"bprtToken", "bprt-TOKEN-5d1e"}});
        }
        const QString current = stored(qPrintable(keyName));
        QVERIFY(!current.isEmpty() && current != previous);
        // Both entries are there: the one replaced is named by the list.
        QCOMPARE(provCredentials(type).size(), 2);
        // A list entry is the type, a colon and the name, such as 1:{t-1} for a generic
        // credential. The type has to be kept because a delete needs it together with the name,
        // and by then no key value gives either.
        QCOMPARE(stored("credentialsToDelete"), QString::number(type) + QLatin1Char(':') + previous);

        QVERIFY(faults.clear());
        // Deletes what the list names and takes it off the list. It is called after the faults are
        // cleared; earlier, the delete would fail again and the entry would have to stay listed.
        QVERIFY(O1AgentUtils::deleteListedCredentials());
        const QList<Credential> entries = provCredentials(type);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().targetName, current);
        QVERIFY(stored("credentialsToDelete").isEmpty());
    }

    // The list has its bound: past it the oldest entry leaves it, named in an error line.
    void credentialsToDeleteHaveABound()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        O1SettingsStore store;
        QVERIFY(store.setFile(O1Path::instance()->getUserClientSettingsStorePath()));
        LogCapture log;
        // The loop includes the bound itself, so it adds one entry more than fits: {t-0} up to
        // {t-bound}. That pushes out exactly one.
        for (int n = 0; n <= O1AgentUtils::kMaxCredentialsToDelete; ++n)
            O1AgentUtils::listCredentialToDelete(store, CredTypeGeneric, QStringLiteral("{t-%1}").arg(n));
        // Listed once, however often.
        O1AgentUtils::listCredentialToDelete(store, CredTypeGeneric, QStringLiteral("{t-9}"));
        // The entries were added to the store object in memory. stored() reads what has been
        // saved, so the write has to come first.
        QVERIFY(store.writeToFile());
        const QStringList listed = stored("credentialsToDelete").split(QLatin1Char(','));
        QCOMPARE(listed.size(), O1AgentUtils::kMaxCredentialsToDelete);
        // {t-0} was the first one in and has been dropped, so the list now starts at {t-1}. The
        // repeated {t-9} neither moved to the end nor pushed out another entry, as the last entry
        // and the single error line show.
        QCOMPARE(listed.first(), QStringLiteral("1:{t-1}"));
        QCOMPARE(listed.last(), QStringLiteral("1:{t-%1}").arg(O1AgentUtils::kMaxCredentialsToDelete));
        const QList<LogCapture::Line> dropped = log.matching(QStringLiteral("The list of credentials to delete is full"));
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first().type, QtCriticalMsg);
        QVERIFY(dropped.first().text.contains(QLatin1String("{t-0}")));
    }

    // A join whose key names no credential does not ask the store for one.
    void joinWithoutAKeyAsksNoStore()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        config.velmoraConfigPresent = true;
        config.domainFQDN = QStringLiteral("CORP");
        config.domainOU = kProvOu;
        m_module->setSharedText(m_module->m_vmName, QStringLiteral("DESK-7"));
        // A trap: one read of the credential manager would use up this fault. The count of one
        // still pending at the end of the test proves that no such read took place.
        QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("read"), {}, ErrorIoDevice));
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        m_module->m_configStatus = DOMAIN_JOIN_PENDING;
        m_module->performSetupCompleteChecks();
        // No waiting is needed: without a key the join is decided inside the call, with no retry
        // and no timer.
        QCOMPARE(m_module->configStatus(), int(DOMAIN_JOIN_FAILED));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Domain join failed: no stored account"));
        QCOMPARE(m_host->host().faults().pending(), 1);
    }

    // The content is compared byte for byte: "message" before "result", four spaces of indentation
    // and a newline at the end. A change of format fails here even if it is still valid JSON.
    void statusFile_data()
    {
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("success") << true << QString() << QByteArray("{\n    \"message\": \"\",\n    \"result\": true\n}\n");
        QTest::newRow("failure") << false << QStringLiteral("Error: x (Code: 2)")
                                 << QByteArray("{\n    \"message\": \"Error: x (Code: 2)\",\n    \"result\": false\n}\n");
    }

    // The file of an earlier test is replaced.
    void statusFile()
    {
        QFETCH(bool, result);
        QFETCH(QString, message);
        QFETCH(QByteArray, content);
        // Writes the opposite result first. In the success row this earlier file is longer than
        // the final one, because its message is "earlier" and not empty, so bytes left over from
        // it would show in the comparison.
        writeStatusForADSConnect(!result, QStringLiteral("earlier"));
        writeStatusForADSConnect(result, message);
        QFile file(getModuleFolder() + QStringLiteral("/adsconnectstatus.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        file.close();
        QVERIFY(file.remove());
    }

    // A test without a target to test does not run, and its status says why: one of an
    // earlier test must not pass for its outcome.
    void testWithoutTargetSaysItDidNotRun()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        const QString path = getModuleFolder() + QStringLiteral("/adsconnectstatus.txt");
        // The file lies in the module's folder, not in a member that init() renews, so it is
        // removed on every way out for the tests that follow.
        const auto removeStatus = qScopeGuard([&path] { QFile::remove(path); });
        // Reads the file afresh on each call. That is needed because the test overwrites it
        // several times.
        const auto status = [&path] { return QJsonDocument::fromJson(readFile(path)).object(); };
        LogCapture log;
        // Watches the signal that asks for the service to be closed. It must not have come by the
        // end of the test: a test that never ran has nothing to finish.
        QSignalSpy close(m_module.get(), &AgentModule::readyToCloseService);
        // Puts a success there before the call, and again before the later ones. A call that
        // forgot to write its own status would then be caught with result true.
        writeStatusForADSConnect(true, QString());
        m_module->testDomainCredentials();
        QVERIFY(log.contains(QStringLiteral("Credential key to test ADsOpenObject is Empty")));
        QCOMPARE(status(), (QJsonObject{{"result", false}, {"message", "The test did not run: no credential is stored"}}));
        writeStatusForADSConnect(true, QString());
        m_module->testKeyVaultCredentials();
        QVERIFY(log.contains(QStringLiteral("Credential key to test Key Vault is Empty")));
        QCOMPARE(status(), (QJsonObject{{"result", false}, {"message", "The test did not run: no credential is stored"}}));
        // With a key stored the Key Vault test gets past its first check and stops at the next
        // one, the missing vault name. The two refusals have different messages, so the status
        // tells them apart.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("keyvaultcredentialsKey"), QStringLiteral("{kv-1}")}}));
        writeStatusForADSConnect(true, QString());
        m_module->testKeyVaultCredentials();
        QVERIFY(log.contains(QStringLiteral("KeyVaultName is Empty")));
        QCOMPARE(status(),
                 (QJsonObject{{"result", false}, {"message", "The test did not run: no key vault name was given"}}));
        QCOMPARE(close.size(), 0);
    }

    // Each row starts from a stored old.example domain and an old account. The columns say which
    // of the two the reply replaces: the account by newEntry, the domain by fqdn.
    void reply_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("newEntry");
        QTest::addColumn<bool>("doNotJoin");
        QTest::addColumn<QString>("fqdn");   // stored "domainFQDN" afterwards
        QTest::addColumn<QString>("logged");

        const QJsonObject full{{"domainToJoin", "corp.example"}, {"domainOU", "OU=R"}, {"domainUser", "CORP\\joiner"},
                               {"domainPWD", "pw"}};
        QJsonObject doNot = full;
        doNot.insert("doNotJoinDomain", true);
        // Only the JSON boolean counts. As the text "true" the value is not taken as set, and the
        // reply is used like the full one.
        QJsonObject doNotText = full;
        doNotText.insert("doNotJoinDomain", "true");
        QTest::newRow("full") << full << true << false << "corp.example"
                              << " Domain User: true  PassWord: true  FQDN: true  OU : true";
        QTest::newRow("doNotJoinDomain true") << doNot << false << true << "old.example" << "DoNotJoinDomain is set";
        QTest::newRow("doNotJoinDomain as text") << doNotText << true << false << "corp.example" << QString();
        // The domain is taken although user and password are not there, and the credential already
        // stored stays in use. A JSON null counts as not given.
        QTest::newRow("no user or password")
            << QJsonObject{{"domainToJoin", "corp.example"}, {"domainPWD", QJsonValue()}} << false << false
            << "corp.example" << " Domain User: false  PassWord: false";
        // Without a domain the whole reply is passed over, account included, so the old domain and
        // the old credential both stay. A domain that is a number, as in the next row, is treated
        // the same way.
        QTest::newRow("no domain") << QJsonObject{{"domainUser", "u"}, {"domainPWD", "p"}} << false << false
                                   << "old.example" << "Required domain join info not provided in registration response";
        QTest::newRow("domain of another type") << QJsonObject{{"domainToJoin", 5}, {"domainPWD", "p"}} << false
                                                << false << "old.example" << QString();
    }

    void reply()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, newEntry);
        QFETCH(bool, doNotJoin);
        QFETCH(QString, fqdn);
        QFETCH(QString, logged);

        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("domainFQDN"), QStringLiteral("old.example")}}));
        QString user = QStringLiteral("CORP\\old");
        QString password = QStringLiteral("old");
        m_module->setDomainCredentialsHelper(user, password);
        // Kept to tell a replaced credential from one left alone. The number of entries is 1 in
        // both cases and could not show the difference.
        const QString before = stored("credentialsKey");
        m_module->m_velmoraConfigMgr.domainFQDN = QStringLiteral("old.example");

        LogCapture log;
        m_module->readNStoreVelmoraConfigFromRegResp(reply);
        QCOMPARE(stored("credentialsKey") != before, newEntry);
        QCOMPARE(provCredentials(CredTypeDomainVisiblePassword).size(), 1);
        QCOMPARE(m_module->m_velmoraConfigMgr.doNotJoinDomain, doNotJoin);
        // Whether to join is stored only when the reply was acted on, either with a new domain or
        // with the order not to join. For a reply that was passed over nothing is claimed about
        // this value.
        if (fqdn != QLatin1String("old.example") || doNotJoin)
            QCOMPARE(stored("doNotJoinDomain"), QString::number(doNotJoin ? 1 : 0));
        QCOMPARE(m_module->m_velmoraConfigMgr.domainFQDN, fqdn);
        if (fqdn != QLatin1String("old.example")) {
            QCOMPARE(stored("domainFQDN"), fqdn);
            // The key in memory has to follow the one in the store. If it did not, a join later in
            // the same run would look for the entry that has just been deleted.
            QCOMPARE(m_module->m_velmoraConfigMgr.credentialsKey, stored("credentialsKey"));
        }
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // QDebug prints a QString in quotes, so a logged password would appear as "pw" with them.
        // The two letters alone would be too weak a search.
        QVERIFY(!log.allText().contains(QLatin1String("\"pw\"")));
    }

    // An unknown domain is retried 30 times. Code 5 ends the join at the first try, unless the
    // module had waited for sysprep before it; then it gets the 30 retries too. The statuses: 8 is
    // a failed join, 9 the run-once script due, 1 the local groups due, 0 the set-up complete.
    void join_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("fault");   // injected join failure, every time; 0: none
        QTest::addColumn<bool>("sysprepWait");
        QTest::addColumn<QString>("premigration");
        QTest::addColumn<int>("groups");
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("restarts");

        QTest::newRow("1355 always") << "NOPE" << qint64(0) << false << QString() << 0 << 30 << 8 << 0;
        QTest::newRow("5 at once") << "CORP" << qint64(5) << false << QString() << 0 << 0 << 8 << 0;
        QTest::newRow("5 after a sysprep wait") << "CORP" << qint64(5) << true << QString() << 0 << 30 << 8 << 0;
        QTest::newRow("joined, run-once next") << "CORP" << qint64(0) << false << QString() << 0 << 0 << 9 << 1;
        QTest::newRow("joined, local groups next") << "CORP" << qint64(0) << false << QString() << 1 << 0 << 1 << 1;
        QTest::newRow("joined, migrated") << "CORP" << qint64(0) << false << "old-vm" << 0 << 0 << 0 << 1;
    }

    void join()
    {
        QFETCH(QString, domain);
        QFETCH(qint64, fault);
        QFETCH(bool, sysprepWait);
        QFETCH(QString, premigration);
        QFETCH(int, groups);
        QFETCH(int, retries);
        QFETCH(int, status);
        QFETCH(int, restarts);

        prepareJoin();
        m_module->m_velmoraConfigMgr.domainFQDN = domain;
        // A key from before a migration makes the joined machine go straight to status 0. With
        // this text empty it goes on to the run-once script or the local groups.
        m_module->m_preMigrationVMRegKey = premigration;
        if (groups)
            m_module->m_velmoraConfigMgr.localGroupInfo = {{"CORP", "Helpdesk", "joiner"}};
        // A hundred failures outlast the first try and its 30 retries, so the fault holds until
        // the join gives up.
        if (fault)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("directory"), QStringLiteral("joinDomain"), {},
                                                   fault, 100));
        m_module->m_configStatus = DOMAIN_JOIN_PENDING;
        LogCapture log;
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        if (sysprepWait) {
            QVERIFY(setSysprep(QStringLiteral("IMAGE_STATE_UNDEPLOYABLE")));
            m_module->onCheckForSysprepCompleteStatus();
            const QString notYet = QStringLiteral("Sysprep is not complete yet, will be checked again");
            // Two such lines show that the wait repeats from its timer. A single one could come
            // from the direct call above.
            QTRY_VERIFY_WITH_TIMEOUT(log.count(notYet) >= 2, kThreadWorkBoundMs);
            QVERIFY(setSysprep(QStringLiteral("IMAGE_STATE_COMPLETE")));
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Domain join is pending, it'll be performed now")),
                                     kThreadWorkBoundMs);
        } else {
            m_module->performSetupCompleteChecks();
        }
        // The retries run from timers, so a failing row gets here only after all 30. Rows without
        // a retry pass on the first look.
        QTRY_COMPARE_WITH_TIMEOUT(m_module->configStatus(), status, kThreadWorkBoundMs);
        QCOMPARE(stored("configStatus"), QString::number(status));
        QCOMPARE(log.count(QStringLiteral("Retry ")), retries);
        // The log numbers the retries, so this line is the last one allowed. With the count above
        // it shows that they ran to the end and stopped there.
        if (retries)
            QVERIFY(log.contains(QStringLiteral("Retry  30 // 30  After  10")));
        // One report for the whole join, however many retries it took.
        QCOMPARE(errors.size(), status == 8 ? 1 : 0);
        QCOMPARE(provShutdowns(*m_host), restarts);
        QCOMPARE(directory().computerExists(kProvOu, QStringLiteral("DESK-7")), status != 8);
        // The join's values are gone from the store, joined or not.
        QVERIFY(stored("domainFQDN").isEmpty());

        // No more retries in this run, whatever the error.
        if (retries) {
            // The erase emptied the domain, so an unknown one is set again. The retries spent
            // above are not given back: this failure is reported at once, the errors go from 1 to
            // 2, and no "Retry" line appears.
            log.clear();
            m_module->m_velmoraConfigMgr.domainFQDN = QStringLiteral("NOPE");
            m_module->onPerformDomainJoin();
            QCOMPARE(errors.size(), 2);
            QCOMPARE(log.count(QStringLiteral("Retry ")), 0);
        }
    }

    // A template joins under its own name into its own OU, or the configuration's OU
    // without one; its failure is a template configuration error.
    void templateJoin_data()
    {
        QTest::addColumn<QString>("templateOu");
        QTest::addColumn<QString>("container");
        QTest::newRow("own OU") << kProvTemplateOu << kProvTemplateOu;
        QTest::newRow("configuration's OU") << QString() << kProvOu;
    }

    void templateJoin()
    {
        QFETCH(QString, templateOu);
        QFETCH(QString, container);
        // The clone's name stays empty, so the account TPL-1 checked below can only have come from
        // m_templateVMName.
        prepareJoin(QString());
        m_module->m_velmoraConfigMgr.templateJoinOU = templateOu;
        m_module->m_templateVMName = QStringLiteral("TPL-1");
        m_module->m_templateDomainJoinAfterUpgrade = true;
        // The flag lives in memory and in the store, so both are set here and both are checked
        // after the join. One left in the store would start the join again with the next start of
        // the service.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateDomainJoinAfterUpgrade"), QStringLiteral("1")}}));
        m_module->onCheckAndDomainJoinTemplate();
        QCOMPARE(stored("templateDomainJoinAfterUpgrade"), QStringLiteral("0"));
        QVERIFY(!m_module->m_templateDomainJoinAfterUpgrade);
        QVERIFY(directory().computerExists(container, QStringLiteral("TPL-1")));
        QCOMPARE(m_module->configStatus(), int(RUN_ONCE_PENDING));
        // A second signal does nothing: the flag is spent.
        LogCapture log;
        m_module->onCheckAndDomainJoinTemplate();
        QVERIFY(!log.contains(QStringLiteral("Template domain join will be performed")));
    }

    // start is the status the sequencer begins at: 4 for the set-up-complete script, 9 for the
    // run-once script. runValue is the stored outcome: 4 for success, 5 for a failure that is
    // passed over, 6 for one that stops the set-up, 1 for no script found. A stop ends in status 5
    // or 10, depending on the script.
    void sequence_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("script");   // file name in the Config folder; empty: none
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("stopOnFailure");
        QTest::addColumn<bool>("needsReboot");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("runKey");
        QTest::addColumn<QString>("runValue");
        QTest::addColumn<QString>("runText");
        QTest::addColumn<int>("restarts");
        QTest::addColumn<int>("errors");
        QTest::addColumn<int>("lookFailures");   // looks at the script that fail before one answers
        QTest::addColumn<bool>("formLookFails"); // the look that chose the .ps1 or the .cmd failed

        QTest::newRow("run-once succeeds") << 9 << "VLRunOnce.ps1" << 0 << false << false << 0 << "runOnceRun" << "4"
                                           << "VLRunOnce.ps1 : Execution complete" << 0 << 0 << 0 << false;
        QTest::newRow("run-once fails, go on")
            << 9 << "VLRunOnce.ps1" << 1 << false << false << 0 << "runOnceRun" << "5"
            << "VLRunOnce.ps1 : Execution failed with exitCode (1)" << 0 << 0 << 0 << false;
        QTest::newRow("run-once fails, stop") << 9 << "VLRunOnce.ps1" << 1 << true << false << 10 << "runOnceRun"
                                              << "6" << "VLRunOnce.ps1 : Execution failed with exitCode (1)" << 0 << 1
                                              << 0 << false;
        QTest::newRow("run-once .cmd") << 9 << "VLRunOnce.cmd" << 0 << false << false << 0 << "runOnceRun" << "4"
                                       << "VLRunOnce.cmd : Execution complete" << 0 << 0 << 0 << false;
        QTest::newRow("run-once missing") << 9 << QString() << 0 << false << false << 0 << "runOnceRun" << "1"
                                          << "File does not exist" << 0 << 0 << 0 << false;
        // The file's name differs in case from the usual one. It is still run, and the stored text
        // repeats the name as the file has it.
        QTest::newRow("set-up complete in another case, restart")
            << 4 << "vlsetupcomplete.PS1" << 0 << false << true << 6 << "setupCompleteRun" << "4"
            << "vlsetupcomplete.PS1 : Execution complete" << 1 << 0 << 0 << false;
        QTest::newRow("set-up complete fails, stop") << 4 << "VLSetupComplete.ps1" << 2 << true << false << 5
                                                     << "setupCompleteRun" << "6"
                                                     << "VLSetupComplete.ps1 : Execution failed with exitCode (2)" << 0
                                                     << 1 << 0 << false;
        // With nothing to join and no script, status 4 still has the machine renamed. That needs a
        // restart, so the row ends at status 0 with one restart and no completion yet.
        QTest::newRow("nothing to join, no script: rename and restart")
            << 4 << QString() << 0 << false << false << 0 << "setupCompleteRun" << "1" << "File does not exist" << 1
            << 0 << 0 << false;
        // One failed look more than the fast tries allow, the smallest number that reaches the
        // slow pace.
        const int beyond = TestModule::kSetupStepRetryLimit + 1;
        QTest::newRow("run-once, its look fails twice first")
            << 9 << "VLRunOnce.ps1" << 0 << false << false << 0 << "runOnceRun" << "4"
            << "VLRunOnce.ps1 : Execution complete" << 0 << 0 << 2 << false;
        QTest::newRow("run-once, its look fails past the fast tries: the slow pace")
            << 9 << "VLRunOnce.ps1" << 0 << false << false << 0 << "runOnceRun" << "4"
            << "VLRunOnce.ps1 : Execution complete" << 0 << 0 << beyond << false;
        QTest::newRow("run-once, the look that chose its form failed")
            << 9 << "VLRunOnce.ps1" << 0 << false << false << 0 << "runOnceRun" << "4"
            << "VLRunOnce.ps1 : Execution complete" << 0 << 0 << 0 << true;
        QTest::newRow("set-up complete, its look fails twice first")
            << 4 << "VLSetupComplete.ps1" << 0 << false << true << 6 << "setupCompleteRun" << "4"
            << "VLSetupComplete.ps1 : Execution complete" << 1 << 0 << 2 << false;
        QTest::newRow("set-up complete, the look that chose its form failed")
            << 4 << "VLSetupComplete.ps1" << 0 << false << true << 6 << "setupCompleteRun" << "4"
            << "VLSetupComplete.ps1 : Execution complete" << 1 << 0 << 0 << true;
    }

    // The sequencer from one status through a script's outcome, without a join.
    void sequence()
    {
        QFETCH(int, start);
        QFETCH(QString, script);
        QFETCH(int, exitCode);
        QFETCH(bool, stopOnFailure);
        QFETCH(bool, needsReboot);
        QFETCH(int, status);
        QFETCH(QString, runKey);
        QFETCH(QString, runValue);
        QFETCH(QString, runText);
        QFETCH(int, restarts);
        QFETCH(int, errors);
        QFETCH(int, lookFailures);
        QFETCH(bool, formLookFails);

        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        // The module is the parent and deletes the manager together with itself. The signals are
        // connected by hand because the sequencer moves on only when it hears that a script has
        // finished.
        auto *scripts = new O1ScriptManager(m_module.get());
        connect(scripts, &O1ScriptManager::scriptProcessFinished, m_module.get(), &AgentModule::onScriptProcessFinished);
        connect(scripts, &O1ScriptManager::scriptProcessFinishedWithError, m_module.get(),
                &AgentModule::onScriptProcessFinishedWithError);
        m_module->m_scriptManager = scripts;
        m_module->setSharedText(m_module->m_vmName, QStringLiteral("DESK-9"));
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        // Keeps status 4 from turning into a domain join, so the rows show the effect of the
        // script alone. sequenceWithJoin() covers the other branch.
        config.doNotJoinDomain = true;
        O1VelmoraConfigMgr::O1ScriptDetails details;
        // A row without a script still gets a path, to a file that does not exist. This tests
        // "looked and found nothing", which is not the same as having no path at all.
        details.scriptPath = O1Path::instance()->getConfigPath() + QLatin1Char('/')
                             + (script.isEmpty() ? QStringLiteral("VLRunOnce.ps1") : script);
        if (!script.isEmpty())
            QCOMPARE(provWriteScript(script, exitCode), details.scriptPath);
        details.stopOnFailure = stopOnFailure;
        details.needsReboot = needsReboot;
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Fails the look that tells whether the script is there. An I/O error leaves that question
        // open, so the step has to be tried again and must not be treated as a missing script.
        const auto failLooks = [&](int count) {
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                  {{QStringLiteral("path"), details.scriptPath}}, ErrorIoDevice, count));
        };
        O1VelmoraConfigMgr::O1ScriptDetails &chosen = start == 9 ? config.runOnceScript : config.setupCompleteScript;
        // Here the module picks the path itself while its look fails, instead of being given one.
        // The two flags are set afterwards on whatever it picked, and the empty fault list proves
        // that the look was made.
        if (formLookFails) {
            failLooks(1);
            config.setVLSetupScriptPath();
            QCOMPARE(faults.pending(), 0);
            chosen.stopOnFailure = stopOnFailure;
            chosen.needsReboot = needsReboot;
        } else {
            chosen = details;
        }
        // Injected after the path is settled, so these failures meet the sequencer's own look and
        // not the one that chose between .ps1 and .cmd.
        if (lookFailures > 0)
            failLooks(lookFailures);

        QSignalSpy errorsSpy(m_module.get(), &AgentModule::updateConfigErrorToControl);
        LogCapture log;
        m_module->m_configStatus = start;
        m_module->performSetupCompleteChecks();
        if (lookFailures > TestModule::kSetupStepRetryLimit) {
            // Past the fast tries the step goes on at the slow pace, with one warning;
            // nothing moved on meanwhile, and no failure was reported.
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("and is tried again every 5 minutes for as long as "
                                                                 "the service runs")),
                                     kThreadWorkBoundMs);
            QCOMPARE(m_module->configStatus(), start);
            QVERIFY(stored("configStatus").isEmpty());
            QVERIFY(m_host->storedValue(runKey).isEmpty());
            QVERIFY(m_host->startedProcesses().filter(script).isEmpty());
            QCOMPARE(faults.pending(), 0);
        }
        // The script is a real process: a generous bound for a loaded machine.
        QTRY_COMPARE_WITH_TIMEOUT(m_host->storedValue(runKey), runValue, kChildRunBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_module->configStatus(), status, kThreadWorkBoundMs);
        QCOMPARE(stored("configStatus"), QString::number(status));
        // The outcome is stored in two values: the code under runKey, and its text under the same
        // name with "State" added, for example runOnceRun and runOnceRunState.
        QCOMPARE(m_host->storedValue(runKey + QStringLiteral("State")), runText);
        QCOMPARE(log.contains(QStringLiteral("script could not be looked at, the step stays at status ")
                              + QString::number(start)),
                 lookFailures > 0);
        QCOMPARE(errorsSpy.size(), errors);
        // The error sent to the control server is the same text as the stored one, so the two can
        // be matched.
        if (errors)
            QCOMPARE(errorsSpy.first().first().toString(), runText);
        const QStringList started = m_host->startedProcesses();
        QCOMPARE(provCount(started, QStringLiteral("shutdown.exe")), restarts);
        // One process for the script even in rows with failed looks: the look is repeated, never
        // the run. A script run twice could repeat changes to the machine.
        if (!script.isEmpty())
            QCOMPARE(started.filter(script).size(), 1);
        // Complete: the name is registered and looked up, and the mark is stored.
        QCOMPARE(provCount(started, QStringLiteral("ipconfig.exe /registerdns")), status == 0 && !restarts ? 1 : 0);
        // A row that restarts can have status 0 without the mark. Completion then belongs to the
        // start that follows the restart.
        QCOMPARE(stored("initialSetupComplete"), status == 0 && !restarts ? QStringLiteral("1") : QString());
        // Both are final states. A further check logs the fatal error and starts nothing, so the
        // count of PowerShell processes stays at one.
        if (status == 5 || status == 10) {
            log.clear();
            m_module->performSetupCompleteChecks();
            QVERIFY(log.contains(QStringLiteral("Configuration: failed with Fatal error, VM monitoring will not start")));
            QCOMPARE(provCount(m_host->startedProcesses(), QStringLiteral("powershell.exe")), 1);
        }
        m_module->stopUpdateVMInfo();
    }

    void joinOverTheCredentialStore_data()
    {
        QTest::addColumn<QString>("join");
        QTest::addColumn<bool>("absent");      // no credential; otherwise its first reads fail
        QTest::addColumn<QString>("report");   // what the control server hears; empty: nothing
        QTest::addColumn<QString>("unread");   // what does not read: the store's read of the credential,
                                               // or the key-vault fetch's look at its script or read of its result
        QTest::addColumn<int>("reads");        // how many times it does not read
        QTest::addColumn<int>("networkFailures"); // joins the domain controller then refuses as not reachable

        // The expected text for a credential that is not there: code 1168 with the system's
        // message. It is appended to a start that depends on the kind of join.
        const QString notFound = QStringLiteral("[Error Code: 1168] ") + systemMessageText(ErrorNotFound);
        const QStringList joins{QStringLiteral("domain"), QStringLiteral("key vault"), QStringLiteral("Azure AD"),
                                QStringLiteral("template")};
        const QStringList reports{QStringLiteral("Domain join Read Credentials failure "),
                                  QStringLiteral("Key Vault Read Credentials failure "),
                                  QStringLiteral("BPRT Read Credentials failure ")};
        // The fast tries and one more: the answer comes at the slow pace.
        const int pastFastTries = TestModule::kSetupStepRetryLimit + 1;
        // Runs over the three reports and not the four joins, so the template gets no row here. It
        // takes part in the next loop.
        for (qsizetype i = 0; i < reports.size(); ++i) {
            QTest::newRow(qPrintable(joins.at(i) + QStringLiteral(", two reads fail")))
                << joins.at(i) << false << QString() << QStringLiteral("store") << 2 << 0;
            QTest::newRow(qPrintable(joins.at(i) + QStringLiteral(", credential absent")))
                << joins.at(i) << true << reports.at(i) + notFound << QString() << 0 << 0;
        }
        for (const QString &join : joins)
            QTest::newRow(qPrintable(join + QStringLiteral(", the store does not read past the fast tries")))
                << join << false << QString() << QStringLiteral("store") << pastFastTries << 0;
        // 29 failed reads and 2 refusals make 31, one more than the 30 retries a join has. The row
        // passes only if failures of the store are not charged to the domain controller's retries.
        QTest::newRow("domain, 29 reads fail, then the domain controller twice")
            << joins.at(0) << false << QString() << QStringLiteral("store") << 29 << 2;
        QTest::newRow("key vault, two looks at the fetch's script fail")
            << joins.at(1) << false << QString() << QStringLiteral("script look") << 2 << 0;
        // The fetch writes its result to a file that the module then reads. When that read fails,
        // the script has to run again, so two failures mean three runs.
        QTest::newRow("key vault, two reads of the fetch's result fail")
            << joins.at(1) << false << QString() << QStringLiteral("result read") << 2 << 0;
    }

    // A store that does not read says nothing of the credential: the join stays due, its
    // values stay, nothing is reported, and it runs once the store answers, however long
    // that takes; its tries leave the domain controller's own to it. Only a credential that
    // is not there fails the join for good.
    void joinOverTheCredentialStore()
    {
        QFETCH(QString, join);
        QFETCH(bool, absent);
        QFETCH(QString, report);
        QFETCH(QString, unread);
        QFETCH(int, reads);
        QFETCH(int, networkFailures);
        const bool keyVault = join == QLatin1String("key vault");
        const bool aad = join == QLatin1String("Azure AD");
        const bool templateJoin = join == QLatin1String("template");
        const bool slowPace = reads > TestModule::kSetupStepRetryLimit;

        prepareJoin();
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        // The domain account's name and type are the default. The Key Vault and Azure AD branches
        // below replace both, and the faults and the removal then use whichever applies.
        QString target = stored("credentialsKey");
        quint32 type = CredTypeDomainVisiblePassword;
        const double scale = vplat::timeScale();
        // The time scale is global to the process, so it is put back on every way out. Otherwise
        // later tests would run at this test's pace.
        const auto restoreScale = qScopeGuard([scale] { vplat::setTimeScale(scale); });
        if (keyVault) {
            QVERIFY(provInstallShippedScript(m_host->host(), QStringLiteral("VLKeyVaultCred.ps1")));
            // The vault hands out the same CORP\joiner account that the plain domain join uses.
            // Once the fetch works, the join and its checks are the same for both.
            QVERIFY(directory().addKeyVault(QStringLiteral("kv"), QStringLiteral("app"), QStringLiteral("key"),
                                            QStringLiteral("CORP\\joiner"), QStringLiteral("pw")));
            target = QUuid::createUuid().toString(QUuid::WithBraces);
            QVERIFY(O1AgentUtils::O1CredWriteKeyVaultCredentials(target, QStringLiteral("app"), QStringLiteral("key")));
            config.keyVaultName = QStringLiteral("kv");
            config.keyVaultCredentialsKey = target;
            type = CredTypeGeneric;
            // The fetch's bound (30 s) must leave a real script time to run on a loaded
            // machine; the join's retries come 1 s apart. Past the fast tries, the slow
            // pace is as long as the fetch's bound: the tries come at the tests' scale, and
            // the fetch that answers at the larger one.
            if (!slowPace)
                vplat::setTimeScale(0.1);
        }
        if (aad) {
            QVERIFY(provInstallShippedScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
            target = QUuid::createUuid().toString(QUuid::WithBraces);
            QVERIFY(O1AgentUtils::O1CredWriteBPRTCredentials(target, QStringLiteral("bprt-TOKEN-5d1e")));
            // The key goes into the store and into the module's member, because the module is
            // already running and its settings are not loaded again here.
            QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("bprtCredentialsKey"), target}}));
            m_module->m_bprtCredentialsKey = target;
            type = CredTypeGeneric;
        }
        if (templateJoin) {
            // The template takes the clone's name, so the check for the computer account at the
            // end serves each of the domain joins.
            m_module->m_templateVMName = QStringLiteral("DESK-7");
            m_module->m_templateDomainJoinAfterUpgrade = true;
            QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateDomainJoinAfterUpgrade"), QStringLiteral("1")}}));
        }
        const QString scripts = O1Path::instance()->getScriptsPath();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // Removes the entry but leaves the key that names it. The store then answers clearly that
        // there is no such credential, which is the one case here that ends the join for good.
        if (absent)
            QVERIFY(Host::instance().credentials().remove(target, type));
        else if (unread == QLatin1String("store"))
            QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("read"),
                                  {{QStringLiteral("target"), target}}, ErrorIoDevice, reads));
        else if (unread == QLatin1String("script look"))
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                  {{QStringLiteral("path"), scripts + "/VLKeyVaultCred.ps1"}}, ErrorIoDevice, reads));
        else
            QVERIFY(faults.inject(
                QStringLiteral("files"), QStringLiteral("readRegularFile"),
                {{QStringLiteral("path"), O1Path::instance()->getScriptsOutputPath() + "/VLKeyVaultCred.json"}},
                ErrorIoDevice, reads));
        // Code 1355 is a refusal that the join retries. Given a small number, the domain
        // controller answers after that many tries.
        if (networkFailures > 0)
            QVERIFY(faults.inject(QStringLiteral("directory"), QStringLiteral("joinDomain"), {}, ErrorNoSuchDomain,
                                  networkFailures));
        const int pending = aad ? AAD_JOIN_IN_PROGRESS : DOMAIN_JOIN_PENDING;
        const int failed = aad ? AAD_JOIN_FAILED : DOMAIN_JOIN_FAILED;
        // A domain join ends at the restart before the run-once script; the Azure AD join
        // checks its status and goes on to the end.
        const int done = aad ? CONFIG_COMPLETE : RUN_ONCE_PENDING;
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        LogCapture log;
        const QString slowPaceWarning = QStringLiteral("for as long as the service runs");
        // What stands as the pace slows: the template's flag, in memory and in the store.
        bool flagWhileWaiting = false;
        QByteArray storeWhileWaiting;
        const QString storePath = O1Path::instance()->getUserClientSettingsStorePath();
        // The bytes of the settings store before anything starts, for comparison with what stands
        // there while the template waits.
        const QByteArray storeBefore = readFile(storePath);
        // Changes the scale at the moment the pace slows, from inside the log call: up to this
        // line the tries are quick, and the fetch that follows has time for a real process.
        if (keyVault && slowPace)
            log.atLine(slowPaceWarning, [] { vplat::setTimeScale(0.1); });
        // The state during the wait is gone once the join has finished. The hook copies it while
        // the warning is being logged, and the checks at the end use the copies.
        if (templateJoin)
            log.atLine(slowPaceWarning, [&] {
                flagWhileWaiting = m_module->m_templateDomainJoinAfterUpgrade;
                storeWhileWaiting = readFile(storePath);
            });
        // The two kinds of join leave different traces: an Azure AD join starts a script with its
        // own operation, a domain join logs a NetJoinDomain result.
        const auto joins = [&] {
            return aad ? int(m_host->startedProcesses().filter(QStringLiteral("-Operation 'AADJoin'")).size())
                       : log.count(QStringLiteral("NetJoinDomain result"));
        };
        if (templateJoin) {
            m_module->onCheckAndDomainJoinTemplate();
        } else {
            m_module->m_configStatus = pending;
            m_module->performSetupCompleteChecks();
        }
        // Stops at either final status. A join that fails by mistake is then reported at once by
        // the check below, and not after the full time bound.
        QTRY_VERIFY_WITH_TIMEOUT(m_module->configStatus() == done || m_module->configStatus() == failed,
                                 kChildRunBoundMs);
        m_module->stopUpdateVMInfo();
        QCOMPARE(m_module->configStatus(), absent ? failed : done);
        // Looks through every status that was saved on the way. A failure that was stored and
        // later replaced by success would pass the check of the final status but not this one.
        QCOMPARE(savedStatuses(log).contains(failed), absent);
        QCOMPARE(errors.size(), absent ? 1 : 0);
        if (absent)
            QVERIFY2(errors.first().first().toString().startsWith(report), qPrintable(errors.first().first().toString()));
        QCOMPARE(faults.pending(), 0);
        // Joined once; the domain controller saw each of its refusals' tries too.
        QCOMPARE(joins(), absent ? 0 : 1 + networkFailures);
        // A fetch whose result did not read ran its script each time.
        const qsizetype fetches = !keyVault || absent ? 0 : unread == QLatin1String("result read") ? 3 : 1;
        // Two unread results give three runs of the fetch. A failed read of the credential or a
        // failed look at the script comes before the process starts, so those rows have one run.
        QCOMPARE(m_host->startedProcesses().filter(QStringLiteral("VLKeyVaultCred")).size(), fetches);
        // Every failed read was waited out, each followed by another try; the pace slowed
        // once, with one warning.
        QString waited =
            aad ? QStringLiteral("AAD join BPRT credential could not be read, the step stays at status 12")
                : QStringLiteral("The domain join stays pending: %1 Read Credentials failure [Error Code: 1117]")
                      .arg(keyVault ? QStringLiteral("Key Vault") : QStringLiteral("Domain join"));
        // The text depends on what did not read. Counting the exact line shows that each failure
        // was logged with its true cause and waited out, not just that some waiting took place.
        if (unread == QLatin1String("script look"))
            waited = QStringLiteral("The domain join stays pending: Key Vault Read Credentials failure:");
        if (unread == QLatin1String("result read"))
            waited = QStringLiteral("The domain join stays pending: Key Vault Read Credentials failure: ")
                     + O1Path::instance()->getScriptsOutputPath() + "/VLKeyVaultCred.json could not be read: "
                     + systemMessageText(ErrorIoDevice).trimmed();
        QCOMPARE(log.count(waited), absent ? 0 : reads);
        QCOMPARE(log.count(slowPaceWarning), slowPace ? 1 : 0);
        if (aad) {
            QCOMPARE(directory().isAzureADJoined(), !absent);
            // The join had the token that the store kept.
            QFile output(O1Path::instance()->getVLScriptsLogPath() + QStringLiteral("/VLAADJoin.ps1.log"));
            // The token bprt-TOKEN-5d1e has 15 characters. The script prints the length and not
            // the token, which is enough to show that the whole text reached it.
            QCOMPARE(output.open(QIODevice::ReadOnly) && output.readAll().contains("AADJoin BPRT length: 15"), !absent);
            // The rest concerns domain joins only: retries at the domain controller, the erased
            // record and the computer account.
            return;
        }
        // The domain controller's refusals spent tries of their own.
        QCOMPARE(log.count(QStringLiteral("Retry ")), networkFailures);
        // The join's values go once the join has run, or once it has failed for good.
        QCOMPARE(log.count(QStringLiteral("Going to erase VelmoraConfig details")), 1);
        if (!absent) {
            // A line that is not there would give -1 and satisfy the comparison. The count of
            // joins above has already shown that the first line exists.
            QVERIFY(provLineIndex(log, QStringLiteral("NetJoinDomain result"))
                    < provLineIndex(log, QStringLiteral("Going to erase VelmoraConfig details")));
            QVERIFY(directory().computerExists(kProvOu, QStringLiteral("DESK-7")));
        }
        if (templateJoin) {
            // The flag went only once the join answered.
            QVERIFY(flagWhileWaiting);
            // Equal bytes mean that nothing at all was saved while waiting. A restart in the
            // middle would find the flag still set and start the join again.
            QCOMPARE(storeWhileWaiting, storeBefore);
            QVERIFY(!m_module->m_templateDomainJoinAfterUpgrade);
            QCOMPARE(stored("templateDomainJoinAfterUpgrade"), QStringLiteral("0"));
        }
    }

    // A join that failed for good continues when the machine is in a domain after all.
    void failedJoinRecovered()
    {
        prepareJoin();
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("pw");
        long code = 0;
        QString error;
        // Joins the machine past the module, which hears nothing of it. The status set below still
        // says that the join failed, so the module has to find out from the machine itself.
        QCOMPARE(O1AgentUtils::o1JoinDomainHelper(stored("credentialsKey"), QStringLiteral("CORP"), kProvOu,
                                                  QStringLiteral("DESK-7"), code, error, QString(), false),
                 1);
        m_module->m_velmoraConfigMgr.localGroupInfo = {{"CORP", "Helpdesk", "joiner"}};
        // The groups stand in the record and in the store, as after a normal load. The stored text
        // is written as domain, user, group, while the record above has the group before the user.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("localGroupInfoCount"), QStringLiteral("1")},
                                               {QStringLiteral("localGroupInfo0"), QStringLiteral("CORP,joiner,Helpdesk")}}));
        m_module->m_configStatus = DOMAIN_JOIN_FAILED;
        LogCapture log;
        m_module->performSetupCompleteChecks();
        QVERIFY(log.contains(QStringLiteral("VM may have joined domain externally, will continue with rest of config")));
        QCOMPARE(directory().groupMembers(QStringLiteral("Helpdesk")), QStringList{"CORP\\joiner"});
        QVERIFY(stored("localGroupInfoCount").isEmpty());
        QCOMPARE(m_module->configStatus(), int(CONFIG_COMPLETE));
        // No script is there, so the run-once step stores 1 and the set-up goes on to its end in
        // the same call. This shows that recovery resumes the normal sequence and does not just
        // clear the failure.
        QCOMPARE(stored("runOnceRun"), QStringLiteral("1"));
        m_module->stopUpdateVMInfo();
    }

    // The mark of a failed custom start-up script is written once, and cleared by a success.
    void customScriptMark()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        LogCapture log;
        m_module->customStartupScriptFinishedWithError(1, QStringLiteral("e"), 1);
        m_module->customStartupScriptFinishedWithError(1, QStringLiteral("e"), 1);
        // The second failure finds the mark already set and saves nothing, so a script that fails
        // at each start does not cause a write each time.
        QCOMPARE(log.count(QStringLiteral("AgentModule::saveCustomScriptRunStatus")), 1);
        QCOMPARE(stored("customScriptPreviousRunFail"), QStringLiteral("1"));
        // While the mark stands the VM's information is not reported. The success below lifts
        // that, so both directions are checked.
        QVERIFY(!m_module->isVMInfoReportingAllowed());
        m_module->customStartupScriptFinished(QString());
        QCOMPARE(stored("customScriptPreviousRunFail"), QStringLiteral("0"));
        QVERIFY(m_module->isVMInfoReportingAllowed());
        log.clear();
        m_module->m_scriptManager = new O1ScriptManager(m_module.get());
        // With no script in place nothing is started and false comes back, together with the log
        // line checked next.
        QVERIFY(!m_module->startVLCustomStartupScript());
        QVERIFY(log.contains(QStringLiteral("File does not exist: ")));
    }

    void preSetup_data()
    {
        QTest::addColumn<bool>("doNotResize");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<int>("exitCode");   // -1: no script
        QTest::addColumn<bool>("stopOnFailure");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("runValue");
        QTest::addColumn<QString>("options");   // as the script printed them
        QTest::addColumn<int>("lookFailures");  // looks at the script that fail before one answers
        QTest::addColumn<bool>("runLookFails"); // the run's own look fails once, after the step's answered
        QTest::addColumn<int>("readFailures"); // reads of the script for its signature check that fail first

        QTest::newRow("no options") << false << QString() << 0 << false << 0 << "4" << "options:" << 0 << false << 0;
        // The resize option comes before the driver's path. CONFIG is a placeholder that the test
        // replaces with the real Config folder, since that path is not known when the rows are
        // built.
        QTest::newRow("both options in order") << true << "drv 1.zip" << 0 << false << 0 << "4"
                                               << "options: -resizeOSPartition False -driverFilePath CONFIG/drv 1.zip"
                                               << 0 << false << 0;
        // A name that leads out of the Config folder is dropped: the script runs without the
        // driver option, and the step still succeeds.
        QTest::newRow("driver outside the Config folder") << false << "../x.zip" << 0 << false << 0 << "4"
                                                           << "options:" << 0 << false << 0;
        // The name is passed with the folder in front, so -x arrives as CONFIG/-x and the script
        // cannot take it for an option.
        QTest::newRow("a driver that looks like an option") << false << "-x" << 0 << false << 0 << "4"
                                                             << "options: -driverFilePath CONFIG/-x" << 0 << false << 0;
        // A failure of this script is stored as 6 whether the set-up goes on or stops. The
        // run-once script has 5 for the first case, so the two sets of codes must not be mixed up.
        QTest::newRow("fails, go on") << false << QString() << 3 << false << 0 << "6" << "options:" << 0 << false << 0;
        QTest::newRow("fails, stop") << false << QString() << 3 << true << 3 << "6" << "options:" << 0 << false << 0;
        // With stopOnFailure set, a missing script stops the set-up at status 3. Its stored
        // outcome is 1, which tells it from a script that ran and failed.
        QTest::newRow("missing") << false << QString() << -1 << true << 3 << "1" << QString() << 0 << false << 0;
        QTest::newRow("its look fails twice first") << false << QString() << 0 << true << 0 << "4" << "options:" << 2
                                                    << false << 0;
        QTest::newRow("its read for the signature check fails twice first")
            << false << QString() << 0 << true << 0 << "4" << "options:" << 0 << false << 2;
        QTest::newRow("the run's own look fails") << false << QString() << 0 << true << 0 << "4" << "options:" << 0
                                                  << true << 0;
    }

    // Status 2 of a fresh clone: the pre-set-up script with the deployment's options.
    void preSetup()
    {
        QFETCH(bool, doNotResize);
        QFETCH(QString, driver);
        QFETCH(int, exitCode);
        QFETCH(bool, stopOnFailure);
        QFETCH(int, status);
        QFETCH(QString, runValue);
        QFETCH(QString, options);
        QFETCH(int, lookFailures);
        QFETCH(bool, runLookFails);
        QFETCH(int, readFailures);

        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        const QString script = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLPreSetupComplete.ps1");
        // A row without a script must not find one left in the folder, so any file there goes
        // first.
        QFile::remove(script);
        if (exitCode >= 0) {
            QVERIFY(QDir().mkpath(O1Path::instance()->getScriptsPath()));
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Prints each argument after "options:" on one line, so the script's log shows what it
            // was given and in which order. "no disk" goes to standard error, which is where the
            // text stored for a failure comes from.
            file.write("printf 'options:'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'\n"
                       "echo 'no disk' >&2\nexit "
                       + QByteArray::number(exitCode) + "\n");
            file.close();
            // Signed after the file is closed, when its content is final. The module checks the
            // signature before it runs this script.
            QVERIFY(m_host->host().trust().sign(script, QStringLiteral("Velmora Inc")));
        }
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        // No deployment record, so after this step there is no domain to join, and the rows that
        // go on end at status 0.
        config.velmoraConfigPresent = false;
        config.doNotResizeDisk = doNotResize;
        config.gpuDriverFileName = driver;
        config.preSetupCompleteScript.stopOnFailure = stopOnFailure;
        m_module->m_scriptManager = new O1ScriptManager(m_module.get());
        m_module->initPreSetupScriptManager();
        m_module->setSharedText(m_module->m_vmName, QStringLiteral("DESK-9"));
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        const auto failLooks = [&faults, &script](int count) {
            return faults.inject(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                 {{QStringLiteral("path"), script}}, ErrorIoDevice, count);
        };
        if (lookFailures > 0)
            QVERIFY(failLooks(lookFailures));
        // These failures meet the read for the signature check and not the look at the file.
        // Content that could not be read must put the run off and not count as a bad signature.
        if (readFailures > 0)
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                  {{QStringLiteral("path"), script}}, ErrorIoDevice, readFailures));
        LogCapture steps;
        // Between the step's look and the run's.
        if (runLookFails)
            steps.atLine(QStringLiteral("VLScriptManager::executeVLScript"), [&failLooks] { failLooks(1); });
        m_module->m_configStatus = PRE_SETUP_PENDING;
        m_module->performSetupCompleteChecks();
        // The script is a real process: a generous bound for a loaded machine.
        QTRY_COMPARE_WITH_TIMEOUT(stored("preSetupCompleteRun"), runValue, kChildRunBoundMs);
        // The outcome is stored before the status moves on, so the two are awaited in that order,
        // the first with the longer bound for a child process.
        QTRY_COMPARE_WITH_TIMEOUT(m_module->configStatus(), status, kThreadWorkBoundMs);
        if (runValue == QLatin1String("6")) {
            QCOMPARE(stored("preSetupCompleteRunState").trimmed(), QStringLiteral("no disk"));
            QCOMPARE(errors.size(), stopOnFailure ? 1 : 0);
        }
        QCOMPARE(faults.pending(), 0);
        QCOMPARE(steps.contains(QStringLiteral("PreSetupComplete script could not be looked at, the step stays at "
                                               "status 2")),
                 lookFailures > 0 || runLookFails || readFailures > 0);
        // One run status as the run starts (2), one at its end; a missing script stores 1
        // alone. A run put off by a read that failed stored none.
        QCOMPARE(steps.count(QStringLiteral("Pre Setup complete has been launched once")), options.isNull() ? 1 : 2);
        // The script ran once: its log holds one line of options.
        if (!options.isNull()) {
            QFile log(O1Path::instance()->getVLScriptsLogPath() + QStringLiteral("/VLPreSetupComplete.ps1.log"));
            QVERIFY(log.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(log.readAll()).trimmed(),
                     QString(options).replace(QStringLiteral("CONFIG"), O1Path::instance()->getConfigPath()));
        }
        LogCapture log;
        // Status 3 is final as well: a second check logs the fatal error.
        if (status == 3) {
            m_module->performSetupCompleteChecks();
            QVERIFY(log.contains(QStringLiteral("(PreSetupComplete) Configuration: failed with Fatal error")));
        }
        m_module->stopUpdateVMInfo();
    }

    void configurationStoredWithTheRegistration_data()
    {
        QTest::addColumn<bool>("reply");     // the registration reply brings the domain; otherwise the deployment file
        QTest::addColumn<bool>("restart");   // the service starts again before the set-up goes on
        QTest::newRow("deployment file") << false << false;
        QTest::newRow("deployment file, restart before the set-up") << false << true;
        QTest::newRow("registration reply") << true << false;
        QTest::newRow("registration reply, restart before the set-up") << true << true;
    }

    // The settings store refuses the deployment configuration's own write (a full disk for
    // a moment) and takes the registration's: the configuration lands with the
    // registration, and the join runs once with its account, in this run or after a
    // restart.
    void configurationStoredWithTheRegistration()
    {
        QFETCH(bool, reply);
        QFETCH(bool, restart);
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        O1Path *paths = O1Path::instance();
        QJsonObject response;
        if (reply) {
            // In the reply's case the domain comes with the registration itself, so no deployment
            // file is written and readNStoreVelmoraConfig() is not called.
            response = {{"domainToJoin", "CORP"}, {"domainOU", kProvOu}, {"domainUser", "CORP\\joiner"},
                        {"domainPWD", "pw"}};
        } else {
            QVERIFY(QDir().mkpath(paths->getConfigPath()));
            QVERIFY(writeFile(paths->getConfigFilePath(),
                              "<unattend><component name=\"velmora-domainjoin\"><identification><credentials>"
                              "<usesecurecredentials>0</usesecurecredentials><admindomain>CORP</admindomain>"
                              "<adminusername>joiner</adminusername><password>pw</password></credentials>"
                              "<machineobjectou>"
                                  + kProvOu.toUtf8()
                                  + "</machineobjectou><joindomain>CORP</joindomain></identification></component>"
                                    "</unattend>"));
        }
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        const QString storePath = paths->getUserClientSettingsStorePath();
        LogCapture log;
        // Just before the configuration's own write.
        log.atLine(QStringLiteral("Going to save VelmoraConfig values to storage"), [&faults, storePath] {
            // Without a count the fault applies to one write. The configuration's own save is
            // refused and the next write to the same file, the registration's, goes through.
            faults.inject(QStringLiteral("files"), QStringLiteral("writeFileReplacing"),
                          {{QStringLiteral("path"), storePath}}, ErrorDiskFull);
        });
        // Sysprep still runs: the set-up waits after the registration.
        QVERIFY(setSysprep(QStringLiteral("IMAGE_STATE_UNDEPLOYABLE")));
        if (!reply)
            m_module->readNStoreVelmoraConfig();
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-1"), QStringLiteral("DESK-7"), false, response);
        QCOMPARE(stored("vmRegKey"), QStringLiteral("vm-1"));
        QCOMPARE(faults.pending(), 0);
        // Stored with the registration, or kept in its file.
        QVERIFY(stored("domainFQDN") == QLatin1String("CORP") || QFileInfo::exists(paths->getConfigFilePath()));
        if (restart) {
            // The old module is destroyed before the new one is made, so whatever the new one
            // knows comes from the files. The key of the account and the domain must therefore
            // have been saved by now.
            m_module.reset();
            m_module = std::make_unique<TestModule>();
            QVERIFY(m_module->checkAndLoadOpenSSLProvider());
            QVERIFY(m_module->loadRegistrationSettings());
        }
        // Puts the module past the pre-set-up script, which this test does not install, and leaves
        // it to find the join on its own.
        m_module->m_configStatus = PRE_SETUP_DONE;
        log.clear();
        QVERIFY(setSysprep(QStringLiteral("IMAGE_STATE_COMPLETE")));
        // After a restart the start goes on with the set-up; otherwise the sysprep wait does.
        if (restart)
            m_module->performSetupCompleteChecks();
        // Waits for any of three ends, so that a wrong one ends the wait early. The comparison
        // below then demands the one that follows a join.
        QTRY_VERIFY_WITH_TIMEOUT(m_module->configStatus() == RUN_ONCE_PENDING
                                     || m_module->configStatus() == DOMAIN_JOIN_FAILED
                                     || m_module->configStatus() == CONFIG_COMPLETE,
                                 kChildRunBoundMs);
        m_module->stopUpdateVMInfo();
        QCOMPARE(m_module->configStatus(), int(RUN_ONCE_PENDING));
        // One join and no more: neither the save that was caught up nor the restart may lead to a
        // second.
        QCOMPARE(log.count(QStringLiteral("NetJoinDomain result")), 1);
        QVERIFY(directory().computerExists(kProvOu, QStringLiteral("DESK-7")));
    }

    void lateConfigurationCredential_data()
    {
        QTest::addColumn<bool>("saveRefused");  // the settings store refuses the save the answer makes
        QTest::newRow("saved") << false;
        QTest::newRow("save refused") << true;
    }

    // The credential store refuses the deployment file's account at first, and the
    // registration is stored before the next try: the file, the only lasting copy of the
    // account, stays until the answer is stored. A save the store then refuses keeps the
    // file for the next start and leaves no credential that nothing names.
    void lateConfigurationCredential()
    {
        QFETCH(bool, saveRefused);
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")}}));
        O1Path *paths = O1Path::instance();
        QVERIFY(QDir().mkpath(paths->getConfigPath()));
        QVERIFY(writeFile(paths->getConfigFilePath(),
                          "<unattend><component name=\"velmora-domainjoin\"><identification><credentials>"
                          "<usesecurecredentials>0</usesecurecredentials><admindomain>CORP</admindomain>"
                          "<adminusername>joiner</adminusername><password>pw</password></credentials>"
                          "<joindomain>CORP</joindomain></identification></component></unattend>"));
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        const auto endFaults = qScopeGuard([&faults] { faults.clear(); });
        // Refuses a single write. The first try fails and the next one, made later from a timer,
        // succeeds, which gives the test a gap to store the registration in.
        QVERIFY(faults.inject(QStringLiteral("credentials"), QStringLiteral("write"), {}, ErrorIoDevice, 1));
        const QString storePath = paths->getUserClientSettingsStorePath();
        LogCapture log;
        if (saveRefused) {
            // As the late answer goes into the record, before its save.
            log.atLine(QStringLiteral("Credentials stored succesfuly"), [&faults, storePath] {
                faults.inject(QStringLiteral("files"), QStringLiteral("writeFileReplacing"),
                              {{QStringLiteral("path"), storePath}}, ErrorDiskFull);
            });
        }
        // Sysprep still runs: the set-up waits after the registration.
        QVERIFY(setSysprep(QStringLiteral("IMAGE_STATE_UNDEPLOYABLE")));
        m_module->readNStoreVelmoraConfig();
        // The call has returned with its write still open. The next try waits for the timer, so
        // the registration below is stored before the answer comes.
        QCOMPARE(O1AgentUtils::pendingCredentialWrites(), 1);
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-1"), QStringLiteral("DESK-7"), false, {});
        QCOMPARE(stored("vmRegKey"), QStringLiteral("vm-1"));
        // The registration succeeded, but the account is not in the credential store yet. Deleting
        // the file now would lose the password if the service stopped.
        QVERIFY(QFileInfo::exists(paths->getConfigFilePath()));

        QTRY_COMPARE_WITH_TIMEOUT(O1AgentUtils::pendingCredentialWrites(), 0, kThreadWorkBoundMs);
        m_module->stopUpdateVMInfo();
        QCOMPARE(faults.pending(), 0);
        const QList<Credential> entries = provCredentials(CredTypeDomainVisiblePassword);
        if (saveRefused) {
            // The key could not be saved, so the new credential was taken back: an entry that no
            // key names would never be used or cleaned up. The file is there for the next start to
            // read again.
            QVERIFY(QFileInfo::exists(paths->getConfigFilePath()));
            QVERIFY(entries.isEmpty());
            QVERIFY(stored("credentialsKey").isEmpty());
            return;
        }
        // Once the key is saved the file goes, and the plain password in it goes too.
        QVERIFY(!QFileInfo::exists(paths->getConfigFilePath()));
        QCOMPARE(entries.size(), 1);
        QCOMPARE(stored("credentialsKey"), entries.first().targetName);
        QCOMPARE(provDomainPassword(entries.first().targetName), QStringLiteral("pw"));
    }

    // A credential whose key the settings store cannot take (the disk is full) is taken
    // back: the stored key and its password stay, and no second entry is left.
    void credentialKeptWhenItsKeyCannotBeStored()
    {
        // A store far larger than the credential manager's file: only its write fails.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("padding"), QString(8192, QLatin1Char('p'))}}));
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("first-") + QStringLiteral("pw");
        m_module->setDomainCredentialsHelper(user, password);
        const QString first = stored("credentialsKey");
        QCOMPARE(provDomainPassword(first), QStringLiteral("first-pw"));
        {
            // The limit holds for this block only, so the reads and checks after it work as usual.
            // Padding of 8192 characters puts the settings store above 4096 bytes, while the
            // credential manager's file stays below.
            FileSizeLimit limit(4096);
            password = QStringLiteral("second-pw");
            m_module->setDomainCredentialsHelper(user, password);
        }
        // Key, entry and password are checked together. An old key with a new password, or two
        // entries, would mean that the change was undone only in part.
        QCOMPARE(stored("credentialsKey"), first);
        const QList<Credential> entries = provCredentials(CredTypeDomainVisiblePassword);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().targetName, first);
        QCOMPARE(provDomainPassword(first), QStringLiteral("first-pw"));
    }

    // A store that cannot be read is left as it is by every writer: none replaces it with
    // a file of its own keys only.
    void damagedStoreIsNeverOverwritten()
    {
        prepareJoin();
        const QString target = stored("credentialsKey");
        // Done after prepareJoin(), which has to write to a store that works. The key read just
        // before is the only way left to learn which credential belongs to the store.
        const QByteArray damaged = provDamageStore();
        QVERIFY(!damaged.isEmpty());
        const QString path = O1Path::instance()->getUserClientSettingsStorePath();
        m_module->m_templateDomainJoinAfterUpgrade = true;
        m_module->m_velmoraConfigMgr.domainFQDN.clear();
        // Each entry pairs a name with a call that saves something. The name is what a failed
        // comparison prints, so a new writer of the settings store should be added here under a
        // name of its own.
        const QList<QPair<const char *, std::function<void()>>> writers{
            {"status", [&] { QVERIFY(!m_module->saveVelmoraConfigStatus(RUN_ONCE_PENDING)); }},
            {"configuration", [&] { m_module->saveVelmoraConfigDetails(); }},
            {"erase", [&] { m_module->eraseVelmoraConfig(); }},
            {"run statuses",
             [&] {
                 // Four savers share one entry, so a failure under this name means any of them.
                 m_module->setPreSetupCompleteRunStatus(4, QStringLiteral("x"));
                 m_module->setSetupCompleteRunStatus(4, QStringLiteral("x"));
                 m_module->setRunOnceRunStatus(4, QStringLiteral("x"));
                 m_module->saveCustomScriptRunStatus(1);
             }},
            {"local groups", [&] { m_module->removeLocalGroupInfo(); }},
            {"initial set-up", [&] { m_module->setInitialSetupComplete(); }},
            {"template hash", [&] { m_module->setTemplateLastInfoHash(QStringLiteral("hash")); }},
            {"BIOS GUID", [&] { m_module->setBiosGUIDOnceForOldVM(); }},
            {"template join", [&] { m_module->onCheckAndDomainJoinTemplate(); }},
            {"registration reply",
             [&] {
                 // Brings a new account, so it would replace the credential as well as the domain.
                 // The check after the loop shows that the entry written for it did not stay.
                 m_module->readNStoreVelmoraConfigFromRegResp({{"domainToJoin", "corp.example"},
                                                                {"domainUser", "CORP\\other"},
                                                                {"domainPWD", "other-pw"}});
             }},
            {"key-vault credential",
             [&] { m_module->setKeyVaultCredentialsHelper(QStringLiteral("app"), QStringLiteral("key")); }},
            {"template registration",
             [&] { m_module->onTemplateRegistrationSucceeded(QStringLiteral("tpl-2"), false, QString()); }},
            {"VM registration",
             [&] { m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("DESK-8"), false, {}); }},
            {"load", [&] { m_module->loadRegistrationSettings(); }},
            {"backup", [&] { m_module->backupUserClientSettings(); }},
        };
        // The writers run one after the other on the same module, and the bytes are compared after
        // each, so the first one to touch the file is the one named.
        for (const auto &writer : writers) {
            writer.second();
            QVERIFY2(readFile(path) == damaged, writer.first);
        }
        // A damaged store must not be backed up either, or it could take the place of a good copy.
        QVERIFY(!QFile::exists(O1Path::instance()->getUserClientSettingsBackupStorePath()));
        // Only the credential the store named before is left.
        const QList<Credential> domain = provCredentials(CredTypeDomainVisiblePassword);
        // Several writers above stored a credential whose key could then not be saved. One domain
        // entry under the old name, and no generic one, shows that each was taken back.
        QCOMPARE(domain.size(), 1);
        QCOMPARE(domain.first().targetName, target);
        QVERIFY(provCredentials(CredTypeGeneric).isEmpty());
    }

    void restartWaitsForTheStoredStatus_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("joined") << 0;
        QTest::newRow("set-up-complete script asks for it") << 1;
        QTest::newRow("run-once script asks for it") << 2;
        QTest::newRow("renamed, nothing to join") << 3;
        QTest::newRow("set-up complete, nothing to join") << 4;
    }

    // A restart comes back to the stored status: one that cannot be stored holds the
    // restart back and is reported, or the machine would repeat its step after every start.
    void restartWaitsForTheStoredStatus()
    {
        QFETCH(int, step);
        prepareJoin();
        O1VelmoraConfigMgr &config = m_module->m_velmoraConfigMgr;
        // Steps 3 and 4 are about a machine with nothing to join, which restarts for its new name
        // alone.
        config.doNotJoinDomain = step >= 3;
        // An unreadable store is left as it is by the module, so no status can be saved from here
        // on.
        QVERIFY(!provDamageStore().isEmpty());
        LogCapture log;
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        switch (step) {
        case 0:
            m_module->m_configStatus = DOMAIN_JOIN_PENDING;
            m_module->performSetupCompleteChecks();
            // The join itself went through. Only the restart after it is held back, which is the
            // case where a restart would make the machine join again.
            QVERIFY(directory().computerExists(kProvOu, QStringLiteral("DESK-7")));
            break;
        case 1:
            m_module->setupCompleteScriptFinished(QStringLiteral("VLSetupComplete.ps1 : Execution complete"), 1);
            break;
        case 2:
            m_module->runOnceScriptFinished(QStringLiteral("VLRunOnce.ps1 : Execution complete"), 1);
            break;
        default:
            // The two statuses from which the sequencer decides whether there is a join: before
            // the set-up-complete script and after it.
            m_module->m_configStatus = step == 3 ? PRE_SETUP_DONE : SETUP_COMPLETE_DONE;
            m_module->performSetupCompleteChecks();
            break;
        }
        // A restart asked for before the save would show here. Zero proves that the save comes
        // first and that its failure stops the restart.
        QCOMPARE(provShutdowns(*m_host), 0);
        QVERIFY(log.contains(QStringLiteral("Configuration status could not be stored, the machine is not restarted")));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().first().toString().contains(QStringLiteral("could not be stored")));
    }

    // Follows the decision made after the set-up-complete step. A domain passes through status 7
    // and ends at 9 once joined; Azure AD passes through 15 and stops at 12, where the join itself
    // waits for the restart.
    void sequenceWithJoin_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("aad");
        QTest::addColumn<int>("status");

        QTest::newRow("4, a domain, no script: 7 and the join") << 4 << false << 9;
        QTest::newRow("6: 7 and the join") << 6 << false << 9;
        QTest::newRow("4, Azure AD: 15, then 12 and the restart") << 4 << true << 12;
        QTest::newRow("6, Azure AD: 15, then 12 and the restart") << 6 << true << 12;
    }

    // The join decision of statuses 4 and 6, carried on in the same call.
    void sequenceWithJoin()
    {
        QFETCH(int, start);
        QFETCH(bool, aad);
        QFETCH(int, status);
        prepareJoin();
        // prepareJoin() has already set a domain. The package name alone turns the decision to
        // Azure AD, so it takes precedence, and no computer account is made in the OU.
        if (aad)
            m_module->m_velmoraConfigMgr.aadPackageName = QStringLiteral("aadjoin.ppkg");
        m_module->m_configStatus = start;
        LogCapture log;
        m_module->performSetupCompleteChecks();
        QCOMPARE(m_module->configStatus(), status);
        QCOMPARE(stored("configStatus"), QString::number(status));
        const QString saved = QStringLiteral("Going to save VelmoraConfig Status value to storage  \"%1\"");
        // The status in between is gone by the end of the call, so the log is the place to see it.
        // It has to be saved before the join starts, so that a restart in the middle comes back to
        // the join.
        QVERIFY(log.contains(saved.arg(aad ? 15 : 7)));
        QCOMPARE(directory().computerExists(kProvOu, QStringLiteral("DESK-7")), !aad);
        QCOMPARE(provShutdowns(*m_host), 1);
        // Starting at 4 the script is looked for, and 1 is stored because there is none. Status 6
        // lies behind that step, so its value stays empty.
        QCOMPARE(stored("setupCompleteRun"), start == 4 ? QStringLiteral("1") : QString());
    }

    // Status 1 adds every entry whose addition works and goes on past one that fails.
    void localGroupsOneFails()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("localGroupInfoCount"), QStringLiteral("3")}}));
        // The account that does not exist stands in the middle. A loop that stopped at the first
        // failure would leave Admins empty.
        m_module->m_velmoraConfigMgr.localGroupInfo = {
            {"CORP", "Helpdesk", "joiner"}, {"CORP", "Helpdesk", "ghost"}, {"CORP", "Admins", "joiner"}};
        m_module->m_configStatus = SHELL_SETUP_PENDING;
        LogCapture log;
        m_module->performSetupCompleteChecks();
        QCOMPARE(directory().groupMembers(QStringLiteral("Helpdesk")), QStringList{"CORP\\joiner"});
        QCOMPARE(directory().groupMembers(QStringLiteral("Admins")), QStringList{"CORP\\joiner"});
        QCOMPARE(log.count(QStringLiteral("Failed to add users to local groups")), 1);
        // The run-once step comes next and is saved as 9. With no script there the same call goes
        // on to the end, so only the log still shows it.
        QVERIFY(log.contains(QStringLiteral("Going to save VelmoraConfig Status value to storage  \"9\"")));
        // The stored groups are removed even though one of them failed, so the failed one is not
        // tried again at the next start.
        QVERIFY(stored("localGroupInfoCount").isEmpty());
        QCOMPARE(m_module->configStatus(), int(CONFIG_COMPLETE));
        m_module->stopUpdateVMInfo();
    }

    void completion_data()
    {
        QTest::addColumn<QJsonValue>("addresses");   // the machine's name in the DNS table
        QTest::addColumn<QString>("logged");
        // The expected text has %1 for the machine's name, which is filled in at run time. An
        // empty list of addresses makes the lookup fail.
        QTest::newRow("resolved") << QJsonValue(QJsonArray{"10.0.0.7"})
                                  << "DNS Propogation trigger: \"%1\" has QList(QHostAddress(\"10.0.0.7\"))";
        QTest::newRow("not resolved") << QJsonValue(QJsonArray{})
                                      << "DNS Propogation trigger unable to resolve  \"%1\" IP address. Lookup failed:";
    }

    // Status 0: the name is registered and looked up, and the set-up is marked complete
    // once.
    void completion()
    {
        QFETCH(QJsonValue, addresses);
        QFETCH(QString, logged);
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        const QString name = O1SystemInfo::getFQDN();
        StateFiles state = Host::instance().state();
        // Reads the simulated network's file, adds the table of names and writes it back, so the
        // other facts in it stay. This comes before the check, since the lookup starts inside it.
        QJsonObject network = state.read(NetworkFacts::fileName());
        network.insert(QStringLiteral("dns"), QJsonObject{{name, addresses}});
        QVERIFY(state.write(NetworkFacts::fileName(), network));
        m_module->m_configStatus = CONFIG_COMPLETE;
        LogCapture log;
        m_module->performSetupCompleteChecks();
        // The second call stands for a later start at status 0. The set-up is reported complete
        // again, hence two such lines, and the stored mark stays at 1.
        m_module->performSetupCompleteChecks();
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains(logged.arg(name)), qPrintable(log.allText()), kThreadWorkBoundMs);
        QCOMPARE(log.count(QStringLiteral("Initial Setup is complete, VM ready for monitoring")), 2);
        QCOMPARE(stored("initialSetupComplete"), QStringLiteral("1"));
        m_module->stopUpdateVMInfo();
    }

    // The removal goes by the stored count. With a count of 2 the entries 0 and 1 go, together
    // with the count itself; entry 2 lies beyond it and is left alone.
    void removeLocalGroups()
    {
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("localGroupInfoCount"), QStringLiteral("2")},
                                               {QStringLiteral("localGroupInfo0"), QStringLiteral("a,b,c")},
                                               {QStringLiteral("localGroupInfo1"), QStringLiteral("d,e,f")},
                                               {QStringLiteral("localGroupInfo2"), QStringLiteral("g,h,i")}}));
        m_module->removeLocalGroupInfo();
        QVERIFY(stored("localGroupInfoCount").isEmpty());
        QVERIFY(stored("localGroupInfo0").isEmpty());
        QVERIFY(stored("localGroupInfo1").isEmpty());
        QCOMPARE(stored("localGroupInfo2"), QStringLiteral("g,h,i"));
    }
};

// Registers the class under this name. The .moc file has to be included after it because a class
// with Q_OBJECT is declared here in a source file and not in a header.
VELMORA_TEST(TstProvisioning, "provisioning")
#include "tst_provisioning.moc"
