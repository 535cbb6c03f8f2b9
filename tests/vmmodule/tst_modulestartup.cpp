/*
 * Runs the agent module inside the test process: a test first prepares what the module will find,
 * such as stored registration, registry values, WMI instances or files, then calls the module
 * directly and checks its getters, signals and log lines. init() and cleanup() give each test and
 * each data row a host of its own, which outlives the module because the module is a local of the
 * test function. The registration tests go through initialize() and end with unInitialize(); the
 * others call a single part of a module that was not initialized. LogCapture objects are made just
 * before the step whose lines matter, so that earlier lines do not count.
 */
#include "modulefixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include "common/commonfuncs.h"
#include "o1platformsecurestore.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"

#include "vplat/codes.h"
#include "vplat/registry.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QString kCrashControl = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\CrashControl");
const QString kUninstall = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
// The WMI namespace in which Windows keeps Win32_TSGeneralSetting, the class the certificate check
// reads.
const QString kListenerNamespace = QStringLiteral("root\\cimv2\\TerminalServices");

// One listener instance in the form a WMI query gives it; the thumbprint is the only part a caller
// chooses.
QVariantMap certificateListener(const QString &sha1)
{
    return QVariantMap{{"TerminalName", "RDP-Tcp"},
                       {"CertificateName", "host.example"},
                       {"SSLCertificateSHA1Hash", sha1},
                       {"SSLCertificateSHA1HashType", 2}};
}

}  // namespace

// What the virtual-desktop module takes from its stored registration at start-up, and
// the VM information it keeps or reports: the update-information reply, the listener
// certificate check, the crash-dump setting, the power-schemes log and the plugin entry.
class TstModuleStartup : public QObject {
    Q_OBJECT

    std::unique_ptr<ModuleHost> m_host;

private Q_SLOTS:
    // A failed check here makes Qt Test skip the test function, so none runs without the crypto
    // providers or a valid host.
    void init()
    {
        QVERIFY(ModuleHost::loadCryptoProviders());
        m_host = std::make_unique<ModuleHost>();
        QVERIFY(m_host->isValid());
    }

    // Runs after each data row as well, so what one row stored is gone before the next.
    void cleanup() { m_host.reset(); }

    void registrationSettings_data()
    {
        // "stored" holds just the values a row adds to the common ones. An empty "logged" means
        // that no particular line is required, not that one must be absent.
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("multiUser");
        QTest::addColumn<bool>("persistent");
        QTest::addColumn<QString>("apiPath");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<bool>("unreadAfterTheLoad");   // the store's reads fail once the load has read it

        const QString agent = QStringLiteral("api/agent/v1/");
        const QString farm = QStringLiteral("api/farmagent/v1/");
        const QString reset = QStringLiteral("Since this MultiUser, this will change to Persistent Pool");
        QTest::newRow("nothing stored") << QVariantMap{} << false << true << agent << QString() << false;
        QTest::newRow("multi-user host") << QVariantMap{{"multiUser", "1"}} << true << true << farm << QString()
                                         << false;
        // The two flags contradict each other: multi-user wins, the pool counts as persistent, and
        // the correction must be logged.
        QTest::newRow("a multi-user pool is persistent")
            << QVariantMap{{"multiUser", "1"}, {"isNonPersistent", "1"}} << true << true << farm << reset << false;
        QTest::newRow("non-persistent desktop")
            << QVariantMap{{"multiUser", "0"}, {"isNonPersistent", "1"}} << false << false << agent << QString()
            << false;
        // 4294967296 is 2^32, one more than 32 unsigned bits can hold, and "x1" is not a number.
        // Neither counts as a set flag, so the outcome is that of the first row: not multi-user,
        // persistent, the agent path.
        QTest::newRow("beyond 32 bits is no flag")
            << QVariantMap{{"multiUser", "4294967296"}, {"isNonPersistent", "x1"}} << false << true << agent
            << QString() << false;
        // The values the load read stand: the file failing afterwards changes none of them.
        QTest::newRow("multi-user host, the store unread after the load's read")
            << QVariantMap{{"multiUser", "1"}} << true << true << farm << QString() << true;
    }

    // The stored registration decides the kind of host and pool after a restart, not the
    // operating system; the API path follows it.
    void registrationSettings()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, multiUser);
        QFETCH(bool, persistent);
        QFETCH(QString, apiPath);
        QFETCH(QString, logged);
        QFETCH(bool, unreadAfterTheLoad);

        // Common to all rows, with values that differ from one another, so that a mix-up between
        // the getters checked below would show.
        QMap<QString, QString> values{{QStringLiteral("templateRegKey"), QStringLiteral("tpl-4101")},
                                      {QStringLiteral("aadJoinCount"), QStringLiteral("3")},
                                      {QStringLiteral("aadPkgUninstallCount"), QStringLiteral("2")},
                                      {QStringLiteral("rdpSessionsHash"), QStringLiteral("0123abcd")},
                                      {QStringLiteral("templateVMName"), QStringLiteral("stored-name")}};
        // The row's values are laid over the common ones; insert() would replace a common value
        // stored under the same key.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            values.insert(it.key(), it.value().toString());
        QVERIFY(ModuleHost::storeRegistration(values));

        LogCapture log;
        vplat::sim::SimHost::Faults &faults = m_host->host().faults();
        // The fault is armed from inside initialize(), by the log line that marks the point
        // between the two steps. Armed before the call, it would also hit the read that the row
        // needs to succeed.
        if (unreadAfterTheLoad) {
            // Logged by the virtual-desktop module as it takes its values, after the base
            // read the store.
            log.atLine(QStringLiteral("Loading VM Agent registration settings"), [&faults] {
                faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"),
                              {{"path", O1Path::instance()->getUserClientSettingsStorePath()}}, vplat::ErrorIoDevice,
                              1000000);
            });
        }
        TestModule module;
        QMap<QString, QString> params = ModuleHost::params();
        // The result is kept and checked only after the faults are cleared: a failing QVERIFY
        // returns from the function, which would leave the fault armed. Clearing here also lets
        // the second load below run without it.
        const bool initialized = module.initialize(params);
        QVERIFY(faults.clear());
        QVERIFY(initialized);
        // For the row with the fault this line is also the trigger; had it not been logged, the
        // row would pass without any fault.
        QVERIFY(log.contains(QStringLiteral("Loading VM Agent registration settings")));
        QCOMPARE(module.isMultiUserHost(), multiUser);
        QCOMPARE(module.isPersistentVM(), persistent);
        QVERIFY2(log.contains(QStringLiteral("Control Server   : ")), qPrintable(log.allText()));
        // Only the end of the URL is compared, since the row decides just the API path: the farm
        // path for a multi-user host, the agent path otherwise.
        QVERIFY(getControlUrl().endsWith(apiPath));
        if (!logged.isEmpty())
            QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        QCOMPARE(module.aadJoinCount(), 3);
        QCOMPARE(module.aadPkgUninstallCount(), 2);
        QCOMPARE(module.rdpSessionsHash(), QStringLiteral("0123abcd"));
        QCOMPARE(module.m_templateVMName, QStringLiteral("stored-name"));
        QVERIFY(log.contains(QStringLiteral("Non-persistent  [")));

        // A name already held is kept; a non-persistent desktop does not report readiness
        // when no upgrade is there.
        module.m_templateVMName = QStringLiteral("held-name");
        // The store still holds "stored-name", so this second load would overwrite the name set by
        // hand if a held name were not kept.
        QVERIFY(module.loadRegistrationSettings());
        QCOMPARE(module.m_templateVMName, QStringLiteral("held-name"));
        QSignalSpy ready(&module, &AgentModule::agentReadyToTakeOn);
        module.onUpgradeNotAvailable();
        // A persistent desktop announces readiness once; a non-persistent one stays silent, which
        // the spy shows as 0.
        QCOMPARE(ready.count(), persistent ? 1 : 0);
        module.unInitialize();
    }

    // Without the vault's key, or with a vault that refuses it, the VM values stay at their
    // initial values and the module still starts.
    void registrationWithoutVault()
    {
        // The stored values differ from the initial ones, multi-user against not and 4 against 0,
        // so a value that got through without the vault would be noticed.
        QVERIFY(ModuleHost::storeRegistration({{QStringLiteral("templateRegKey"), QStringLiteral("tpl-4102")},
                                               {QStringLiteral("multiUser"), QStringLiteral("1")},
                                               {QStringLiteral("aadJoinCount"), QStringLiteral("4")}}));
        // Replaces the key in the secure store with a wrong one. The vault file itself is
        // untouched, so the first module finds a key and fails on unlocking.
        O1PlatformSecureStore secure;
        secure.setFile(O1Path::instance()->getSecStorePath());
        secure.setValue(QStringLiteral("key"), QStringLiteral("not-the-pin"));
        QVERIFY(secure.writeToFile());
        {
            // The block ends the first module and its log capture before the second start, so that
            // the two failures are told apart by their own log lines.
            LogCapture log;
            TestModule module;
            QMap<QString, QString> params = ModuleHost::params();
            QVERIFY(module.initialize(params));
            QVERIFY(log.contains(QStringLiteral("Failed to unlock")));
            QVERIFY(!module.isMultiUserHost());
            QCOMPARE(module.aadJoinCount(), 0);
            module.unInitialize();
        }
        // With the secure store's file gone there is no key at all, which takes the other path:
        // "Key not found" in place of "Failed to unlock".
        QVERIFY(QFile::remove(O1Path::instance()->getSecStorePath()));
        LogCapture log;
        TestModule module;
        QMap<QString, QString> params = ModuleHost::params();
        QVERIFY(module.initialize(params));
        QVERIFY(log.contains(QStringLiteral("Key not found: ")));
        QCOMPARE(module.aadJoinCount(), 0);
        module.unInitialize();
    }

    void updateInfoResponse_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<qint64>("desktopId");
        QTest::addColumn<bool>("warned");

        // The module starts from provider "OLD" and desktop id 7.
        QTest::newRow("both") << R"({"provider":"OMPREM","desktopId":12345.0})" << "OMPREM" << qint64(12345) << false;
        // A provider that is present but not text empties the stored one, unlike a null or a
        // missing key, which leaves "OLD". The id is absent here and stays 7.
        QTest::newRow("provider a number") << R"({"provider":5})" << QString() << qint64(7) << false;
        QTest::newRow("nulls change nothing") << R"({"provider":null,"desktopId":null})" << "OLD" << qint64(7)
                                              << false;
        QTest::newRow("missing") << R"({})" << "OLD" << qint64(7) << false;
        // A reply that cannot be parsed changes nothing and gives no warning about the id.
        QTest::newRow("not JSON") << "provider" << "OLD" << qint64(7) << false;
        QTest::newRow("id as text") << R"({"desktopId":"abc"})" << "OLD" << qint64(7) << true;
        // The largest signed 64-bit number is about 9.22e18, so 1e30 cannot be held; the old id
        // stays and the warning is logged. The next row does the same below the lower bound, about
        // -9.22e18.
        QTest::newRow("id beyond 64 bits") << R"({"desktopId":1e30})" << "OLD" << qint64(7) << true;
        QTest::newRow("id below 64 bits") << R"({"desktopId":-1e19})" << "OLD" << qint64(7) << true;
        // The check is on the range, not on the sign: -42 fits and is taken.
        QTest::newRow("negative id") << R"({"desktopId":-42})" << "OLD" << qint64(-42) << false;
    }

    void updateInfoResponse()
    {
        QFETCH(QString, reply);
        QFETCH(QString, provider);
        QFETCH(qint64, desktopId);
        QFETCH(bool, warned);

        TestModule module;
        module.m_cloudProviderType = QStringLiteral("OLD");
        module.m_desktopId = 7;
        LogCapture log;
        module.onHandleUpdateInfoResponse(reply);
        QCOMPARE(module.getCloudProviderType(), provider);
        QCOMPARE(module.getDesktopId(), desktopId);
        // Compared in both directions, so a warning in a row that should be quiet fails as well.
        QCOMPARE(log.contains(QStringLiteral("Desktop id in the update information reply is not a 64-bit number")),
                 warned);
    }

    // An unreadable certificate is read ten times, the armed delay apart, and reported
    // never; a second endpoints reply does not arm the check again.
    void certificateNeverReadable()
    {
        // The host has no listener instance, so each read finds no certificate.
        TestModule module;
        QSignalSpy reports(&module, &VMAgentModule::updateSSLCertToControl);
        LogCapture log;
        module.armSSLCertCheck();
        // Waits for the closing line and not for a number of reads, so the counts below are taken
        // when the check has ended.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Done with SSL check retry")), 30000);
        QCOMPARE(module.m_sslCertCheckCount, 10);
        // Ten reads give nine retry lines: the first nine failures each announce another try, and
        // the tenth logs the closing line instead.
        QCOMPARE(log.count(QStringLiteral("Will perform SSL check retry")), 9);
        QVERIFY(!module.m_sslCertCheckTimer.isActive());
        QCOMPARE(reports.count(), 0);

        // Set by hand in place of a first endpoints reply, so that the next call counts as a
        // repeated one.
        module.m_serviceEndpointsReceived = true;
        module.onUpdateServiceEndpoints(QStringLiteral("{}"));
        QVERIFY(!module.m_sslCertCheckTimer.isActive());
    }

    // A certificate that becomes readable at the third read is reported once, and the
    // check ends there.
    void certificateReadableAtTheThirdRead()
    {
        TestModule module;
        QSignalSpy reports(&module, &VMAgentModule::updateSSLCertToControl);
        // The timer's slot is called directly and no event loop runs in between, so the reads are
        // exactly these and do not depend on any delay.
        module.onSSLCertCheckTimer();
        module.onSSLCertCheckTimer();
        QCOMPARE(reports.count(), 0);
        // Placed after two failed reads; the third is the first that can find a thumbprint.
        QVERIFY(m_host->host().wmi().setInstances(kListenerNamespace, QStringLiteral("Win32_TSGeneralSetting"),
                                                  {certificateListener(QStringLiteral("0A1B2C"))}));
        // Started only now, because the two failed reads may log retry lines that would spoil the
        // check for their absence at the end.
        LogCapture log;
        module.onSSLCertCheckTimer();
        QCOMPARE(reports.count(), 1);
        QCOMPARE(reports.first().first().toString(), QStringLiteral("CERTIFICATE_UPDATE"));
        QVERIFY(log.contains(QStringLiteral("Detected change in thumbprint for SSL certificate, will report to Control")));
        QVERIFY(!log.contains(QStringLiteral("Will perform SSL check retry")));
    }

    void crashDumpSetting_data()
    {
        QTest::addColumn<QVariant>("stored");
        // An invalid QVariant in either column means that the registry value does not exist, as
        // opposed to a value of 0.
        QTest::addColumn<QVariant>("after");
        QTest::addColumn<QString>("logged");

        // A missing value is left missing: the setting is changed where it exists, not created.
        QTest::newRow("absent") << QVariant() << QVariant() << "Crash dump registry entry not found";
        QTest::newRow("already complete") << QVariant(1) << QVariant(1) << "Complete memory dump is already enabled";
        QTest::newRow("kernel dump") << QVariant(2) << QVariant(1) << "Enabling complete memory dump";
    }

    void crashDumpSetting()
    {
        QFETCH(QVariant, stored);
        QFETCH(QVariant, after);
        QFETCH(QString, logged);

        auto &registry = m_host->host().registry();
        // The key is made in all rows, so in the "absent" row only the value is missing and not
        // the key around it.
        QVERIFY(registry.createKey(kCrashControl));
        if (stored.isValid())
            QVERIFY(registry.setValue(kCrashControl, QStringLiteral("CrashDumpEnabled"),
                                      vplat::RegValue{vplat::RegDword, stored}));
        TestModule module;
        LogCapture log;
        module.enableCompleteMemoryDump();
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        const std::optional<vplat::RegValue> value = registry.value(kCrashControl, QStringLiteral("CrashDumpEnabled"));
        // Presence is compared first, which covers the "absent" row completely; type and number
        // are looked at only when there is a value to read.
        QCOMPARE(value.has_value(), after.isValid());
        if (value) {
            QCOMPARE(value->type, quint32(vplat::RegDword));
            QCOMPARE(value->data.toInt(), after.toInt());
        }
    }

    // The script's log is kept up to 2 MiB and deleted beyond; the run lives on its thread
    // until the stop, which ends it.
    void powerSchemesLog_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("kept");
        // 0x200000 is 2097152 bytes, exactly 2 MiB, and is still kept; 0x200001, one byte more, is
        // already too much. The pair fixes the limit as inclusive.
        QTest::newRow("at the limit") << qint64(0x200000) << true;
        QTest::newRow("one byte more") << qint64(0x200001) << false;
    }

    void powerSchemesLog()
    {
        QFETCH(qint64, size);
        QFETCH(bool, kept);

        const QString logPath = O1Path::instance()->getVLScriptsLogPath() + QStringLiteral("/vlPowerSchemesSettings.ps1.log");
        QVERIFY(QDir().mkpath(QFileInfo(logPath).absolutePath()));
        QFile file(logPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Gives the file its size without writing that much data; only the size matters to the
        // check.
        QVERIFY(file.resize(size));
        file.close();

        TestModule module;
        module.startPowerSchemesSettingsMonitor();
        QVERIFY(module.m_powerSchemesScriptManager && module.m_powerSchemesThread);
        // The manager must belong to the new thread, as Qt delivers an object's queued calls in
        // the thread it lives in.
        QVERIFY(module.m_powerSchemesScriptManager->thread() == module.m_powerSchemesThread);
        // The size is compared along with the presence, so that a new log of another size under
        // the same name is not taken for the old one. There is no wait, so the old log must be
        // gone when the start call returns.
        QCOMPARE(QFileInfo::exists(logPath) && QFileInfo(logPath).size() == size, kept);
        module.stopPowerSchemesSettingsMonitor();
        // Both pointers are empty as soon as the stop returns, which means that the caller need
        // not wait for the thread itself.
        QVERIFY(!module.m_powerSchemesScriptManager && !module.m_powerSchemesThread);
    }

    void pluginEntry_data()
    {
        QTest::addColumn<QStringList>("entries");   // subkey, display name, version, folder
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("folder");

        const QString plugin = QStringLiteral("Velmora Media Extension");
        // Without a matching display name the two output arguments keep what the caller put in.
        QTest::newRow("none") << QStringList{"{AA}", "Other Product", "9.9", "/other"} << "untouched"
                              << "untouched";
        // The search goes on after a match, so {BB} replaces what {AA} gave: 2.0.3 and /second.
        QTest::newRow("two matches, the last holds")
            << QStringList{"{AA}", plugin, "1.0.1", "/first", "{BB}", plugin, "2.0.3", "/second"} << "2.0.3"
            << "/second";
        // The lower-case entry comes last and would win, as in the row above, if case were
        // ignored; 1.0.1 shows that the names are compared exactly.
        QTest::newRow("other case is another product")
            << QStringList{"{AA}", plugin, "1.0.1", "/first", "{BB}", plugin.toLower(), "2.0.3", "/second"}
            << "1.0.1" << "/first";
    }

    void pluginEntry()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, version);
        QFETCH(QString, folder);

        auto &registry = m_host->host().registry();
        // Each entry takes four strings, so the eight of a two-entry row give i = 0 and i = 4. The
        // bound i + 3 keeps at(i + 3) inside the list, and an incomplete group at the end would be
        // left out.
        for (int i = 0; i + 3 < entries.size(); i += 4) {
            const QString key = kUninstall + QLatin1Char('\\') + entries.at(i);
            QVERIFY(registry.setValue(key, QStringLiteral("DisplayName"), vplat::RegValue{vplat::RegSz, entries.at(i + 1)}));
            QVERIFY(registry.setValue(key, QStringLiteral("DisplayVersion"),
                                      vplat::RegValue{vplat::RegSz, entries.at(i + 2)}));
            QVERIFY(registry.setValue(key, QStringLiteral("InstallLocation"),
                                      vplat::RegValue{vplat::RegSz, entries.at(i + 3)}));
        }
        TestModule module;
        // A marker that no entry uses, so that an output left alone can be told from one that was
        // emptied.
        QString readVersion = QStringLiteral("untouched");
        QString readFolder = QStringLiteral("untouched");
        module.getInstalledBRTLPluginInfo(readVersion, readFolder);
        QCOMPARE(readVersion, version);
        QCOMPARE(readFolder, folder);
    }
};

VELMORA_TEST(TstModuleStartup, "modulestartup")
#include "tst_modulestartup.moc"
