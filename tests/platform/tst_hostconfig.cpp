/*
 * Checks HostConfig::load by writing a platform.ini into a temporary folder, building a process
 * environment by hand, loading both and comparing the resulting fields and warnings. Functions
 * ending in _data supply rows of input and expected result, and the function of the same name
 * without the suffix runs once per row. The last test also installs the loaded configuration in
 * the process-wide Host and asks whether it is ready, with faults injected through a simulated
 * host the class shares. That host is set up before the first test, and its faults are cleared
 * after each run.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using vplat::HostConfig;
using vplat::HostMode;

class TstHostConfig : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_hostDir;
    // SimHost gets its value at construction here, but the host the tests use is set up in
    // initTestCase. Declared after m_hostDir, it is destroyed first, while the folder object still
    // exists.
    vplat::sim::SimHost m_host = vplat::sim::SimHost::open(QString());

private Q_SLOTS:
    // Qt Test calls this once before the first test; if the QVERIFY fails, the tests are not run.
    void initTestCase()
    {
        // Its fault points make a platform.ini that is there fail to read.
        QVERIFY(installTemporarySimHost(m_hostDir, m_host));
    }

    // Runs after each test function and after each data row, so a fault injected for one row
    // cannot make the next row fail.
    void cleanup() { QVERIFY(m_host.faults().clear()); }

    // Each row gives the file's values, the environment's values and then the fields expected from
    // load, in the order of the columns.
    void precedence_data()
    {
        QTest::addColumn<QVariantMap>("ini");   // "group/key" -> value; empty map: no file
        QTest::addColumn<QVariantMap>("env");
        // The mode travels as a plain int; precedence() casts config.mode the same way before it
        // compares.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("hostRoot");  // relative to the ini folder; "@" = as given
        QTest::addColumn<double>("scale");
        QTest::addColumn<QString>("aws");
        // Only the number of warnings is checked here; linesNotTakenAreNamed compares full texts.
        QTest::addColumn<int>("warnings");
        QTest::addColumn<qint64>("leastBound");
        QTest::addColumn<qint64>("leastChildBound");

        const QString defAws = QStringLiteral("169.254.169.254");
        QTest::newRow("no file, no env") << QVariantMap{} << QVariantMap{} << int(HostMode::Linux) << QString()
                                         << 1.0 << defAws << 0 << qint64(0) << qint64(0);
        // The relative root "host" is expected to come back as a path inside the folder that holds
        // the ini, not relative to the working directory.
        QTest::newRow("file only")
            << QVariantMap{{"platform/mode", "simulated"}, {"platform/hostRoot", "host"},
                           {"platform/timeScale", "0.01"}, {"metadata/aws", "127.0.0.1:8001"},
                           {"platform/leastNetworkBoundMs", "5000"}, {"platform/leastChildProgramBoundMs", "3000"}}
            << QVariantMap{} << int(HostMode::Simulated) << QStringLiteral("host") << 0.01
            << QStringLiteral("127.0.0.1:8001") << 0 << qint64(5000) << qint64(3000);
        // The environment overrides all six settings of the file, for instance a time scale of
        // 0.01 by 0.5 and a network bound of 5000 by 700.
        QTest::newRow("env wins")
            << QVariantMap{{"platform/mode", "simulated"}, {"platform/hostRoot", "host"},
                           {"platform/timeScale", "0.01"}, {"metadata/aws", "127.0.0.1:8001"},
                           {"platform/leastNetworkBoundMs", "5000"}, {"platform/leastChildProgramBoundMs", "3000"}}
            << QVariantMap{{"VELMORA_PLATFORM", "linux"}, {"VELMORA_HOST_ROOT", "/tmp/other"},
                           {"VELMORA_TIME_SCALE", "0.5"}, {"VELMORA_METADATA_AWS", "127.0.0.1:9"},
                           {"VELMORA_LEAST_NETWORK_BOUND_MS", "700"}, {"VELMORA_LEAST_CHILD_PROGRAM_BOUND_MS", "400"}}
            << int(HostMode::Linux) << QStringLiteral("@/tmp/other") << 0.5 << QStringLiteral("127.0.0.1:9") << 0
            << qint64(700) << qint64(400);
        // Case and outer blanks of the mode are ignored. As the mode ends up simulated, the AWS
        // host expected is the simulated machine's name, not the link-local address.
        QTest::newRow("mode case and blanks") << QVariantMap{{"platform/mode", " Simulated "}} << QVariantMap{}
                                              << int(HostMode::Simulated) << QString() << 1.0
                                              << QStringLiteral("aws.metadata.internal") << 0
                                              << qint64(0) << qint64(0);
        // Seven bad values make seven warnings: four in the file (mode, time scale and both
        // bounds) and three in the environment. A bad environment value therefore does not hide
        // the bad file value under it, and both are reported while the default stands.
        QTest::newRow("bad values keep defaults")
            << QVariantMap{{"platform/mode", "windows"}, {"platform/timeScale", "-2"},
                           {"platform/leastNetworkBoundMs", "-5"}, {"platform/leastChildProgramBoundMs", "-1"}}
            << QVariantMap{{"VELMORA_TIME_SCALE", "fast"}, {"VELMORA_LEAST_NETWORK_BOUND_MS", "5s"},
                           {"VELMORA_LEAST_CHILD_PROGRAM_BOUND_MS", "2s"}}
            << int(HostMode::Linux) << QString() << 1.0 << defAws << 7 << qint64(0) << qint64(0);
        // The "@" marks a path to compare unchanged, because QTemporaryDir::filePath does not
        // accept absolute paths.
        QTest::newRow("absolute root in file") << QVariantMap{{"platform/hostRoot", "/srv/host"}} << QVariantMap{}
                                               << int(HostMode::Linux) << QStringLiteral("@/srv/host") << 1.0
                                               << defAws << 0 << qint64(0) << qint64(0);
    }

    // Turns a row into a real ini file and an environment, loads them once and compares each
    // expected column.
    void precedence()
    {
        QFETCH(QVariantMap, ini);
        QFETCH(QVariantMap, env);
        QFETCH(int, mode);
        QFETCH(QString, hostRoot);
        QFETCH(double, scale);
        QFETCH(QString, aws);
        QFETCH(int, warnings);
        QFETCH(qint64, leastBound);
        QFETCH(qint64, leastChildBound);

        QTemporaryDir dir;
        const QString iniPath = dir.filePath(QStringLiteral("platform.ini"));
        // With an empty map nothing is written, so load meets a missing file rather than an empty
        // one.
        if (!ini.isEmpty()) {
            // QSettings writes its changes out when it is destroyed at the end of this block, so
            // the file is complete before load reads it. Moving the object to function scope would
            // lose that order.
            QSettings settings(iniPath, QSettings::IniFormat);
            // The part of the key before the slash becomes the ini group: "platform/mode" is
            // stored as mode under [platform].
            for (auto it = ini.cbegin(); it != ini.cend(); ++it)
                settings.setValue(it.key(), it.value());
        }
        // A default-constructed QProcessEnvironment is empty, so variables set for the test run
        // itself cannot leak into the result.
        QProcessEnvironment environment;
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            environment.insert(it.key(), it.value().toString());

        const HostConfig config = HostConfig::load(iniPath, environment);
        QCOMPARE(int(config.mode), mode);
        // Three cases: an empty value stays empty, "@/srv/host" becomes "/srv/host", and "host"
        // becomes the path of host inside the temporary folder.
        const QString expectedRoot = hostRoot.isEmpty()          ? QString()
                                     : hostRoot.startsWith('@') ? hostRoot.mid(1)
                                                                 : dir.filePath(hostRoot);
        QCOMPARE(config.hostRoot, expectedRoot);
        // QCOMPARE compares doubles with a small relative tolerance, so the conversion from text
        // need not be exact to the last bit.
        QCOMPARE(config.timeScale, scale);
        QCOMPARE(config.metadataAws, aws);
        QCOMPARE(config.warnings.size(), warnings);
        QCOMPARE(config.leastNetworkBoundMs, leastBound);
        QCOMPARE(config.leastChildProgramBoundMs, leastChildBound);
    }

    // A line the parser would join to the next is named and left out; the next line and
    // the rest of the file stand. A key given twice is named, the last one standing.
    void linesNotTakenAreNamed()
    {
        QTemporaryDir dir;
        const QString iniPath = dir.filePath(QStringLiteral("platform.ini"));
        // Written as raw bytes because QSettings would escape the backslash and could not store
        // the same key twice.
        QFile file(iniPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("[platform]\nhostRoot=/srv/host\\\nmode=simulated\ntimeScale=2\ntimeScale=0.5\n") > 0);
        file.close();
        const HostConfig config = HostConfig::load(iniPath, QProcessEnvironment());
        QCOMPARE(config.mode, HostMode::Simulated);
        QCOMPARE(config.hostRoot, QString());
        QCOMPARE(config.timeScale, 0.5);
        // Both the texts and their order are fixed: the line left out comes before the repeated
        // key.
        QCOMPARE(config.warnings,
                 (QStringList{QStringLiteral("platform.ini: holds a line its parser did not take (line 2); the settings "
                                             "it did take stand"),
                              QStringLiteral("platform.ini: gives a key again, the last one stands: "
                                             "platform/timeScale (line 5)")}));
    }

    // The rows vary where the mode comes from, since the default metadata hosts depend on the mode
    // that wins.
    void metadataDefaults_data()
    {
        QTest::addColumn<QVariantMap>("ini");
        QTest::addColumn<QVariantMap>("env");
        QTest::addColumn<QStringList>("hosts");  // aws, azure, gcp

        // AWS and Azure share one link-local address, while Google's own host is already a name
        // and so appears in both lists.
        const QStringList cloud{"169.254.169.254", "169.254.169.254", "metadata.google.internal"};
        const QStringList names{"aws.metadata.internal", "azure.metadata.internal", "metadata.google.internal"};
        QTest::newRow("Linux mode: the clouds' own") << QVariantMap{} << QVariantMap{} << cloud;
        QTest::newRow("simulated by the file: names") << QVariantMap{{"platform/mode", "simulated"}} << QVariantMap{}
                                                      << names;
        QTest::newRow("simulated by the environment: names")
            << QVariantMap{} << QVariantMap{{"VELMORA_PLATFORM", "simulated"}} << names;
        // The defaults follow the mode after the environment has overridden the file, not the one
        // the file asks for.
        QTest::newRow("Linux by the environment over a simulated file")
            << QVariantMap{{"platform/mode", "simulated"}} << QVariantMap{{"VELMORA_PLATFORM", "linux"}} << cloud;
        // A host given stands in either mode, an address as well.
        QTest::newRow("simulated, hosts given")
            << QVariantMap{{"platform/mode", "simulated"}, {"metadata/aws", "169.254.169.254"}}
            << QVariantMap{{"VELMORA_METADATA_GCP", "127.0.0.1:9"}}
            << QStringList{"169.254.169.254", "azure.metadata.internal", "127.0.0.1:9"};
    }

    // The simulated machine's metadata hosts are names, for its DNS table to decide; Linux
    // mode keeps the clouds' own.
    void metadataDefaults()
    {
        QFETCH(QVariantMap, ini);
        QFETCH(QVariantMap, env);
        QFETCH(QStringList, hosts);
        QTemporaryDir dir;
        const QString iniPath = dir.filePath(QStringLiteral("platform.ini"));
        if (!ini.isEmpty()) {
            QSettings settings(iniPath, QSettings::IniFormat);
            for (auto it = ini.cbegin(); it != ini.cend(); ++it)
                settings.setValue(it.key(), it.value());
        }
        QProcessEnvironment environment;
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            environment.insert(it.key(), it.value().toString());
        const HostConfig config = HostConfig::load(iniPath, environment);
        // The extra parentheses keep the commas inside the braces from being read as separators of
        // the macro's arguments.
        QCOMPARE((QStringList{config.metadataAws, config.metadataAzure, config.metadataGcp}), hosts);
    }

    // The built-in hosts: defaults without the group, a value of the file (trimmed)
    // otherwise, an empty one keeps the default.
    void builtinHosts()
    {
        QTemporaryDir dir;
        const QString iniPath = dir.filePath(QStringLiteral("platform.ini"));
        // Loaded before the file exists, so these values are the plain defaults; crashReportHost
        // is compared with them again below.
        const HostConfig defaults = HostConfig::load(iniPath, QProcessEnvironment());
        QCOMPARE(defaults.controlHost, QStringLiteral("control.velmora.example"));
        QCOMPARE(defaults.crashReportHost, QStringLiteral("crashes.velmora.example"));
        QCOMPARE(defaults.minidumpHost, QStringLiteral("minidumps.velmora.example"));
        {
            // The braces end the life of the QSettings object, which writes the file before the
            // second load.
            QSettings settings(iniPath, QSettings::IniFormat);
            settings.setValue(QStringLiteral("builtin/controlHost"), QStringLiteral(" 127.0.0.1:8443 "));
            settings.setValue(QStringLiteral("builtin/minidumpHost"), QStringLiteral("localhost:9000"));
            settings.setValue(QStringLiteral("builtin/crashReportHost"), QString());
        }
        const HostConfig config = HostConfig::load(iniPath, QProcessEnvironment());
        QCOMPARE(config.controlHost, QStringLiteral("127.0.0.1:8443"));
        QCOMPARE(config.minidumpHost, QStringLiteral("localhost:9000"));
        QCOMPARE(config.crashReportHost, defaults.crashReportHost);
        // An empty value falls back to the default silently, unlike a malformed number or mode,
        // which adds a warning.
        QVERIFY(config.warnings.isEmpty());
    }

    // The rows pair what lies at the ini's path with an optional injected fault. Only a missing
    // file and one that reads normally leave the host ready.
    void platformIniThatDoesNotRead_data()
    {
        QTest::addColumn<QString>("file");        // what lies at the path: "file", "large file", "folder" or "none"
        QTest::addColumn<QString>("operation");   // the fault point that fails, if any
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("ready");
        QTest::newRow("not there") << "none" << QString() << 0 << true;
        QTest::newRow("read") << "file" << QString() << 0 << true;
        QTest::newRow("an I/O error") << "file" << "readPlatformIni" << int(vplat::ErrorIoDevice) << false;
        QTest::newRow("access denied") << "file" << "readPlatformIni" << int(vplat::ErrorAccessDenied) << false;
        QTest::newRow("no handle left") << "file" << "readPlatformIni" << int(vplat::ErrorNotEnoughMemory) << false;
        QTest::newRow("beyond the bound") << "large file" << QString() << 0 << false;
        QTest::newRow("a folder at its place") << "folder" << QString() << 0 << false;
        // The code is 0, yet the fault is still injected, because the test decides by the
        // operation's name and not by the code.
        QTest::newRow("its parser's copy goes") << "file" << "parseIniCopy" << 0 << false;
    }

    // A platform.ini that is there and does not read may name other hosts than the built-in
    // ones: the host is not ready, naming the file, even with the host root in the
    // environment (as the service's runner gives it). Only one that is not there leaves
    // the defaults.
    void platformIniThatDoesNotRead()
    {
        QFETCH(QString, file);
        QFETCH(QString, operation);
        QFETCH(int, code);
        QFETCH(bool, ready);
        QTemporaryDir dir;
        const QString iniPath = dir.filePath(HostConfig::iniFileName());
        const QByteArray text("[builtin]\ncontrolHost=127.0.0.1:4443\n");
        if (file == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(iniPath));
        } else if (file != QLatin1String("none")) {
            // Both file kinds start with the same valid text. The large one adds a comment line
            // holding kMaxIniBytes characters, which alone takes it past the bound, so its size is
            // what makes it fail.
            QFile ini(iniPath);
            QVERIFY(ini.open(QIODevice::WriteOnly) && ini.write(text) == text.size());
            if (file == QLatin1String("large file"))
                QVERIFY(ini.write("; " + QByteArray(int(HostConfig::kMaxIniBytes), 'x') + '\n') > 0);
        }
        // The read fault belongs to the "host" facility and carries this row's path; the parser's
        // fault belongs to "files" and carries no arguments.
        if (operation == QLatin1String("readPlatformIni"))
            QVERIFY(m_host.faults().inject(QStringLiteral("host"), operation, {{"path", iniPath}}, code));
        else if (!operation.isEmpty())
            QVERIFY(m_host.faults().inject(QStringLiteral("files"), operation, {}, code));
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("VELMORA_HOST_ROOT"), m_host.root());

        const HostConfig config = HostConfig::load(iniPath, environment);
        // The root from the environment is kept even when the file fails, so a missing root cannot
        // be the reason for a host that is not ready.
        QCOMPARE(config.hostRoot, m_host.root());
        // A copy is taken before the install below replaces the configuration. The guard also
        // restores it when a failing QCOMPARE returns early, so later tests in the process keep
        // their host.
        const HostConfig installed = vplat::Host::instance().config();
        const auto restore = qScopeGuard([&installed] { vplat::Host::install(installed); });
        vplat::Host::install(config);
        QString error;
        QCOMPARE(vplat::Host::instance().checkReady(&error), ready);
        if (ready) {
            // Of the two rows that end ready, the one with a file must show the host written in it
            // and the one without must show the built-in default.
            QCOMPARE(config.controlHost, file == QLatin1String("file") ? QStringLiteral("127.0.0.1:4443")
                                                                      : QStringLiteral("control.velmora.example"));
        } else {
            QVERIFY2(error.contains(iniPath), qPrintable(error));
        }
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// here, after the definition.
VELMORA_TEST(TstHostConfig, "hostconfig")
#include "tst_hostconfig.moc"
