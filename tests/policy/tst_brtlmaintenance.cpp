/*
 * Drives the plugin maintenance manager and the policy manager's version decision against a
 * simulated Windows host and a local HTTP server. A test first sets up the host (installed plugin,
 * canned program exits, served package), then starts the manager, posts a request to it and waits
 * for the recorded signal names to match an expected list. After that it reads the process
 * journal, the server journal, the log and the file system to see what was really run, fetched or
 * left behind. The harness is rebuilt around each test and data row, but the package's path lies
 * outside it and has to be cleared separately.
 */
#include "policyfixture.h"
#include "testregistry.h"

#include "logcapture.h"
#include "testfiles.h"
#include "util/o1path.h"

#include "vplat/journal.h"
#include "vplat/host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The closing backslash matters: installation() builds the expected program path by appending
// "ConfigurationTool.exe" directly to this text.
const QString kInstallLocation = QStringLiteral("C:\\Program Files\\Velmora\\MediaExtension\\");
// Doubles as the server's reply key and as the prefix that installerDownloads() counts, so it
// keeps its leading slash; installerUrl() drops that slash when it joins the path to the base
// address.
const QString kInstallerUrlPath = QStringLiteral("/brtl/brtlSetup.msi");

}  // namespace

// The plugin's version decision and its maintenance manager: download, signer check,
// msiexec, the configuration file and the configuration tool, with the six outcomes the
// module hears.
class TstBRTLMaintenance : public QObject {
    Q_OBJECT

    std::unique_ptr<PolicyHarness> m_harness;
    // Signal names in the order they arrived. Tests compare the whole list, so an extra, missing
    // or misplaced signal fails them, not just a wrong last one.
    QStringList m_events;

    // Has the module create its manager, then connects the recorder. Call it before posting a
    // request, or the first signals could go unrecorded. The pointer returned is the module's own
    // member, so the caller must not delete it.
    BRTLMaintenanceManager *startManager()
    {
        m_harness->module().startBRTLMaintenanceManager();
        BRTLMaintenanceManager *manager = m_harness->module().m_brtlMaintenanceManager;
        // Builds one recording slot per signal. The inner lambda keeps the bare char pointer,
        // which is fine for the string literals passed below because they live as long as the
        // program; a temporary's buffer would dangle.
        const auto note = [this](const char *event) { return [this, event] { m_events << QLatin1String(event); }; };
        connect(manager, &BRTLMaintenanceManager::brtlPluginMaintenanceStarted, this, note("started"));
        connect(manager, &BRTLMaintenanceManager::upgradeFailed, this, note("upgradeFailed"));
        connect(manager, &BRTLMaintenanceManager::upgradeSuccess, this, note("upgradeSuccess"));
        connect(manager, &BRTLMaintenanceManager::upgradeNotAvailable, this, note("upgradeNotAvailable"));
        connect(manager, &BRTLMaintenanceManager::brtlPluginConfigSucceeded, this, note("configSucceeded"));
        connect(manager, &BRTLMaintenanceManager::brtlPluginConfigFailed, this, note("configFailed"));
        return manager;
    }
    void requestInstall(BRTLMaintenanceManager *manager, const QString &url, const QString &version,
                        const QString &config)
    {
        // Posts the request to the manager's event queue and returns before it is handled, so two
        // calls in a row are handled in the order they were made. The slot is looked up by name
        // and argument types at run time: renaming it or changing its parameters is not caught by
        // the compiler.
        QMetaObject::invokeMethod(manager, "onChangeBRTLPluginStatus", Qt::QueuedConnection, Q_ARG(QString, url),
                                  Q_ARG(QString, version), Q_ARG(QString, config));
    }
    void requestConfig(BRTLMaintenanceManager *manager, const QString &version, const QString &config)
    {
        // Queued like requestInstall(), so a configuration request posted after an install request
        // is handled after it. There is no address here: the tool is found through the installed
        // plugin's registry entry.
        QMetaObject::invokeMethod(manager, "onChangeBRTLPluginConfig", Qt::QueuedConnection, Q_ARG(QString, version),
                                  Q_ARG(QString, config));
    }
    // mid(1) turns "/brtl/brtlSetup.msi" into "brtl/brtlSetup.msi", which relies on the base
    // address ending in a slash. Tests append ".missing" to the result to get an address with no
    // reply set up for it.
    QString installerUrl() const { return m_harness->server().baseUrl().toString() + kInstallerUrlPath.mid(1); }
    // Serves an installer signed by the signer, from a slow server when asked.
    void serveInstaller(const QString &signer, int delayMs = 0, bool untrusted = false)
    {
        // Signing works on a file path, so the package is first built on disk. The directory
        // vanishes when this helper returns, which does no harm: the reply carries its own base64
        // copy of the bytes.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("brtlSetup.msi"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("MSI package of the plugin\n");
        file.close();
        // Signing comes before the file is read back, so the bytes served are those the file has
        // once sign() is done with it.
        QVERIFY(m_harness->host().host().trust().sign(path, signer, untrusted));
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_harness->server().setReply(kInstallerUrlPath,
                                     QJsonObject{{"bodyBase64", QString::fromLatin1(file.readAll().toBase64())},
                                                 {"delayMs", delayMs}});
    }
    // msiexec's answer; a successful one writes the plugin's Uninstall entry.
    void msiexecExits(int exitCode, const QString &version = QStringLiteral("2.0"))
    {
        // The pattern is tied to arguments that start with "/i ", the install form of the command
        // line that installation() checks in full.
        vplat::ProgStubRule rule;
        rule.match = QStringLiteral("^/i ");
        rule.exitCode = exitCode;
        // A failing exit code leaves the registry as it was, as a failed installation would. With
        // exit 0 the entry is what later leads the manager to the configuration tool, so
        // InstallLocation has to be part of it.
        if (exitCode == 0) {
            const QString key = kUninstallKey + QStringLiteral("\\{BRTL-PLUGIN}");
            rule.edits = {{"registry", "set", key, "DisplayName", "--sz", "Velmora Media Extension"},
                          {"registry", "set", key, "DisplayVersion", "--sz", version},
                          {"registry", "set", key, "InstallLocation", "--sz", kInstallLocation}};
        }
        QVERIFY(m_harness->host().host().programs().rule(QStringLiteral("msiexec"), rule));
    }
    void toolExits(int exitCode, int delayMs = 0)
    {
        // ".*" also matches an empty argument, which the tool gets when a configuration request
        // carries no configuration.
        vplat::ProgStubRule rule;
        rule.match = QStringLiteral(".*");
        rule.exitCode = exitCode;
        rule.delayMs = delayMs;
        QVERIFY(m_harness->host().host().programs().rule(QStringLiteral("ConfigurationTool.exe"), rule));
    }
    // Journal entries of the programs started, picked by a case-sensitive part of the program
    // path: "msiexec" finds "C:\\Windows\\System32\\msiexec.exe". The exact counts in the tests
    // depend on the journal starting empty with each harness.
    QList<QJsonObject> started(const QString &programFragment) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &entry : vplat::Host::instance().journal().entries(QStringLiteral("processes"))) {
            if (entry.value(QStringLiteral("program")).toString().contains(programFragment))
                found << entry;
        }
        return found;
    }
    // Turns the journal's JSON array into a string list. An entry without arguments gives an empty
    // list, which differs from a list holding one empty argument; configuration() depends on that
    // difference.
    static QStringList argumentsOf(const QJsonObject &entry)
    {
        QStringList arguments;
        for (const QJsonValue &argument : entry.value(QStringLiteral("arguments")).toArray())
            arguments << argument.toString();
        return arguments;
    }
    // Requests the server had for the installer package.
    int installerDownloads() const
    {
        // Counts by prefix, so a request for the package with a suffix or a query is counted as
        // well. A repeated attempt adds one too, which lets a result of 1 rule out a silent retry.
        int count = 0;
        for (const QJsonObject &entry : m_harness->server().journal())
            count += entry.value(QStringLiteral("path")).toString().startsWith(kInstallerUrlPath) ? 1 : 0;
        return count;
    }
    // Lists the configuration files still in the download folder. Tests poll it until it is empty,
    // because the manager may delete its file a little after it emits its last signal.
    static QStringList configFiles()
    {
        return QDir(O1Path::instance()->getDownloadPath()).entryList({QStringLiteral("Cnf*.tmp")}, QDir::Files);
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test uses one object for all the tests and data rows, so the events of the previous
        // one would otherwise still be in the list.
        m_events.clear();
        m_harness = std::make_unique<PolicyHarness>();
        QVERIFY(m_harness->isValid());
        // A successful installation keeps its package, and the path is shared by the tests. Left
        // in place, it would break the checks that no package exists and would stop
        // linkAtThePackagesPlace() from creating its link.
        QFile::remove(BRTLMaintenanceManager::installerPath());
    }
    void cleanup()
    {
        // Destroyed here and not left to the assignment in init(): there the new harness would be
        // built before the old one went, and two would exist at once.
        m_harness.reset();
        QFile::remove(BRTLMaintenanceManager::installerPath());
    }

    void versionDecision_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("policy");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<bool>("install");
        // The text expected in the log after "Is BRTL version mismatch: ", hence a string and not
        // a bool. It is independent of the install column: a version can differ without leading to
        // an installation.
        QTest::addColumn<QString>("mismatch");
        QTest::newRow("none installed, sessions") << "" << "1.2.3" << 2 << true << "true";
        QTest::newRow("1.2.3 below 1.2.3.0") << "1.2.3" << "1.2.3.0" << 0 << true << "true";
        QTest::newRow("upgrade held by a session") << "1.2.3" << "1.2.4" << 1 << false << "true";
        // 1.9 differs from 2.0, so the mismatch is logged as true, yet the lower version leads to
        // a configuration request and not to an installation.
        QTest::newRow("no downgrade") << "2.0" << "1.9" << 0 << false << "true";
        QTest::newRow("empty policy version") << "1.2.3" << "" << 0 << false << "true";
        QTest::newRow("policy version not numeric") << "1.2.3" << "latest" << 0 << false << "true";
        // Components compare as numbers, so 02 equals 2 and there is neither an upgrade nor a
        // mismatch.
        QTest::newRow("leading zeros equal") << "1.02.3" << "1.2.3" << 0 << false << "false";
        // -1: no session manager, so nobody can tell that no user works on the plugin.
        QTest::newRow("upgrade held without a session manager") << "1.2.3" << "1.2.4" << -1 << false << "true";
        QTest::newRow("none installed, no session manager") << "" << "1.2.3" << -1 << true << "true";
    }
    void versionDecision()
    {
        QFETCH(QString, installed);
        QFETCH(QString, policy);
        QFETCH(int, sessions);
        QFETCH(bool, install);
        QFETCH(QString, mismatch);
        // An empty version stands for no plugin installed. Both "none installed" rows go on to
        // install whatever the session count, since there is no plugin in use to protect.
        QVERIFY(m_harness->setInstalledPlugin(installed, kInstallLocation));
        // The -1 of the data rows is no real count: it becomes 0 here, and the next lines take the
        // session manager away instead.
        m_harness->sessions().count = qMax(0, sessions);
        if (sessions < 0)
            m_harness->module().m_rdSessionsManager = nullptr;
        // A manager of the test's own, called directly. Its signals reach the spies before
        // applyBRTLPolicy() returns, so they can be counted without waiting.
        VMPolicyManager manager;
        QVERIFY(manager.initialize(&m_harness->module()));
        QSignalSpy status(&manager, &VMPolicyManager::changeBRTLPluginStatus);
        QSignalSpy config(&manager, &VMPolicyManager::changeBRTLPluginConfig);
        LogCapture log;
        const QJsonObject settings{{"brtlInstallInfo", QJsonObject{{"downloadUrl", "https://x/brtlSetup.msi"}, {"version", policy}}},
                                   {"brtlConfiguration", QJsonObject{{"codec", "h264"}}}};
        manager.applyBRTLPolicy(QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact)));
        // A policy leads to exactly one of the two signals. These two checks also guard the
        // first() calls below, which need a non-empty list.
        QCOMPARE(status.size(), install ? 1 : 0);
        QCOMPARE(config.size(), install ? 0 : 1);
        const QList<QVariant> arguments = install ? status.first() : config.first();
        if (install)
            QCOMPARE(arguments.at(0).toString(), QStringLiteral("https://x/brtlSetup.msi"));
        // The install signal carries address, version and configuration; the configuration signal
        // carries just the last two. The version is therefore at index 1 or 0, while the
        // configuration is last in both.
        QCOMPARE(arguments.at(install ? 1 : 0).toString(), policy);
        QCOMPARE(arguments.last().toString(), QStringLiteral(R"({"codec":"h264"})"));
        QVERIFY2(log.contains(QStringLiteral(" ,Is BRTL version mismatch: ") + mismatch), qPrintable(log.allText()));
        // The missing session manager is expected in the log just where sessions could hold an
        // upgrade back, as with 1.2.3 installed and 1.2.4 asked for.
        if (sessions < 0 && !installed.isEmpty())
            QVERIFY(log.contains(QStringLiteral("No session manager to list the sessions")));
    }

    // The configuration member: an object as its compact text, a string as it is, any
    // other type as none; install info of the wrong types as empty texts.
    void configurationMember_data()
    {
        QTest::addColumn<QJsonValue>("configuration");
        QTest::addColumn<QString>("passed");
        QTest::newRow("string") << QJsonValue("mode=fast") << "mode=fast";
        QTest::newRow("array") << QJsonValue(QJsonArray{1, 2}) << "";
        QTest::newRow("number") << QJsonValue(7) << "";
        QTest::newRow("null") << QJsonValue() << "";
    }
    void configurationMember()
    {
        QFETCH(QJsonValue, configuration);
        QFETCH(QString, passed);
        VMPolicyManager manager;
        QVERIFY(manager.initialize(&m_harness->module()));
        QSignalSpy status(&manager, &VMPolicyManager::changeBRTLPluginStatus);
        // A number as address and a boolean as version: neither is converted to "5" or "true",
        // both arrive as empty texts.
        const QJsonObject settings{{"brtlInstallInfo", QJsonObject{{"downloadUrl", 5}, {"version", true}}},
                                   {"brtlConfiguration", configuration}};
        manager.applyBRTLPolicy(QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact)));
        // No plugin is set up here, so the policy goes out as an install request even though its
        // version is empty. With 1.2.3 installed, the same empty version gives a configuration
        // request, as versionDecision() shows.
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first(), (QList<QVariant>{QString(), QString(), passed}));
    }

    // An empty configuration gives an empty path and no file; any other text goes into a "Cnf"
    // file in the download folder, as UTF-8 with a line feed added. The sample has 7 characters,
    // takes 8 bytes because of the "ü", and ends up as 9 with the line feed.
    void configFile()
    {
        BRTLMaintenanceManager manager;
        QCOMPARE(manager.createConfigFile(QString()), QString());
        const QString path = manager.createConfigFile(QStringLiteral("{\"ü\":1}"));
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(O1Path::instance()->getDownloadPath()).absoluteFilePath());
        QVERIFY(QFileInfo(path).fileName().startsWith(QLatin1String("Cnf")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QStringLiteral("{\"ü\":1}\n").toUtf8());
    }

    // msiexec's exit code decides: only 0 is an installation (3010 asks for a restart and
    // counts as a failure); a successful one runs the tool on the request's configuration.
    void installation_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("exit 0") << 0 << QStringList{"started", "upgradeSuccess", "configSucceeded"};
        QTest::newRow("exit 1") << 1 << QStringList{"started", "upgradeFailed"};
        QTest::newRow("exit 3010") << 3010 << QStringList{"started", "upgradeFailed"};
    }
    void installation()
    {
        QFETCH(int, exitCode);
        QFETCH(QStringList, events);
        // This signer name ends in a full stop, while the other tests sign without one. Both
        // spellings have to pass the signer check.
        serveInstaller(QStringLiteral("Velmora Inc."));
        msiexecExits(exitCode);
        toolExits(0);
        BRTLMaintenanceManager *manager = startManager();
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QStringLiteral("quality=high"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, events, PolicyWaitMs);
        const QList<QJsonObject> msiexec = started(QStringLiteral("msiexec"));
        QCOMPARE(msiexec.size(), 1);
        QCOMPARE(msiexec.first().value("program").toString(), QStringLiteral("C:\\Windows\\System32\\msiexec.exe"));
        // The exact argument list matters: "/qn" keeps msiexec from showing any window, and the
        // path has to be the one the package was checked at.
        QCOMPARE(argumentsOf(msiexec.first()),
                 (QStringList{"/i", BRTLMaintenanceManager::installerPath(), "/qn"}));
        // The package stays after a success and is deleted after any other exit code, 3010
        // included.
        QCOMPARE(QFile::exists(BRTLMaintenanceManager::installerPath()), exitCode == 0);
        const QList<QJsonObject> tool = started(QStringLiteral("ConfigurationTool.exe"));
        QCOMPARE(tool.size(), exitCode == 0 ? 1 : 0);
        if (exitCode == 0) {
            // The tool's folder comes from the InstallLocation that the msiexec rule wrote, so
            // this also shows that the registry is read after the installation.
            QCOMPARE(tool.first().value("program").toString(), kInstallLocation + "ConfigurationTool.exe");
            const QStringList arguments = argumentsOf(tool.first());
            QCOMPARE(arguments.size(), 1);
            QVERIFY(QFileInfo(arguments.first()).fileName().startsWith(QLatin1String("Cnf")));
        }
        // This is the version that was requested, not the one installed: it is 2.0 even in the
        // rows where msiexec fails.
        QCOMPARE(manager->pluginVersion(), QStringLiteral("2.0"));
        // The temporary configuration file has to go in each row, including those where the tool
        // was not run on it.
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    // The configuration tool's outcome; a request without configuration still runs it,
    // with an empty argument.
    void configuration_data()
    {
        QTest::addColumn<int>("toolExit");   // -1: the tool cannot be started
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("event");
        QTest::newRow("exit 0") << 0 << "a=b" << "configSucceeded";
        QTest::newRow("exit 1") << 1 << "a=b" << "configFailed";
        QTest::newRow("not started") << -1 << "a=b" << "configFailed";
        // Differs from an install request: there an empty configuration means that the tool is not
        // run at all, as requestWithoutConfigurationRunsNoTool() checks.
        QTest::newRow("no configuration") << 0 << "" << "configSucceeded";
    }
    void configuration()
    {
        QFETCH(int, toolExit);
        QFETCH(QString, config);
        QFETCH(QString, event);
        QVERIFY(m_harness->setInstalledPlugin(QStringLiteral("2.0"), kInstallLocation));
        // Mapping the program to a path that does not exist makes the start itself fail, which is
        // another path through the manager than a tool that starts and exits with 1.
        if (toolExit < 0)
            QVERIFY(m_harness->host().host().programs().map(QStringLiteral("ConfigurationTool.exe"),
                                                             QStringLiteral("/nonexistent/configuration-tool")));
        else
            toolExits(toolExit);
        BRTLMaintenanceManager *manager = startManager();
        requestConfig(manager, QStringLiteral("2.0"), config);
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", event}), PolicyWaitMs);
        if (toolExit >= 0) {
            const QList<QJsonObject> tool = started(QStringLiteral("ConfigurationTool.exe"));
            QCOMPARE(tool.size(), 1);
            const QStringList arguments = argumentsOf(tool.first());
            QCOMPARE(arguments.size(), 1);
            // The tool gets exactly one argument in both cases: the file's path, or an empty
            // string when there was nothing to write.
            QCOMPARE(arguments.first().isEmpty(), config.isEmpty());
        }
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
        QVERIFY(started(QStringLiteral("msiexec")).isEmpty());
    }

    // A second install request while the first downloads is refused before it changes the
    // first one's version or configuration; the first one goes on.
    void installRefusedWhileDownloading()
    {
        // The delay keeps the first download running while the second request is handled. It also
        // leaves time for the polling below to see the three-event list before "upgradeSuccess" is
        // added to it.
        serveInstaller(QStringLiteral("Velmora Inc"), 1500);
        msiexecExits(0);
        toolExits(0);
        BRTLMaintenanceManager *manager = startManager();
        LogCapture log;
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QStringLiteral("first"));
        requestInstall(manager, installerUrl(), QStringLiteral("3.0"), QStringLiteral("second"));
        // The second "started" belongs to the refused request: an install request announces itself
        // before it is turned down, unlike a refused configuration request, which emits nothing.
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "started", "upgradeNotAvailable"}), PolicyWaitMs);
        QCOMPARE(manager->pluginVersion(), QStringLiteral("2.0"));
        // One path in the log means that the refused request did not get as far as writing its own
        // configuration file.
        QCOMPARE(log.count(QStringLiteral("Temp Config File Path : ")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_events, (QStringList{"started", "started", "upgradeNotAvailable", "upgradeSuccess", "configSucceeded"}),
            PolicyWaitMs);
        QCOMPARE(started(QStringLiteral("msiexec")).size(), 1);
        QCOMPARE(installerDownloads(), 1);
    }

    // An installer server that takes the request and never answers: the download ends at
    // its bound as a failed upgrade, and the next request is taken.
    void installerServerNeverAnswers()
    {
        // 3600000 ms is an hour, so it is the manager's own time limit that ends the download.
        // PolicyWaitMs has to be longer than that limit for the wait below to succeed.
        m_harness->server().setReply(kInstallerUrlPath, QJsonObject{{"bodyBase64", ""}, {"delayMs", 3600000}});
        // Version 1.0 is there for the second half of the test: the configuration request needs an
        // installed plugin to find the tool.
        QVERIFY(m_harness->setInstalledPlugin(QStringLiteral("1.0"), kInstallLocation));
        msiexecExits(0);
        toolExits(0);
        BRTLMaintenanceManager *manager = startManager();
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QStringLiteral("install's"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "upgradeFailed"}), PolicyWaitMs);
        QCOMPARE(installerDownloads(), 1);
        QVERIFY(started(QStringLiteral("msiexec")).isEmpty());
        QVERIFY(!QFile::exists(BRTLMaintenanceManager::installerPath()));

        // Shows that the timed-out download left the manager idle again. Had it still counted as
        // busy, this request would be refused and no further event would come.
        requestConfig(manager, QStringLiteral("1.0"), QStringLiteral("a=b"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "upgradeFailed", "started", "configSucceeded"}),
                                  PolicyWaitMs);
        // The single run belongs to the configuration request; the failed installation's own
        // configuration must not reach the tool.
        QCOMPARE(started(QStringLiteral("ConfigurationTool.exe")).size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    // A request without configuration after one with: the earlier path is not reused.
    void requestWithoutConfigurationRunsNoTool()
    {
        serveInstaller(QStringLiteral("Velmora Inc"));
        msiexecExits(0);
        toolExits(0);
        BRTLMaintenanceManager *manager = startManager();
        // This first request fails in the download but carries a configuration, so a path has been
        // set that the second request could wrongly pick up.
        requestInstall(manager, installerUrl() + QStringLiteral(".missing"), QStringLiteral("2.0"),
                       QStringLiteral("cfg"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "upgradeFailed"}), PolicyWaitMs);
        LogCapture log;
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "upgradeFailed", "started", "upgradeSuccess"}),
                                  PolicyWaitMs);
        // The message can come after "upgradeSuccess". Waiting for it first means that the manager
        // has already decided about the tool when the next line checks that none was started.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Empty BRTL plugin configuration")), PolicyWaitMs);
        QVERIFY(started(QStringLiteral("ConfigurationTool.exe")).isEmpty());
    }

    // A configuration request while the tool runs is refused without a signal.
    void configurationRefusedWhileToolRuns()
    {
        QVERIFY(m_harness->setInstalledPlugin(QStringLiteral("2.0"), kInstallLocation));
        // The tool runs for a second, so the second request is handled while the first is still
        // being worked on.
        toolExits(0, 1000);
        BRTLMaintenanceManager *manager = startManager();
        LogCapture log;
        requestConfig(manager, QStringLiteral("2.0"), QStringLiteral("one"));
        requestConfig(manager, QStringLiteral("2.0"), QStringLiteral("two"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "configSucceeded"}), PolicyWaitMs);
        QVERIFY(log.contains(QStringLiteral("Setup is already in progress , can NOT take-in new request for config")));
        // Nothing more comes of the refused request.
        requestConfig(manager, QStringLiteral("2.0"), QString());
        // Had the refused request been kept for later, its events would show up here beside those
        // of the third request and the list would be longer.
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "configSucceeded", "started", "configSucceeded"}),
                                  PolicyWaitMs);
        // The runs are those of the first and the third request; "two" was dropped, not postponed.
        QCOMPARE(started(QStringLiteral("ConfigurationTool.exe")).size(), 2);
    }

    // Nothing is installed from a failed download, a foreign signer or an empty address.
    void installationRefused_data()
    {
        QTest::addColumn<QString>("signer");   // empty: the download fails
        QTest::addColumn<bool>("untrusted");
        QTest::addColumn<bool>("emptyUrl");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("download fails") << "" << false << false << QStringList{"started", "upgradeFailed"};
        QTest::newRow("other signer") << "Someone Else" << false << false << QStringList{"started", "upgradeFailed"};
        QTest::newRow("untrusted chain") << "Velmora Inc" << true << false << QStringList{"started", "upgradeFailed"};
        // An empty address is turned down before any work begins, so there is no "started" and the
        // outcome is "upgradeNotAvailable" instead of "upgradeFailed".
        QTest::newRow("empty address") << "Velmora Inc" << false << true << QStringList{"upgradeNotAvailable"};
    }
    void installationRefused()
    {
        QFETCH(QString, signer);
        QFETCH(bool, untrusted);
        QFETCH(bool, emptyUrl);
        QFETCH(QStringList, events);
        // Without a signer no reply is set up for the package's address, and that is what makes
        // the download fail.
        if (!signer.isEmpty())
            serveInstaller(signer, 0, untrusted);
        // msiexec would succeed if it were run, so its absence from the journal comes from the
        // manager's refusal and not from the host.
        msiexecExits(0);
        BRTLMaintenanceManager *manager = startManager();
        requestInstall(manager, emptyUrl ? QString() : installerUrl(), QStringLiteral("2.0"), QStringLiteral("cfg"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, events, PolicyWaitMs);
        QVERIFY(started(QStringLiteral("msiexec")).isEmpty());
        QVERIFY(!QFile::exists(BRTLMaintenanceManager::installerPath()));
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    // A program folder others may write to could have its package swapped before msiexec
    // runs it: nothing is installed, and the package goes.
    void programFolderOpenToOthers()
    {
        serveInstaller(QStringLiteral("Velmora Inc"));
        msiexecExits(0);
        const QString folder = QFileInfo(BRTLMaintenanceManager::installerPath()).absolutePath();
        // The folder is shared with the other tests, so its mode is saved here and has to be put
        // back whatever the outcome.
        const QFileDevice::Permissions before = QFile::permissions(folder);
        QVERIFY(QFile::setPermissions(folder, before | QFileDevice::WriteOther));
        BRTLMaintenanceManager *manager = startManager();
        LogCapture log;
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QStringLiteral("cfg"));
        // Uses qWaitFor() and not a QTRY macro because a failing macro returns from the test at
        // once, which would leave the folder writable by others. The result is kept and checked
        // after the mode is restored.
        const bool ended = QTest::qWaitFor([this] { return m_events.size() >= 2; }, PolicyWaitMs);
        QVERIFY(QFile::setPermissions(folder, before));
        QVERIFY(ended);
        QCOMPARE(m_events, (QStringList{"started", "upgradeFailed"}));
        QVERIFY(log.contains(QStringLiteral("or its folder is writable by other accounts")));
        QVERIFY(started(QStringLiteral("msiexec")).isEmpty());
        QVERIFY(!QFile::exists(BRTLMaintenanceManager::installerPath()));
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    // A link at the package's place leads the download nowhere, whether or not it leads to
    // a file: the entry goes, never what it leads to, and the package lands in its place.
    // (The folder is the executable's, which every test shares: it keeps its mode.)
    void linkAtThePackagesPlace_data()
    {
        QTest::addColumn<bool>("leadsToAFile");
        QTest::newRow("a link to a file") << true;
        QTest::newRow("a link to no file") << false;
    }
    void linkAtThePackagesPlace()
    {
        QFETCH(bool, leadsToAFile);
        serveInstaller(QStringLiteral("Velmora Inc"));
        msiexecExits(0);
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString other = elsewhere.filePath(QStringLiteral("other.file"));
        if (leadsToAFile)
            QVERIFY(writeFile(other, "another file"));
        const QString path = BRTLMaintenanceManager::installerPath();
        // The link is created at the package's path and points to the other file. In the second
        // row that file does not exist, so a download that followed the link would create it.
        QVERIFY(QFile::link(other, path));
        BRTLMaintenanceManager *manager = startManager();
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QString());
        // Waits for the number of events and compares them afterwards, so an unexpected ending is
        // reported at once instead of after the full timeout. The request has no configuration, so
        // "upgradeSuccess" is the last event.
        QTRY_VERIFY_WITH_TIMEOUT(m_events.size() >= 2, PolicyWaitMs);
        QCOMPARE(m_events, (QStringList{"started", "upgradeSuccess"}));
        // Covers both rows: an existing target must still be there, and a missing one must not
        // have been created through the link.
        QCOMPARE(QFileInfo::exists(other), leadsToAFile);
        if (leadsToAFile)
            QCOMPARE(readFile(other), QByteArray("another file"));
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(started(QStringLiteral("msiexec")).size(), 1);
    }

    // msiexec that does not start is a failed installation: the package goes.
    void msiexecDoesNotStart()
    {
        serveInstaller(QStringLiteral("Velmora Inc"));
        // The mapped path does not exist under the host's root, so the process cannot start and
        // there is no exit code to judge.
        QVERIFY(m_harness->host().host().programs().map(QStringLiteral("msiexec"),
                                                         m_harness->host().root() + QStringLiteral("/no-msiexec")));
        BRTLMaintenanceManager *manager = startManager();
        LogCapture log;
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QStringLiteral("cfg"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "upgradeFailed"}), PolicyWaitMs);
        QVERIFY(log.contains(QStringLiteral("Failed to start the Upgrade Installer ")));
        QVERIFY(!QFile::exists(BRTLMaintenanceManager::installerPath()));
        QVERIFY(started(QStringLiteral("ConfigurationTool.exe")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    // A configuration request while an installation downloads is refused: the
    // installation goes on and configures the plugin it installs with its own
    // configuration.
    void configurationRefusedWhileDownloading()
    {
        serveInstaller(QStringLiteral("Velmora Inc"), 1500);
        msiexecExits(0);
        toolExits(0);
        // With 1.0 installed the configuration request would be valid by itself, so the running
        // download is the reason for its refusal.
        QVERIFY(m_harness->setInstalledPlugin(QStringLiteral("1.0"), kInstallLocation));
        BRTLMaintenanceManager *manager = startManager();
        LogCapture log;
        requestInstall(manager, installerUrl(), QStringLiteral("2.0"), QStringLiteral("install's"));
        requestConfig(manager, QStringLiteral("1.0"), QStringLiteral("configuration's"));
        // There is one "started", the installation's: the refused configuration request adds no
        // event.
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "upgradeSuccess", "configSucceeded"}), PolicyWaitMs);
        QVERIFY(log.contains(QStringLiteral("Setup is already in progress , can NOT take-in new request for config")));
        // The refused request named 1.0; reading 2.0 here shows that it did not overwrite the
        // version of the running installation.
        QCOMPARE(manager->pluginVersion(), QStringLiteral("2.0"));
        const QList<QJsonObject> tool = started(QStringLiteral("ConfigurationTool.exe"));
        QCOMPARE(tool.size(), 1);
        QCOMPARE(log.count(QStringLiteral("Temp Config File Path : ")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    void toolNeedsAFullInstallLocation_data()
    {
        QTest::addColumn<QString>("location");
        QTest::newRow("empty") << "";
        QTest::newRow("relative") << "MediaExtension\\";
        // This path starts with a backslash but names no drive, so on Windows it depends on the
        // current drive and does not count as full.
        QTest::newRow("from the current drive's root") << "\\Program Files\\MediaExtension\\";
    }

    // Only a full "InstallLocation" names the tool to run; anything else fails the
    // configuration without running a program.
    void toolNeedsAFullInstallLocation()
    {
        QFETCH(QString, location);
        QVERIFY(m_harness->setInstalledPlugin(QStringLiteral("2.0"), location));
        // The tool would exit with 0 if it were run, so "configFailed" below can come just from
        // the location being rejected.
        toolExits(0);
        BRTLMaintenanceManager *manager = startManager();
        requestConfig(manager, QStringLiteral("2.0"), QStringLiteral("a=b"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events, (QStringList{"started", "configFailed"}), PolicyWaitMs);
        QVERIFY(started(QStringLiteral("ConfigurationTool.exe")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(configFiles().isEmpty(), PolicyWaitMs);
    }

    // Signed addresses and secrets of a policy reply reach no log line: the reply, the
    // plugin's address and its download error are logged masked or without their query.
    void secretsStayOutOfTheLog()
    {
        // With no plugin installed the policy leads to an install request, which takes the address
        // through the download and its error message.
        QVERIFY(m_harness->setInstalledPlugin(QString(), QString()));
        // The secret sits in the query, and the ".missing" path makes the download fail, so the
        // line that reports the failed address gets written.
        const QString url = installerUrl() + QStringLiteral(".missing?sig=s3cr3t");
        m_harness->server().setReply(
            QStringLiteral("AgentAPIGetPolicy"),
            QJsonObject{{"brtlSettings", QJsonObject{{"brtlInstallInfo", QJsonObject{{"downloadUrl", url},
                                                                                     {"version", "2.0"}}}}},
                        {"certificateSecret", "c3rtificate-secret"}});
        LogCapture log;
        QVERIFY(m_harness->startPolicyManager());
        m_harness->announce(QStringLiteral("h-secret"));
        // The message comes at the end of the failed upgrade, so the earlier lines that could hold
        // a secret are in the log by now.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Upgrade failed, will delete downloaded installer")), PolicyWaitMs);
        // These two checks give the ones below their meaning: the lines about the reply and the
        // address were written, so a missing secret is not due to missing lines.
        QVERIFY(log.contains(QStringLiteral("Root:  ")));
        QVERIFY(log.contains(QStringLiteral("Failed to download Installer from ")));
        const QString text = log.allText();
        QVERIFY2(!text.contains(QStringLiteral("s3cr3t")), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("c3rtificate-secret")), qPrintable(text));
    }

    // The module stores the applied hash after a configuration only when the installed
    // plugin is the version the policy asked for.
    void hashStoredWhenVersionsMatch_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("stored");
        QTest::newRow("same version") << "1.2.3" << "h-plugin";
        QTest::newRow("longer version") << "1.2.3.0" << "";
    }
    void hashStoredWhenVersionsMatch()
    {
        QFETCH(QString, requested);
        QFETCH(QString, stored);
        QVERIFY(m_harness->setInstalledPlugin(QStringLiteral("1.2.3"), kInstallLocation));
        toolExits(0);
        QVERIFY(m_harness->startPolicyManager());
        // Sets the hash directly, without a fetch. It has to be there before the configuration
        // ends, because that is when the module decides whether to store it.
        m_harness->policyManager()->setAppliedPolicyHash(QStringLiteral("h-plugin"));
        BRTLMaintenanceManager *manager = startManager();
        LogCapture log;
        requestConfig(manager, requested, QStringLiteral("x"));
        // The mismatch line marks the point where the versions were compared after the
        // configuration; the stored value is read once it has appeared.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral(" ,Is BRTL version mismatch: ")), PolicyWaitMs);
        QCOMPARE(m_harness->host().storedValue(QStringLiteral("policyLastHash")), stored);
        // A second start of the plugin work makes no second manager.
        m_harness->module().startBRTLMaintenanceManager();
        QCOMPARE(m_harness->module().m_brtlMaintenanceManager, manager);
    }
};

VELMORA_TEST(TstBRTLMaintenance, "brtlmaintenance")
#include "tst_brtlmaintenance.moc"
