#include "logcapture.h"
#include "scriptfixture.h"
#include "scriptmanager/vlscriptmanager.h"
#include "testregistry.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/timescale.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>

namespace {

constexpr int StartUpWaitMs = 20000;

// The module with its start-up script state open; monitoring counts as running, so the
// end of the script leads nowhere further.
class StartUpModule : public TestModule {
public:
    using AgentModule::m_awsVmSelfLink;
    using AgentModule::m_azureVmSelfLink;
    using AgentModule::m_gcpVmSelfLink;
    using AgentModule::m_monitoringStarted;
    using AgentModule::m_startUpScriptManager;
    using AgentModule::m_startUpScriptTimer;

    StartUpModule()
        : TestModule(nullptr)
    {
        m_monitoringStarted = true;
    }
};

QStringList words(const QJsonObject &call)
{
    QStringList result;
    for (const QJsonValue &word : call.value(QStringLiteral("words")).toArray())
        result << word.toString();
    return result;
}

}  // namespace

// The module's start-up script: its arguments, its output log's size limit, its time
// limit and the relay of its status lines.
class TstStartUpScript : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptHost> m_host;
    std::unique_ptr<StartUpModule> m_module;

    QString logPath() const { return O1Path::instance()->getVLScriptsLogPath() + QStringLiteral("/VLStartUp.ps1.log"); }

    // VLStartUp.ps1 in the agent's scripts folder, signed by the publisher.
    bool writeScript(const QByteArray &text)
    {
        const QString path = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLStartUp.ps1");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return false;
        file.close();
        return m_host->host().trust().sign(path, QStringLiteral("Velmora Inc"));
    }

    void start()
    {
        m_module->initVLStartUpScriptManager();
        m_module->startVLStartUpScript();
    }

    static QList<QJsonObject> calls() { return vplat::Host::instance().journal().entries(QStringLiteral("powershell")); }

    QByteArray waitForGate() const
    {
        return "n=0; while [ ! -e '" + m_host->gate(QStringLiteral("startup")).toUtf8()
               + "' ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done\n";
    }

    // Everything the module was sent before this call has reached it.
    void deliverPending()
    {
        bool delivered = false;
        QMetaObject::invokeMethod(m_module.get(), [&delivered] { delivered = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(delivered, StartUpWaitMs);
    }

private Q_SLOTS:
    void init()
    {
        m_host = std::make_unique<ScriptHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
        // Ten minutes stay ten minutes unless a test shortens them.
        vplat::setTimeScale(1.0);
        m_module = std::make_unique<StartUpModule>();
    }

    void cleanup()
    {
        m_module.reset();
        m_host.reset();
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QStringList>("selfLinks");   // GCP, AWS, Azure
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("provider, GCP before AWS")
            << QStringLiteral("onprem") << QStringList{"gcp-link", "aws-link", ""}
            << QStringList{"-providerType", "onprem", "-Cloud", "GCP"};
        QTest::newRow("AWS before Azure") << QString() << QStringList{"", "aws-link", "azure-link"}
                                          << QStringList{"-Cloud", "AWS"};
        QTest::newRow("Azure") << QString() << QStringList{"", "", "azure-link"} << QStringList{"-Cloud", "AZURE"};
        QTest::newRow("none") << QString() << QStringList{"", "", ""} << QStringList{};
    }

    // The script gets the provider and the first known cloud; its status line becomes a
    // configuration status; a run that ends in time stops the timer.
    void arguments()
    {
        QFETCH(QString, provider);
        QFETCH(QStringList, selfLinks);
        QFETCH(QStringList, expected);

        QVERIFY(writeScript("printf '%s\\n' '{\"operationStatus\":\"Success\",\"operationDetail\":\"done\"}'\n"));
        m_module->m_cloudProviderType = provider;
        m_module->m_gcpVmSelfLink = selfLinks.at(0);
        m_module->m_awsVmSelfLink = selfLinks.at(1);
        m_module->m_azureVmSelfLink = selfLinks.at(2);
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        LogCapture log;
        start();
        QVERIFY(m_module->m_startUpScriptTimer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("VLStartUp.ps1 successfully Finished")), StartUpWaitMs);
        QVERIFY(log.contains(QStringLiteral("VLStartUp.ps1 : Execution started")));
        QVERIFY(!m_module->m_startUpScriptTimer.isActive());
        QCOMPARE(calls().size(), 1);
        QCOMPARE(words(calls().first()), expected);
        QTRY_COMPARE_WITH_TIMEOUT(statuses.size(), 1, StartUpWaitMs);
        QCOMPARE(statuses.first(), (QList<QVariant>{"StartUpScript", "Success", "done", ""}));
    }

    void logSizeLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("kept");

        QTest::newRow("exactly 2 MiB") << qint64(0x200000) << true;
        QTest::newRow("one byte more") << qint64(0x200001) << false;
    }

    void logSizeLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, kept);

        QVERIFY(writeScript("echo fresh\n"));
        QFile log(logPath());
        QVERIFY(log.open(QIODevice::WriteOnly));
        QVERIFY(log.write(QByteArray(size, 'o')) == size);
        log.close();
        LogCapture capture;
        start();
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("successfully Finished")), StartUpWaitMs);
        QCOMPARE(QFileInfo(logPath()).size(), (kept ? size : 0) + 6);
    }

    // The time limit ends the run: the script is killed and no finished signal follows.
    // The limit is brought forward once the stand-in runs, so the kill meets a live run.
    void timeLimitKillsTheScript()
    {
        QVERIFY(writeScript("n=0; while [ ! -e '" + m_host->gate(QStringLiteral("never")).toUtf8()
                            + "' ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done\n"));
        LogCapture log;
        start();
        QCOMPARE(m_module->m_startUpScriptTimer.remainingTime() > 590000, true);
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, StartUpWaitMs);
        m_module->m_startUpScriptTimer.start(1);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Startup script timed out before completion")), StartUpWaitMs);
        QCOMPARE(::kill(pid_t(calls().first().value(QStringLiteral("pid")).toInteger()), 0), -1);
        QCOMPARE(errno, ESRCH);
        // A later run, the sentinel, reports; the killed one never did.
        QVERIFY(writeScript("exit 0\n"));
        m_module->startVLStartUpScript();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("successfully Finished")), StartUpWaitMs);
        QCOMPARE(log.count(QStringLiteral("successfully Finished")), 1);
        QVERIFY(!log.contains(QStringLiteral("failed with Error Code")));
    }

    // A start while a run goes on is refused; the refusal ends the run and the timer.
    void startDuringARun()
    {
        QVERIFY(writeScript("n=0; while [ ! -e '" + m_host->gate(QStringLiteral("never")).toUtf8()
                            + "' ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done\n"));
        LogCapture log;
        start();
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, StartUpWaitMs);
        m_module->startVLStartUpScript();
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains(QStringLiteral("Startup script not executed......proceeding for custom script")), StartUpWaitMs);
        QVERIFY(log.contains(QStringLiteral("Scripts is already running")));
        QVERIFY(!m_module->m_startUpScriptTimer.isActive());
        QCOMPARE(::kill(pid_t(calls().first().value(QStringLiteral("pid")).toInteger()), 0), -1);
        QCOMPARE(errno, ESRCH);
    }

    // The provider type is the server's text: one that reads like a parameter name still
    // reaches the script as the provider's value, and the cloud as its own parameter.
    void providerThatReadsLikeAParameterName()
    {
        QVERIFY(writeScript("exit 0\n"));
        m_module->m_cloudProviderType = QStringLiteral("-Cloud");
        m_module->m_gcpVmSelfLink = QStringLiteral("gcp-link");
        LogCapture log;
        start();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("VLStartUp.ps1 successfully Finished")), StartUpWaitMs);
        const QJsonObject started = vplat::Host::instance().journal().entries(QStringLiteral("processes")).last();
        QStringList arguments;
        for (const QJsonValue &argument : started.value(QStringLiteral("arguments")).toArray())
            arguments << argument.toString();
        QCOMPARE(arguments.mid(4), (QStringList{"-providerType", "'-Cloud'", "-Cloud", "'GCP'"}));
        QCOMPARE(words(calls().first()), (QStringList{"-providerType", "-Cloud", "-Cloud", "GCP"}));
    }

    // The finish of a run is on its way when the run's time limit ends it and a later
    // start runs the script again: that finish is not the later run's, which goes on; the
    // start-up goes on once per run.
    void lateFinishOfATimedOutRun()
    {
        QVERIFY(writeScript("exit 0\n"));
        const QString continued = QStringLiteral("VMAgentModule::performPostStartupScriptActivity");
        LogCapture log;
        start();
        QVERIFY(m_module->m_startUpScriptManager->waitForFinished(StartUpWaitMs));
        m_module->onVLStartUpScriptTimeout();
        QVERIFY(writeScript(waitForGate()));
        m_module->startVLStartUpScript();
        deliverPending();

        QCOMPARE(log.count(continued), 1);
        QVERIFY(log.contains(QStringLiteral("Late event of an earlier start-up script run ignored")));
        QVERIFY(m_module->m_startUpScriptTimer.isActive());
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 2, StartUpWaitMs);
        QCOMPARE(::kill(pid_t(calls().last().value(QStringLiteral("pid")).toInteger()), 0), 0);
        QVERIFY(ScriptHost::open(m_host->gate(QStringLiteral("startup"))));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(continued), 2, StartUpWaitMs);
        deliverPending();
        QCOMPARE(log.count(continued), 2);
        QVERIFY(!m_module->m_startUpScriptTimer.isActive());
    }

    void relay_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("reported");   // empty: nothing

        QTest::newRow("status and detail") << QStringLiteral("{\"operationStatus\":\"Success\",\"operationDetail\":\"x\"}")
                                           << QStringList{"StartUpScript", "Success", "x", ""};
        QTest::newRow("all three, line end")
            << QStringLiteral("{\"operationStatus\":\"Error\",\"operationDetail\":\"d\",\"statusInfo\":\"i\"}\n")
            << QStringList{"StartUpScript", "Error", "d", "i"};
        QTest::newRow("non-string detail") << QStringLiteral("{\"operationStatus\":\"Progress\",\"operationDetail\":5}")
                                           << QStringList{"StartUpScript", "Progress", "", ""};
        QTest::newRow("no status") << QStringLiteral("{\"operationDetail\":\"x\"}") << QStringList{};
        QTest::newRow("numeric status") << QStringLiteral("{\"operationStatus\":1}") << QStringList{};
        QTest::newRow("empty status") << QStringLiteral("{\"operationStatus\":\"\"}") << QStringList{};
        QTest::newRow("not JSON") << QStringLiteral("Success") << QStringList{};
        QTest::newRow("array") << QStringLiteral("[{\"operationStatus\":\"Success\"}]") << QStringList{};
        QTest::newRow("empty") << QString() << QStringList{};
    }

    void relay()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, reported);

        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        m_module->onVLStartUpScriptOutputAvailable(output);
        if (reported.isEmpty()) {
            QCOMPARE(statuses.size(), 0);
        } else {
            QCOMPARE(statuses.size(), 1);
            QStringList texts;
            for (const QVariant &value : statuses.first())
                texts << value.toString();
            QCOMPARE(texts, reported);
        }
    }
};

VELMORA_TEST(TstStartUpScript, "startupscript")
#include "tst_startupscript.moc"
