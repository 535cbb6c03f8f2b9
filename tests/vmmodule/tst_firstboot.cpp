#include "filesizelimit.h"
#include "logcapture.h"
#include "testregistry.h"
#include "testfiles.h"
#include "testpaths.h"
#include "modulefixture.h"

#include "o1platformsecurestore.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "scriptmanager/productscriptenvironment.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/progstubrule.h"
#include "vplat/registry.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <QVariantMap>

#include <memory>

#include <csignal>

using namespace vplat;

namespace {

const QString kOu = QStringLiteral("OU=VDI,DC=corp,DC=example");
const QString kToken = QStringLiteral("bprt-TOKEN-7f3a9c");
const QString kSetupState =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State");

QString scriptPath(const QString &name)
{
    return O1Path::instance()->getScriptsPath() + QLatin1Char('/') + name;
}

// The shipped stand-in, or a script of the test's own, in the scripts folder and signed.
bool installScript(sim::SimHost &host, const QString &name, const QByteArray &text = {})
{
    if (!QDir().mkpath(O1Path::instance()->getScriptsPath()))
        return false;
    QFile::remove(scriptPath(name));
    if (text.isEmpty()) {
        if (!QFile::copy(velmora::test::sourceDir() + QStringLiteral("/scripts/") + name, scriptPath(name)))
            return false;
    } else {
        QFile file(scriptPath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return false;
    }
    return host.trust().sign(scriptPath(name), QStringLiteral("Velmora Inc"));
}

QString scriptOutput(const QString &name)
{
    QFile log(O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + name + QStringLiteral(".log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// The words each run of the Azure AD script got, as PowerShell read them.
QList<QStringList> aadJoinRuns()
{
    QList<QStringList> runs;
    for (const QJsonObject &entry : Host::instance().journal().entries(QStringLiteral("powershell"))) {
        if (!entry.value(QLatin1String("script")).toString().endsWith(QLatin1String("VLAADJoin.ps1")))
            continue;
        QStringList words;
        for (const QJsonValue &word : entry.value(QLatin1String("words")).toArray())
            words << word.toString();
        runs << words;
    }
    return runs;
}

// The BPRT token stored under the target; empty when none can be read.
QString storedToken(const QString &target)
{
    char16_t *secret = nullptr;
    long code = 0;
    QString text;
    if (!O1AgentUtils::O1CredReadBPRTCredentials(target, secret, code, text))
        return QString();
    const QString token = QString::fromUtf16(secret);
    O1AgentUtils::releaseSecret(secret);
    return token;
}

QList<Credential> genericCredentials()
{
    QList<Credential> all;
    Host::instance().credentials().list(&all);
    QList<Credential> generic;
    for (const Credential &entry : std::as_const(all))
        if (entry.type == CredTypeGeneric)
            generic << entry;
    return generic;
}

// Every file under the folder whose bytes hold the text (UTF-8 or UTF-16).
QStringList filesHolding(const QString &folder, const QString &text)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        const QByteArray wide(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
        if (bytes.contains(text.toUtf8()) || bytes.contains(wide))
            found << file.fileName();
    }
    return found;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

}  // namespace

// The virtual desktop's own first-boot steps over a simulated host: the registration
// reply's extras and the migrations, the Azure AD join statuses with the shipped
// stand-in, the package removal and the OS partition resize.
class TstFirstBoot : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;
    std::unique_ptr<TestModule> m_module;
    double m_timeScale = 1;

    QString stored(const char *key) const { return m_host->storedValue(QLatin1String(key)); }

    void setSysprepComplete(bool complete)
    {
        QVERIFY(m_host->host().registry().setValue(
            kSetupState, QStringLiteral("ImageState"),
            RegValue{RegSz, complete ? QStringLiteral("IMAGE_STATE_COMPLETE") : QStringLiteral("IMAGE_STATE_UNDEPLOYABLE")}));
    }

    // A join that the stand-in answers with a failure and an error line.
    void failJoins(const QString &operation)
    {
        ProgStubRule rule;
        rule.match = QStringLiteral("-Operation '") + operation + QStringLiteral("'");
        rule.stderrText = "join refused by the tenant\n";
        rule.exitCode = 1;
        m_host->host().programs().rule(QStringLiteral("powershell.exe"), rule);
    }

    QString storeToken()
    {
        const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
        if (!O1AgentUtils::O1CredWriteBPRTCredentials(target, kToken))
            return QString();
        O1SettingsStore store;
        store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
        store.setValue(QStringLiteral("bprtCredentialsKey"), target);
        return store.writeToFile() ? target : QString();
    }

    QJsonObject reply(const QJsonObject &extras) const
    {
        QJsonObject object = extras;
        object.insert(QStringLiteral("vmName"), QStringLiteral("NEW-VM"));
        return object;
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
        m_timeScale = vplat::timeScale();
        QVERIFY(m_host->mapProgramsToStub());
        QVERIFY(m_host->host().machine().setHostName(QStringLiteral("template-1")));
        ProductScriptEnvironment::clear();
        m_module = std::make_unique<TestModule>();
        QVERIFY(m_module->checkAndLoadOpenSSLProvider());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")},
                                               {QStringLiteral("vmName"), QStringLiteral("OLD-VM")}}));
        m_module->setSharedText(m_module->m_vmName, QStringLiteral("OLD-VM"));
    }

    void cleanup()
    {
        vplat::setTimeScale(m_timeScale);
        if (m_module)
            m_module->stopUpdateVMInfo();
        m_module.reset();
        m_host.reset();
        ProductScriptEnvironment::clear();
    }

    void reply_data()
    {
        QTest::addColumn<QJsonValue>("migration");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("poolMigration");
        QTest::addColumn<int>("status");

        QTest::newRow("AAD") << QJsonValue(QStringLiteral("AAD")) << false << true << 15;
        QTest::newRow("AD") << QJsonValue(QStringLiteral("AD")) << false << true << 7;
        QTest::newRow("NO_AD") << QJsonValue(QStringLiteral("NO_AD")) << false << true << 6;
        QTest::newRow("lower case is no type") << QJsonValue(QStringLiteral("aad")) << false << true << 0;
        QTest::newRow("pool migration without a type") << QJsonValue() << true << true << 0;
        QTest::newRow("ordinary") << QJsonValue() << false << false << 2;
        QTest::newRow("type not a text") << QJsonValue(7) << false << false << 2;
    }

    // The status a reply leaves for the set-up checks, and the migration's first step.
    void reply()
    {
        QFETCH(QJsonValue, migration);
        QFETCH(bool, direct);
        QFETCH(bool, poolMigration);
        QFETCH(int, status);

        setSysprepComplete(false);
        // AD: the machine's account sits in the stored OU of the earlier pool.
        sim::SimHost::Directory &directory = m_host->host().directory();
        QVERIFY(directory.addDomain(QStringLiteral("CORP"), QStringLiteral("corp.example")));
        QVERIFY(directory.addAccount(QStringLiteral("CORP"), QStringLiteral("joiner"), QStringLiteral("pw")));
        QVERIFY(directory.addOu(kOu));
        QVERIFY(directory.addComputer(kOu, QStringLiteral("TEMPLATE-1")));
        QString user = QStringLiteral("CORP\\joiner");
        QString password = QStringLiteral("pw");
        m_module->setDomainCredentialsHelper(user, password);
        m_module->m_velmoraConfigMgr.setVelmoraConfigCredentialsInfo(true, stored("credentialsKey"));
        O1SettingsStore store;
        store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
        store.setValue(QStringLiteral("domainOU"), kOu);
        store.setIntValue(QStringLiteral("aadJoinCount"), 3);
        QVERIFY(store.writeToFile());
        m_module->m_aadJoinCount = 3;
        m_module->m_directVMRegister = direct;
        m_module->m_vmPoolMigration = poolMigration;

        QJsonObject extras;
        if (!migration.isUndefined())
            extras.insert(QStringLiteral("vmMigrationAuthType"), migration);
        LogCapture log;
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false, reply(extras));

        QCOMPARE(savedStatuses(log).value(0, -1), status);
        QCOMPARE(stored("configStatus"), QString::number(status));
        QCOMPARE(stored("vmName"), QStringLiteral("NEW-VM"));
        const bool aad = migration == QJsonValue(QStringLiteral("AAD"));
        QCOMPARE(m_host->startedProcesses().contains(QStringLiteral("powershell.exe dsregcmd /leave")), aad);
        QCOMPARE(stored("aadJoinCount"), aad ? QStringLiteral("0") : QStringLiteral("3"));
        QCOMPARE(directory.computerExists(kOu, QStringLiteral("TEMPLATE-1")),
                 migration != QJsonValue(QStringLiteral("AD")));
        // Renamed to the name held before the reply, and no join from now on.
        const bool noAd = migration == QJsonValue(QStringLiteral("NO_AD"));
        QCOMPARE(m_host->host().machine().pendingComputerName(), noAd ? QStringLiteral("OLD-VM") : QString());
        QCOMPARE(stored("doNotJoinDomain"), noAd ? QStringLiteral("1") : QString());
        QCOMPARE(log.contains(QStringLiteral("This is direct VM registration, setupcomplete is marked as completed")),
                 direct);
    }

    // The token goes to the credential manager under a new braced UUID, kept as the key;
    // an empty one writes nothing, keeps the key and clears the token. The reply's
    // authentication type is stored; the remote-desktop token reaches later product
    // scripts only.
    void replyTokens()
    {
        setSysprepComplete(false);
        LogCapture log;
        m_module->onVMRegistrationSucceeded(
            QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
            reply({{QStringLiteral("bprtToken"), kToken}, {QStringLiteral("authType"), QStringLiteral("AAD")},
                   {QStringLiteral("wvdRegistrationToken"), QStringLiteral("wvd-5150")}}));
        const QList<Credential> written = genericCredentials();
        QCOMPARE(written.size(), 1);
        const QString key = written.first().targetName;
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{[0-9a-f-]{36}\\}$")).match(key).hasMatch(), qPrintable(key));
        QCOMPARE(stored("bprtCredentialsKey"), key);
        QCOMPARE(stored("auhType"), QStringLiteral("AAD"));
        QVERIFY(log.contains(QStringLiteral("Received WVD token, keeping it!")));
        QVERIFY(!log.allText().contains(kToken));
        QVERIFY(!log.allText().contains(QLatin1String("wvd-5150")));

        // Product scripts see it; the agent's own environment and other programs do not.
        QVERIFY(qgetenv("velmora_wvdtoken").isEmpty());
        const QByteArray printer = "#!/bin/sh\nprintf 'token=%s\\n' \"$velmora_wvdtoken\"\n";
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLPrintEnv.ps1"), printer));
        const QString outside = O1Path::instance()->getConfigPath() + QStringLiteral("/VLPrintEnv.ps1");
        QFile::remove(outside);
        QVERIFY(QFile::copy(scriptPath(QStringLiteral("VLPrintEnv.ps1")), outside));
        QVERIFY(m_host->host().trust().sign(outside, QStringLiteral("Velmora Inc")));
        for (const QString &path : {scriptPath(QStringLiteral("VLPrintEnv.ps1")), outside}) {
            VLScriptManager script(path, nullptr);
            QSignalSpy done(&script, &VLScriptManager::scriptProcessFinished);
            QVERIFY(script.executeVLScript({}));
            QVERIFY(done.wait(30000));
        }
        QCOMPARE(scriptOutput(QStringLiteral("VLPrintEnv.ps1")), QStringLiteral("token=wvd-5150\ntoken=\n"));

        // The next registration without a token: the key stays, the token goes, and so
        // does the remote-desktop token it did not bring.
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-3"), QStringLiteral("NEW-VM"), false,
                                            reply({{QStringLiteral("bprtToken"), QString()}}));
        QCOMPARE(genericCredentials().size(), 1);
        QCOMPARE(m_module->m_bprtCredentialsKey, key);
        QVERIFY(m_module->m_bprtToken.isEmpty());
        QCOMPARE(ProductScriptEnvironment::environment().value(QStringLiteral("velmora_wvdtoken")),
                 QStringLiteral("wvd-5150"));
    }

    // A registration the base refuses (the vault does not open) leaves the machine alone.
    void refusingVaultDoesNothing()
    {
        setSysprepComplete(false);
        QVERIFY(m_host->host().directory().setAzureADJoined(true));
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLPreSetupComplete.ps1")));
        O1PlatformSecureStore secure;
        secure.setFile(O1Path::instance()->getSecStorePath());
        secure.setValue(QStringLiteral("key"), QStringLiteral("not-the-vault-key"));
        QVERIFY(secure.writeToFile());
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        m_module->onVMRegistrationSucceeded(
            QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
            reply({{QStringLiteral("diskUpgrade"), true}, {QStringLiteral("vmMigrationAuthType"), QStringLiteral("NO_AD")},
                   {QStringLiteral("bprtToken"), kToken}}));
        QCOMPARE(errors.size(), 1);
        QVERIFY(m_host->startedProcesses().isEmpty());
        QVERIFY(genericCredentials().isEmpty());
        QVERIFY(m_host->host().machine().pendingComputerName().isEmpty());
        QVERIFY(m_host->host().directory().isAzureADJoined());
        o1works::O1SecVault::instance().open(ModuleHost::vaultPin());
        QCOMPARE(stored("configStatus"), QString());
    }

    void resize_data()
    {
        QTest::addColumn<QJsonValue>("diskUpgrade");
        QTest::addColumn<bool>("runs");

        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("a text") << QJsonValue(QStringLiteral("true")) << false;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false;
    }

    // A resize that hangs: the registration goes on after the bound, the script is killed,
    // and the main thread stays free meanwhile.
    void resize()
    {
        QFETCH(QJsonValue, diskUpgrade);
        QFETCH(bool, runs);

        setSysprepComplete(false);
        // The bound must leave the stand-in time to start on a loaded machine: 12 s.
        vplat::setTimeScale(0.1);
        const QString pidFile = O1Path::instance()->getConfigPath() + QStringLiteral("/resize.pid");
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLPreSetupComplete.ps1"),
                              "#!/bin/sh\necho \"$@\"\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n"));
        LogCapture log;
        bool queuedRan = false;
        // Bound to this call: a row that returns early takes the event with it.
        QObject scope;
        QTimer::singleShot(0, &scope, [&]() { queuedRan = !log.contains(QStringLiteral("Wait Failed")); });
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
                                            reply({{QStringLiteral("diskUpgrade"), diskUpgrade}}));
        QVERIFY(log.contains(QStringLiteral("Disk Upgrade is set :  ") + (runs ? "true" : "false")));
        if (!runs) {
            QCOMPARE(stored("configStatus"), QStringLiteral("2"));
            QVERIFY(aadJoinRuns().isEmpty() && !QFile::exists(pidFile));
            return;
        }
        // Nothing of the registration before the resize ended.
        QCOMPARE(stored("configStatus"), QString());
        QTRY_VERIFY_WITH_TIMEOUT(QFile(pidFile).size() > 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(stored("configStatus"), QStringLiteral("2"), 30000);
        QVERIFY(queuedRan);
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Wait Failed for ResizeOSPartition")));
        QCOMPARE(scriptOutput(QStringLiteral("VLPreSetupComplete.ps1")).trimmed(),
                 QStringLiteral("-Operation ResizeOSPartition"));
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const qint64 scriptPid = pid.readAll().trimmed().toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(scriptPid), 30000);
    }

    // A stop while the resize hangs ends it as its bound would, and the accepted
    // registration is stored before the module tears down; the set-up (a pre-set-up step
    // the stop would cut off) waits for the next start.
    void resizeEndedByStop()
    {
        // The stop lets the module's crypto providers go: the test reads the store after it.
        QVERIFY(ModuleHost::loadCryptoProviders());
        setSysprepComplete(true);
        // The bound (two minutes) lies well beyond the test.
        vplat::setTimeScale(1);
        const QString pidFile = O1Path::instance()->getConfigPath() + QStringLiteral("/resize.pid");
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLPreSetupComplete.ps1"),
                              "#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n"));
        LogCapture log;
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
                                            reply({{QStringLiteral("diskUpgrade"), true}}));
        QTRY_VERIFY_WITH_TIMEOUT(QFile(pidFile).size() > 0, 30000);
        QCOMPARE(stored("configStatus"), QString());
        m_module->unInitialize();
        QCOMPARE(stored("vmRegKey"), QStringLiteral("vm-2"));
        QCOMPARE(stored("vmName"), QStringLiteral("NEW-VM"));
        QCOMPARE(stored("configStatus"), QStringLiteral("2"));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Wait Failed for ResizeOSPartition")));
        QVERIFY(log.contains(QStringLiteral("The service stops, the set-up goes on at the next start")));
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const qint64 scriptPid = pid.readAll().trimmed().toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(scriptPid), 30000);
    }

    // A registration's token replaces the earlier one in the credential manager; one that
    // no join will use goes once the join step is passed by.
    void tokenReplacedOrUnused()
    {
        setSysprepComplete(false);
        const QString earlier = storeToken();
        QVERIFY(!earlier.isEmpty());
        m_module->m_bprtCredentialsKey = earlier;
        const QString newer = QStringLiteral("bprt-NEWER-51c2");
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
                                            reply({{QStringLiteral("bprtToken"), newer}}));
        QList<Credential> left = genericCredentials();
        QCOMPARE(left.size(), 1);
        QVERIFY(left.first().targetName != earlier);
        QCOMPARE(stored("bprtCredentialsKey"), left.first().targetName);

        // "doNotJoinAAD": the pre-set-up's end passes the join by.
        m_module->m_velmoraConfigMgr.velmoraConfigPresent = true;
        m_module->m_velmoraConfigMgr.doNotJoinAAD = true;
        m_module->m_velmoraConfigMgr.doNotJoinDomain = true;
        m_module->m_configStatus = PRE_SETUP_DONE;
        m_module->performSetupCompleteChecks();
        QCOMPARE(stored("configStatus"), QString::number(CONFIG_COMPLETE));
        QVERIFY(genericCredentials().isEmpty());
        QVERIFY(m_module->m_bprtCredentialsKey.isEmpty());
        QCOMPARE(stored("bprtCredentialsKey"), QString());
    }

    // Each registration's token takes the place of the one before: one credential, the one
    // the store names. One whose key the store cannot take (a full disk) goes, and the
    // earlier token stays, named and readable.
    void tokenReplacedInOrder()
    {
        setSysprepComplete(false);
        {
            // A store far larger than the credential manager's file: only its write fails.
            O1SettingsStore store;
            store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
            store.setValue(QStringLiteral("padding"), QString(8192, QLatin1Char('p')));
            QVERIFY(store.writeToFile());
        }
        const auto registerWith = [this](const QString &token) {
            m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
                                                reply({{QStringLiteral("bprtToken"), token}}));
        };
        registerWith(QStringLiteral("bprt-FIRST-0a1"));
        registerWith(QStringLiteral("bprt-SECOND-77e"));
        QList<Credential> left = genericCredentials();
        QCOMPARE(left.size(), 1);
        const QString second = left.first().targetName;
        QCOMPARE(stored("bprtCredentialsKey"), second);
        QCOMPARE(storedToken(second), QStringLiteral("bprt-SECOND-77e"));

        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        {
            FileSizeLimit limit(4096);
            registerWith(QStringLiteral("bprt-THIRD-c40"));
        }
        QCOMPARE(errors.size(), 1);
        left = genericCredentials();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().targetName, second);
        QCOMPARE(storedToken(second), QStringLiteral("bprt-SECOND-77e"));
        QCOMPARE(stored("bprtCredentialsKey"), second);
        QCOMPARE(m_module->m_bprtCredentialsKey, second);
    }

    // A token the credential manager refuses (1,300 characters: a blob over its 2,560
    // bytes) is told: the write's error is logged, no key is kept, the earlier
    // registration's token goes once nothing names it, and the join, due after the
    // restart, fails at once naming the write. The token reaches no log line.
    void refusedTokenIsTold()
    {
        setSysprepComplete(false);
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false,
                                            reply({{QStringLiteral("bprtToken"), kToken}}));
        QCOMPARE(genericCredentials().size(), 1);
        const QString refused = QStringLiteral("bprt-LONG-").repeated(130);
        QCOMPARE(refused.size(), 1300);
        LogCapture log;
        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-3"), QStringLiteral("NEW-VM"), false,
                                            reply({{QStringLiteral("bprtToken"), refused}}));
        QVERIFY2(log.contains(QStringLiteral(" BPRT write failed with error code: 87The parameter is incorrect.")),
                 qPrintable(log.allText()));
        QVERIFY(!log.contains(QStringLiteral("Done writing BPRT")));
        QVERIFY(genericCredentials().isEmpty());
        QCOMPARE(stored("bprtCredentialsKey"), QString());
        QVERIFY(m_module->m_bprtCredentialsKey.isEmpty());
        QVERIFY(m_module->m_bprtToken.isEmpty());
        QCOMPARE(stored("vmRegKey"), QStringLiteral("vm-3"));

        TestModule restarted;
        QVERIFY(restarted.loadRegistrationSettings());
        QVERIFY(restarted.m_bprtCredentialsKey.isEmpty());
        QVERIFY(restarted.isAADJoinRequired());
        QSignalSpy errors(&restarted, &AgentModule::updateConfigErrorToControl);
        restarted.m_configStatus = AAD_JOIN_IN_PROGRESS;
        restarted.performSetupCompleteChecks();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString().trimmed(),
                 QStringLiteral("BPRT Write Credentials failure [Error Code: 87] The parameter is incorrect."));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Fatal error in AAD join, will not continue with next steps")));
        QCOMPARE(stored("configStatus"), QString::number(AAD_JOIN_FAILED));
        QVERIFY(aadJoinRuns().isEmpty());
        QVERIFY(!log.allText().contains(QLatin1String("bprt-LONG-")));
        QVERIFY(!log.allText().contains(kToken));
    }

    void earlierWriteErrorGoes_data()
    {
        QTest::addColumn<QJsonObject>("extras");
        QTest::addColumn<bool>("joinRequired");
        QTest::newRow("no token") << QJsonObject{} << false;
        QTest::newRow("empty token") << QJsonObject{{QStringLiteral("bprtToken"), QString()}} << false;
        QTest::newRow("token written") << QJsonObject{{QStringLiteral("bprtToken"), kToken}} << true;
    }

    // An earlier registration's failed token write is its own: a later registration stored
    // without a failed write clears it, so no join is forced that fails at once on it,
    // neither now nor after a restart.
    void earlierWriteErrorGoes()
    {
        QFETCH(QJsonObject, extras);
        QFETCH(bool, joinRequired);
        setSysprepComplete(false);
        {
            O1SettingsStore store;
            store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
            store.setIntValue(QStringLiteral("bprtWriteError"), 87);
            QVERIFY(store.writeToFile());
        }
        QVERIFY(m_module->loadRegistrationSettings());
        QVERIFY(m_module->isAADJoinRequired());

        m_module->onVMRegistrationSucceeded(QStringLiteral("vm-2"), QStringLiteral("NEW-VM"), false, reply(extras));
        QCOMPARE(stored("vmRegKey"), QStringLiteral("vm-2"));
        QCOMPARE(stored("bprtWriteError"), QString());
        QCOMPARE(m_module->isAADJoinRequired(), joinRequired);
        TestModule restarted;
        QVERIFY(restarted.loadRegistrationSettings());
        QCOMPARE(restarted.isAADJoinRequired(), joinRequired);
    }

    void join_data()
    {
        QTest::addColumn<bool>("token");
        QTest::addColumn<QString>("authType");
        QTest::addColumn<QString>("preMigrationKey");
        QTest::addColumn<QStringList>("joinWords");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("lookFailures");   // looks at the script that fail before one answers

        const QString config = QStringLiteral("CONFIG/");
        QTest::newRow("configured package")
            << false << QString() << QString()
            << QStringList{"-Operation", "AADJoin", "-packagePath", config + "corp.ppkg"} << QList<int>{13, 9} << 0;
        QTest::newRow("token and type")
            << true << QStringLiteral("AAD") << QString()
            << QStringList{"-Operation", "AADJoin", "-BPRT", "-packagePath", config + "velmora_aadjoin_temp.ppkg",
                           "-authType", "AAD"}
            << QList<int>{13, 9} << 0;
        QTest::newRow("migrated VM")
            << true << QString() << QStringLiteral("vm-0")
            << QStringList{"-Operation", "AADJoin", "-BPRT", "-packagePath", config + "velmora_aadjoin_temp.ppkg"}
            << QList<int>{13, 0} << 0;
        QTest::newRow("token, the script's look fails twice first")
            << true << QString() << QString()
            << QStringList{"-Operation", "AADJoin", "-BPRT", "-packagePath", config + "velmora_aadjoin_temp.ppkg"}
            << QList<int>{13, 9} << 2;
    }

    // 12 → join → 13 → status check → the end, with the shipped stand-in; the token
    // reaches the script only on its standard input and goes with the join's end.
    void join()
    {
        QFETCH(bool, token);
        QFETCH(QString, authType);
        QFETCH(QString, preMigrationKey);
        QFETCH(QStringList, joinWords);
        QFETCH(QList<int>, statuses);
        QFETCH(int, lookFailures);

        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        m_module->m_velmoraConfigMgr.aadPackageName = QStringLiteral("corp.ppkg");
        if (token)
            m_module->m_bprtCredentialsKey = storeToken();
        m_module->m_vmRegistrationAuthType = authType;
        m_module->m_preMigrationVMRegKey = preMigrationKey;
        const QString script = scriptPath(QStringLiteral("VLAADJoin.ps1"));
        if (lookFailures > 0)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                                   {{QStringLiteral("path"), script}}, ErrorIoDevice, lookFailures));
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        LogCapture log;
        m_module->m_configStatus = AAD_JOIN_IN_PROGRESS;
        m_module->performSetupCompleteChecks();
        QTRY_VERIFY_WITH_TIMEOUT(savedStatuses(log).size() >= 2, 30000);
        QCOMPARE(savedStatuses(log).mid(0, 2), statuses);
        // A look that failed is no failed join: nothing reported, and the join ran once.
        QCOMPARE(errors.size(), 0);
        QCOMPARE(log.contains(QStringLiteral("AAD join script could not be looked at, the step stays at status 12")),
                 lookFailures > 0);

        const QString config = O1Path::instance()->getConfigPath() + QLatin1Char('/');
        const QList<QStringList> runs = aadJoinRuns();
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0), QStringList(joinWords).replaceInStrings(QStringLiteral("CONFIG/"), config));
        QCOMPARE(runs.at(1), (QStringList{"-Operation", "AADJoinStatus", "-packagePath",
                                          joinWords.at(joinWords.indexOf(QStringLiteral("-packagePath")) + 1)})
                                 .replaceInStrings(QStringLiteral("CONFIG/"), config));
        QVERIFY(m_host->host().directory().isAzureADJoined());
        QCOMPARE(scriptOutput(QStringLiteral("VLAADJoin.ps1")).contains(QStringLiteral("AADJoin BPRT length: ")
                                                                        + QString::number(kToken.size())),
                 token);
        QVERIFY(genericCredentials().isEmpty());
        QVERIFY(m_module->m_bprtCredentialsKey.isEmpty());
        QCOMPARE(stored("bprtCredentialsKey"), QString());
        QVERIFY(m_module->m_bprtToken.isEmpty());
        // Read by the script, shown nowhere: no log line, journal or script log has it.
        QVERIFY(!log.allText().contains(kToken));
        QCOMPARE(filesHolding(m_host->root() + QStringLiteral("/journal"), kToken), QStringList());
        QCOMPARE(filesHolding(O1Path::instance()->getVLScriptsLogPath(), kToken), QStringList());
    }

    // Each failure of a join with a stored token retries it, five times in all; then the
    // token goes and only the status is checked.
    void retries()
    {
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        failJoins(QStringLiteral("AADJoin"));
        m_module->m_bprtCredentialsKey = storeToken();
        m_module->m_aadJoinCount = 4;
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        LogCapture log;
        m_module->m_configStatus = AAD_JOIN_FAILED;
        m_module->performSetupCompleteChecks();
        QCOMPARE(m_module->m_aadJoinCount, 5);
        QCOMPARE(stored("aadJoinCount"), QStringLiteral("5"));
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 30000);
        QCOMPARE(errors.at(0).at(0).toString().trimmed(), QStringLiteral("join refused by the tenant"));
        QCOMPARE(stored("configStatus"), QStringLiteral("14"));
        // The rule answered in place of the stand-in: the command line shows the retry.
        QStringList joins = m_host->startedProcesses().filter(QStringLiteral("VLAADJoin.ps1"));
        QCOMPARE(joins.size(), 1);
        QVERIFY2(joins.at(0).endsWith(QLatin1String("-AADJoinRetry 'True'")), qPrintable(joins.at(0)));

        m_module->performSetupCompleteChecks();
        QVERIFY(genericCredentials().isEmpty());
        QCOMPARE(stored("bprtCredentialsKey"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 2, 30000);
        QCOMPARE(errors.at(1).at(0).toString().trimmed(),
                 QStringLiteral("AADJoinStatus: the machine is not joined to Azure AD"));
        joins = m_host->startedProcesses().filter(QStringLiteral("VLAADJoin.ps1"));
        QCOMPARE(joins.size(), 2);
        QVERIFY2(joins.at(1).contains(QLatin1String("-Operation 'AADJoinStatus'")), qPrintable(joins.at(1)));
        QCOMPARE(stored("configStatus"), QStringLiteral("14"));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("VM will not be monitored as AAD configuration still not "
                                                         "recovered")));
    }

    void retryWaitsForAnAnswer_data()
    {
        QTest::addColumn<QString>("facility");
        QTest::addColumn<QString>("operation");

        QTest::newRow("the token's reads fail twice") << QStringLiteral("credentials") << QStringLiteral("read");
        QTest::newRow("the script's looks fail twice") << QStringLiteral("files") << QStringLiteral("opensForReading");
        QTest::newRow("the script's reads for its signature fail twice")
            << QStringLiteral("files") << QStringLiteral("readRegularFile");
    }

    // A retry from 14 over a store or a script that does not answer waits for it: no status
    // check runs in its place, nothing is reported, and the retry is counted once, when the
    // look at its script has answered.
    void retryWaitsForAnAnswer()
    {
        QFETCH(QString, facility);
        QFETCH(QString, operation);

        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        const QString target = storeToken();
        QVERIFY(!target.isEmpty());
        m_module->m_bprtCredentialsKey = target;
        m_module->m_aadJoinCount = 2;
        const QVariantMap match = facility == QLatin1String("credentials")
                                      ? QVariantMap{{QStringLiteral("target"), target}}
                                      : QVariantMap{{QStringLiteral("path"), scriptPath(QStringLiteral("VLAADJoin.ps1"))}};
        QVERIFY(m_host->host().faults().inject(facility, operation, match, ErrorIoDevice, 2));
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        LogCapture log;
        m_module->m_configStatus = AAD_JOIN_FAILED;
        m_module->performSetupCompleteChecks();
        QTRY_VERIFY_WITH_TIMEOUT(m_module->configStatus() == CONFIG_COMPLETE || !errors.isEmpty(), 30000);
        m_module->stopUpdateVMInfo();
        QCOMPARE(errors.size(), 0);
        QCOMPARE(m_host->host().faults().pending(), 0);
        QVERIFY(!savedStatuses(log).contains(AAD_JOIN_FAILED));
        const QList<QStringList> runs = aadJoinRuns();
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0).mid(0, 2), (QStringList{"-Operation", "AADJoin"}));
        QVERIFY(runs.at(0).contains(QStringLiteral("-AADJoinRetry")));
        QCOMPARE(runs.at(1).mid(0, 2), (QStringList{"-Operation", "AADJoinStatus"}));
        QCOMPARE(stored("aadJoinCount"), QStringLiteral("3"));
        const QList<LogCapture::Line> counted = log.matching(QStringLiteral("Current AAD join retry count:"));
        QCOMPARE(counted.size(), 1);
        QCOMPARE(counted.first().text, QStringLiteral("Current AAD join retry count:  3"));
        // After every try that waited.
        const QList<LogCapture::Line> lines = log.lines();
        qsizetype countedAt = -1;
        qsizetype lastWait = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).text.contains(QLatin1String(", the step stays at status")))
                lastWait = i;
            if (lines.at(i).text.contains(QLatin1String("Current AAD join retry count:")))
                countedAt = i;
        }
        QVERIFY(lastWait >= 0);
        QVERIFY2(countedAt > lastWait, qPrintable(log.allText()));
    }

    void tokenKeyGoesWithItsCredential_data()
    {
        QTest::addColumn<bool>("deleteFails");
        QTest::newRow("the store fails the delete") << true;
        QTest::newRow("the credential was gone already") << false;
    }

    // The key is all that names the token's credential: it is forgotten only once no
    // credential is left, and a later clean-up deletes both.
    void tokenKeyGoesWithItsCredential()
    {
        QFETCH(bool, deleteFails);
        const QString target = storeToken();
        QVERIFY(!target.isEmpty());
        m_module->m_bprtCredentialsKey = target;
        if (deleteFails)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("credentials"), QStringLiteral("remove"),
                                                   {{QStringLiteral("target"), target}}, ErrorIoDevice));
        else
            QVERIFY(Host::instance().credentials().remove(target, CredTypeGeneric));
        m_module->cleanupBPRT();
        QCOMPARE(stored("bprtCredentialsKey"), deleteFails ? target : QString());
        QCOMPARE(m_module->m_bprtCredentialsKey, deleteFails ? target : QString());
        QCOMPARE(storedToken(target), deleteFails ? kToken : QString());
        m_module->cleanupBPRT();
        QCOMPARE(stored("bprtCredentialsKey"), QString());
        QVERIFY(m_module->m_bprtCredentialsKey.isEmpty());
        QVERIFY(genericCredentials().isEmpty());
    }

    void failures_data()
    {
        QTest::addColumn<bool>("scriptPresent");
        QTest::addColumn<QString>("report");

        QTest::newRow("token unreadable") << true << QStringLiteral("BPRT Read Credentials failure [Error Code: 1168] ");
        QTest::newRow("runner refuses") << false << QStringLiteral("Could not execute VLAADJoin script");
    }

    // A join that cannot start is reported, and the next check takes it as a failure.
    void failures()
    {
        QFETCH(bool, scriptPresent);
        QFETCH(QString, report);

        if (scriptPresent)
            QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        else
            QFile::remove(scriptPath(QStringLiteral("VLAADJoin.ps1")));
        // A key whose credential is gone: the read fails with 1168.
        m_module->m_bprtCredentialsKey = scriptPresent ? QStringLiteral("{0b7c4d2e-0000-4000-8000-000000000001}")
                                                       : QString();
        m_module->m_velmoraConfigMgr.aadPackageName = QStringLiteral("corp.ppkg");
        QSignalSpy errors(m_module.get(), &AgentModule::updateConfigErrorToControl);
        LogCapture log;
        m_module->m_configStatus = AAD_JOIN_IN_PROGRESS;
        m_module->performSetupCompleteChecks();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.at(0).at(0).toString().startsWith(report), qPrintable(errors.at(0).at(0).toString()));
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Fatal error in AAD join, will not continue with next steps")));
        QCOMPARE(stored("configStatus"), QStringLiteral("14"));
        QVERIFY(aadJoinRuns().isEmpty());
    }

    // A result of an earlier step's runner, delivered late, drives nothing.
    void lateResultOfAnEarlierRunner()
    {
        m_module->m_configStatus = AAD_JOIN_IN_PROGRESS;
        m_module->initAADJoinScriptManager();
        QPointer<VLScriptManager> earlier = m_module->aadJoinScriptManager();
        m_module->initAADJoinScriptManager();
        QVERIFY(earlier);
        Q_EMIT earlier->scriptProcessFinished(scriptPath(QStringLiteral("VLAADJoin.ps1")));
        Q_EMIT earlier->scriptProcessFinishedWithError(scriptPath(QStringLiteral("VLAADJoin.ps1")), 1);
        QTRY_VERIFY(!earlier);
        QCOMPARE(m_module->configStatus(), int(AAD_JOIN_IN_PROGRESS));
        QCOMPARE(stored("configStatus"), QString());
    }

    void renameAndRestart_data()
    {
        QTest::addColumn<bool>("renameFails");
        QTest::newRow("renamed") << false;
        QTest::newRow("rename fails") << true;
    }

    // 15: rename to the VM name, 12 stored, restart; a failed rename does not stop it.
    void renameAndRestart()
    {
        QFETCH(bool, renameFails);
        if (renameFails)
            QVERIFY(m_host->host().faults().inject(QStringLiteral("identity"), QStringLiteral("setComputerNameEx"),
                                                   {}, 5));
        LogCapture log;
        m_module->m_configStatus = AAD_JOIN_PENDING;
        m_module->performSetupCompleteChecks();
        QCOMPARE(savedStatuses(log), QList<int>{12});
        QCOMPARE(log.contains(QStringLiteral("Set computer name failed with error: [")), renameFails);
        QCOMPARE(m_host->host().machine().pendingComputerName(), renameFails ? QString() : QStringLiteral("OLD-VM"));
        QTRY_VERIFY_WITH_TIMEOUT(m_host->startedProcesses().contains(QStringLiteral("shutdown.exe -r -f -t 00")), 30000);
    }

    void packageRemoval_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("output");

        const QString folder = QStringLiteral("C:\\ProgramData\\microsoft\\provisioning\\");
        QTest::newRow("configured") << QStringLiteral("corp.ppkg")
                                    << QStringLiteral("UninstallAADPkg packagePath: ") + folder
                                           + QStringLiteral("corp.ppkg\nUninstallAADPkg bprtPkgPath: ") + folder
                                           + QStringLiteral("velmora_aadjoin_temp.ppkg\n");
        QTest::newRow("none") << QString()
                              << QStringLiteral("UninstallAADPkg packagePath: \nUninstallAADPkg bprtPkgPath: ") + folder
                                     + QStringLiteral("velmora_aadjoin_temp.ppkg\n");
    }

    // Once per machine: the count is stored before the script runs.
    void packageRemoval()
    {
        QFETCH(QString, package);
        QFETCH(QString, output);

        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        m_module->m_velmoraConfigMgr.aadPackageName = package;
        m_module->uninstallAADPackage();
        QCOMPARE(stored("aadPkgUninstallCount"), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(scriptOutput(QStringLiteral("VLAADJoin.ps1")), output, 30000);
        m_module->uninstallAADPackage();
        QCOMPARE(m_module->m_aadPkgUninstallCount, 1);
        // Nor after a restart of the agent.
        TestModule restarted;
        QVERIFY(restarted.loadRegistrationSettings());
        restarted.uninstallAADPackage();
        QCOMPARE(aadJoinRuns().size(), 1);
    }

    // A look at the script that fails tries no removal: nothing is counted, and the next
    // start removes the package once.
    void packageRemovalWaitsForALookThatAnswers()
    {
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("opensForReading"),
                                               {{QStringLiteral("path"), scriptPath(QStringLiteral("VLAADJoin.ps1"))}},
                                               ErrorIoDevice));
        LogCapture log;
        m_module->uninstallAADPackage();
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("AAD package removal script could not be looked at, the "
                                                          "removal waits for the next start")),
                 qPrintable(log.allText()));
        QCOMPARE(m_module->m_aadPkgUninstallCount, 0);
        QCOMPARE(stored("aadPkgUninstallCount"), QString());

        TestModule restarted;
        QVERIFY(restarted.loadRegistrationSettings());
        restarted.uninstallAADPackage();
        QCOMPARE(stored("aadPkgUninstallCount"), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(aadJoinRuns().size(), 1, 30000);
    }

    // A count that cannot be stored starts no removal and leaves it to the next start,
    // which, with a store that takes the count, removes the package once.
    void packageRemovalWaitsForAStoredCount()
    {
        QVERIFY(installScript(m_host->host(), QStringLiteral("VLAADJoin.ps1")));
        const QString path = O1Path::instance()->getUserClientSettingsStorePath();
        const QByteArray kept = readFile(path);
        QVERIFY(!kept.isEmpty());
        QVERIFY(writeFile(path, QByteArray(512, 'G')));
        LogCapture log;
        m_module->uninstallAADPackage();
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("AAD package removal count could not be stored, the removal "
                                                          "waits for the next start")),
                 qPrintable(log.allText()));
        QCOMPARE(m_module->m_aadPkgUninstallCount, 0);
        const auto removals = [this] {
            return m_host->startedProcesses().filter(QStringLiteral("VLAADJoin.ps1")).size();
        };
        QCOMPARE(removals(), 0);

        QVERIFY(writeFile(path, kept));
        TestModule restarted;
        QVERIFY(restarted.loadRegistrationSettings());
        restarted.uninstallAADPackage();
        QCOMPARE(stored("aadPkgUninstallCount"), QStringLiteral("1"));
        QCOMPARE(removals(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(aadJoinRuns().size(), 1, 30000);
    }
};

VELMORA_TEST(TstFirstBoot, "firstboot")
#include "tst_firstboot.moc"
