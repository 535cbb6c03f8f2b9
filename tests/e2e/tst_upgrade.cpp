#include "agentlog.h"
#include "installedagent.h"
#include "testregistry.h"

#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

// The installed agent's maintenance window on a persistent VM: at the window the server
// offers an installer it serves; a signed one goes to msiexec, an unsigned one is deleted,
// and either way the agent restarts itself through "--restart" and runs again. Then a new
// address of the machine reaches the server as an information update.
class TstUpgrade : public QObject {
    Q_OBJECT

    QTemporaryDir m_files;
    InstalledAgent m_signedAgent;
    InstalledAgent m_unsignedAgent;
    InstalledAgent *m_current = nullptr;

    static QJsonObject body(const QJsonObject &entry)
    {
        return QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
    }

    static QStringList reasons(InstalledAgent &agent)
    {
        QStringList list;
        for (const QJsonObject &entry : agent.server().journalFor(QStringLiteral("AgentAPIUpdateInformation")))
            list << body(entry).value(QStringLiteral("updateVmInfoReason")).toString();
        return list;
    }

    static QList<QJsonObject> starts(InstalledAgent &agent, const QString &program)
    {
        QList<QJsonObject> list;
        const QList<QJsonObject> entries =
            vplat::sim::SimHost::open(agent.install().hostRoot()).journal().entries(QStringLiteral("processes"));
        for (const QJsonObject &entry : entries) {
            if (entry.value(QStringLiteral("program")).toString() == program)
                list << entry;
        }
        return list;
    }

    static QStringList arguments(const QJsonObject &start)
    {
        QStringList list;
        for (const QJsonValue &value : start.value(QStringLiteral("arguments")).toArray())
            list << value.toString();
        return list;
    }

    static constexpr double TimeScale = 0.05;
    // The agent arms its check of the window late in its start. The check needs the
    // endpoints, which come a fraction of a second later, and the channel to ask its
    // question on, whose first connection two cores loaded far beyond their count took over
    // 7 s to open under AddressSanitizer: a check that finds no channel only restarts the
    // agent. The window leaves it 20 s and more.
    static constexpr qint64 AgentRoomMs = 20000;

    // The agent against the local server, with the window opening at the first whole
    // minute that leaves the agent its room at this scale: 400 to 460 s away, 20 to 23 s
    // for the agent. The window's question arms a restart 600 s (30 s) away in case no
    // answer comes: the answer, the download and the signature check, a fraction of a
    // second here, must all be done well within it on a loaded machine, or that restart
    // comes first and ends the upgrade.
    void setUpAgent(InstalledAgent &agent, bool signedInstaller)
    {
        m_current = &agent;
        QString error;
        QVERIFY2(agent.setUpVM(TimeScale, &error), qPrintable(error));

        const QString installerFile = m_files.filePath(signedInstaller ? "signed.msi" : "unsigned.msi");
        QFile file(installerFile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("an installer package") > 0);
        file.close();
        if (signedInstaller) {
            QVERIFY(vplat::sim::SimHost::open(agent.install().hostRoot())
                        .trust()
                        .sign(installerFile, QStringLiteral("Velmora Inc")));
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        agent.server().setReply(QStringLiteral("/files/setup.msi"),
                                QJsonObject{{"bodyBase64", QString::fromLatin1(file.readAll().toBase64())}});
        // The first connection's question finds nothing; the window's check finds the
        // installer; the restarted agent's question finds nothing again.
        agent.server().setReply(QStringLiteral("GetUpgradeURL"),
                                QJsonArray{QJsonObject{{"upgradeURL", ""}},
                                           QJsonObject{{"upgradeURL", "{BASE}files/setup.msi?sig=secret"}},
                                           QJsonObject{{"upgradeURL", ""}}});

        // The override names a whole minute: cut to its minute, a time a minute past the
        // room still lies beyond it.
        const int roomSeconds = int(AgentRoomMs / TimeScale / 1000);
        const QByteArray window =
            QTime::currentTime().addSecs(roomSeconds + 60).toString(QStringLiteral("hh:mm AP")).toUtf8();
        QFile override(agent.install().installDir() + QStringLiteral("/override.ini"));
        QVERIFY(override.open(QIODevice::WriteOnly));
        override.write("[control]\nurl=" + agent.server().baseUrl().toString().toUtf8() + "\n[upgrade]\nstarttime="
                       + window + "\nendtime=" + window + "\n");
        override.close();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_files.isValid()); }

    // Each agent ends with its test, whatever its outcome.
    void cleanup() { endAgentOfTest(m_current); }

    void signedInstallerRunsInTheWindow()
    {
        InstalledAgent &agent = m_signedAgent;
        setUpAgent(agent, true);
        const QString installDir = QFileInfo(agent.install().installDir()).canonicalFilePath();
        QVERIFY(agent.installAndRegisterWithToken());

        QTRY_VERIFY_WITH_TIMEOUT(!starts(agent, QStringLiteral("C:\\Windows\\System32\\msiexec.exe")).isEmpty(),
                                 InstalledAgent::kStartBoundMs);
        QCOMPARE(arguments(starts(agent, QStringLiteral("C:\\Windows\\System32\\msiexec.exe")).first()),
                 QStringList({QStringLiteral("/i"), installDir + QStringLiteral("/setup.msi"), QStringLiteral("/qn"),
                              QStringLiteral("/norestart"), QStringLiteral("/l*v+"),
                              installDir + QStringLiteral("/InstallLog/upgrade.log")}));

        // The installer did not replace the service: the fallback, 240 s (12 s) after the
        // installer's start, restarts it, and the agent that comes back reports the
        // automatic restart.
        const QString agentPath = installDir + QStringLiteral("/velmora-agent");
        QTRY_VERIFY_WITH_TIMEOUT(!starts(agent, agentPath).isEmpty(), 120000);
        QCOMPARE(arguments(starts(agent, agentPath).first()), QStringList{QStringLiteral("--restart")});
        QTRY_VERIFY_WITH_TIMEOUT(reasons(agent).contains(QStringLiteral("AGENT_SERVICE_START")),
                                 InstalledAgent::kStartBoundMs);
        // Every line of the download came before the installer's start.
        QVERIFY(agent.waitForLog(QStringLiteral("Upgrade Installer started")));
        QVERIFY(!agent.log().contains(QStringLiteral("sig=secret")));

        // A new address of the card.
        const TestInstall::Result address = agent.install().run(
            QStringLiteral("velmora-hostctl"), {QStringLiteral("--root"), agent.install().hostRoot(),
                                                QStringLiteral("network"), QStringLiteral("address"),
                                                QStringLiteral("eth0"), QStringLiteral("10.0.0.6/24")});
        QVERIFY2(address.exitCode == 0, qPrintable(address.describe()));
        QTRY_VERIFY_WITH_TIMEOUT(reasons(agent).contains(QStringLiteral("IP_ADDRESS_CHANGE")), 60000);
        const QList<QJsonObject> updates = agent.server().journalFor(QStringLiteral("AgentAPIUpdateInformation"));
        QCOMPARE(body(updates.last()).value(QStringLiteral("updateVmInfoReason")).toString(),
                 QStringLiteral("IP_ADDRESS_CHANGE"));
    }

    void unsignedInstallerIsDeleted()
    {
        InstalledAgent &agent = m_unsignedAgent;
        setUpAgent(agent, false);
        const QString installDir = QFileInfo(agent.install().installDir()).canonicalFilePath();
        QVERIFY(agent.installAndRegisterWithToken());

        // The downloaded installer fails its check (the start-up script's check has a line
        // of the same kind), is deleted, and only then the maintenance restart follows.
        QVERIFY(agent.waitForLog(QStringLiteral("setup.msi\"  failed."), InstalledAgent::kStartBoundMs));
        QVERIFY(agent.waitForLog(QStringLiteral("Installer will not be executed.")));
        const QString deleting = QStringLiteral("Upgrade failed, will delete downloaded installer");
        const QString deleted = QStringLiteral("Deleted previous Installer file : ");
        QVERIFY(agent.waitForLog(deleting));
        QVERIFY(agent.waitForLog(deleted));
        const QString log = agent.log();
        QVERIFY(log.indexOf(deleted, log.indexOf(deleting)) >= 0);
        QVERIFY(!QFile::exists(installDir + QStringLiteral("/setup.msi")));
        QVERIFY(starts(agent, QStringLiteral("C:\\Windows\\System32\\msiexec.exe")).isEmpty());

        const QString agentPath = installDir + QStringLiteral("/velmora-agent");
        QTRY_VERIFY_WITH_TIMEOUT(!starts(agent, agentPath).isEmpty(), 90000);
        QCOMPARE(arguments(starts(agent, agentPath).first()), QStringList{QStringLiteral("--restart")});
        QTRY_VERIFY_WITH_TIMEOUT(reasons(agent).contains(QStringLiteral("AGENT_SERVICE_START")),
                                 InstalledAgent::kStartBoundMs);
    }
};

VELMORA_TEST(TstUpgrade, "upgrade")
#include "tst_upgrade.moc"
