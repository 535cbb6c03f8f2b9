#include "agentlog.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/codes.h"
#include "vplat/sim/simhost.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QVariantMap>
#include <QtDebug>

#include <memory>

// The installed, registered virtual desktop started while the files of its registration (the
// override file that names its control server, the vault's key files, the passphrase file,
// the settings store) are there and do not read, or the look at their folder fails: the
// service stays up without registering, writes nothing over them, and a stop ends it; it
// reads them again at its slow pace and, once they read, starts with the registration it
// had, with the override's control server. The rows share one registered machine: each
// leaves it stopped with its files as they were, and counts the lines its own starts add.
class TstUnreadVaultE2e : public QObject {
    Q_OBJECT

    // The registration and its channel's Ready at a scale that leaves the agent's steps
    // room on a loaded machine.
    static constexpr double TimeScale = 0.02;
    // The starts that meet the files unread run faster: the start's reads of 30 s take
    // 0.3 s, the slow pace of 5 minutes 3 s, and a row waits for two of its reads.
    static constexpr double UnreadTimeScale = 0.01;

    std::unique_ptr<InstalledAgent> m_agent;

    // The scale of the agent's next start.
    static bool setTimeScale(InstalledAgent &agent, double scale)
    {
        QSettings ini(agent.install().installDir() + QStringLiteral("/platform.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("platform/timeScale"), QString::number(scale));
        ini.sync();
        return ini.status() == QSettings::NoError;
    }

    static QStringList methodsFrom(InstalledAgent &agent, qsizetype from)
    {
        QStringList methods;
        // The close of the channel of before may come in after its service stopped.
        for (const QJsonObject &entry : agent.server().journal().mid(from)) {
            const QString method = entry.value(QStringLiteral("method")).toString();
            if (method != QLatin1String("WS-CLOSE"))
                methods << method;
        }
        return methods;
    }

    // The machine, registered and stopped, its next start at the unread starts' scale;
    // registered anew after a row that failed, which may have left it in any state. One
    // that does not come up fails the row, whose clean-up prints its log and ends it.
    InstalledAgent *registeredMachine()
    {
        if (m_agent)
            return m_agent.get();
        m_agent = std::make_unique<InstalledAgent>();
        InstalledAgent &agent = *m_agent;
        QString error;
        if (!agent.setUpVM(TimeScale, &error)) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
        const bool registered =
            agent.installAndRegisterWithToken() && agent.waitForChannelReady()
            && agent.agent({QStringLiteral("--stop")}).exitCode == 0
            && QTest::qWaitFor([&agent] { return agent.serviceState() == vplat::ServiceStopped; }, 60000)
            && agent.server().journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size() == 1
            && setTimeScale(agent, UnreadTimeScale);
        return registered ? &agent : nullptr;
    }

private Q_SLOTS:
    void cleanup()
    {
        if (m_agent && QTest::currentTestFailed()) {
            printAgentLogIfFailed(*m_agent);
            m_agent->tearDown();
            m_agent.reset();
        }
    }

    void cleanupTestCase()
    {
        if (m_agent)
            m_agent->tearDown();
        m_agent.reset();
    }

    void backOnceTheVaultReads_data()
    {
        // Under the data folder, or the override file beside the agent; empty: every file read.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("code");
        // The look at the file's folder fails: the system finds no file, and says why not.
        // The file is moved away for the fault's length.
        QTest::addColumn<bool>("folderLookFails");
        const int denied = int(vplat::ErrorAccessDenied);
        QTest::newRow("every file") << QString() << denied << false;
        QTest::newRow("override file") << "override.ini" << int(vplat::ErrorIoDevice) << false;
        QTest::newRow("passphrase file") << "UserSettings/sec.store" << denied << false;
        QTest::newRow("settings store") << "UserSettings/VelmoraUserClientSettings.store" << denied << false;
        QTest::newRow("passphrase file, its folder's look fails with an I/O error")
            << "UserSettings/sec.store" << int(vplat::ErrorIoDevice) << true;
        QTest::newRow("settings store, its folder's search refused")
            << "UserSettings/VelmoraUserClientSettings.store" << denied << true;
    }

    void backOnceTheVaultReads()
    {
        QFETCH(QString, file);
        QFETCH(int, code);
        QFETCH(bool, folderLookFails);
        InstalledAgent *const machine = registeredMachine();
        QVERIFY(machine);
        InstalledAgent &agent = *machine;

        // The path as the agent names it: the installation folder ends in "/" before the name.
        const QString overridePath =
            QFileInfo(agent.install().installDir()).canonicalFilePath() + QStringLiteral("//override.ini");
        const bool overrideFile = file == QLatin1String("override.ini");
        const QString dataFolder = agent.install().hostRoot() + QStringLiteral("/ProgramData/VelmoraAgent/");
        const QString path = file.isEmpty() ? QString() : overrideFile ? overridePath : dataFolder + file;
        // The first file the start meets that does not read.
        const QString named = file.isEmpty() || overrideFile ? QStringLiteral("override file ") + overridePath
                              : file.endsWith(QLatin1String("sec.store")) ? QStringLiteral("passphrase file ") + path
                                                                          : QStringLiteral("settings store ") + path;
        QByteArray bytes;
        if (!path.isEmpty()) {
            QFile stored(path);
            QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(path));
            bytes = stored.readAll();
        }
        const QString away = agent.install().hostRoot() + QStringLiteral("/away");
        if (folderLookFails)
            QVERIFY(QFile::rename(path, away));
        vplat::sim::SimHost::Faults &faults = agent.host().faults();
        QVariantMap match;
        if (!path.isEmpty())
            match.insert(QStringLiteral("path"), path);
        QVERIFY(faults.inject(QStringLiteral("files"), QStringLiteral("readRegularFile"), match, code, 1000000));
        const QString waiting = QStringLiteral("the agent does not register and reads them again every 5 minutes");
        const QString slowRead = QStringLiteral("next read in 5 minutes");
        // The override file comes first: once it reads, the start goes on and reads the rest.
        const QString started =
            file.isEmpty() || overrideFile
                ? QStringLiteral("The override file was read, the start goes on")
                : QStringLiteral("The registration's files were read, the agent starts with its stored registration");
        const QString notRead = QStringLiteral("The registration's files could not be read (the ") + named
                                + QStringLiteral("), the agent does not register");
        // The lines the machine's earlier starts wrote.
        QVERIFY(agent.waitForLogWritersToEnd());
        const QString logBefore = agent.log();
        const qsizetype waitingBefore = logBefore.count(waiting);
        const qsizetype notReadBefore = logBefore.count(notRead);
        const qsizetype startedBefore = logBefore.count(started);
        const qsizetype atStart = agent.server().journal().size();
        // A stop while the start waits ends the service.
        QCOMPARE(agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(agent.waitForLog(waiting, InstalledAgent::kStartBoundMs, waitingBefore + 1));
        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
        QVERIFY(agent.waitForLog(notRead, 60000, notReadBefore + 1));

        // The first run may have read at the slow pace before its stop: one read more.
        QVERIFY(agent.waitForLogWritersToEnd());
        const qsizetype slowReadsBefore = agent.log().count(slowRead);
        QCOMPARE(agent.agent({QStringLiteral("--start")}).exitCode, 0);
        QVERIFY(agent.waitForLog(waiting, InstalledAgent::kStartBoundMs, waitingBefore + 2));
        // A read at the slow pace: the service is still there, nothing reached the server,
        // and the file is as it was.
        QVERIFY(agent.waitForLog(slowRead, 60000, slowReadsBefore + 1));
        QCOMPARE(agent.serviceState(), vplat::ServiceRunning);
        QCOMPARE(methodsFrom(agent, atStart), QStringList());
        QCOMPARE(agent.log().count(started), startedBefore);
        if (folderLookFails) {
            // Nothing was written in its place.
            QVERIFY(!QFileInfo::exists(path));
            QVERIFY(QFile::rename(away, path));
        }
        if (!path.isEmpty()) {
            QFile stored(path);
            QVERIFY(stored.open(QIODevice::ReadOnly));
            QCOMPARE(stored.readAll(), bytes);
        }

        QVERIFY(faults.clear());
        QVERIFY(agent.waitForLog(started, 60000, startedBefore + 1));
        QTRY_VERIFY_WITH_TIMEOUT(methodsFrom(agent, atStart).contains(QStringLiteral("WS-OPEN")),
                                 InstalledAgent::kStartBoundMs);
        QCOMPARE(agent.server().journalFor(QStringLiteral("AgentAPIRegisterVMWithToken")).size(), 1);
        QCOMPARE(agent.serviceState(), vplat::ServiceRunning);

        QCOMPARE(agent.agent({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(agent.serviceState(), vplat::ServiceStopped, 60000);
    }
};

VELMORA_TEST(TstUnreadVaultE2e, "unreadvault")
#include "tst_unreadvault.moc"
