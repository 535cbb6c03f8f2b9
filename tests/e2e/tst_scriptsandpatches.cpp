#include "agentlog.h"
#include "installedagent.h"
#include "networkbound.h"
#include "testregistry.h"

#include "vplat/sim/simhost.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The installed agent runs a script the control server names over the channel, after
// checking its signer and digest, and installs patches, reporting each step.
class TstScriptsAndPatchesE2e : public QObject {
    Q_OBJECT

    // The script's and the installation's limits (half an hour) are a minute and a half
    // here, and the channel's check (a minute) three seconds: longer than a script run on a
    // loaded machine.
    static constexpr double TimeScale = 0.05;
    // The script's download and each status are a new TLS connection or a request of
    // their own, each cut at the agent's bound on network work: at this scale the least
    // one, which a loaded sanitizer run's handshake outlasted (a download cut after 6 s
    // beside one busy process per core, and the run reported as failed). A step that
    // failed is not tried again, so the agent gets the first connections' bound, and a
    // wait for a step's statuses outlasts it.
    static constexpr int StepWaitMs = int(velmora::test::kFirstConnectionsBoundMs) + 60000;

    InstalledAgent m_agent;

    // Whether the agent answered the channel request: it has taken it on.
    bool answered(const QString &messageId)
    {
        for (const QJsonObject &entry : m_agent.server().journal()) {
            const QJsonObject headers = entry.value(QStringLiteral("headers")).toObject();
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("WS-RECV")
                && headers.value(QStringLiteral("Message-Type")).toString() == QLatin1String("Response")
                && headers.value(QStringLiteral("Message-Id")).toString() == messageId)
                return true;
        }
        return false;
    }

    // operationDetail and statusInfo of the agent's configuration statuses of that type, in
    // the order of their "apiTimestamp": each status is a request of its own, and two of
    // them may reach the server in either order, so the server orders them by that stamp.
    QList<QStringList> configStatuses(const QString &configType)
    {
        QList<QPair<qint64, QStringList>> stamped;
        for (const QJsonObject &entry : m_agent.server().journalFor(QStringLiteral("AgentAPIConfigStatus"))) {
            const QJsonObject body = QJsonDocument::fromJson(entry.value(QStringLiteral("body")).toString().toUtf8()).object();
            if (body.value(QStringLiteral("configType")).toString() == configType)
                stamped << qMakePair(body.value(QStringLiteral("apiTimestamp")).toString().toLongLong(),
                                     QStringList{body.value(QStringLiteral("operationDetail")).toString(),
                                                 body.value(QStringLiteral("statusInfo")).toString()});
        }
        std::stable_sort(stamped.begin(), stamped.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        QList<QStringList> result;
        for (const auto &status : std::as_const(stamped))
            result << status.second;
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        m_agent.setLeastNetworkBoundMs(velmora::test::kFirstConnectionsBoundMs);
        QVERIFY2(m_agent.setUpVM(TimeScale, &error, QStringLiteral("52:54:00:12:34:58"), QStringLiteral("10.0.0.7")), qPrintable(error));
    }

    void cleanup() { printAgentLogIfFailed(m_agent); }

    void cleanupTestCase() { m_agent.tearDown(); }

    void invokeScriptAndInstallPatches()
    {
        devcontrol::DevControlServer &server = m_agent.server();
        QVERIFY(m_agent.installAndRegisterWithToken());
        QVERIFY(m_agent.waitForChannelReady());

        // A script that prints its words, signed for the server's subject.
        QTemporaryDir files;
        QVERIFY(files.isValid());
        QFile script(files.filePath(QStringLiteral("invoke.ps1")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n");
        script.close();
        auto host = vplat::sim::SimHost::open(m_agent.install().hostRoot());
        QVERIFY(host.trust().sign(script.fileName(), QStringLiteral("E2E Script Signer")));
        QVERIFY(script.open(QIODevice::ReadOnly));
        const QByteArray signedScript = script.readAll();
        script.close();
        server.setReply(QStringLiteral("/files/invoke.ps1"), QJsonObject{{"rawBody", QString::fromUtf8(signedScript)}});

        const QString injection = QStringLiteral("x'; Write-Output pwned; '");
        const QString invoke = server.sendChannelRequest(
            QStringLiteral("InvokeScript"),
            {{"scriptDownloadPath", server.baseUrl().resolved(QUrl(QStringLiteral("/files/invoke.ps1"))).toString()},
             {"scriptCertificateSubject", "E2E Script Signer"},
             {"scriptDownloadHash",
              QString::fromLatin1(QCryptographicHash::hash(signedScript, QCryptographicHash::Sha256).toBase64())},
             {"maximumTime", 30},
             {"parameter1", injection}});
        QVERIFY(!invoke.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(answered(invoke), StepWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(configStatuses(QStringLiteral("InvokeScript")).size(), 5, StepWaitMs);
        QCOMPARE(configStatuses(QStringLiteral("InvokeScript")),
                 (QList<QStringList>{{"INVOKESCRIPT_COMMAND_STARTED", ""},
                                     {"INVOKESCRIPT_DOWNLOAD_STARTED", ""},
                                     {"INVOKESCRIPT_DOWNLOAD_COMPLETED", ""},
                                     {"INVOKESCRIPT_EXECUTION_STARTED", ""},
                                     {"INVOKESCRIPT_COMMAND_SUCCEEDED", "arg:" + injection + "\n"}}));

        const QString install =
            server.sendChannelRequest(QStringLiteral("InstallPatches"), {{"patchParameters", QJsonObject{{"maximumTime", 30}}}});
        QVERIFY(!install.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(answered(install), StepWaitMs);
        // The patch information and the status are two posts, and either may land first.
        QTRY_VERIFY_WITH_TIMEOUT(!server.journalFor(QStringLiteral("AgentAPIPatchesInfo")).isEmpty()
                                     && !configStatuses(QStringLiteral("OSPatches")).isEmpty(),
                                 StepWaitMs);
        QCOMPARE(configStatuses(QStringLiteral("OSPatches")),
                 (QList<QStringList>{{"PATCH_COMMAND_SUCCEEDED", "No patches are installed on this platform"}}));
        const QJsonObject patches = QJsonDocument::fromJson(
            server.journalFor(QStringLiteral("AgentAPIPatchesInfo")).first().value(QStringLiteral("body")).toString().toUtf8())
                                        .object();
        QCOMPARE(patches.value(QStringLiteral("patchInfoType")).toString(), QStringLiteral("PENDING"));
        QVERIFY(patches.contains(QStringLiteral("patchInfo")));
    }
};

VELMORA_TEST(TstScriptsAndPatchesE2e, "scriptsandpatches")
#include "tst_scriptsandpatches.moc"
