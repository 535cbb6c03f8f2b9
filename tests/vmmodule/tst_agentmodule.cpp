#include "modulefixture.h"
#include "testfiles.h"

#include "fakemetadataserver.h"
#include "logcapture.h"
#include "simnetwork.h"
#include "testbounds.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"

#include "baseagentmodule/agentmodule_p.h"
#include "common/commonfuncs.h"

#include "datacollection/datacollection.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "rdsessions/rdsessionsmanager.h"
#include "networking/ipmonitor.h"
#include "o1localsecrets.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "resourceusage/perfmonitor.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1overridesettings.h"
#include "util/o1path.h"
#include "util/o1util.h"
#include "workflow/o1websocketmanager.h"
#include "workflow/o1workflowcontrol.h"
#include "workflow/vmwebsocketmanager.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/faults.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/networkfacts.h"
#include "vplat/registry.h"
#include "vplat/sim/simhost.h"
#include "vplat/wmi.h"
#include "vplat/timescale.h"
#include "vplat/wait.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <memory>

using devcontrol::DevControlServer;
using devcontrol::ReplyScript;

namespace {

// The position of the first line at or after `from` that contains the fragment; -1 when none.
int indexOf(const QList<LogCapture::Line> &lines, const QString &fragment, int from = 0)
{
    for (int i = from; i < lines.size(); ++i) {
        if (lines.at(i).text.contains(fragment))
            return i;
    }
    return -1;
}

// Whether the fragments appear in this order.
bool inOrder(const LogCapture &log, const QStringList &fragments, QString *missing)
{
    const QList<LogCapture::Line> lines = log.lines();
    int at = 0;
    for (const QString &fragment : fragments) {
        at = indexOf(lines, fragment, at);
        if (at < 0) {
            *missing = fragment;
            return false;
        }
        ++at;
    }
    return true;
}

// A card with 10.0.0.5 and the default route over it; the control host resolves to a
// local address, so the route toward it picks the card.
QJsonObject addressLookupNetwork()
{
    QJsonObject network = simulatedVMNetwork(QStringLiteral("52:54:00:12:34:56"), QStringLiteral("10.0.0.5"));
    network.insert(QStringLiteral("dns"),
                   QJsonObject{{QUrl(getLogUploadUrl()).host(), QJsonArray{QStringLiteral("127.0.0.1")}}});
    return network;
}

// The ipAddress of each report of an address change the server received.
QStringList reportedAddressChanges(const DevControlServer &server)
{
    QStringList addresses;
    for (const QJsonObject &entry : server.journalFor(QStringLiteral("AgentAPIUpdateInformation"))) {
        const QJsonObject body =
            QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
        if (body.value(QStringLiteral("updateVmInfoReason")).toString() == QLatin1String("IP_ADDRESS_CHANGE"))
            addresses << body.value(QStringLiteral("ipAddress")).toString();
    }
    addresses.sort();
    return addresses;
}

// A worker thread as the patch and invoke-script runners use: an event loop only.
QThread *runningThread()
{
    auto *thread = new QThread;
    thread->start();
    return thread;
}

}  // namespace

// The agent module's initialisation, start and stop of monitoring and un-initialisation,
// on a simulated host, with the real providers, vault, settings store and threads.
class TstAgentModule : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

    void useTimeScale(double scale)
    {
        vplat::HostConfig config = vplat::Host::instance().config();
        config.timeScale = scale;
        vplat::Host::install(config);
    }

    std::unique_ptr<TestModule> initializedModule()
    {
        auto module = std::make_unique<TestModule>();
        QMap<QString, QString> params = ModuleHost::params();
        if (!module->initialize(params))
            return nullptr;
        return module;
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
    }

    void cleanup()
    {
        // The stand-ins that stay open end with the test.
        if (m_host) {
            for (const QJsonObject &start : m_host->host().journal().entries(QStringLiteral("processes"))) {
                if (start.contains(QStringLiteral("childPid")))
                    ::kill(pid_t(start.value(QStringLiteral("childPid")).toInteger()), SIGKILL);
            }
        }
        m_host.reset();
    }

    void initParams_data()
    {
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("storedKey");
        QTest::addColumn<QString>("storedScriptPath");
        QTest::addColumn<QStringList>("logged");
        QTest::addColumn<QStringList>("notLogged");

        const QString domain = QStringLiteral("Set secured credentials");
        const QString keyVault = QStringLiteral("Set Key vault secured credentials");
        const QString saveToken = QStringLiteral("Save auth token is set");
        const QString vmRegistration = QStringLiteral("VM registration with ");

        QTest::newRow("no command") << QVariantMap{} << true << QString() << QString() << QStringList{}
                                    << QStringList{saveToken, vmRegistration, domain, keyVault};
        QTest::newRow("only 1 sets a flag")
            << QVariantMap{{"SaveAuthToken", "true"},  {"DirectVMReg", "01"},       {"SecuredCredentials", "yes"},
                           {"SecuredKeyVaultCredentials", " 1"}, {"RegisterTemplate", "TRUE"},
                           {"UnregisterAgent", "1 "}, {"AuthToken", "tok-5001"}}
            << true << QString() << QString() << QStringList{} << QStringList{saveToken, vmRegistration, domain, keyVault};
        QTest::newRow("saving the token wins")
            << QVariantMap{{"SaveAuthToken", "1"}, {"AuthToken", "tok-5002"}, {"DirectVMReg", "1"},
                           {"SecuredCredentials", "1"}, {"SecuredKeyVaultCredentials", "1"}}
            << false << "tok-5002" << QString() << QStringList{saveToken}
            << QStringList{"Template key detected", vmRegistration, domain, keyVault};
        QTest::newRow("saving prefers the template key")
            << QVariantMap{{"SaveAuthToken", "1"}, {"AuthToken", "tok-5003"}, {"TemplateRegKey", "tpl-5003"},
                           {"ScriptsPath", "/opt/scripts"}}
            << false << "tpl-5003" << "/opt/scripts" << QStringList{saveToken, "Template key detected"}
            << QStringList{};
        QTest::newRow("saving without a key")
            << QVariantMap{{"SaveAuthToken", "1"}, {"ScriptsPath", "/opt/scripts"}} << false << QString() << QString()
            << QStringList{"Empty AuthKey/Template key detected, can not proceed further"} << QStringList{};
        QTest::newRow("direct VM registration")
            << QVariantMap{{"DirectVMReg", "1"}, {"AuthToken", "tok-5004"}} << true << "tok-5004" << QString()
            << QStringList{"VM registration with  NO  template, save template key first"} << QStringList{domain};
        QTest::newRow("direct VM registration, then the domain credentials")
            << QVariantMap{{"DirectVMReg", "1"}, {"TemplateRegKey", "tpl-5005"}, {"SecuredCredentials", "1"}}
            << false << "tpl-5005" << QString() << QStringList{vmRegistration, domain} << QStringList{keyVault};
        QTest::newRow("domain credentials before key-vault credentials")
            << QVariantMap{{"SecuredCredentials", "1"}, {"TestCredentials", "1"}, {"SecuredKeyVaultCredentials", "1"}}
            << false << QString() << QString() << QStringList{domain} << QStringList{keyVault};
        QTest::newRow("key-vault credentials")
            << QVariantMap{{"SecuredKeyVaultCredentials", "1"}} << false << QString() << QString()
            << QStringList{keyVault} << QStringList{domain};
    }

    // One-shot commands and their precedence, as the start parameters of the service set
    // them; the key a command saves is the one the settings store holds afterwards.
    void initParams()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(bool, result);
        QFETCH(QString, storedKey);
        QFETCH(QString, storedScriptPath);
        QFETCH(QStringList, logged);
        QFETCH(QStringList, notLogged);

        QMap<QString, QString> params = ModuleHost::paramsFrom(changes);

        LogCapture log;
        TestModule module;
        QCOMPARE(module.initialize(params), result);
        for (const QString &line : logged)
            QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral("\n") + log.allText()));
        for (const QString &line : notLogged)
            QVERIFY2(!log.contains(line), qPrintable(line));
        QCOMPARE(m_host->storedValue(QStringLiteral("templateRegKey")), storedKey);
        QCOMPARE(m_host->storedValue(QStringLiteral("defaultScriptPath")), storedScriptPath);
        // Keys and tokens never reach the log.
        QVERIFY(!log.allText().contains(QLatin1String("tok-")));
        QVERIFY(!log.allText().contains(QLatin1String("tpl-")));
        if (params.value(QStringLiteral("RegisterTemplate")) != QLatin1String("1"))
            QVERIFY(!module.m_registerTemplate);
        if (params.value(QStringLiteral("UnregisterAgent")) != QLatin1String("1"))
            QVERIFY(!module.m_unregisterAgent);
        QCOMPARE(module.m_directVMRegister, !storedKey.isEmpty());
        module.unInitialize();
    }

    void readInitParamsFillsEveryKey()
    {
        TestModule module;
        QMap<QString, QString> params{{QStringLiteral("AuthToken"), QStringLiteral("tok-5101")},
                                      {QStringLiteral("UpdateAppList"), QStringLiteral("1")}};
        module.readInitParams(params);
        // Every key read is there afterwards; "SkipConfig" is not the module's.
        QCOMPARE(params.size(), 18);
        QVERIFY(!params.contains(QStringLiteral("SkipConfig")));
        QVERIFY(module.m_registerWithToken);
        QVERIFY(module.isUpdateAppList());
        QVERIFY(!module.isOverrideMultiuser());
    }

    void startUpFacilities()
    {
        LogCapture log;
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
        QVERIFY(module->getAgentGoingDownEvent().isValid());
        QCOMPARE(vplat::waitForOne(module->getAgentGoingDownEvent(), 0), vplat::WaitTimeout);
        QVERIFY(module->m_scriptManager);
        QVERIFY(module->m_maintenanceManager);
        QVERIFY(module->m_fileUploadThread && module->m_fileUploadThread->isRunning());
        QVERIFY(log.contains(QStringLiteral("Logs will be uploaded every [ 21600000 ]")));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("File upload controller started")), 10000);
        QCOMPARE(QByteArray(qgetenv("OPENSSL_MODULES")), vplat::executableFolder().toUtf8());

        const vplat::Event goingDown = module->getAgentGoingDownEvent();
        module->unInitialize();
        QVERIFY(!module->m_fileUploadThread->isRunning());
        QVERIFY(!module->m_scriptManager);
        QVERIFY(!module->getAgentGoingDownEvent().isValid());
        QCOMPARE(vplat::waitForOne(goingDown, 0), vplat::WaitFailed);
        QString missing;
        QVERIFY2(inOrder(log,
                         {"AgentModule::unInitialize", "VM Monitoring was not started",
                          "File uploader thread is running waiting for it", "File uploader thread has stopped running",
                          "Exiting  AgentModule::unInitialize"},
                         &missing),
                 qPrintable(missing));
    }

    // The fixture's module holds the maintenance timers off: a check a day ahead comes due
    // at the tests' scale in 86 s, which a test under a loaded sanitizer build outlasts,
    // and its restart starts the test program itself. It is still not maintenance time.
    void fixtureHoldsMaintenanceOff()
    {
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        O1MaintenanceManager *manager = module->m_maintenanceManager;
        QVERIFY(manager);
        // As the monitoring's start arms it.
        manager->initialize(QString());
        QVERIFY(manager->maintenanceTimer().isActive());
        QVERIFY2(manager->maintenanceTimer().remainingTime() > 3600 * 1000,
                 qPrintable(QString::number(manager->maintenanceTimer().remainingTime())));
        QVERIFY(!manager->isItMaintenanceTime());
    }

    void overrideFileThatDoesNotRead_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("failedReads");   // 0: until the test ends them
        QTest::addColumn<QVariantMap>("changes");
        // waits, starts, refuses (an unregistration: result 8, nothing sent or deleted) or ends
        QTest::addColumn<QString>("outcome");
        const int ioError = int(vplat::ErrorIoDevice);
        // The start reads the file once, then once at each of its five tries.
        QTest::newRow("I/O error, read by the start's third try") << ioError << 3 << QVariantMap() << "waits";
        QTest::newRow("access denied, outlasts the start's reads")
            << int(vplat::ErrorAccessDenied) << 0 << QVariantMap() << "waits";
        QTest::newRow("no handle left, read by the start's first try")
            << int(vplat::ErrorNotEnoughMemory) << 1 << QVariantMap() << "waits";
        QTest::newRow("file not found") << int(vplat::ErrorFileNotFound) << 1 << QVariantMap() << "starts";
        QTest::newRow("path not found") << int(vplat::ErrorPathNotFound) << 1 << QVariantMap() << "starts";
        QTest::newRow("I/O error, unregistration, outlasts the start's reads")
            << ioError << 0 << QVariantMap{{"UnregisterAgent", "1"}} << "refuses";
        QTest::newRow("I/O error, a credential command")
            << ioError << 1 << QVariantMap{{"SecuredCredentials", "1"}, {"TestCredentials", "1"}} << "ends";
    }

    // An administrator's override that is there and does not read is not taken for a
    // missing one: the start waits for it as for a file of the registration, before it
    // uses any value the file may replace (the log upload here), and reads it again at
    // each try; once it reads, the start goes on by itself. Only the platform's "not found"
    // makes the file absent. An unregistration waits too, and once the start's reads ran
    // out ends with the control error, sending nothing and deleting nothing: without the
    // file it would unregister at another server than the one that holds the machine. A
    // start that only runs a command ends, with the result that names the file. (The file
    // lies in the executable's folder, which every test shares: the read's failure stands
    // in for it.)
    void overrideFileThatDoesNotRead()
    {
        QFETCH(int, code);
        QFETCH(int, failedReads);
        QFETCH(QVariantMap, changes);
        QFETCH(QString, outcome);
        const bool waits = outcome == QLatin1String("waits");
        const bool refuses = outcome == QLatin1String("refuses");
        QVERIFY(ModuleHost::loadCryptoProviders());
        // The built-in control server of an unregistration is a local one: one that went on
        // without the file would reach it.
        std::unique_ptr<DevControlServer> builtIn;
        const QString controlHost = vplat::Host::instance().config().controlHost;
        const auto restoreControlHost = qScopeGuard([controlHost] {
            vplat::HostConfig restored = vplat::Host::instance().config();
            restored.controlHost = controlHost;
            vplat::Host::install(restored);
        });
        if (refuses) {
            QString error;
            builtIn = startTrustedControlServer(QString(), &error);
            QVERIFY2(builtIn, qPrintable(error));
            vplat::HostConfig config = vplat::Host::instance().config();
            config.controlHost = QStringLiteral("127.0.0.1:%1").arg(builtIn->port());
            vplat::Host::install(config);
        }
        if (waits || refuses)
            QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-3")},
                                                   {QStringLiteral("vmRegKey"), QStringLiteral("vm-3")}}));
        const QMap<QString, QByteArray> before = storedFiles();
        const QMap<QString, QByteArray> dataBefore = dataFolderFiles();
        const QString path = O1OverrideSettings::overrideFilePath();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", path}},
                              vplat::Win32Error(code), failedReads > 0 ? failedReads : 1000000));
        const auto endFault = qScopeGuard([&faults] { faults.clear(); });
        const QString unread = QStringLiteral("The registration's files could not be read (the override file ") + path;
        LogCapture log;
        TestModule module;
        QSignalSpy close(&module, &AgentModule::readyToCloseService);
        QMap<QString, QString> params = ModuleHost::paramsFrom(changes);
        const bool initialized = module.initialize(params);
        QCOMPARE(initialized, outcome != QLatin1String("ends"));
        QCOMPARE(log.hasLine(QtCriticalMsg, QStringLiteral("The override file could not be read, the command does "
                                                           "not run without it")),
                 outcome == QLatin1String("ends"));
        if (outcome == QLatin1String("ends")) {
            QCOMPARE(module.installerResult(), InstallerResultTemplateFailed);
            QCOMPARE(module.installerMessage(),
                     QStringLiteral("The command did not run: the override file ") + path
                         + QStringLiteral(" could not be read"));
        }
        if (refuses) {
            QVERIFY2(close.wait(velmora::test::kThreadWorkBoundMs), qPrintable(log.allText().right(3000)));
            QCOMPARE(close.first().first().toBool(), true);
            QCOMPARE(module.installerResult(), InstallerResultControlError);
            QCOMPARE(module.installerMessage(),
                     QStringLiteral("The registration's files could not be read: the override file ") + path);
            QVERIFY2(log.hasLine(QtCriticalMsg, unread
                                                    + QStringLiteral("), the agent is not unregistered and nothing "
                                                                     "is deleted; run the unregistration again")),
                     qPrintable(log.allText().right(3000)));
            QVERIFY(!module.m_workFlowControl);
            QVERIFY(!module.m_fileUploadThread);
            QVERIFY(builtIn->journal().isEmpty());
            QVERIFY(dataBefore.contains(O1Path::instance()->getUserClientSettingsStorePath()));
            QCOMPARE(dataFolderFiles(), dataBefore);
            QVERIFY(faults.clear());
            module.unInitialize();
            return;
        }
        if (!waits) {
            QCOMPARE(module.m_fileUploadThread != nullptr, outcome != QLatin1String("ends"));
            QCOMPARE(faults.pending(), 0);
            module.unInitialize();
            return;
        }
        QVERIFY2(log.hasLine(QtWarningMsg, unread + QStringLiteral("), the start reads them again for 30 s")),
                 qPrintable(log.allText().right(3000)));
        // Nothing the file may change has run, nothing is sent or stored.
        QVERIFY(!module.m_fileUploadThread);
        QVERIFY(!module.m_scriptManager);
        QVERIFY(!module.m_maintenanceManager);
        QVERIFY(!module.m_workFlowControl);
        QVERIFY(!log.contains(QStringLiteral("Logs will be uploaded every")));
        QCOMPARE(storedFiles(), before);
        if (failedReads == 0) {
            QVERIFY(readsAtTheSlowPace(log, unread));
            QVERIFY(!module.m_fileUploadThread);
            QVERIFY(!module.m_workFlowControl);
            QCOMPARE(storedFiles(), before);
            QVERIFY(faults.clear());
        }
        QTRY_VERIFY_WITH_TIMEOUT(module.m_workFlowControl, velmora::test::kThreadWorkBoundMs);
        if (module.m_maintenanceManager)
            module.m_maintenanceManager->setTimersHeldOff(true);
        QVERIFY(log.contains(QStringLiteral("The override file was read, the start goes on")));
        QVERIFY(log.contains(QStringLiteral("Logs will be uploaded every")));
        QVERIFY(module.m_fileUploadThread);
        QCOMPARE(module.m_vmRegKey, QStringLiteral("vm-3"));
        QCOMPARE(faults.pending(), 0);
        module.unInitialize();
    }

    // The vault takes its entry names from the lower-case text of its folder and keeps
    // its files in the folder the data tree made.
    void vaultNamedByTheLowerCasePath()
    {
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        const O1Path *paths = O1Path::instance();
        QVERIFY(paths->getSecVaultPath() != paths->getSecVaultRealPath());
        for (const char *suffix : {"62a96d55-4940-47f3-b078-6c67504562bb", "fd98e0da-176f-41ac-8b35-8991c2b8571a"}) {
            const QString name = o1works::O1SecVault::getFileName(paths->getSecVaultPath() + QLatin1String(suffix));
            QVERIFY2(QFile::exists(paths->getSecVaultRealPath() + QLatin1Char('/') + name), suffix);
        }
        module->unInitialize();
    }

    // The vault's files and the settings stores, by path.
    // The start's reads ran out: the agent goes on reading the files at the slow pace and
    // registers nothing meanwhile.
    static bool readsAtTheSlowPace(const LogCapture &log, const QString &unread)
    {
        return QTest::qWaitFor([&log] { return log.contains(QStringLiteral("next read in 5 minutes")); },
                               velmora::test::kThreadWorkBoundMs)
               && log.hasLine(QtCriticalMsg, unread
                                                 + QStringLiteral("), the agent does not register and reads them "
                                                                  "again every 5 minutes"));
    }

    // Every file of the data folder but the logs, by path.
    static QMap<QString, QByteArray> dataFolderFiles()
    {
        const O1Path *paths = O1Path::instance();
        QMap<QString, QByteArray> bytes;
        QDirIterator it(paths->getBasePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(paths->getLogPath()))
                bytes.insert(path, readFile(path));
        }
        return bytes;
    }

    static QMap<QString, QByteArray> storedFiles()
    {
        const O1Path *paths = O1Path::instance();
        QMap<QString, QByteArray> bytes;
        for (const QString &folder :
             {paths->getSecVaultRealPath(), QFileInfo(paths->getUserClientSettingsStorePath()).absolutePath()}) {
            const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
            for (const QString &name : names)
                bytes.insert(folder + QLatin1Char('/') + name, readFile(folder + QLatin1Char('/') + name));
        }
        return bytes;
    }

    // The path the faults of a file of the registration match.
    static QString registrationFilePath(const QString &file)
    {
        const O1Path *paths = O1Path::instance();
        if (file == QLatin1String("key files"))
            return paths->getSecVaultRealPath() + QLatin1Char('/')
                   + o1works::O1SecVault::getFileName(paths->getSecVaultPath()
                                                      + QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb"));
        if (file == QLatin1String("passphrase file"))
            return paths->getSecStorePath();
        if (file == QLatin1String("settings store"))
            return paths->getUserClientSettingsStorePath();
        if (file == QLatin1String("override file"))
            return O1OverrideSettings::overrideFilePath();
        if (file == QLatin1String("secrets file"))
            return o1works::O1LocalSecrets().filePath();
        return paths->getUserClientSettingsBackupStorePath();
    }

    // What the log names for a file that did not read.
    static QString unreadFileText(const QString &file)
    {
        if (file == QLatin1String("key files"))
            return QStringLiteral("(the secure vault's key files in ") + O1Path::instance()->getSecVaultRealPath();
        if (file == QLatin1String("settings store's backup"))
            return QStringLiteral("(the settings store's backup ") + registrationFilePath(file);
        return QStringLiteral("(the ") + file + QLatin1Char(' ') + registrationFilePath(file);
    }

    void unreadVaultAtTheStart_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("failedReads");   // 0: until the test ends them
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<int>("code");           // the platform's error of each failed read
        // The look at the file's folder fails: the system finds no file, and says why
        // not. The file is moved away for the fault's length.
        QTest::addColumn<bool>("folderLookFails");
        const int denied = int(vplat::ErrorAccessDenied);
        const int ioError = int(vplat::ErrorIoDevice);
        // The start reads the file once (the key files twice: the vault's set-up and the
        // open), then once at each of its five tries: three failed reads end by its third.
        QTest::newRow("key files, read by the start's third try") << "key files" << 3 << false << denied << false;
        QTest::newRow("key files, outlast the start's reads") << "key files" << 0 << false << denied << false;
        QTest::newRow("key files, stopped while it waits") << "key files" << 0 << true << denied << false;
        QTest::newRow("passphrase file, read by the start's third try")
            << "passphrase file" << 3 << false << denied << false;
        QTest::newRow("passphrase file, outlasts the start's reads") << "passphrase file" << 0 << false << denied
                                                                     << false;
        QTest::newRow("passphrase file, its folder's look fails with an I/O error")
            << "passphrase file" << 0 << false << ioError << true;
        QTest::newRow("passphrase file, its folder's search refused")
            << "passphrase file" << 0 << false << denied << true;
        QTest::newRow("settings store, read by the start's third try")
            << "settings store" << 3 << false << denied << false;
        QTest::newRow("settings store, outlasts the start's reads") << "settings store" << 0 << false << denied
                                                                    << false;
        QTest::newRow("settings store, its folder's look fails with an I/O error")
            << "settings store" << 0 << false << ioError << true;
        QTest::newRow("settings store, its folder's search refused")
            << "settings store" << 0 << false << denied << true;
        // The main store's bytes read and do not decipher: its backup is what holds the
        // registration.
        QTest::newRow("backup of a damaged store, outlasts the start's reads")
            << "settings store's backup" << 0 << false << denied << false;
        QTest::newRow("backup of a damaged store, its folder's look fails with an I/O error")
            << "settings store's backup" << 0 << false << ioError << true;
    }

    // A registered machine whose registration's files (the vault's key files, the
    // passphrase file, the settings store, its backup) are there but do not read at the
    // start (a disk error, a filter for a moment) reads them again: no new vault is made
    // over them, nothing is restored over them, nothing registers, nothing is stored,
    // until they read; then the start goes on with the stored registration. The log names
    // the file. A stop while it waits ends the reads. A file the system does not find
    // because the look at its folder fails is no absent file: only "not found" is.
    void unreadVaultAtTheStart()
    {
        QFETCH(QString, file);
        QFETCH(int, failedReads);
        QFETCH(bool, stopped);
        QFETCH(int, code);
        QFETCH(bool, folderLookFails);
        QVERIFY(ModuleHost::loadCryptoProviders());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-1")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-1")}}));
        const bool damagedStore = file == QLatin1String("settings store's backup");
        if (damagedStore) {
            O1SettingsStore backup;
            backup.setFile(O1Path::instance()->getUserClientSettingsBackupStorePath());
            backup.setValue(QStringLiteral("templateRegKey"), QStringLiteral("tpl-1"));
            backup.setValue(QStringLiteral("vmRegKey"), QStringLiteral("vm-1"));
            QVERIFY(backup.writeToFile());
            QVERIFY(writeFile(O1Path::instance()->getUserClientSettingsStorePath(), QByteArray(64, 'x')));
        }
        const QMap<QString, QByteArray> before = storedFiles();
        QVERIFY(before.size() >= 4);
        const QString path = registrationFilePath(file);
        QVERIFY2(before.contains(path), qPrintable(path));
        const QString away = m_host->root() + QStringLiteral("/away");
        if (folderLookFails)
            QVERIFY(QFile::rename(path, away));
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", path}},
                              vplat::Win32Error(code), failedReads > 0 ? failedReads : 1000000));
        const QString unread = QStringLiteral("The registration's files could not be read ") + unreadFileText(file);
        const QString waiting = QStringLiteral("), the agent does not register and reads them again every 5 minutes");
        const QString started = QStringLiteral("The registration's files were read, the agent starts with its "
                                               "stored registration");
        LogCapture log;
        TestModule module;
        QSignalSpy close(&module, &AgentModule::readyToCloseService);
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module.initialize(params));
        QVERIFY2(log.hasLine(QtWarningMsg, unread + QStringLiteral("), the start reads them again for 30 s")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(!module.m_workFlowControl);
        if (failedReads == 0) {
            // The first read at the slow pace, logged at debug level only.
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("next read in 5 minutes")),
                                     velmora::test::kThreadWorkBoundMs);
            QCOMPARE(log.count(waiting), 1);
            QVERIFY(log.hasLine(QtCriticalMsg, unread + waiting));
            QVERIFY(!module.m_workFlowControl);
            QVERIFY(close.isEmpty());
            if (folderLookFails) {
                // Nothing was written in its place.
                QVERIFY(!QFileInfo::exists(path));
                QVERIFY(QFile::rename(away, path));
            }
            QCOMPARE(storedFiles(), before);
            QVERIFY(!log.contains(QStringLiteral("Successfully restored User Client backup settings")));
            if (stopped) {
                module.unInitialize();
                QVERIFY(!module.m_registrationReadTimer.isActive());
                QVERIFY(faults.clear());
                QVERIFY(!log.contains(started));
                QVERIFY(!module.m_workFlowControl);
                return;
            }
            QVERIFY(faults.clear());
        }
        QTRY_VERIFY_WITH_TIMEOUT(module.m_workFlowControl, velmora::test::kThreadWorkBoundMs);
        QVERIFY(log.contains(started));
        QCOMPARE(log.contains(waiting), failedReads == 0);
        QCOMPARE(faults.pending(), 0);
        QCOMPARE(module.m_vmRegKey, QStringLiteral("vm-1"));
        QCOMPARE(module.m_templateRegKey, QStringLiteral("tpl-1"));
        QCOMPARE(log.contains(QStringLiteral("Successfully restored User Client backup settings")), damagedStore);
        QVERIFY(close.isEmpty());
        module.unInitialize();
    }

    void storeWithoutTheRegistration_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("passphrase file absent") << "no passphrase file";
        QTest::newRow("a first start with no settings or vault folder") << "no folders";
        QTest::newRow("passphrase file gone while the key files are read again") << "passphrase file gone";
        QTest::newRow("damaged store with a backup") << "damaged store";
    }

    // Files that are absent, or read and hold no registration, are what they are: a
    // machine that never stored its passphrase starts as one never registered, even once
    // key files that did not read at first have read; a store whose bytes read and do not
    // decipher is restored from its backup.
    void storeWithoutTheRegistration()
    {
        QFETCH(QString, kind);
        QVERIFY(ModuleHost::loadCryptoProviders());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-2")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-2")}}));
        const O1Path *paths = O1Path::instance();
        if (kind == QLatin1String("damaged store")) {
            O1SettingsStore backup;
            backup.setFile(paths->getUserClientSettingsBackupStorePath());
            backup.setValue(QStringLiteral("templateRegKey"), QStringLiteral("tpl-2"));
            backup.setValue(QStringLiteral("vmRegKey"), QStringLiteral("vm-2b"));
            QVERIFY(backup.writeToFile());
            QVERIFY(writeFile(paths->getUserClientSettingsStorePath(), QByteArray(64, 'x')));
        } else if (kind == QLatin1String("no passphrase file")) {
            QVERIFY(QFile::remove(paths->getSecStorePath()));
        } else if (kind == QLatin1String("no folders")) {
            QVERIFY(QDir(QFileInfo(paths->getSecStorePath()).absolutePath()).removeRecursively());
            QVERIFY(QDir(paths->getSecVaultRealPath()).removeRecursively());
        } else {
            QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                                   {{"path", registrationFilePath(QStringLiteral("key files"))}},
                                                   vplat::ErrorAccessDenied, 2));
        }
        LogCapture log;
        TestModule module;
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module.initialize(params));
        // Registered at once, without the start's reads.
        if (kind == QLatin1String("no folders"))
            QVERIFY2(module.m_workFlowControl, qPrintable(log.allText().right(3000)));
        if (kind == QLatin1String("passphrase file gone")) {
            QVERIFY2(log.contains(QStringLiteral("could not be read (the secure vault's key files in ")),
                     qPrintable(log.allText().right(3000)));
            QVERIFY(!module.m_workFlowControl);
            QVERIFY(QFile::remove(paths->getSecStorePath()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(module.m_workFlowControl, velmora::test::kThreadWorkBoundMs);
        QVERIFY(!log.contains(QStringLiteral("the agent does not register")));
        if (kind == QLatin1String("damaged store")) {
            QVERIFY(log.contains(QStringLiteral("Successfully restored User Client backup settings")));
            QCOMPARE(module.m_vmRegKey, QStringLiteral("vm-2b"));
            QCOMPARE(m_host->storedValue(QStringLiteral("vmRegKey")), QStringLiteral("vm-2b"));
        } else {
            // Key files that did not read at first say nothing of the passphrase file now:
            // a machine with none was never registered, and the workflow registers it.
            QVERIFY(module.m_vmRegKey.isEmpty());
            QVERIFY(module.m_templateRegKey.isEmpty());
        }
        module.unInitialize();
    }

    void installerStartWithUnreadFiles_data()
    {
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("oversize");   // the file made too long instead of failing its read
        QTest::addColumn<int>("code");
        // The look at the file's folder fails: the file (the key files: their folder) is
        // moved away for the fault's length.
        QTest::addColumn<bool>("folderLookFails");
        const int denied = int(vplat::ErrorAccessDenied);
        const int ioError = int(vplat::ErrorIoDevice);
        const QVariantMap templateRun{{"RegisterTemplate", "1"}, {"authUser", "admin@corp.example"},
                                      {"AuthPwd", "pw-7501"}};
        const QVariantMap direct{{"DirectVMReg", "1"}, {"AuthToken", "tok-7502"}};
        const QVariantMap poolMigration{{"DirectVMReg", "1"}, {"VMPoolMigration", "1"}, {"TemplateRegKey", "tpl-7503"}};
        QTest::newRow("template") << templateRun << "settings store" << false << denied << false;
        QTest::newRow("direct VM registration") << direct << "passphrase file" << false << denied << false;
        QTest::newRow("pool migration") << poolMigration << "key files" << false << denied << false;
        // Read to the vault's own bound: an entry the vault refuses as too long is unread.
        QTest::newRow("direct VM registration, a key file beyond the vault's bound")
            << QVariantMap{{"DirectVMReg", "1"}, {"AuthToken", "tok-7504"}} << "key files" << true << denied << false;
        QTest::newRow("template, the settings store's folder look fails with an I/O error")
            << templateRun << "settings store" << false << ioError << true;
        QTest::newRow("direct VM registration, the passphrase file's folder search refused")
            << direct << "passphrase file" << false << denied << true;
        // A vault folder that cannot be listed hides no entry: they are read by their names.
        QTest::newRow("pool migration, the vault folder's look fails with an I/O error")
            << poolMigration << "key files" << false << ioError << true;
        // It may name another control server.
        QTest::newRow("template, the override file") << templateRun << "override file" << false << ioError << false;
        // It may set the secrets the registration's files are kept under.
        QTest::newRow("direct VM registration, the secrets file")
            << direct << "secrets file" << false << ioError << false;
    }

    // An installer's registration that meets a file of the registration there and
    // unread registers nothing, stores nothing and ends as a failed start, with the result
    // that the registration could not be stored: the installer can run it again.
    void installerStartWithUnreadFiles()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(QString, file);
        QFETCH(bool, oversize);
        QFETCH(int, code);
        QFETCH(bool, folderLookFails);
        QVERIFY(ModuleHost::loadCryptoProviders());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7500")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-7500")}}));
        if (oversize) {
            QFile entry(registrationFilePath(file));
            QVERIFY(entry.open(QIODevice::Append));
            QVERIFY(entry.write(QByteArray(int(o1works::O1SecVault::kMaxEntryBytes), 'x')) > 0);
        } else {
            QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                                   {{"path", registrationFilePath(file)}}, vplat::Win32Error(code),
                                                   1000000));
        }
        const QMap<QString, QByteArray> before = storedFiles();
        const QString moved = file == QLatin1String("key files") ? QFileInfo(registrationFilePath(file)).absolutePath()
                                                                 : registrationFilePath(file);
        const QString away = m_host->root() + QStringLiteral("/away");
        if (folderLookFails)
            QVERIFY(QDir().rename(moved, away));
        QMap<QString, QString> params = ModuleHost::paramsFrom(changes);
        LogCapture log;
        TestModule module;
        QVERIFY(!module.initialize(params));
        QCOMPARE(module.installerResult(), InstallerResultTemplateFailed);
        QVERIFY2(module.installerMessage().startsWith(QStringLiteral("The registration could not be stored: ")),
                 qPrintable(module.installerMessage()));
        QVERIFY2(log.hasLine(QtCriticalMsg, QStringLiteral("The registration's files could not be read ")
                                                + unreadFileText(file).replace(QStringLiteral("key files"),
                                                                               QStringLiteral("files"))
                                                + QStringLiteral("), nothing is registered; run the installer again")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(!module.m_workFlowControl);
        if (folderLookFails) {
            QVERIFY(!QFileInfo::exists(moved));
            QVERIFY(QDir().rename(away, moved));
        }
        QVERIFY(m_host->host().faults().clear());
        QCOMPARE(storedFiles(), before);
        QVERIFY(!log.allText().contains(QLatin1String("tok-")));
        module.unInitialize();
    }

    // A registered machine whose passphrase file reads and does not unprotect at the start
    // (the data protection's own key does not read) waits as for a file that does not read:
    // nothing is registered or stored over it, and once the key reads, the start goes on
    // with the stored registration.
    void passphraseFileThatDoesNotUnprotectAtTheStart()
    {
        QVERIFY(ModuleHost::loadCryptoProviders());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7520")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-7520")}}));
        const QMap<QString, QByteArray> before = storedFiles();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        QVERIFY(faults.inject(QStringLiteral("dataProtection"), QStringLiteral("readMachineKey"), {},
                              vplat::ErrorIoDevice, 1000000));
        const auto endFault = qScopeGuard([&faults] { faults.clear(); });
        LogCapture log;
        TestModule module;
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module.initialize(params));
        QVERIFY2(log.hasLine(QtWarningMsg, QStringLiteral("The registration's files could not be read ")
                                               + unreadFileText(QStringLiteral("passphrase file"))
                                               + QStringLiteral("), the start reads them again for 30 s")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(!module.m_workFlowControl);
        QCOMPARE(storedFiles(), before);
        QVERIFY(faults.clear());
        QTRY_VERIFY_WITH_TIMEOUT(module.m_workFlowControl, velmora::test::kThreadWorkBoundMs);
        QCOMPARE(module.m_vmRegKey, QStringLiteral("vm-7520"));
        QCOMPARE(module.m_templateRegKey, QStringLiteral("tpl-7520"));
        module.unInitialize();
    }

    // The override file is read once a start, and both modules take their values from that
    // read: a fault armed once the first module has its values is left for a read that
    // never comes.
    void overrideFileIsReadOnceAStart()
    {
        const QString path = O1OverrideSettings::overrideFilePath();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        const auto endFault = qScopeGuard([&faults] { faults.clear(); });
        LogCapture log;
        bool armed = false;
        log.atLine(QStringLiteral("Override file does not exist"), [&faults, &path, &armed] {
            armed = faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", path}},
                                  vplat::ErrorIoDevice, 1);
        });
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        QVERIFY2(armed, qPrintable(log.allText().right(3000)));
        QCOMPARE(log.count(QStringLiteral("Override file does not exist")), 2);
        QCOMPARE(faults.pending(), 1);
    }

    void secretsFileThatDoesNotReadAtTheStart_data()
    {
        QTest::addColumn<QByteArray>("meanwhile");   // what the file holds for a while; empty: its reads fail
        QTest::addColumn<bool>("registered");
        QTest::newRow("its reads fail") << QByteArray() << true;
        QTest::newRow("the entropy's seed not a single text")
            << QByteArray("[secrets]\nsecureStoreEntropySeed=seed 7530,x\nvaultDefaultPassphrase=\"vault 7530\"\n")
            << true;
        // The vault the start could not make is made once the file reads.
        QTest::newRow("a first start, its reads fail") << QByteArray() << false;
        // A line the parser drops: under the built-in entropy the vault's passphrase would
        // not open once the line is mended.
        QTest::newRow("a first start, the entropy's seed with a colon for its =")
            << QByteArray("[secrets]\nsecureStoreEntropySeed: seed 7530\nvaultDefaultPassphrase=\"vault 7530\"\n")
            << false;
    }

    // A registered machine whose secrets file sets the passphrase file's entropy and the
    // vault's built-in passphrase, and does not give them at a start (a disk error, a value
    // an administrator left unquoted), waits as for a file of the registration: nothing is
    // taken under the built-in secrets, so no empty store, nothing registered or stored
    // anew. Once the file gives them, the start goes on with the stored registration. A
    // first start makes no vault meanwhile, and makes it then.
    void secretsFileThatDoesNotReadAtTheStart()
    {
        QFETCH(QByteArray, meanwhile);
        QFETCH(bool, registered);
        const QString folder = m_host->root() + QStringLiteral("/secrets");
        QVERIFY(QDir().mkpath(folder));
        o1works::O1LocalSecrets::setDefaultFolder(folder);
        const auto restore = qScopeGuard([] { o1works::O1LocalSecrets::setDefaultFolder(QString()); });
        const QString path = o1works::O1LocalSecrets().filePath();
        const QByteArray secrets("[secrets]\nsecureStoreEntropySeed=\"seed 7530\"\n"
                                 "vaultDefaultPassphrase=\"vault 7530\"\n");
        QVERIFY(writeFile(path, secrets));
        QVERIFY(ModuleHost::loadCryptoProviders());
        if (registered)
            QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7530")},
                                                   {QStringLiteral("vmRegKey"), QStringLiteral("vm-7530")}}));
        const QMap<QString, QByteArray> before = storedFiles();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        if (meanwhile.isEmpty())
            QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), {{"path", path}},
                                  vplat::ErrorIoDevice, 1000000));
        else
            QVERIFY(writeFile(path, meanwhile));
        const auto endFault = qScopeGuard([&faults] { faults.clear(); });
        const QString unread = QStringLiteral("The registration's files could not be read (the secrets file ") + path;
        LogCapture log;
        TestModule module;
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module.initialize(params));
        QVERIFY2(log.hasLine(QtWarningMsg, unread + QStringLiteral("), the start reads them again for 30 s")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(readsAtTheSlowPace(log, unread));
        QVERIFY(!module.m_workFlowControl);
        QCOMPARE(storedFiles(), before);
        QVERIFY(!log.contains(QStringLiteral("Failed to decrypt data")));

        QVERIFY(faults.clear());
        QVERIFY(writeFile(path, secrets));
        QTRY_VERIFY_WITH_TIMEOUT(module.m_workFlowControl, velmora::test::kThreadWorkBoundMs);
        QVERIFY(log.contains(
            QStringLiteral("The registration's files were read, the agent starts with its stored registration")));
        if (registered) {
            QCOMPARE(module.m_vmRegKey, QStringLiteral("vm-7530"));
            QCOMPARE(module.m_templateRegKey, QStringLiteral("tpl-7530"));
        } else {
            const o1works::O1SecVault::KeyEntries made = o1works::O1SecVault::instance().keyEntries();
            QVERIFY(made.master && made.salt);
            QVERIFY(o1works::O1SecVault::instance().open(QStringLiteral("vault 7530")) == o1works::O1SecVault::Opened);
        }
        QVERIFY(!log.allText().contains(QLatin1String("seed 7530")));
        QVERIFY(!log.allText().contains(QLatin1String("vault 7530")));
        module.unInitialize();
    }

    // The installer's probe takes a passphrase file that reads and does not unprotect (the
    // data protection's own key does not read) for one that did not read: nothing is
    // registered or stored, and the installer can run the registration again.
    void installerStartWithAPassphraseFileThatDoesNotUnprotect()
    {
        QVERIFY(ModuleHost::loadCryptoProviders());
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7510")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-7510")}}));
        const QMap<QString, QByteArray> before = storedFiles();
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        QVERIFY(faults.inject(QStringLiteral("dataProtection"), QStringLiteral("readMachineKey"), {},
                              vplat::ErrorIoDevice, 1000000));
        const auto endFault = qScopeGuard([&faults] { faults.clear(); });
        QMap<QString, QString> params =
            ModuleHost::paramsFrom({{"DirectVMReg", "1"}, {"AuthToken", "tok-7510"}});
        LogCapture log;
        TestModule module;
        QVERIFY(!module.initialize(params));
        QCOMPARE(module.installerResult(), InstallerResultTemplateFailed);
        QVERIFY2(log.hasLine(QtCriticalMsg, QStringLiteral("The registration's files could not be read ")
                                                + unreadFileText(QStringLiteral("passphrase file"))
                                                + QStringLiteral("), nothing is registered; run the installer again")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(!module.m_workFlowControl);
        QVERIFY(faults.clear());
        QCOMPARE(storedFiles(), before);
        module.unInitialize();
    }

    // An installer's registration beside an old version's tree whose vault's folder does
    // not read (the look at it fails, so the system finds no entry and says why not) does
    // not know whether there is a registration to carry over: it registers nothing, writes
    // nothing and ends with the result that lets the installer run it again.
    void installerStartWithAnUnreadOldTree()
    {
        QVERIFY(ModuleHost::loadCryptoProviders());
        const O1Path *paths = O1Path::instance();
        const QString oldVault = paths->getOldSecVaultPath();
        const QString master = oldVault + QLatin1Char('/')
                               + o1works::O1SecVault::getFileName(oldVault.toLower()
                                                                  + QStringLiteral("62a96d55-4940-47f3-b078-6c67504562bb"));
        QVERIFY(writeFile(master, "master"));
        QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                               {{"path", master}}, vplat::ErrorIoDevice, 1000000));
        const QString away = m_host->root() + QStringLiteral("/away");
        QVERIFY(QDir().rename(oldVault, away));
        // The empty vault every start makes in a data tree that has none.
        ModuleHost::openVault();
        const QMap<QString, QByteArray> before = storedFiles();
        QMap<QString, QString> params = ModuleHost::paramsFrom(
            {{"RegisterTemplate", "1"}, {"authUser", "admin@corp.example"}, {"AuthPwd", "pw-7601"}});
        LogCapture log;
        TestModule module;
        QVERIFY(!module.initialize(params));
        QCOMPARE(module.installerResult(), InstallerResultTemplateFailed);
        const QString failure = QStringLiteral("the old vault's key files in ") + oldVault
                                + QStringLiteral(" could not be read");
        QCOMPARE(module.installerMessage(),
                 QStringLiteral("The registration could not be stored: the old version's files could not be carried "
                                "over (")
                     + failure + QLatin1Char(')'));
        QVERIFY2(log.hasLine(QtCriticalMsg, QStringLiteral("The old version's files could not be carried over (")
                                                + failure
                                                + QStringLiteral("), nothing is registered; run the installer again")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(!module.m_workFlowControl);
        QVERIFY(QDir().rename(away, oldVault));
        QVERIFY(m_host->host().faults().clear());
        QCOMPARE(storedFiles(), before);
        QCOMPARE(readFile(master), QByteArray("master"));
        module.unInitialize();
    }

    // An unregistration whose vault key files do not read gets the start's reads, then
    // ends with the control error: the data folder and the credentials it names stay, so
    // that it can be run again.
    void unreadVaultKeepsAnUnregistration()
    {
        QVERIFY(ModuleHost::loadCryptoProviders());
        const QString target = QStringLiteral("velmora-domain-7301");
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-7301")},
                                               {QStringLiteral("vmRegKey"), QStringLiteral("vm-7301")},
                                               {QStringLiteral("credentialsKey"), target}}));
        QVERIFY(O1AgentUtils::O1CredWriteDomainCredentials(target, QStringLiteral("corp\\join"),
                                                           QStringLiteral("pw-7301")));
        const QMap<QString, QByteArray> before = storedFiles();
        // Every file of the data tree's vault: an old version's vault that does not read
        // would keep the start from the data tree before its vault.
        const QDir vault(O1Path::instance()->getSecVaultRealPath());
        for (const QString &name : vault.entryList(QDir::Files))
            QVERIFY(m_host->host().faults().inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                                                   {{"path", vault.filePath(name)}}, vplat::ErrorAccessDenied,
                                                   1000000));
        LogCapture log;
        TestModule module;
        QSignalSpy close(&module, &AgentModule::readyToCloseService);
        QMap<QString, QString> params = ModuleHost::params({{QStringLiteral("UnregisterAgent"), QStringLiteral("1")}});
        QVERIFY(module.initialize(params));
        QVERIFY(close.wait(velmora::test::kThreadWorkBoundMs));
        QCOMPARE(close.first().first().toBool(), true);
        QCOMPARE(module.installerResult(), InstallerResultControlError);
        QVERIFY2(log.hasLine(QtCriticalMsg, QStringLiteral("The registration's files could not be read ")
                                                + unreadFileText(QStringLiteral("key files"))
                                                + QStringLiteral("), the agent is not unregistered and nothing is "
                                                                 "deleted; run the unregistration again")),
                 qPrintable(log.allText().right(3000)));
        QVERIFY(!module.m_workFlowControl);
        QVERIFY(m_host->host().faults().clear());
        QCOMPARE(storedFiles(), before);
        vplat::Credential credential;
        QVERIFY(vplat::Host::instance().credentials().read(target, vplat::CredTypeDomainVisiblePassword, &credential));
        module.unInitialize();
    }

    void banner_data()
    {
        QTest::addColumn<bool>("workstation");
        QTest::addColumn<bool>("termServiceStarted");
        QTest::addColumn<QString>("windows");
        QTest::addColumn<int>("multiUser");
        QTest::newRow("workstation") << true << true << "10.0.19045" << 0;
        QTest::newRow("server without session host") << false << false << "10.0.20348" << 0;
        QTest::newRow("session host") << false << true << "10.0.20348" << 1;
    }

    void banner()
    {
        QFETCH(bool, workstation);
        QFETCH(bool, termServiceStarted);
        QFETCH(QString, windows);
        QFETCH(int, multiUser);
        const QStringList version = windows.split(QLatin1Char('.'));
        QVERIFY(m_host->host().machine().setOs(workstation ? QStringLiteral("Windows 10 Enterprise")
                                                           : QStringLiteral("Windows Server 2022 Datacenter"),
                                               {version.at(0).toInt(), version.at(1).toInt(), version.at(2).toInt()},
                                               workstation));
        QVERIFY(m_host->host().wmi().setInstances(
            QStringLiteral("root\\cimv2"), QStringLiteral("Win32_TerminalService"),
            {QVariantMap{{"Name", "TermService"}, {"Started", termServiceStarted}}}));

        LogCapture log;
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        QCOMPARE(module->isMultiUserHost(), multiUser == 1);
        const QString frame = QLatin1Char('+') + QString(63, QLatin1Char('-')) + QLatin1Char('\n');
        const QString expected = QLatin1Char('\n') + frame + QStringLiteral("+ Windows OS Version   : Windows ") + windows
                                 + QStringLiteral("\n+ Product          : Velmora\n"
                                                  "+ Velmora Version : 3.8.1(2298) (64-bit)\n"
                                                  "+ QT Version       : 6.3.2\n"
                                                  "+ OpenSSL Build Version(Compile time)  : ")
                                 + QSslSocket::sslLibraryBuildVersionString()
                                 + QStringLiteral("\n+ OpenSSL Version(Run time)  : ")
                                 + QSslSocket::sslLibraryVersionString() + QStringLiteral("\n+ Multi-user Server: ")
                                 + QString::number(multiUser) + QLatin1Char('\n') + frame;
        const QList<LogCapture::Line> lines = log.matching(QStringLiteral("+ Product          : "));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().text, expected);
        QCOMPARE(module->getAgentType(), multiUser ? QStringLiteral("FARM") : QStringLiteral("VDI"));
        module->unInitialize();
    }

    // Monitoring starts the channel, the IP and resource monitors; stopping ends every
    // thread, in the order the log shows, and a second stop only says so.
    void monitoringStartAndStop()
    {
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        QSignalSpy goingDown(module.get(), &AgentModule::agentGoingDown);

        module->onVMStartMonitoring();
        QVERIFY(module->isMonitoringStarted());
        QVERIFY(module->m_webSocketManager && module->m_webSocketManager->isRunning());
        QVERIFY(module->m_ipMonitor && module->m_ipMonitor->isRunning());
        QVERIFY(module->m_perfMonitor && module->m_perfMonitor->isRunning());
        QPointer<IPMonitor> ipMonitor = module->m_ipMonitor;

        // The workers of scripts, patches and data collection, as their subsystems add them.
        auto *collection = new DataCollection(module.get(), QStringLiteral("SystemEvents"), QStringLiteral("1.0"), 300000);
        collection->start();
        module->m_dataCollections.insert(QStringLiteral("SystemEvents"), collection);
        // The start made the patch and invoke runners on idle threads of their own; running
        // threads take their place, so the stop is seen to end live ones.
        QVERIFY(module->m_patchInfoScriptManager && module->m_patchUpdateScriptManager
                && module->m_invokeScriptManager);
        for (QThread *idle : {module->m_patchInfoThread, module->m_patchUpdateThread, module->m_invokeScriptThread}) {
            QVERIFY(idle && !idle->isRunning());
            delete idle;
        }
        delete module->m_patchInfoScriptManager;
        delete module->m_patchUpdateScriptManager;
        delete module->m_invokeScriptManager;
        module->m_patchInfoScriptManager = new VLScriptManager(QStringLiteral("info.ps1"), nullptr);
        module->m_patchInfoThread = runningThread();
        module->m_patchUpdateScriptManager = new VLScriptManager(QStringLiteral("update.ps1"), nullptr);
        module->m_patchUpdateThread = runningThread();
        module->m_invokeScriptManager = new VLScriptManager(QStringLiteral("invoke.ps1"), nullptr);
        module->m_invokeScriptThread = runningThread();
        module->m_invokeScriptDownloadThread = runningThread();
        QThread *patchInfoThread = module->m_patchInfoThread;
        QVERIFY(collection->isRunning());
        QVERIFY(patchInfoThread->isRunning());

        LogCapture log;
        module->stopVMMonitoring();
        QCOMPARE(goingDown.count(), 1);
        QCOMPARE(vplat::waitForOne(module->getAgentGoingDownEvent(), 0), vplat::WaitObject0);
        QVERIFY(!module->isMonitoringStarted());
        QVERIFY(!module->m_webSocketManager);
        QVERIFY(!module->m_perfMonitor);
        QVERIFY(!module->m_ipMonitor);
        QVERIFY(ipMonitor.isNull());
        QVERIFY(module->m_dataCollections.isEmpty());
        QVERIFY(!module->m_patchInfoThread && !module->m_patchUpdateThread && !module->m_invokeScriptThread
                && !module->m_invokeScriptDownloadThread);
        QVERIFY(!module->m_patchInfoScriptManager && !module->m_patchUpdateScriptManager
                && !module->m_invokeScriptManager);
        QString missing;
        QVERIFY2(inOrder(log,
                         {"Stop monitoring of resources", "Waiting for PerfMonitor thread to stop",
                          "Going to stop IP Monitor", "Stopping patch info collection thread",
                          "Stopped patch info collection thread", "Stopping patch update thread",
                          "Stopped patch update thread", "Stopping Invoke script thread",
                          "Stopped Invoke script thread", "Exiting  AgentModule::onVMStopMonitoring",
                          "Done Stop Monitoring"},
                         &missing),
                 qPrintable(missing + QStringLiteral("\n") + log.allText()));

        log.clear();
        module->stopVMMonitoring();
        QVERIFY(log.contains(QStringLiteral("VM Monitoring was not started")));
        QVERIFY(!log.contains(QStringLiteral("Stop monitoring of resources")));
        QCOMPARE(goingDown.count(), 1);

        // A monitor made after the stop sees the event set at once.
        IPMonitor late(module.get());
        QVERIFY(late.initialize());
        late.start();
        QVERIFY(late.wait(10000));
        module->unInitialize();
    }

    void vmMonitoringLifeCycle_data()
    {
        QTest::addColumn<bool>("multiUser");
        QTest::newRow("single-user desktop") << false;
        QTest::newRow("session host") << true;
    }

    // Monitoring started twice links each notice once and runs the session timer; the
    // first scan starts the post-report steps (the power-schemes script only on a desktop);
    // the stop runs in its order, and a second stop deletes nothing.
    void vmMonitoringLifeCycle()
    {
        QFETCH(bool, multiUser);
        // The assistance stand-in gets a few seconds to save its invitation.
        useTimeScale(0.1);
        // The control host resolves, and no card routes to it.
        QVERIFY(m_host->host().apply(
            {{QStringLiteral("network"),
              QJsonObject{{QStringLiteral("interfaces"), QJsonArray()},
                          {QStringLiteral("routes"), QJsonArray()},
                          {QStringLiteral("dns"), addressLookupNetwork().value(QStringLiteral("dns"))}}}}));
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        module->m_multiUserHost = multiUser;
        LogCapture log;
        module->onVMStartMonitoring();
        module->onVMStartMonitoring();
        QVERIFY(module->m_sessionUpdateTimer.isActive());
        QVERIFY(!module->m_sessionUpdateTimer.isSingleShot());
        QCOMPARE(module->m_sessionUpdateTimer.interval(), vplat::scaledMs(1800000));
        QString missing;
        QVERIFY2(inOrder(log,
                         {"About to start Logon Analysis thread", "About to start session manager thread",
                          "Crash dump registry entry not found"},
                         &missing),
                 qPrintable(missing + QStringLiteral("\n") + log.allText()));

        QTRY_VERIFY_WITH_TIMEOUT(module->m_registryMonitor, 30000);
        QVERIFY(module->m_dataCollections.contains(QStringLiteral("diskPerfData")));
        QCOMPARE(module->m_powerSchemesThread != nullptr, !multiUser);
        QVERIFY2(inOrder(log, {"Going to send RDP sessions", "VMAgentModule::startRegistryMonitoring"}, &missing),
                 qPrintable(missing));

        // Each notice reaches the module once; a queued sentinel shows nothing more came.
        QSignalSpy reasons(module.get(), &VMAgentModule::updateVMSessionsToControl);
        log.clear();
        Q_EMIT module->m_maintenanceManager->serviceMaintenanceRestart();
        Q_EMIT module->m_maintenanceManager->agentAutoUpgrade();
        Q_EMIT module->m_rdSessionsManager->updatedVMSessions();
        bool sentinel = false;
        QMetaObject::invokeMethod(module.get(), [&sentinel] { sentinel = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(sentinel, 10000);
        QCOMPARE(log.count(QStringLiteral("VMAgentModule::getRDPSessionsListJson")), 2);
        QCOMPARE(reasons.count(), 1);
        QVERIFY(!module->rdpSessionsHash().isEmpty());
        QCOMPARE(m_host->storedValue(QStringLiteral("rdpSessionsHash")), module->rdpSessionsHash());

        // The VM-information updates run on across a stop; the service endpoints came with
        // an earlier reply, so a reply now only renews them. Their first address look-up
        // finds no route here.
        module->m_serviceEndpointsReceived = true;
        module->startUpdateVMInfo();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Cannot find the route to")), 30000);

        log.clear();
        module->onVMStopMonitoring();
        QStringList order{"Stop monitoring of resources", "Waiting for TSPerfMonitor thread to stop",
                          "Waiting for GPUPerfMonitor thread to stop",
                          "Waiting for Logon Analysis Monitor thread to stop", "Going to stop RD session manager"};
        if (!multiUser)
            order << "Stopping powerschemes manager thread" << "Stopped powerschemes manager thread";
        order << "Stopping registry monitor thread" << "Stopped registry monitor thread"
              << "Exiting  VMAgentModule::onVMStopMonitoring";
        QVERIFY2(inOrder(log, order, &missing), qPrintable(missing + QStringLiteral("\n") + log.allText()));
        QVERIFY(!module->m_sessionUpdateTimer.isActive());
        QVERIFY(!module->m_registryMonitor && !module->m_powerSchemesThread && !module->m_powerSchemesScriptManager
                && !module->m_rdSessionsManager && !module->logonAnalysisMonitor());
        QVERIFY(!module->m_fileUploadController);

        log.clear();
        module->onVMStopMonitoring();
        for (const char *line : {"Waiting for", "Going to stop RD session manager", "Stopping powerschemes",
                                 "Stopping registry monitor"})
            QVERIFY2(!log.contains(QLatin1String(line)), line);
        QVERIFY(log.contains(QStringLiteral("Exiting  VMAgentModule::onVMStopMonitoring")));

        // Started again after the stop, the module works in full: its monitors wait on an
        // event the stop did not set, it takes sessions, acts on them, answers an
        // assistance request with the invitation (once), takes work hours, reports to the
        // control server, uploads logs, and one readiness runs the module's handler once.
        // This run reports to a local control server, which heard nothing of the first; it
        // hands out no channel, so the readiness is the test's own.
        QString error;
        const std::unique_ptr<DevControlServer> server = startTrustedControlServer(QString(), &error);
        QVERIFY2(server, qPrintable(error));
        server->setReply(QStringLiteral("AgentAPIPresignedUrl"),
                         ReplyScript::failureReply(QStringLiteral("404"), QStringLiteral("No channel here")));
        setControlBaseUrl(server->baseUrl().toString());
        setControlApiUrl(QStringLiteral("api/agent/v1/"));
        const auto builtInControl = qScopeGuard([] { setControlBaseUrl(QString()); });
        QVERIFY(m_host->host().apply({{QStringLiteral("network"), addressLookupNetwork()}}));
        module->setSharedText(module->m_ipAddress, QStringLiteral("10.0.0.4"));
        QSignalSpy addressUpdates(module.get(), &AgentModule::updateIPAddress);
        QVERIFY(m_host->host().registry().setValue(
            QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Remote Assistance"),
            QStringLiteral("fAllowToGetHelp"), vplat::RegValue{vplat::RegDword, 1}));
        QVERIFY(m_host->host().programs().map(QStringLiteral("msra.exe"),
                                              vplat::executableFolder() + QStringLiteral("/velmora-progstub"),
                                              {QStringLiteral("msra.exe")}));
        log.clear();
        module->onVMStartMonitoring();
        QCOMPARE(vplat::waitForOne(module->getAgentGoingDownEvent(), 0), vplat::WaitTimeout);
        auto *channel = qobject_cast<VMWebSocketManager *>(module->m_webSocketManager);
        QVERIFY(channel);

        QSignalSpy canTake(module.get(), &VMAgentModule::sendCanTakeSessionResponse);
        Q_EMIT channel->handleCanTakeConnection(QStringLiteral("ctc-1"));
        QTRY_COMPARE_WITH_TIMEOUT(canTake.count(), 1, 10000);
        QVERIFY2(canTake.first().at(1).toBool(), qPrintable(canTake.first().at(2).toString()));

        vplat::sim::SimHost::Sessions &sessions = m_host->host().sessions();
        const quint32 alice = sessions.logon(QStringLiteral("CORP"), QStringLiteral("alice"));
        const quint32 bob = sessions.logon(QStringLiteral("CORP"), QStringLiteral("bob"));
        QVERIFY(alice > 0 && bob > 0);
        QSignalSpy assistance(module.get(), &VMAgentModule::sendStartSessionAssistanceResponse);
        QSignalSpy ready(module.get(), &AgentModule::wsAgentReadyToTakeOn);
        const QString requestId = QStringLiteral("3d0c5b8e-7a41-4f2e-9c6d-1b2a3c4d5e6f");
        Q_EMIT channel->handleStartSessionAssistance(requestId, int(alice), QStringLiteral("Xy7!pass"));
        Q_EMIT module->agentReadyToTakeOn();
        Q_EMIT channel->takeSessionActionHandler(int(bob), QStringLiteral("T"), QStringLiteral("M"), 0,
                                                 SessionActionLogoff, false);
        Q_EMIT channel->setCalenderHoursHandler(QJsonObject{{QStringLiteral("idleTimeout"), 600}});
        const auto loggedOff = [this, bob] {
            for (const QJsonObject &entry : m_host->host().journal().entries(QStringLiteral("wts"))) {
                if (entry.value(QStringLiteral("action")).toString() == QLatin1String("logoffSession")
                    && entry.value(QStringLiteral("sessionId")).toInteger() == bob)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(loggedOff(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(assistance.count(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Got new calendar hour schedule")), 10000);

        // The address that changed while monitoring was stopped is read once this run's
        // watch stands; a change after that is seen by the watch.
        QTRY_COMPARE_WITH_TIMEOUT(addressUpdates.count(), 1, 30000);
        QCOMPARE(module->currentIPAddress(), QStringLiteral("10.0.0.5"));
        QVERIFY(m_host->host().network().setAddresses(QStringLiteral("eth0"),
                                                      {vplat::NetAddress{QHostAddress(QStringLiteral("10.0.0.6")), 24}}));
        QTRY_COMPARE_WITH_TIMEOUT(addressUpdates.count(), 2, 30000);
        for (const QVariantList &update : std::as_const(addressUpdates))
            QCOMPARE(update.first().toString(), QStringLiteral("IP_ADDRESS_CHANGE"));
        QCOMPARE(module->currentIPAddress(), QStringLiteral("10.0.0.6"));

        // Over HTTPS come the sessions of the tracker's first scan, a resource batch and both
        // address changes; the steps after the first report run, and a log upload
        // makes its pass.
        QTRY_VERIFY_WITH_TIMEOUT(!server->journalFor(QStringLiteral("AgentAPIUpdateSessions")).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!server->journalFor(QStringLiteral("AgentAPIUpdateResourceUsage")).isEmpty(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(reportedAddressChanges(*server),
                                  (QStringList{QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.6")}), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(module->m_registryMonitor, 30000);
        QVERIFY(module->m_dataCollections.contains(QStringLiteral("diskPerfData")));
        module->onTimeoutUpload();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Upload all log files from")), 30000);

        QTRY_COMPARE_WITH_TIMEOUT(module->workers().running(), 0, 30000);
        sentinel = false;
        QMetaObject::invokeMethod(module.get(), [&sentinel] { sentinel = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(sentinel, 10000);
        QCOMPARE(assistance.count(), 1);
        QCOMPARE(assistance.first().at(0).toString(), requestId);
        QCOMPARE(assistance.first().at(1).toInt(), 0);
        QVERIFY(assistance.first().at(3).toString().contains(QLatin1String("<UPLOADDATA USERNAME=\"alice\"")));
        QCOMPARE(ready.count(), 1);
        module->unInitialize();
    }

    void cancelledActionLeavesNoMode_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("modeAfter");
        QTest::newRow("restart") << int(MachineActionRestart) << 0;
        QTest::newRow("shutdown") << int(MachineActionShutdown) << 0;
        QTest::newRow("suspend") << int(MachineActionSuspend) << 0;
        QTest::newRow("drain") << int(MachineActionDrain) << int(MachineActionDrain);
    }

    // A machine action that a monitoring stop cuts short during its warnings leaves no
    // mode behind for the next start, but for a drain, which only the server ends.
    void cancelledActionLeavesNoMode()
    {
        QFETCH(int, action);
        QFETCH(int, modeAfter);
        // The warnings run their real time, far past the test.
        useTimeScale(1.0);
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        module->onVMStartMonitoring();
        module->onTakeMachineActionHandler(QStringLiteral("ma-1"), QString(), QString(), 600, 2,
                                           MachineAction(action));
        QCOMPARE(module->m_pendingMachineActions.load(), action);
        QCOMPARE(module->workers().running(), 1);
        module->onVMStopMonitoring();
        module->onVMStartMonitoring();
        QCOMPARE(module->m_pendingMachineActions.load(), modeAfter);

        auto *channel = qobject_cast<VMWebSocketManager *>(module->m_webSocketManager);
        QVERIFY(channel);
        QSignalSpy canTake(module.get(), &VMAgentModule::sendCanTakeSessionResponse);
        Q_EMIT channel->handleCanTakeConnection(QStringLiteral("ctc-2"));
        QTRY_COMPARE_WITH_TIMEOUT(canTake.count(), 1, 10000);
        QCOMPARE(canTake.first().at(1).toBool(), modeAfter == 0);
        QCOMPARE(canTake.first().at(2).toString(),
                 modeAfter == 0 ? QString()
                                : QStringLiteral("Machine is in maintenance mode , can NOT accept new sessions"));
        module->unInitialize();
    }

    void pauseAndResume()
    {
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        module->onVMStartMonitoring();
        IPMonitor *monitor = module->m_ipMonitor;
        QVERIFY(monitor);
        const auto changes = [&] {
            LogCapture log;
            Q_EMIT monitor->ipAddressChanged();
            QCoreApplication::sendPostedEvents(module.get());
            return log.count(QStringLiteral("About to get updated network details"));
        };
        QCOMPARE(changes(), 1);
        module->resumeMonitoring();
        QCOMPARE(changes(), 1);
        module->resumeMonitoring();
        QCOMPARE(changes(), 1);
        module->pauseMonitoring();
        QCOMPARE(changes(), 0);
        module->resumeMonitoring();
        QCOMPARE(changes(), 1);
        module->unInitialize();
    }

    // A second start replaces the monitors and the channel whose threads run.
    void secondStartReplacesTheIpMonitor()
    {
        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        module->onVMStartMonitoring();
        QPointer<IPMonitor> first = module->m_ipMonitor;
        QVERIFY(first && first->isRunning());
        QPointer<O1WebSocketManager> firstManager = module->m_webSocketManager;
        QPointer<PerfMonitor> firstPerf = module->m_perfMonitor;
        module->onVMStartMonitoring();
        QVERIFY(first.isNull());
        QVERIFY(firstManager.isNull());
        QVERIFY(firstPerf.isNull());
        QVERIFY(module->m_perfMonitor && module->m_perfMonitor->isRunning());
        QVERIFY(module->m_ipMonitor && module->m_ipMonitor->isRunning());
        module->unInitialize();
        QVERIFY(!module->m_ipMonitor);
    }

    // Un-initialisation ends a collector thread that still waits for its answers, then
    // deletes the collector.
    void cloudCollectorsEndBeforeTheirObjects()
    {
        FakeMetadataServer server;
        QVERIFY(server.start());
        server.hold(QStringLiteral("/latest/meta-data/services/partition"));
        vplat::HostConfig config = vplat::Host::instance().config();
        config.metadataAws = server.hostAndPort();
        vplat::Host::install(config);

        std::unique_ptr<TestModule> module = initializedModule();
        QVERIFY(module);
        QSignalSpy held(&server, &FakeMetadataServer::requestHeld);
        module->startAWSInstanceInfoCollector();
        QVERIFY(held.wait(10000));

        LogCapture log;
        module->unInitialize();
        QString missing;
        QVERIFY2(inOrder(log,
                         {"AWSInstanceInfoThread thread is running stopping it",
                          "AWSInstanceInfoThread thread has stopped running", "Exiting  AgentModule::unInitialize"},
                         &missing),
                 qPrintable(missing));
        QVERIFY(!log.contains(QStringLiteral("GCPInstanceInfoThread")));
        server.release(QStringLiteral("/latest/meta-data/services/partition"));
    }

    // A fresh module holds nothing yet; deleting one whose workflow was never released
    // deletes the workflow.
    void freshModuleAndDestructor()
    {
        auto *module = new TestModule;
        QVERIFY(module->m_firstConnection);
        QVERIFY(module->m_vmInfoReportingAllowed);
        QCOMPARE(module->m_configStatus, -1);
        QCOMPARE(module->m_danglingState, 0);
        QVERIFY(!module->m_webSocketManager && !module->m_ipMonitor && !module->m_perfMonitor
                && !module->m_scriptManager && !module->m_fileUploadThread);
        QVERIFY(!module->getAgentGoingDownEvent().isValid());
        QPointer<O1WorkFlowControl> workflow = new O1WorkFlowControl(module, nullptr);
        module->m_workFlowControl = workflow;
        LogCapture log;
        delete module;
        QVERIFY(workflow.isNull());
        QVERIFY(log.contains(QStringLiteral("AgentModule::~AgentModule")));
    }
};

VELMORA_TEST(TstAgentModule, "agentmodule")
#include "tst_agentmodule.moc"
