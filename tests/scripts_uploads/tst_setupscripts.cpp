/*
 * Runs small shell scripts through O1ScriptManager and checks what each run leaves behind:
 * signals, log lines, an output log and entries in the vplat journal. init() builds a fresh
 * ScriptHost for every test and data row; the tests write their scripts into it, while the journal
 * is read through vplat::Host::instance(). A test creates the runner first, then its spies, then
 * starts the script and waits in the event loop for an end signal. Journal entries and log files
 * are looked at after the wait that shows they exist.
 */
#include "logcapture.h"
#include "scriptfixture.h"
#include "scriptmanager/o1scriptmanager.h"
#include "testregistry.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/errors.h"
#include "vplat/journal.h"

#include <QDir>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>

namespace {

// Upper limit of one wait, in milliseconds. The QTRY macros return as soon as their condition
// holds, so a passing test doesn't spend it. The gate loop in secondRunKillsTheFirst() sleeps 1500
// times 0.02 s, about 30 s, so that script can't run out by itself within one wait.
constexpr int SetupWaitMs = 20000;

O1VelmoraConfigMgr::O1ScriptDetails details(const QString &path, bool stopOnFailure = false, bool needsReboot = false)
{
    O1VelmoraConfigMgr::O1ScriptDetails result;
    result.scriptPath = path;
    result.stopOnFailure = stopOnFailure;
    result.needsReboot = needsReboot;
    return result;
}

// Must be built before executeSetupScript() is called: a QSignalSpy records only what is emitted
// after its construction, and the started signal comes during that call.
struct SetupSpies {
    explicit SetupSpies(O1ScriptManager *runner)
        : finished(runner, &O1ScriptManager::scriptProcessFinished)
        , failed(runner, &O1ScriptManager::scriptProcessFinishedWithError)
        , started(runner, &O1ScriptManager::scriptExecutionStarted)
    {
    }
    // Counts both kinds of end, so a wait for 1 is met whichever way the run goes.
    int ends() const { return int(finished.size() + failed.size()); }
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy started;
};

}  // namespace

// The set-up script runner: the program by the script's name, the outcome texts with the
// script's flags, one run replacing another, and the stop at shut-down.
class TstSetupScripts : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptHost> m_host;

    // QList::last() needs a non-empty list, so call this only after a run has been seen to finish.
    static QJsonObject lastStart()
    {
        return vplat::Host::instance().journal().entries(QStringLiteral("processes")).last();
    }

private Q_SLOTS:
    // Also runs before each data row. When a check here fails, Qt Test skips the test function, so
    // the tests use m_host without a null check.
    void init()
    {
        m_host = std::make_unique<ScriptHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
    }

    // Destroys the host before the next init(). Without this, make_unique would build the new host
    // while the old one still existed.
    void cleanup() { m_host.reset(); }

    void routing_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<bool>("powerShell");

        // Covers two rules at once: the extension matches in any letter case, and the apostrophe
        // in the name has to be escaped for PowerShell.
        QTest::newRow(".PS1") << QStringLiteral("Setup'Complete.PS1") << true;
        // The file itself is a .cmd, yet PowerShell is expected: .ps1 counts anywhere in the path,
        // not just at its end.
        QTest::newRow(".ps1 only in a folder name") << QStringLiteral("steps.ps1/setup.cmd") << true;
        QTest::newRow(".cmd") << QStringLiteral("setup.cmd") << false;
    }

    void routing()
    {
        QFETCH(QString, relativePath);
        QFETCH(bool, powerShell);

        // No signer check: the deployment's scripts are not the agent's.
        const QString path = m_host->script(relativePath, "echo set up\n", QString());
        O1ScriptManager runner(nullptr);
        SetupSpies spies(&runner);
        QCOMPARE(runner.checkIfScriptExists(details(path)), 1);
        QVERIFY(runner.executeSetupScript(details(path)));
        // Compared without a wait, so the started signal has to be emitted before
        // executeSetupScript() returns. It carries the bare file name, whereas the end signals
        // carry the full path.
        QCOMPARE(spies.started.size(), 1);
        QCOMPARE(spies.started.first().first().toString(), QFileInfo(path).fileName());
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, SetupWaitMs);

        const QJsonObject start = lastStart();
        QStringList arguments;
        for (const QJsonValue &argument : start.value(QStringLiteral("arguments")).toArray())
            arguments << argument.toString();
        if (powerShell) {
            QCOMPARE(start.value(QStringLiteral("program")).toString(),
                     QStringLiteral("C:\\Windows\\System32\\powershell.exe"));
            // The script goes in as one command: the call operator, then the path in single
            // quotes, with each apostrophe doubled. A path ending in Setup'Complete.PS1 becomes &
            // '.../Setup''Complete.PS1'. replace() changes its string in place, hence the copy of
            // path.
            QCOMPARE(arguments, (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass",
                                             "& '" + QString(path).replace("'", "''") + "'"}));
        } else {
            QCOMPARE(start.value(QStringLiteral("program")).toString(), path);
            QVERIFY(arguments.isEmpty());
        }
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("stopOnFailure");
        QTest::addColumn<bool>("needsReboot");

        // The two flags differ in every row, so a result that carries the wrong one shows up. Here
        // a failure must report stopOnFailure as 1; needsReboot in its place would give 0.
        QTest::newRow("exit 3, stop on failure") << 3 << true << false;
        QTest::newRow("exit 3, go on") << 3 << false << true;
        QTest::newRow("exit 0, reboot") << 0 << false << true;
        QTest::newRow("exit 0, no reboot") << 0 << true << false;
    }

    // Each outcome carries its text and the flag that matters for it; standard output goes
    // to the script's log in ScriptLogs.
    void outcomes()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, stopOnFailure);
        QFETCH(bool, needsReboot);

        const QString path = m_host->script(QStringLiteral("VLCustomStartup.ps1"),
                                            "echo step one\nexit " + QByteArray::number(exitCode) + "\n", QString());
        O1ScriptManager runner(nullptr);
        SetupSpies spies(&runner);
        LogCapture log;
        QVERIFY(runner.executeSetupScript(details(path, stopOnFailure, needsReboot)));
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 1, SetupWaitMs);
        if (exitCode != 0) {
            const QList<QVariant> failure = spies.failed.first();
            QCOMPARE(failure.at(0).toString(), path);
            QCOMPARE(failure.at(1).toInt(), exitCode);
            // The text holds a fixed (3), which fits because 3 is the only non-zero exit code in
            // the table. A row with another code needs this text built from exitCode.
            QCOMPARE(failure.at(2).toString(), QStringLiteral("VLCustomStartup.ps1 : Execution failed with exitCode (3)"));
            QCOMPARE(failure.at(3).toInt(), stopOnFailure ? 1 : 0);
            QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("Failed execution will be reported to Control")));
        } else {
            const QList<QVariant> success = spies.finished.first();
            QCOMPARE(success.at(0).toString(), path);
            QCOMPARE(success.at(1).toString(), QStringLiteral("VLCustomStartup.ps1 : Execution complete"));
            QCOMPARE(success.at(2).toInt(), needsReboot ? 1 : 0);
        }
        // The log's name is the whole script name plus .log, so the .ps1 stays in it.
        QFile output(O1Path::instance()->getScriptLogsPath() + QStringLiteral("/VLCustomStartup.ps1.log"));
        QVERIFY(output.open(QIODevice::ReadOnly));
        QCOMPARE(output.readAll(), QByteArray("step one\n"));
    }

    // A second run kills the first; only the second reports, with its own path and flags.
    void secondRunKillsTheFirst()
    {
        // The first script waits for a gate that never opens.
        const QString first = m_host->script(
            QStringLiteral("first.ps1"),
            "n=0; while [ ! -e '" + m_host->gate(QStringLiteral("never")).toUtf8()
                + "' ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done\n",
            QString());
        const QString second = m_host->script(QStringLiteral("second.ps1"), "exit 2\n", QString());
        O1ScriptManager runner(nullptr);
        SetupSpies spies(&runner);
        QVERIFY(runner.executeSetupScript(details(first, false, true)));
        QTRY_COMPARE_WITH_TIMEOUT(vplat::Host::instance().journal().entries(QStringLiteral("powershell")).size(), 1,
                                  SetupWaitMs);
        const qint64 firstPid =
            vplat::Host::instance().journal().entries(QStringLiteral("powershell")).first().value("pid").toInteger();
        // Guards the kill() below: a pid of 0 would address the test's own process group, and the
        // call would succeed whatever became of the script.
        QVERIFY(firstPid > 0);

        QVERIFY(runner.executeSetupScript(details(second, true, false)));
        // Signal 0 sends nothing and only asks whether the process exists. A killed process that
        // nobody has waited for still exists, so the runner must have killed and reaped the first
        // one before executeSetupScript() returned.
        QCOMPARE(::kill(pid_t(firstPid), 0), -1);
        QCOMPARE(errno, ESRCH);
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 1, SetupWaitMs);
        QCOMPARE(spies.finished.size(), 0);
        QCOMPARE(spies.failed.first().at(0).toString(), second);
        // 1 is the second script's stopOnFailure; the first was started with false and would have
        // given 0.
        QCOMPARE(spies.failed.first().at(3).toInt(), 1);
    }

    // Also after the end: the log line, and nothing emitted.
    void unInitializeAfterTheEnd()
    {
        const QString path = m_host->script(QStringLiteral("done.ps1"), "exit 0\n", QString());
        O1ScriptManager runner(nullptr);
        SetupSpies spies(&runner);
        LogCapture log;
        // Before any run the call must be silent. The same call after a finished run, further
        // down, does log the line, although nothing is left to stop.
        runner.unInitialize();
        QVERIFY(!log.contains(QStringLiteral("Running script, will stop it")));
        QVERIFY(runner.executeSetupScript(details(path)));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, SetupWaitMs);
        runner.unInitialize();
        QVERIFY(log.contains(QStringLiteral("Running script, will stop it ")));
        QCOMPARE(spies.ends(), 1);
        QCOMPARE(spies.started.size(), 1);
    }

    void existence()
    {
        O1ScriptManager runner(nullptr);
        LogCapture log;
        const QString missing = m_host->root() + QStringLiteral("/scripts/none.ps1");
        // The three results are 1 for a file that opens, as in routing(), 0 for a missing one and
        // -1 for one that exists but can't be opened.
        QCOMPARE(runner.checkIfScriptExists(details(missing)), 0);
        QVERIFY(log.hasLine(QtWarningMsg, QStringLiteral("SetupComplete File ") + missing + QStringLiteral(" does not exist")));
        // A folder in the script's place cannot be opened as a file, whatever the test's
        // rights (root reads a file of any mode).
        const QString locked = m_host->root() + QStringLiteral("/scripts/locked.ps1");
        QVERIFY(QDir().mkpath(locked + QStringLiteral("/inside")));
        QCOMPARE(runner.checkIfScriptExists(details(locked)), -1);
        QVERIFY(log.contains(QStringLiteral("Couldn't open ") + locked));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it.
VELMORA_TEST(TstSetupScripts, "setupscripts")
#include "tst_setupscripts.moc"
