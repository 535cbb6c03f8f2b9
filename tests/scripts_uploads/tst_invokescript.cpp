#include "logcapture.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "scriptfixture.h"
#include "scriptmanager/vlscriptmanager.h"
#include "testregistry.h"
#include "trustedcontrolserver.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/timescale.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/types.h>

namespace {

// A script's limit is half an hour: at this scale a minute and a half, so a download and
// a script start on a loaded machine never meet it. The test that wants the limit brings
// it forward.
constexpr double InvokeTimeScale = 0.05;
// A script's run to its last status, inside its limit: beside a busy process per core and
// 32 sanitized tests one took 26 s.
constexpr int InvokeWaitMs = 80000;

// The maintenance manager with its restart fallback open to the tests.
class InvokeMaintenance : public O1MaintenanceManager {
public:
    using O1MaintenanceManager::m_restartTimer;
    using O1MaintenanceManager::O1MaintenanceManager;
};

// Opens the stored request and the limit's timer to the tests, and puts a maintenance manager in
// place whose restart timer can be read.
class InvokeModule : public TestModule {
public:
    using AgentModule::m_invokeScriptRequest;
    using AgentModule::m_invokeScriptTimer;

    // Its checks come only when a test calls them: held off as the fixture's module holds
    // its own.
    InvokeModule()
        : TestModule(nullptr)
    {
        // Both pointers name one object: code that goes through the base's m_maintenanceManager
        // and a test that uses m_maintenance see the same timers.
        m_maintenanceManager = m_maintenance = new InvokeMaintenance(this);
        m_maintenance->setTimersHeldOff(true);
    }

    InvokeMaintenance *m_maintenance = nullptr;
};

// The parameters the script was started with, from a journal entry. An entry without "words" gives
// an empty list too, so a caller has to make sure that there was a run at all.
QStringList invokeCallWords(const QJsonObject &call)
{
    QStringList result;
    for (const QJsonValue &word : call.value(QStringLiteral("words")).toArray())
        result << word.toString();
    return result;
}

// The form the module expects: Base64 of the 32 raw digest bytes (44 characters), not of their hex
// text.
QString invokeDigest(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toBase64());
}

// Replaces the downloaded script the moment the module has computed its digest: after
// the module's checks, before the runner's.
QString g_invokeReplacePath;
QtMessageHandler g_invokePreviousHandler = nullptr;
// Uses the module's own log line as the hook, so the test depends on that wording. The file is
// rewritten before the message is passed on, while the code that logged it is still waiting in the
// call.
void invokeReplacingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!g_invokeReplacePath.isEmpty() && message.contains(QLatin1String("Computed file sha256 hash to Base64"))) {
        QFile file(g_invokeReplacePath);
        if (file.open(QIODevice::WriteOnly))
            file.write("printf 'changed\\n'\n");
        // Disarms the hook after one replacement. The test also reads the empty path as proof that
        // the log line came by.
        g_invokeReplacePath.clear();
    }
    // Null until the installing test has stored the handler it got back; a message that arrives
    // before that is dropped here.
    if (g_invokePreviousHandler)
        g_invokePreviousHandler(type, context, message);
}

}  // namespace

// The invoke-script action against the local control server over real TLS: the status
// sequence, every refusal and check, the literal parameters, the log excerpt, the time
// limit with the maintenance check it moves, and the clean-up.
class TstInvokeScript : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptHost> m_host;
    // Members are destroyed in reverse order, so a module still alive at the end goes before the
    // server and the host it uses.
    std::unique_ptr<devcontrol::DevControlServer> m_server;
    // The server's folder: a reply's "bodyFile" is a name in here.
    QTemporaryDir m_files;
    std::unique_ptr<InvokeModule> m_module;
    QByteArray m_script = ScriptHost::stepsScript();
    // Of the served file as signed: the signature lies in the file.
    QByteArray m_signed;

    QString url(const QString &path) const { return m_server->baseUrl().resolved(QUrl(path)).toString(); }
    // One fixed name, whatever the URL's file is called: "/files/slow.ps1" lands here as well.
    static QString downloaded() { return O1Path::instance()->getDownloadPath() + QStringLiteral("/InvokeScript.ps1"); }
    // Exists only from a script's start until the module has read and removed it, so its presence
    // also tells that a run has begun.
    static QString scriptLog()
    {
        return O1Path::instance()->getVLScriptsLogPath() + QStringLiteral("/InvokeScript.ps1.log");
    }
    // The journal keeps the starts of earlier tests, so a test notes the size beforehand and looks
    // only at what follows.
    static QList<QJsonObject> calls() { return vplat::Host::instance().journal().entries(QStringLiteral("powershell")); }

    // Writes the file, signs it unless the signer is empty, and only then has the server offer it.
    // A failed check returns from here before the reply is set.
    void serve(const QString &path, const QString &fileName, const QByteArray &content, const QString &signer)
    {
        QFile file(m_files.filePath(fileName));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();
        if (!signer.isEmpty())
            QVERIFY(m_host->host().trust().sign(file.fileName(), signer));
        // Read back after signing, so that the digest request() sends by default is that of the
        // bytes the server hands out. Other files leave m_signed alone.
        if (fileName == QLatin1String("script.ps1")) {
            QVERIFY(file.open(QIODevice::ReadOnly));
            m_signed = file.readAll();
        }
        m_server->setReply(path, QJsonObject{{"bodyFile", fileName}});
    }

    // A valid request for script.ps1 with the given changes laid over it. Null removes a member
    // and any other value replaces or adds one: a null "scriptCertificateSubject" is missing from
    // the JSON, while a "scriptDownloadHash" of "" is present but empty. The digest comes from
    // m_signed, so script.ps1 must have been served first.
    QString request(const QJsonObject &changes = {}) const
    {
        QJsonObject body{{"scriptDownloadPath", url(QStringLiteral("/files/script.ps1"))},
                         {"scriptCertificateSubject", "Script Signer"},
                         {"scriptDownloadHash", invokeDigest(m_signed)}};
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().isNull())
                body.remove(it.key());
            else
                body.insert(it.key(), it.value());
        }
        return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    // operationDetail, then statusInfo when it is not empty, of every report so far.
    static QStringList reports(const QSignalSpy &spy)
    {
        // Details and infos share one flat list, so positions count both: a run that ends with
        // exit code 1 adds "INVOKESCRIPT_COMMAND_FAILED" and then "Exit code 1: bad\n". The
        // started and completed reports carry no info, which is why tests can skip them with
        // mid().
        QStringList result;
        for (const QList<QVariant> &status : spy) {
            // Put into the list instead of checked here, so that the caller's comparison fails and
            // shows it.
            if (status.at(0).toString() != QLatin1String("InvokeScript"))
                result << QStringLiteral("wrong type");
            result << status.at(2).toString();
            if (!status.at(3).toString().isEmpty())
                result << status.at(3).toString();
        }
        return result;
    }
    // True once a closing status has come: FAILED, SUCCEEDED or TIMEDOUT. Download and execution
    // statuses lack the "INVOKESCRIPT_COMMAND" prefix. A refused request's FAILED counts as well,
    // and so does one of an earlier request, so the spy must be cleared before a second wait.
    static bool ended(const QSignalSpy &spy)
    {
        for (const QList<QVariant> &status : spy) {
            const QString detail = status.at(2).toString();
            if (detail != QLatin1String("INVOKESCRIPT_COMMAND_STARTED") && detail.startsWith(QLatin1String("INVOKESCRIPT_COMMAND")))
                return true;
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_host = std::make_unique<ScriptHost>();
        QVERIFY(m_host->isValid());
        ScriptHost::setTimeScale(InvokeTimeScale);
        QVERIFY(m_host->mapProgramsToStub());
        QVERIFY(m_files.isValid());
        QString error;
        m_server = startTrustedControlServer(m_files.path(), &error);
        QVERIFY2(m_server, qPrintable(error));
        // Comes before any data function runs: outcomes_data() derives digests from the m_signed
        // this sets.
        serve(QStringLiteral("/files/script.ps1"), QStringLiteral("script.ps1"), m_script, QStringLiteral("Script Signer"));
        serve(QStringLiteral("/files/other.ps1"), QStringLiteral("other.ps1"), m_script + "\n",
              QStringLiteral("Other Signer"));
        // The same signed file, so the default digest and signer still fit; the delay keeps the
        // download open while a second request is made.
        m_server->setReply(QStringLiteral("/files/slow.ps1"), QJsonObject{{"bodyFile", "script.ps1"}, {"delayMs", 1500}});
        // An hour's delay stands for a server that never answers: the transfer bound has to end
        // the download long before.
        m_server->setReply(QStringLiteral("/files/unanswered.ps1"),
                           QJsonObject{{"bodyFile", "script.ps1"}, {"delayMs", 3600000}});
        serve(QStringLiteral("/files/setup.msi"), QStringLiteral("setup.msi"), "agent installer\n",
              QStringLiteral("Velmora Inc"));
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_host.reset();
    }

    // Runs for each data row too, so no stored request, timer or thread reaches the next one.
    void init()
    {
        m_module = std::make_unique<InvokeModule>();
        m_module->initPatchAndInvokeScriptManagers();
    }

    // The module goes first, so that it no longer works with the files removed here. The script is
    // still there after a failed check, which leaves the download in place.
    void cleanup()
    {
        m_module.reset();
        QFile::remove(downloaded());
        QFile::remove(scriptLog());
    }

    void outcomes_data()
    {
        QTest::addColumn<QJsonObject>("changes");   // of the request; null removes a member
        QTest::addColumn<QStringList>("expected");  // after "STARTED", "DOWNLOAD_STARTED", "DOWNLOAD_COMPLETED"
        QTest::addColumn<QStringList>("words");     // the script's words; ["-"]: never ran
        QTest::addColumn<bool>("fileLeft");

        const QString failed = QStringLiteral("INVOKESCRIPT_COMMAND_FAILED");
        const QString executing = QStringLiteral("INVOKESCRIPT_EXECUTION_STARTED");
        const QString succeeded = QStringLiteral("INVOKESCRIPT_COMMAND_SUCCEEDED");
        // The quote would end a single-quoted PowerShell string, and the printf would then run as
        // a command. Passed literally, the whole text is one word and comes out unchanged.
        const QString injection = QStringLiteral("x'; printf pwned; '");
        QTest::newRow("two literal parameters")
            << QJsonObject{{"parameter1", "out:" + injection}, {"parameter2", "-Force"}}
            << QStringList{executing, succeeded, injection + "\n"} << QStringList{"out:" + injection, "-Force"} << false;
        // An empty parameter is left out and not passed as an empty word, so "out:two" is the
        // script's first.
        QTest::newRow("only parameter2") << QJsonObject{{"parameter1", ""}, {"parameter2", "out:two"}}
                                         << QStringList{executing, succeeded, "two\n"} << QStringList{"out:two"} << false;
        QTest::newRow("no log") << QJsonObject{} << QStringList{executing, succeeded} << QStringList{} << false;
        // 1499 letters and the newline make 1500 bytes. The excerpt is the first 1000, so the
        // newline at the end is not in it.
        QTest::newRow("1500-byte log") << QJsonObject{{"parameter1", "out:" + QString(1499, 'a')}}
                                       << QStringList{executing, succeeded, QString(1000, 'a')}
                                       << QStringList{"out:" + QString(1499, 'a')} << false;
        QTest::newRow("exit 1") << QJsonObject{{"parameter1", "out:bad"}, {"parameter2", "exit:1"}}
                                << QStringList{executing, failed, "Exit code 1: bad\n"}
                                << QStringList{"out:bad", "exit:1"} << false;
        // The request is refused only after the download, so the script stays on disk though it
        // never ran.
        QTest::newRow("no subject") << QJsonObject{{"scriptCertificateSubject", QJsonValue::Null}}
                                    << QStringList{failed, "Received empty scriptCertificateSubject"}
                                    << QStringList{"-"} << true;
        QTest::newRow("wrong signer") << QJsonObject{{"scriptCertificateSubject", "Other Signer"}}
                                      << QStringList{failed, "Script certificate verification failed"}
                                      << QStringList{"-"} << true;
        QTest::newRow("no digest") << QJsonObject{{"scriptDownloadHash", ""}}
                                   << QStringList{failed, "Received empty scriptDownloadHash"} << QStringList{"-"}
                                   << true;
        // The right digest in the wrong encoding: 64 hex digits where the Base64 text is expected.
        QTest::newRow("digest in hex")
            << QJsonObject{{"scriptDownloadHash",
                            QString::fromLatin1(QCryptographicHash::hash(m_signed, QCryptographicHash::Sha256).toHex())}}
            << QStringList{failed, "Script hash mismatch"} << QStringList{"-"} << true;
        // Swaps the case of the letters and leaves digits and signs as they are. Base64 tells "a"
        // from "A", so a comparison that ignores case would accept a different digest.
        QString swapped = invokeDigest(m_signed);
        for (QChar &c : swapped)
            c = c.isUpper() ? c.toLower() : c.toUpper();
        QTest::newRow("digest in other case") << QJsonObject{{"scriptDownloadHash", swapped}}
                                              << QStringList{failed, "Script hash mismatch"} << QStringList{"-"} << true;
    }

    void outcomes()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, words);
        QFETCH(bool, fileLeft);

        // Connected before the request, since the first reports are sent during the call itself.
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        const qsizetype before = calls().size();
        m_module->onInvokeScriptAction(request(changes));
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        QCOMPARE(reports(statuses), QStringList({"INVOKESCRIPT_COMMAND_STARTED", "INVOKESCRIPT_DOWNLOAD_STARTED",
                                                 "INVOKESCRIPT_DOWNLOAD_COMPLETED"})
                                        + expected);
        const QList<QJsonObject> runs = calls().mid(before);
        // Without this a check that reports a failure but runs the script all the same would pass
        // unnoticed.
        if (words == QStringList{"-"}) {
            QVERIFY(runs.isEmpty());
        } else {
            QCOMPARE(runs.size(), 1);
            QCOMPARE(invokeCallWords(runs.first()), words);
        }
        QCOMPARE(QFile::exists(downloaded()), fileLeft);
        QVERIFY(!QFile::exists(scriptLog()));
        // A limit left running would strike after the end and could hit a later script.
        QVERIFY(!m_module->m_invokeScriptTimer.isActive());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::newRow("no URL") << QStringLiteral("{\"scriptCertificateSubject\":\"Script Signer\"}");
        QTest::newRow("empty URL") << QStringLiteral("{\"scriptDownloadPath\":\"\"}");
        // Text that does not parse ends like a missing URL, with "Empty download url".
        QTest::newRow("not JSON") << QStringLiteral("scriptDownloadPath=https://x/y.ps1");
    }

    // Refused at once, the stored request kept.
    void refusals()
    {
        QFETCH(QString, payload);
        // A mark no request here contains: if the refused payload were stored before its check,
        // the mark would be gone.
        m_module->m_invokeScriptRequest = QStringLiteral("{\"kept\":true}");
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        m_module->onInvokeScriptAction(payload);
        // Compared without a turn of the event loop: the refusal has to be complete when the call
        // returns.
        QCOMPARE(reports(statuses),
                 (QStringList{"INVOKESCRIPT_COMMAND_STARTED", "INVOKESCRIPT_COMMAND_FAILED", "Empty download url"}));
        QCOMPARE(m_module->m_invokeScriptRequest, QStringLiteral("{\"kept\":true}"));
        QVERIFY(!m_module->m_invokeScriptDownloadThread);
    }

    // A request during a download is refused and does not change what that download is
    // checked against; one during a run is refused too.
    void busy()
    {
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        // The gate file does not exist yet, so the script holds at its first step until the test
        // creates it.
        const QString first = request({{"scriptDownloadPath", url(QStringLiteral("/files/slow.ps1"))},
                                       {"parameter1", "wait:" + m_host->gate(QStringLiteral("invoke"))}});
        m_module->onInvokeScriptAction(first);
        // Differs in the signer: were it stored, the first download would fail its certificate
        // check.
        m_module->onInvokeScriptAction(request({{"scriptCertificateSubject", "Other Signer"}}));
        // The first two entries are the first request's STARTED and DOWNLOAD_STARTED.
        QCOMPARE(reports(statuses).mid(2), (QStringList{"INVOKESCRIPT_COMMAND_STARTED", "INVOKESCRIPT_COMMAND_FAILED",
                                                        "Previous download in progress"}));
        QCOMPARE(m_module->m_invokeScriptRequest, first);

        // ended() is no use here, as the refused request's FAILED is already in the spy.
        QTRY_COMPARE_WITH_TIMEOUT(reports(statuses).count("INVOKESCRIPT_EXECUTION_STARTED"), 1, InvokeWaitMs);
        statuses.clear();
        m_module->onInvokeScriptAction(request());
        QCOMPARE(reports(statuses), (QStringList{"INVOKESCRIPT_COMMAND_STARTED", "INVOKESCRIPT_COMMAND_FAILED",
                                                 "Previous script is still running"}));
        QCOMPARE(m_module->m_invokeScriptRequest, first);
        QVERIFY(ScriptHost::open(m_host->gate(QStringLiteral("invoke"))));
        QTRY_VERIFY_WITH_TIMEOUT(reports(statuses).contains("INVOKESCRIPT_COMMAND_SUCCEEDED"), InvokeWaitMs);
    }

    // A failed download reports the downloader's text and ends its thread, so the next
    // request is taken; a server that never answers fails it at the transfer bound. The
    // signed address's query never reaches the log.
    void downloadFailure_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::newRow("not found") << "/files/missing.ps1" << "Not Found";
        QTest::newRow("never answered") << "/files/unanswered.ps1" << "Operation canceled";
    }
    void downloadFailure()
    {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        LogCapture log;
        m_module->onInvokeScriptAction(
            request({{"scriptDownloadPath", url(path + QStringLiteral("?sig=s3cr3t"))}}));
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        // The status is sent before the thread is gone, so the thread's end needs a wait of its
        // own.
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->m_invokeScriptDownloadThread, InvokeWaitMs);
        // Shows that the address was logged at all; without it the missing query would prove
        // nothing.
        QVERIFY2(log.contains(path), qPrintable(log.allText()));
        QVERIFY2(!log.allText().contains(QLatin1String("s3cr3t")), qPrintable(log.allText()));
        const QStringList seen = reports(statuses);
        QCOMPARE(seen.mid(0, 3), (QStringList{"INVOKESCRIPT_COMMAND_STARTED", "INVOKESCRIPT_DOWNLOAD_STARTED",
                                              "INVOKESCRIPT_COMMAND_FAILED"}));
        // The three statuses and the downloader's text, with nothing after the failure.
        QCOMPARE(seen.size(), 4);
        QVERIFY2(seen.at(3).contains(text), qPrintable(seen.at(3)));
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->m_invokeScriptDownloadThread, InvokeWaitMs);
        statuses.clear();
        m_module->onInvokeScriptAction(request());
        QTRY_VERIFY_WITH_TIMEOUT(reports(statuses).contains("INVOKESCRIPT_COMMAND_SUCCEEDED"), InvokeWaitMs);
    }

    // A file changed after the module's checks is not run: the runner checks it again.
    void replacedAfterCheck()
    {
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        // Armed before the handler goes in, so the first matching message finds the path.
        g_invokeReplacePath = downloaded();
        g_invokePreviousHandler = qInstallMessageHandler(invokeReplacingHandler);
        const qsizetype before = calls().size();
        m_module->onInvokeScriptAction(request());
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        // Put back before the comparisons, because a failed one leaves the function at once.
        qInstallMessageHandler(g_invokePreviousHandler);
        // The file really was replaced at the hook; otherwise the refusal below would have another
        // cause.
        QVERIFY(g_invokeReplacePath.isEmpty());
        // Follows DOWNLOAD_COMPLETED directly: no execution is reported for a script the runner
        // turned down.
        QCOMPARE(reports(statuses).mid(3), (QStringList{"INVOKESCRIPT_COMMAND_FAILED",
                                                        "Script not executed due to unknown error"}));
        QCOMPARE(calls().size(), before);
    }

    // No parameters run the script without any, never with an earlier request's.
    void parametersDoNotCarryOver()
    {
        // Both requests must go to one module, since only there could the first one's parameters
        // survive.
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        m_module->onInvokeScriptAction(request({{"parameter1", "out:a"}, {"parameter2", "out:b"}}));
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        statuses.clear();
        m_module->onInvokeScriptAction(request());
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        QCOMPARE(invokeCallWords(calls().last()), QStringList());
    }

    // An earlier "InvokeScript.ps1" that cannot be removed refuses the request: nothing is
    // downloaded into it, nor run in the download's place.
    void previousScriptCannotGo()
    {
        // A folder with something in it cannot be removed as a file, whatever rights the tests run
        // with.
        QVERIFY(QDir().mkpath(downloaded() + QStringLiteral("/inside")));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        m_module->onInvokeScriptAction(request());
        const QStringList seen = reports(statuses);
        // Removed before the comparison can return early: cleanup() removes only a file and would
        // leave the folder to the following tests.
        QVERIFY(QDir(downloaded()).removeRecursively());
        QCOMPARE(seen, (QStringList{"INVOKESCRIPT_COMMAND_STARTED", "INVOKESCRIPT_COMMAND_FAILED",
                                    "Previous script file could not be removed"}));
        QVERIFY(!m_module->m_invokeScriptDownloadThread);
    }

    // A persistent machine's maintenance check waits for the upgrade URL when a script with
    // a 30-minute limit starts: the check stays maintenance, so the upgrade it finds is
    // launched as the nightly one, and no restart, the fallback's included, comes before
    // the script's limit.
    void maintenanceCheckWaitsForTheScript()
    {
        QTemporaryDir program;
        QVERIFY(program.isValid());
        InvokeMaintenance *maintenance = m_module->m_maintenance;
        maintenance->setProgramFolder(program.path());
        maintenance->setExecutablePath(program.filePath(QStringLiteral("velmora-agent")));
        maintenance->initialize(QString());
        // Without the endpoints the check would restart the agent and not ask for an upgrade.
        m_module->m_serviceEndpointsReceived = true;
        QSignalSpy upgradeChecks(m_module.get(), &AgentModule::checkForUpgradeAvailability);
        QSignalSpy autoUpgrade(maintenance, &O1MaintenanceManager::agentAutoUpgrade);
        QSignalSpy failed(maintenance, &O1MaintenanceManager::upgradeFailed);
        QSignalSpy restarts(maintenance, &O1MaintenanceManager::serviceMaintenanceRestart);
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);

        maintenance->onMaintenanceCheck();
        QCOMPARE(upgradeChecks.size(), 1);
        // The message that asks for the URL is out; from here the manager waits for the answer
        // with its restart fallback running.
        maintenance->onWebsocketMessageSent();
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        m_module->onInvokeScriptAction(request({{"maximumTime", 30},
                                                {"parameter1", "wait:" + m_host->gate(QStringLiteral("held"))}}));
        QTRY_VERIFY_WITH_TIMEOUT(reports(statuses).contains("INVOKESCRIPT_EXECUTION_STARTED"), InvokeWaitMs);
        // Starting the script has postponed maintenance by its limit, yet the check under way
        // still counts. Otherwise the launch below would be taken for one outside the window and
        // end in upgradeFailed.
        QVERIFY(maintenance->isItMaintenanceTime());
        maintenance->onStartAgentUpgrade(url(QStringLiteral("/files/setup.msi")));
        QTRY_COMPARE_WITH_TIMEOUT(autoUpgrade.size(), 1, InvokeWaitMs);
        QCOMPARE(failed.size(), 0);

        // The fallback the launch armed, read before the time since the request, so that
        // their sum can only err late: it comes no sooner than the script's limit.
        QVERIFY(maintenance->m_restartTimer.isActive());
        const qint64 left = maintenance->m_restartTimer.remainingTime();
        const qint64 elapsed = sinceRequest.elapsed();
        // 1800000 ms at the scale of 0.05 are 90000 ms. With 5000 ms gone since the request, the
        // fallback must have at least 84999 ms left; the one millisecond allows for rounding.
        const qint64 limit = vplat::scaledMs(qint64(1800000));
        QVERIFY2(elapsed + left >= limit - 1, qPrintable(QStringLiteral("%1 + %2").arg(elapsed).arg(left)));
        QCOMPARE(restarts.size(), 0);
        QVERIFY(ScriptHost::open(m_host->gate(QStringLiteral("held"))));
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        QCOMPARE(restarts.size(), 0);
        // The manager still points to the program folder, which goes when this function returns,
        // before cleanup() removes the module.
        maintenance->stop();
    }

    void timeLimit_data()
    {
        QTest::addColumn<int>("maintenanceLeftMs");   // unscaled; -1: not running
        QTest::addColumn<int>("maintenanceMs");       // unscaled interval afterwards
        // 20 minutes are less than the script's 30, so the check moves to 30; the 40 of the next
        // row already lie behind the limit and stay. A timer that is not running is started with
        // the limit.
        QTest::newRow("20 minutes left") << 1200000 << 1800000;
        QTest::newRow("40 minutes left") << 2400000 << 2400000;
        QTest::newRow("not running") << -1 << 1800000;
    }

    // "maximumTime" 30: the script's limit, the maintenance check moved behind it when it
    // would come sooner; the limit ends the run with the output so far.
    void timeLimit()
    {
        QFETCH(int, maintenanceLeftMs);
        QFETCH(int, maintenanceMs);
        // The timer is started by hand, without initialize(), so the time left is exactly the
        // row's.
        QTimer &maintenance = m_module->m_maintenanceManager->maintenanceTimer();
        if (maintenanceLeftMs >= 0)
            maintenance.start(int(vplat::scaledMs(qint64(maintenanceLeftMs))));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        const qsizetype before = calls().size();
        m_module->onInvokeScriptAction(request({{"maximumTime", 30},
                                                {"parameter1", "out:begun"},
                                                {"parameter2", "wait:" + m_host->gate(QStringLiteral("never"))}}));
        // The log file appears with the run, so by now the limit is set and maintenance has been
        // moved.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(scriptLog()), InvokeWaitMs);
        QCOMPARE(m_module->m_invokeScriptTimer.interval(), int(vplat::scaledMs(qint64(1800000))));
        QVERIFY(maintenance.isActive());
        // The interval, not the remaining time, which has already shrunk by the wait above.
        QCOMPARE(maintenance.interval(), int(vplat::scaledMs(qint64(maintenanceMs))));
        // Starts the limit's own timer again with 1 ms, so the real time-out path runs without the
        // 90 s wait.
        m_module->m_invokeScriptTimer.start(1);
        QTRY_VERIFY_WITH_TIMEOUT(ended(statuses), InvokeWaitMs);
        // Skips the four reports up to EXECUTION_STARTED. What the script printed before the limit
        // is still delivered.
        QCOMPARE(reports(statuses).mid(4), (QStringList{"INVOKESCRIPT_COMMAND_TIMEDOUT", "begun\n"}));
        // Signal 0 sends nothing and only asks whether the process exists. -1 means that it was
        // ended and also reaped, since a zombie would still be found.
        QCOMPARE(::kill(pid_t(calls().at(before).value(QStringLiteral("pid")).toInteger()), 0), -1);
        QVERIFY(!QFile::exists(downloaded()));
        QVERIFY(!QFile::exists(scriptLog()));
    }
};

// The class with Q_OBJECT is defined in a source file, so its generated moc code has to be
// included below it.
VELMORA_TEST(TstInvokeScript, "invokescript")
#include "tst_invokescript.moc"
