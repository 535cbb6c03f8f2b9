/*
 * Runs an agent module's patch installation and patch-information scripts on a stubbed host and
 * checks the timers, status reports, log lines, journalled calls and files they leave. Each test
 * gets a fresh host and module from init, writes a signed shell script as VLPatches.ps1 and then
 * calls the module directly. Results come back through the event loop, so the tests switch between
 * waits that process events and immediate checks that do not. Gate files hold a script at a known
 * point, and the copy it makes of its input file shows that it has started. Spies must exist
 * before the module is called, because they record only later signals.
 */
#include "logcapture.h"
#include "maintenancemgr/o1maintenancemanager.h"
#include "scriptfixture.h"
#include "scriptmanager/vlscriptmanager.h"
#include "testregistry.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/timescale.h"

#include <QDir>
#include <QJsonArray>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <climits>
#include <csignal>
#include <memory>
#include <sys/types.h>

namespace {

// Upper bound for a single wait in real, unscaled time; a wait ends as soon as its condition
// holds. It has to stay well below the scaled 30 minute limit (1800000 ms * 0.05 = 90000 ms), or a
// limit could end an installation while a test is still waiting for something else.
constexpr int PatchWaitMs = 20000;
// An installation's limit is half an hour or more: at this scale a minute and a half at
// least, so a script start on a loaded machine never meets it. The tests that want the
// limit bring it forward.
constexpr double PatchTimeScale = 0.05;

// Opens the module's input file name and installation timer to the tests through
// using-declarations, and supplies the maintenance manager whose timer an installation pushes
// away. It is built without a parent, so the fixture's unique_ptr is its sole owner.
class PatchModule : public TestModule {
public:
    using AgentModule::m_patchInputFile;
    using AgentModule::m_patchInstallTimer;

    PatchModule()
        : TestModule(nullptr)
    {
        m_maintenanceManager = new O1MaintenanceManager(this);
    }
};

// Arguments of one journalled call in order, without the program name. A call without "words"
// yields an empty list, since a missing JSON value converts to an empty array.
QStringList patchCallWords(const QJsonObject &call)
{
    QStringList result;
    for (const QJsonValue &word : call.value(QStringLiteral("words")).toArray())
        result << word.toString();
    return result;
}

// Turns one recorded signal into plain strings, so that all its arguments are compared at once. A
// status has four: "OSPatches", the status, its detail and the additional information.
QStringList patchStatusTexts(const QList<QVariant> &status)
{
    QStringList texts;
    for (const QVariant &value : status)
        texts << value.toString();
    return texts;
}

}  // namespace

// The module's patch installation and patch information: limits and the maintenance
// check they push away, refusals, outcomes and the files they leave.
class TstPatches : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptHost> m_host;
    // Declared after the host so that implicit destruction also takes the module first, in the
    // same order as cleanup.
    std::unique_ptr<PatchModule> m_module;

    // Where the information run is told to write its list, and the path the module passes on with
    // sendPendingPatchesInfo.
    static QString infoFile() { return O1Path::instance()->getScriptsOutputPath() + QStringLiteral("/VLPatchInfo.json"); }
    // Written by the script's first installation command, so its existence tells a test that the
    // script is running. It also keeps the input's content after the module has removed the
    // original.
    QString inputCopy() const { return m_host->root() + QStringLiteral("/input-copy"); }
    // Holds installations and information runs alike, in the order they were started; tests tell
    // them apart by the second word.
    static QList<QJsonObject> calls() { return vplat::Host::instance().journal().entries(QStringLiteral("powershell")); }

    // VLPatches.ps1 in the agent's scripts folder: the installation runs its body (after
    // keeping a copy of its input file); the information run writes a one-patch list.
    static QByteArray writeInfo() { return "printf '%s\\n' '[{\"rebootRequired\":true}]' > \"$4\""; }

    // The script sees the words the module passes: "$2" is the operation and "$4" the file path
    // after -InputFile or -OutputFile. An "exit 3" given as a body therefore ends the whole script
    // with that code. Returns false if writing or signing fails, so callers wrap it in QVERIFY.
    bool writePatches(const QByteArray &install, const QString &signer = QStringLiteral("Velmora Inc"),
                      const QByteArray &info = writeInfo())
    {
        const QByteArray text = "case \"$2\" in\n"
                                "  InstallPatches) cp \"$4\" '"
                                + inputCopy().toUtf8() + "'; " + install
                                + " ;;\n"
                                  "  GetPatchInfo) "
                                + info
                                + " ;;\n"
                                  "esac\n";
        const QString path = O1Path::instance()->getScriptsPath() + QStringLiteral("/VLPatches.ps1");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return false;
        // Closing flushes the buffered text, so the file is complete on disk when it is signed.
        file.close();
        return m_host->host().trust().sign(path, signer);
    }

    // Shell loop that holds the script until the test creates the gate file. It gives up after
    // 1500 rounds of 0.02 s, at least 30 s, so a script left behind by a failed test still ends;
    // that is longer than one PatchWaitMs of 20 s, so a held script does not slip through during a
    // single wait.
    QByteArray waitForGate(const QString &name = QStringLiteral("install")) const
    {
        return "n=0; while [ ! -e '" + m_host->gate(name).toUtf8()
               + "' ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done";
    }

    // Everything the module was sent before this call has reached it.
    void deliverPending()
    {
        // The queued call goes to the end of the module's event queue. Qt delivers events of equal
        // priority to one receiver in posting order, so once the flag is set, every signal queued
        // to the module earlier has been handled.
        bool delivered = false;
        QMetaObject::invokeMethod(m_module.get(), [&delivered] { delivered = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(delivered, PatchWaitMs);
    }

    static QStringList tempInputFiles()
    {
        // Input files still present in the download folder; an empty list means the module has
        // cleaned up after itself.
        return QDir(O1Path::instance()->getDownloadPath()).entryList({QStringLiteral("Cnf*")}, QDir::Files);
    }

private Q_SLOTS:
    void init()
    {
        // Host, time scale and program mapping are in place before the module is created, so its
        // setup already works under them.
        m_host = std::make_unique<ScriptHost>();
        QVERIFY(m_host->isValid());
        ScriptHost::setTimeScale(PatchTimeScale);
        QVERIFY(m_host->mapProgramsToStub());
        m_module = std::make_unique<PatchModule>();
        m_module->initPatchAndInvokeScriptManagers();
    }

    void cleanup()
    {
        // Reverse order of init: the module is taken down while the host it works on still exists.
        m_module.reset();
        m_host.reset();
    }

    void limits_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<int>("maintenanceLeftMs");   // unscaled; -1: not running
        QTest::addColumn<qint64>("patchLimitMs");     // unscaled; -1: no timer
        QTest::addColumn<qint64>("maintenanceMs");    // unscaled interval afterwards

        // The check would come after 20 minutes, inside the installation's 30 (30 * 60000 =
        // 1800000 ms), so it moves to the end of the limit.
        QTest::newRow("30 minutes, 20 left") << "{\"patchParameters\":{\"maximumTime\":30}}" << 1200000
                                             << qint64(1800000) << qint64(1800000);
        // Here the check is due after the limit, 3600000 ms against 1800000 ms, and keeps its
        // time.
        QTest::newRow("30 minutes, 60 left") << "{\"patchParameters\":{\"maximumTime\":30}}" << 3600000
                                             << qint64(1800000) << qint64(3600000);
        // Without a limit no installation timer runs, and the check is set to three hours (3 *
        // 3600000 = 10800000 ms) even if it was not running before.
        QTest::newRow("absent, not running") << "{\"patchParameters\":{}}" << -1 << qint64(-1) << qint64(10800000);
        QTest::newRow("null, 2 hours left") << "{\"patchParameters\":{\"maximumTime\":null}}" << 7200000 << qint64(-1)
                                            << qint64(10800000);
        // The whole patchParameters object is missing, which counts as no limit. Four hours are
        // later than the three hour default, so the check stays.
        QTest::newRow("absent, 4 hours left") << "{}" << 14400000 << qint64(-1) << qint64(14400000);
        // This row and the next three show that only a positive whole number sets a limit: 0, -5,
        // 1.5 and the string "30" all behave as if maximumTime were absent.
        QTest::newRow("zero") << "{\"patchParameters\":{\"maximumTime\":0}}" << -1 << qint64(-1) << qint64(10800000);
        QTest::newRow("negative") << "{\"patchParameters\":{\"maximumTime\":-5}}" << -1 << qint64(-1)
                                  << qint64(10800000);
        QTest::newRow("not integral") << "{\"patchParameters\":{\"maximumTime\":1.5}}" << -1 << qint64(-1)
                                      << qint64(10800000);
        QTest::newRow("text") << "{\"patchParameters\":{\"maximumTime\":\"30\"}}" << -1 << qint64(-1)
                              << qint64(10800000);
        // 1000000000000 minutes are 6e16 ms, far beyond the int that a QTimer interval holds. The
        // limit is capped at INT_MAX before scaling, and the maintenance check moves to the same
        // value.
        QTest::newRow("beyond 32 bits") << "{\"patchParameters\":{\"maximumTime\":1000000000000}}" << 1200000
                                        << qint64(INT_MAX) << qint64(INT_MAX);
    }

    // The installation's own limit, and the maintenance check moved to its end (three
    // hours without a limit) unless it falls later anyway.
    void limits()
    {
        QFETCH(QString, payload);
        QFETCH(int, maintenanceLeftMs);
        QFETCH(qint64, patchLimitMs);
        QFETCH(qint64, maintenanceMs);

        QVERIFY(writePatches("exit 0"));
        QTimer &maintenance = m_module->m_maintenanceManager->maintenanceTimer();
        // A negative value leaves the timer stopped, so those rows also prove that the
        // installation starts it.
        if (maintenanceLeftMs >= 0)
            maintenance.start(int(vplat::scaledMs(qint64(maintenanceLeftMs))));
        QSignalSpy pending(m_module.get(), &AgentModule::sendPendingPatchesInfo);
        m_module->onInstallPatchesAction(payload);

        // Checked before any event is processed: the installation's finish cannot have reached the
        // module yet, so the timer is still in the state the call left it in.
        QCOMPARE(m_module->m_patchInstallTimer.isActive(), patchLimitMs > 0);
        if (patchLimitMs > 0)
            QCOMPARE(m_module->m_patchInstallTimer.interval(), int(vplat::scaledMs(patchLimitMs)));
        QVERIFY(maintenance.isActive());
        // interval() is the length the timer was started with, not the time left, so the
        // comparison is exact however long the call took.
        QCOMPARE(maintenance.interval(), int(vplat::scaledMs(maintenanceMs)));
        // Waiting for the information run's result lets the installation finish first; only then
        // can the limit be expected to have stopped.
        QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, PatchWaitMs);
        QVERIFY(!m_module->m_patchInstallTimer.isActive());
    }

    void outcome_data()
    {
        QTest::addColumn<QByteArray>("install");
        QTest::addColumn<QString>("logged");

        QTest::newRow("exit 0") << QByteArray("exit 0") << "VLPatches.ps1 successfully Finished";
        QTest::newRow("exit 3") << QByteArray("exit 3") << "VLPatches.ps1 failed with Error Code: ";
    }

    // An installation that ends in time, whatever its code: its status line is reported,
    // its limit stops, its input file goes, and a patch-information run hands its file on.
    void outcome()
    {
        QFETCH(QByteArray, install);
        QFETCH(QString, logged);

        // The script prints one JSON status line before it ends. Its three values become the
        // second to fourth arguments of the reported status, after "OSPatches".
        QVERIFY(writePatches(
            "printf '%s\\n' '{\"operationStatus\":\"Progress\",\"operationDetail\":\"INSTALLING\",\"statusInfo\":\"KB1\"}'; "
            + install));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        QSignalSpy pending(m_module.get(), &AgentModule::sendPendingPatchesInfo);
        LogCapture log;
        const QString payload = QStringLiteral("{ \"patchParameters\": { \"maximumTime\": 300 }, \"kb\": [\"KB1\"] }");
        m_module->onInstallPatchesAction(payload);
        // The name is taken while the installation is still in progress, to check later that this
        // very file has gone.
        const QString input = m_module->m_patchInputFile;
        QVERIFY(QFile::exists(input));

        QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, PatchWaitMs);
        QCOMPARE(pending.first().first().toString(), infoFile());
        QVERIFY(log.contains(logged));
        QVERIFY(!m_module->m_patchInstallTimer.isActive());
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(patchStatusTexts(statuses.first()), (QStringList{"OSPatches", "Progress", "INSTALLING", "KB1"}));
        QVERIFY(!QFile::exists(input));
        QVERIFY(tempInputFiles().isEmpty());

        QFile copy(inputCopy());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The file holds the payload parsed and written again: the blanks are gone, and "kb" comes
        // before "patchParameters" because QJsonObject keeps its keys sorted. Nothing is dropped
        // from it, not even maximumTime.
        QCOMPARE(copy.readAll(), QByteArray("{\"kb\":[\"KB1\"],\"patchParameters\":{\"maximumTime\":300}}"));
        QFile info(infoFile());
        QVERIFY(info.open(QIODevice::ReadOnly));
        QCOMPARE(info.readAll(), QByteArray("[{\"rebootRequired\":true}]\n"));

        const QList<QJsonObject> runs = calls();
        // Exactly one installation and then one information run, even after exit 3: a failed
        // installation is followed by a fresh patch list too.
        QCOMPARE(runs.size(), 2);
        QCOMPARE(patchCallWords(runs.at(0)), (QStringList{"-Operation", "InstallPatches", "-InputFile", input}));
        QCOMPARE(patchCallWords(runs.at(1)), (QStringList{"-Operation", "GetPatchInfo", "-OutputFile", infoFile()}));
    }

    // The limit ends the installation: one time-out report, the script killed, its input
    // file removed, then a patch-information run.
    void timeOut()
    {
        QVERIFY(writePatches(waitForGate()));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        QSignalSpy pending(m_module.get(), &AgentModule::sendPendingPatchesInfo);
        m_module->onInstallPatchesAction(QStringLiteral("{\"patchParameters\":{\"maximumTime\":30}}"));
        const QString input = m_module->m_patchInputFile;
        // The limit is brought forward once the installation runs.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inputCopy()), PatchWaitMs);
        // Starting an active QTimer again replaces its interval and keeps its connections, so the
        // limit expires through the normal path after 1 ms. The wait before it makes sure there is
        // a running script to kill.
        m_module->m_patchInstallTimer.start(1);
        QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, PatchWaitMs);
        // Still one report after the information run has finished: the end of the killed script
        // adds no second one.
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(patchStatusTexts(statuses.first()), (QStringList{"OSPatches", "Error", "PATCH_COMMAND_TIMEDOUT", ""}));
        QVERIFY(!QFile::exists(input));
        const QList<QJsonObject> runs = calls();
        QCOMPARE(runs.size(), 2);
        // Signal 0 sends nothing and only asks whether the process exists. A process that has
        // ended but has not been waited for still counts as existing, so -1 shows that the script
        // was killed and also reaped.
        QCOMPARE(::kill(pid_t(runs.first().value(QStringLiteral("pid")).toInteger()), 0), -1);
    }

    // A second request while one runs: exactly one refusal; the running one and its limit
    // go on untouched.
    void secondRequest()
    {
        QVERIFY(writePatches(waitForGate()));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        QSignalSpy pending(m_module.get(), &AgentModule::sendPendingPatchesInfo);
        m_module->onInstallPatchesAction(QStringLiteral("{\"patchParameters\":{\"maximumTime\":30}}"));
        const QString input = m_module->m_patchInputFile;
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inputCopy()), PatchWaitMs);
        // 90000 ms for 30 minutes at this scale. The refused request asks for 60 minutes, which
        // would give 180000 ms, so an unchanged interval proves that it never touched the timer.
        const int interval = m_module->m_patchInstallTimer.interval();

        m_module->onInstallPatchesAction(QStringLiteral("{\"patchParameters\":{\"maximumTime\":60}}"));
        // No wait is needed, as the refusal is reported within the call itself.
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(patchStatusTexts(statuses.first()),
                 (QStringList{"OSPatches", "Error", "PATCH_COMMAND_FAILED", "PREVIOUS_COMMAND_IN_PROGRESS"}));
        QCOMPARE(m_module->m_patchInstallTimer.interval(), interval);
        QVERIFY(m_module->m_patchInstallTimer.isActive());
        QCOMPARE(m_module->m_patchInputFile, input);
        // One file, the running installation's: the refused request leaves none of its own.
        QCOMPARE(tempInputFiles().size(), 1);

        QVERIFY(ScriptHost::open(m_host->gate(QStringLiteral("install"))));
        QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, PatchWaitMs);
        QCOMPARE(statuses.size(), 1);
        // The first installation and its information run; the refused request started no script.
        QCOMPARE(calls().size(), 2);
    }

    // The first installation's finish is on its way to the module when its limit ends it
    // and a second one starts: that finish is not the second one's, which goes on and ends
    // with its own outcome.
    void lateFinishOfAnEndedInstallation()
    {
        QVERIFY(writePatches(waitForGate()));
        const QString gate = m_host->gate(QStringLiteral("install"));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        LogCapture log;
        QSemaphore finished;
        // Direct: released on the runner's thread, while this thread takes no events.
        const QMetaObject::Connection hook = connect(m_module->m_patchUpdateScriptManager,
                                                     &VLScriptManager::scriptProcessFinished,
                                                     [&finished] { finished.release(); });
        const QString payload = QStringLiteral("{\"patchParameters\":{\"maximumTime\":30}}");
        m_module->onInstallPatchesAction(payload);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inputCopy()), PatchWaitMs);
        QVERIFY(ScriptHost::open(gate));
        // tryAcquire blocks without running the event loop, so the finish stays in the module's
        // queue while the limit is played out below. A QTRY wait here would deliver it and the
        // case would be lost.
        QVERIFY(finished.tryAcquire(1, PatchWaitMs));
        // Called directly instead of through the timer, because a timer needs the event loop,
        // which would deliver the waiting finish first.
        m_module->onPatchesUpdateTimeout();
        // An open gate would let the second script pass straight through, and an old copy would
        // look like proof that the second script had started. Both must go before the second
        // request.
        QVERIFY(QFile::remove(gate) && QFile::remove(inputCopy()));
        m_module->onInstallPatchesAction(payload);
        // Now the first installation's finish reaches the module, with the second installation
        // already under way.
        deliverPending();
        // The connection has no receiver object, so it would last as long as the script manager,
        // while its lambda refers to a semaphore that is local to this test.
        disconnect(hook);

        QVERIFY(log.contains(QStringLiteral("Late event of an earlier patch installation run ignored")));
        QVERIFY(m_module->m_patchUpdateThread->isRunning());
        QVERIFY(m_module->m_patchInstallTimer.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inputCopy()), PatchWaitMs);
        qint64 second = 0;
        // The last InstallPatches entry wins, which is the second installation. The filter is
        // needed because an installation ended by its limit is followed by an information run,
        // which may be in the journal as well.
        for (const QJsonObject &call : calls()) {
            if (patchCallWords(call).value(1) == QLatin1String("InstallPatches"))
                second = call.value(QStringLiteral("pid")).toInteger();
        }
        // Guards the check below: kill with pid 0 addresses the caller's own process group and
        // would succeed without any script running.
        QVERIFY(second > 0);
        QCOMPARE(::kill(pid_t(second), 0), 0);

        QVERIFY(ScriptHost::open(gate));
        // Waits for the thread and not for sendPendingPatchesInfo, since the first installation's
        // time-out leads to an information run of its own and that signal would not tell which
        // installation had ended.
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->m_patchUpdateThread->isRunning(), PatchWaitMs);
        QVERIFY(!m_module->m_patchInstallTimer.isActive());
        // Only the first installation's time-out was reported; the second one ended normally and
        // its script printed no status.
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(patchStatusTexts(statuses.first()), (QStringList{"OSPatches", "Error", "PATCH_COMMAND_TIMEDOUT", ""}));
    }

    // A patch-information run restarted after its finish was sent: the finish is not the
    // new run's, which goes on and hands on its file once.
    void lateFinishOfARestartedInformationRun()
    {
        // The information body waits at its own gate and then writes the list, so the test decides
        // when each run finishes.
        QVERIFY(writePatches("exit 0", QStringLiteral("Velmora Inc"),
                             waitForGate(QStringLiteral("info")) + "; " + writeInfo()));
        const QString gate = m_host->gate(QStringLiteral("info"));
        QSignalSpy pending(m_module.get(), &AgentModule::sendPendingPatchesInfo);
        QSemaphore finished;
        const QMetaObject::Connection hook = connect(m_module->m_patchInfoScriptManager,
                                                     &VLScriptManager::scriptProcessFinished,
                                                     [&finished] { finished.release(); });
        m_module->startPatchesInfoCollection();
        // An information run makes no input copy, so its journal entry serves as the sign that the
        // script has started.
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, PatchWaitMs);
        QVERIFY(ScriptHost::open(gate));
        QVERIFY(finished.tryAcquire(1, PatchWaitMs));
        // Closed again before the restart, so that the new run is held and can be seen still
        // running once the old finish has been delivered.
        QVERIFY(QFile::remove(gate));
        m_module->startPatchesInfoCollection();
        deliverPending();
        disconnect(hook);

        // The first run did write its list, yet its finish hands nothing on, because it belongs to
        // a run that has been replaced.
        QCOMPARE(pending.size(), 0);
        QVERIFY(m_module->m_patchInfoThread->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 2, PatchWaitMs);
        QCOMPARE(::kill(pid_t(calls().last().value(QStringLiteral("pid")).toInteger()), 0), 0);
        QVERIFY(ScriptHost::open(gate));
        QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, PatchWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->m_patchInfoThread->isRunning(), PatchWaitMs);
        // With the thread ended and the queue drained, no further finish can be on its way, so the
        // count below is final.
        deliverPending();
        QCOMPARE(pending.size(), 1);
    }

    void informationFailures_data()
    {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QString>("logged");
        QTest::newRow("exit 3") << "Velmora Inc" << QByteArray("exit 3") << "VLPatches.ps1 failed with Error Code: ";
        // The body would write a valid list; only the signer differs, so a missing file shows that
        // the script did not run.
        QTest::newRow("not the publisher's") << "Someone Else" << writeInfo()
                                             << "AgentModule::onVLPatchesInfoScriptProcesstNotExecuted";
    }

    // A patch-information run that fails or does not run hands nothing on, reports nothing
    // and ends its thread.
    void informationFailures()
    {
        QFETCH(QString, signer);
        QFETCH(QByteArray, info);
        QFETCH(QString, logged);
        QVERIFY(writePatches("exit 0", signer, info));
        QSignalSpy pending(m_module.get(), &AgentModule::sendPendingPatchesInfo);
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        LogCapture log;
        m_module->startPatchesInfoCollection();
        // The log line is awaited first, since a thread that is not running could also mean that
        // the run had not begun.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(logged), PatchWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_module->m_patchInfoThread->isRunning(), PatchWaitMs);
        deliverPending();
        QCOMPARE(pending.size(), 0);
        QCOMPARE(statuses.size(), 0);
        QVERIFY(!QFile::exists(infoFile()));
    }

    // Nothing runs for a payload that is not JSON, and nothing is reported.
    void notJson()
    {
        QVERIFY(writePatches("exit 0"));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        LogCapture log;
        // A cut-off object fails to parse, so the request stops before an input file, a timer or a
        // thread exists. Everything can be checked at once because nothing is left to wait for.
        m_module->onInstallPatchesAction(QStringLiteral("{\"patchParameters\":"));
        QVERIFY(log.contains(QStringLiteral("Failed to create temp file, can not proceed with patch install")));
        QVERIFY(!m_module->m_patchUpdateThread->isRunning());
        QVERIFY(!m_module->m_patchInstallTimer.isActive());
        // A request that installs nothing must not move the maintenance check either.
        QVERIFY(!m_module->m_maintenanceManager->maintenanceTimer().isActive());
        QCOMPARE(statuses.size(), 0);
        QVERIFY(tempInputFiles().isEmpty());
    }

    // A script that is not the publisher's never runs: "SCRIPT_NOT_EXECUTED", no
    // information run, and the input file goes.
    void scriptNotExecuted()
    {
        QVERIFY(writePatches("exit 0", QStringLiteral("Someone Else")));
        QSignalSpy statuses(m_module.get(), &AgentModule::updateConfigStatusToControl);
        LogCapture log;
        m_module->onInstallPatchesAction(QStringLiteral("{\"patchParameters\":{\"maximumTime\":30}}"));
        QTRY_COMPARE_WITH_TIMEOUT(statuses.size(), 1, PatchWaitMs);
        QCOMPARE(patchStatusTexts(statuses.first()),
                 (QStringList{"OSPatches", "Error", "PATCH_COMMAND_FAILED", "SCRIPT_NOT_EXECUTED"}));
        // The payload is valid and carries a limit, so unlike the case above there is state to
        // undo: the limit must stop and the input file must go although no script ever finished.
        QVERIFY(!m_module->m_patchInstallTimer.isActive());
        // An installation that ran is followed by an information run whatever its exit code; one
        // whose script was refused is not.
        QVERIFY(!log.contains(QStringLiteral("AgentModule::startPatchesInfoCollection")));
        QVERIFY(!m_module->m_patchInfoThread->isRunning());
        QVERIFY(calls().isEmpty());
        QVERIFY(tempInputFiles().isEmpty());
    }
};

// Registers the class under the name "patches". As a Q_OBJECT class defined in a .cpp file, it
// needs its moc output included below, after the full definition.
VELMORA_TEST(TstPatches, "patches")
#include "tst_patches.moc"
