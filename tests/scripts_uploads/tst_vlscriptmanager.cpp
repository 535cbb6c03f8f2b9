/*
 * Starts scripts through the script runner and checks the result from several sides: the runner's
 * signals, the log file of each script, captured log lines and the host's journal of started
 * processes. Each test function or data row gets a fresh script host, writes its script there and
 * attaches signal spies before the first run. The end of a run arrives through the event loop, so
 * tests wait for a signal count before they read files or the journal. A run that must stay alive
 * waits on a gate that the test opens, while a refusal is known as soon as executeVLScript()
 * returns.
 */
#include "logcapture.h"
#include "scriptfixture.h"
#include "scriptmanager/vlscriptmanager.h"
#include "testfiles.h"
#include "testregistry.h"
#include "util/o1path.h"

#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/errors.h"
#include "vplat/journal.h"

#include <QDir>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include <csignal>

namespace {

// An upper limit for a run that hangs, not a delay: the waits return as soon as their condition
// holds.
constexpr int WaitMs = 20000;

// Every runner signal, recorded.
struct RunnerSpies {
    // Create it before the run starts: the started and not-executed signals are already counted
    // when executeVLScript() returns, so a spy attached later would miss them. Declare it after
    // the runner, so that it goes first.
    explicit RunnerSpies(VLScriptManager *runner)
        : finished(runner, &VLScriptManager::scriptProcessFinished)
        , failed(runner, &VLScriptManager::scriptProcessFinishedWithError)
        , started(runner, &VLScriptManager::scriptExecutionStarted)
        , notExecuted(runner, &VLScriptManager::scriptNotExecuted)
        , output(runner, &VLScriptManager::scriptStandardOutputAvailable)
    {
    }
    // A run that ends gives one of these two signals, depending on its exit code. The sum lets a
    // test wait for the end without knowing which one comes; a refused run is not counted.
    int ends() const { return int(finished.size() + failed.size()); }
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy started;
    QSignalSpy notExecuted;
    QSignalSpy output;
};

}  // namespace

// The product script runner over velmora-progstub's PowerShell stand-in: the signer check
// before every run, one run at a time, the signals of a run and the quoting of the command
// text.
class TstVLScriptManager : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptHost> m_host;

    static QList<QJsonObject> entries(const QString &kind)
    {
        return vplat::Host::instance().journal().entries(kind);
    }

    // The processes started for the script, by its path in the command text.
    static int startsOf(const QString &scriptPath)
    {
        // Counts arguments that mention the file name, which a run does once, in its call text.
        // The name itself must hold no quote, since quotes are doubled there and the search would
        // miss it.
        int count = 0;
        for (const QJsonObject &entry : entries(QStringLiteral("processes"))) {
            for (const QJsonValue &argument : entry.value(QStringLiteral("arguments")).toArray())
                count += argument.toString().contains(QFileInfo(scriptPath).fileName()) ? 1 : 0;
        }
        return count;
    }

    // The log is named after the script's file name alone, for example VLBusy.ps1.log, so scripts
    // of the same name in different folders share one log.
    static QString logOf(const QString &scriptPath)
    {
        return O1Path::instance()->getVLScriptsLogPath() + QLatin1Char('/') + QFileInfo(scriptPath).fileName()
               + QStringLiteral(".log");
    }

private Q_SLOTS:
    // A new host for each row means an empty journal, so the process counts and last entries that
    // the tests read belong to the current row. The stub mapping has to be in place before a
    // runner starts powershell.exe.
    void init()
    {
        m_host = std::make_unique<ScriptHost>();
        QVERIFY(m_host->isValid());
        QVERIFY(m_host->mapProgramsToStub());
    }

    // Destroys the host before the next init() builds another; assigning over it there would have
    // both alive for a moment.
    void cleanup() { m_host.reset(); }

    // A second run while the first goes on is refused and leaves the first alone.
    void secondRunIsRefused()
    {
        VLScriptManager runner(m_host->script(QStringLiteral("VLBusy.ps1")), nullptr);
        RunnerSpies spies(&runner);
        // The closed gate keeps the first run alive for as long as the test needs, so the refusal
        // does not depend on timing.
        const QString gate = m_host->gate(QStringLiteral("busy"));
        QVERIFY(runner.executeVLScript({QStringLiteral("wait:") + gate, QStringLiteral("out:first run")}));
        QCOMPARE(spies.started.size(), 1);
        QCOMPARE(spies.started.first().first().toString(), QStringLiteral("VLBusy.ps1"));

        LogCapture log;
        QVERIFY(!runner.executeVLScript({QStringLiteral("out:second run")}));
        // No wait is needed: the refusal is signalled within the call itself.
        QCOMPARE(spies.notExecuted.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Scripts is already running")));

        QVERIFY(ScriptHost::open(gate));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, WaitMs);
        // The finished signal carries the full script path, whereas the started signal above
        // carries the file name only.
        QCOMPARE(spies.finished.first().first().toString(), runner.scriptPath());
        QCOMPARE(spies.output.size(), 1);
        QCOMPARE(spies.output.first().first().toString(), QStringLiteral("first run\n"));
        // Still one process after both calls, so the second was refused before anything was
        // started.
        QCOMPARE(startsOf(runner.scriptPath()), 1);
    }

    // A payload reaches the script on its standard input, which then ends; nothing of it
    // is on a command line.
    void standardInputPayload()
    {
        // cat copies its input until that ends. If the runner left the input open after the
        // payload, the script would never finish and the wait below would run out.
        const QString path = m_host->script(QStringLiteral("VLStdin.ps1"), "printf 'got:'\ncat\nexit 0\n");
        VLScriptManager runner(path, nullptr);
        RunnerSpies spies(&runner);
        // Set before the run, which takes the payload along when it starts.
        runner.setStandardInputPayload("payload-7001\n");
        QVERIFY(runner.executeVLScript({QStringLiteral("-Name"), QStringLiteral("value")}));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, WaitMs);
        QCOMPARE(readFile(logOf(path)), QByteArray("got:payload-7001\n"));
        // The journals are searched as raw files, so the payload would be found in whatever field
        // it had been noted.
        for (const QString &kind : {QStringLiteral("processes"), QStringLiteral("progstub"), QStringLiteral("powershell")})
            QVERIFY2(!readFile(vplat::Host::instance().journal().filePath(kind)).contains("payload-7001"),
                     qPrintable(kind));
    }

    // The third row shows that the right publisher name is not enough when its certificate
    // authority is not trusted. The missing file is turned away for another reason than the signer
    // check, so it expects a different log line and no security trace.
    void refusedScriptsNeverStart_data()
    {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<bool>("untrusted");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("logged");

        const QString trace = QStringLiteral("File will not be executed.");
        QTest::newRow("unsigned") << QString() << false << true << trace;
        QTest::newRow("signed by another maker") << QStringLiteral("Other Corp") << false << true << trace;
        QTest::newRow("publisher's name, untrusted CA") << QStringLiteral("Velmora Inc") << true << true << trace;
        QTest::newRow("missing") << QStringLiteral("Velmora Inc") << false << false << QStringLiteral("does not exist");
    }

    void refusedScriptsNeverStart()
    {
        QFETCH(QString, signer);
        QFETCH(bool, untrusted);
        QFETCH(bool, present);
        QFETCH(QString, logged);

        const QString path = m_host->script(QStringLiteral("VLRefused.ps1"), ScriptHost::stepsScript(), signer, untrusted);
        QVERIFY(!path.isEmpty());
        // The script is written and signed first and then removed, so its absence is the one thing
        // that differs from a script that would run.
        if (!present)
            QVERIFY(QFile::remove(path));
        VLScriptManager runner(path, nullptr);
        RunnerSpies spies(&runner);
        LogCapture log;
        QVERIFY(!runner.executeVLScript({QStringLiteral("out:ran")}));
        QCOMPARE(spies.notExecuted.size(), 1);
        QCOMPARE(spies.started.size(), 0);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        if (present) {
            // A failed signer check leaves exactly one such line, as a warning in the trace
            // category. The two blanks before "failed." are part of the expected text.
            const QList<LogCapture::Line> traces = log.matching(QStringLiteral("SECURITY_POSTURE_CHECK"));
            QCOMPARE(traces.size(), 1);
            QCOMPARE(traces.first().category, QStringLiteral("o1Trace.trace"));
            QCOMPARE(traces.first().type, QtWarningMsg);
            QVERIFY(traces.first().text.contains(QStringLiteral("Verification of ")));
            QVERIFY(traces.first().text.contains(path + QStringLiteral("  failed.")));
        }
        // Neither a process nor a log file may exist, so the check has to come before both are
        // made.
        QCOMPARE(startsOf(path), 0);
        QVERIFY(!QFile::exists(logOf(path)));
    }

    // A killed script never chose an exit code, so that row only asks for one that is not zero.
    void exitCodes_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("code");   // -1: any non-zero code

        QTest::newRow("exit 0") << QStringLiteral("exit:0") << true << 0;
        QTest::newRow("exit 1") << QStringLiteral("exit:1") << false << 1;
        QTest::newRow("killed") << QStringLiteral("kill") << false << -1;
    }

    // Only the exit code decides between the two finished signals.
    void exitCodes()
    {
        QFETCH(QString, step);
        QFETCH(bool, success);
        QFETCH(int, code);

        VLScriptManager runner(m_host->script(QStringLiteral("VLExit.ps1")), nullptr);
        RunnerSpies spies(&runner);
        QVERIFY(runner.executeVLScript({step}));
        // Waits for either signal, so that the wrong one fails at once in the next check and not
        // by running out of time.
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 1, WaitMs);
        QCOMPARE(spies.finished.size(), success ? 1 : 0);
        if (!success) {
            QCOMPARE(spies.failed.first().at(0).toString(), runner.scriptPath());
            const int exitCode = spies.failed.first().at(1).toInt();
            QVERIFY(code < 0 ? exitCode != 0 : exitCode == code);
        }
        // The runner is idle again.
        QVERIFY(runner.executeVLScript({QStringLiteral("exit:0")}));
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 2, WaitMs);
    }

    // After stopScript the stopped run reports nothing; the next run, the sentinel, does.
    void stoppedRunStaysSilent()
    {
        VLScriptManager runner(m_host->script(QStringLiteral("VLStopped.ps1")), nullptr);
        RunnerSpies spies(&runner);
        // Nobody opens this gate, so stopScript() is the only thing that can end the run.
        QVERIFY(runner.executeVLScript({QStringLiteral("wait:") + m_host->gate(QStringLiteral("never"))}));
        runner.stopScript();
        // Started with no wait in between: the runner has to be free again when stopScript()
        // returns.
        QVERIFY(runner.executeVLScript({QStringLiteral("out:sentinel"), QStringLiteral("exit:5")}));
        // Had the stopped run reported, its signal would be counted first and the code would not
        // be the sentinel's 5, or there would be a second piece of output.
        QTRY_COMPARE_WITH_TIMEOUT(spies.ends(), 1, WaitMs);
        QCOMPARE(spies.failed.size(), 1);
        QCOMPARE(spies.failed.first().at(1).toInt(), 5);
        QCOMPARE(spies.output.size(), 1);
        QCOMPARE(spies.output.first().first().toString(), QStringLiteral("sentinel\n"));
    }

    // Chunks of output reach the log in order, one signal each; of standard error only the
    // latest chunk is kept, also across a later run without any.
    void outputAndErrorChunks()
    {
        VLScriptManager runner(m_host->script(QStringLiteral("VLChunks.ps1")), nullptr);
        RunnerSpies spies(&runner);
        const QString one = m_host->gate(QStringLiteral("one"));
        const QString two = m_host->gate(QStringLiteral("two"));
        // The gates cut the output into separate chunks. Without them the texts could arrive
        // together and give one signal instead of three.
        QVERIFY(runner.executeVLScript({QStringLiteral("out:alpha"), QStringLiteral("err:first problem"),
                                        QStringLiteral("wait:") + one, QStringLiteral("out:beta"),
                                        QStringLiteral("err:second problem"), QStringLiteral("wait:") + two,
                                        QStringLiteral("out:gamma")}));
        // Wait for this text before opening the gate, because the second error chunk replaces it
        // and it could not be seen afterwards. The output count is awaited for the same reason:
        // alpha and beta must not merge.
        QTRY_COMPARE_WITH_TIMEOUT(runner.lastErrorOutput(), QStringLiteral("first problem\n"), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(spies.output.size(), 1, WaitMs);
        QVERIFY(ScriptHost::open(one));
        QTRY_COMPARE_WITH_TIMEOUT(runner.lastErrorOutput(), QStringLiteral("second problem\n"), WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(spies.output.size(), 2, WaitMs);
        QVERIFY(ScriptHost::open(two));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, WaitMs);

        QStringList chunks;
        for (const QList<QVariant> &signal : spies.output)
            chunks << signal.first().toString();
        QCOMPARE(chunks, (QStringList{"alpha\n", "beta\n", "gamma\n"}));
        QCOMPARE(readFile(logOf(runner.scriptPath())), QByteArray("alpha\nbeta\ngamma\n"));

        // A run without steps succeeds and writes nothing, so the error text from the run before
        // must still be there.
        QVERIFY(runner.executeVLScript({}));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 2, WaitMs);
        QCOMPARE(runner.lastErrorOutput(), QStringLiteral("second problem\n"));
        // The log grows; the runner never truncates it.
        QVERIFY(runner.executeVLScript({QStringLiteral("out:delta")}));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 3, WaitMs);
        QCOMPARE(readFile(logOf(runner.scriptPath())), QByteArray("alpha\nbeta\ngamma\ndelta\n"));
    }

    void waitForFinished()
    {
        VLScriptManager runner(m_host->script(QStringLiteral("VLWait.ps1")), nullptr);
        RunnerSpies spies(&runner);
        // With no run started there is nothing to wait for, and the answer is false.
        QVERIFY(!runner.waitForFinished(100));

        QVERIFY(runner.executeVLScript({QStringLiteral("exit:2")}));
        // True means that the run ended, not that it succeeded: this one exits with 2. The failed
        // signal has been given by the time the call returns, so the next check needs no wait.
        QVERIFY(runner.waitForFinished(WaitMs));
        QCOMPARE(spies.failed.size(), 1);
        LogCapture log;
        // The run's end was already consumed by the first wait; a second one fails and says so in
        // the log.
        QVERIFY(!runner.waitForFinished(100));
        QVERIFY(log.contains(QStringLiteral(" waitForFinished Failed...")));
    }

    // The two rows fail at different steps, opening the script file and starting the program, and
    // each step has its own log line.
    void cannotRun_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("logged");
        QTest::newRow("a folder in the script's place") << "unreadable" << "Couldn't open ";
        QTest::newRow("PowerShell does not start") << "no program" << " waitForStarted Failed...";
    }

    // A script that cannot be read, or a PowerShell that does not start: scriptNotExecuted,
    // and the runner is idle again for the next run.
    void cannotRun()
    {
        QFETCH(QString, problem);
        QFETCH(QString, logged);
        const QString path = m_host->script(QStringLiteral("VLCannot.ps1"));
        if (problem == QLatin1String("unreadable")) {
            // Root reads any file whatever its mode; a folder cannot be opened as one.
            QVERIFY(QFile::remove(path));
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        } else {
            // Points powershell.exe at a path where no program exists, so the script itself is
            // fine and only the start fails.
            QVERIFY(m_host->host().programs().map(QStringLiteral("powershell.exe"),
                                                  m_host->root() + QStringLiteral("/no-such-program")));
        }
        VLScriptManager runner(path, nullptr);
        RunnerSpies spies(&runner);
        LogCapture log;
        QVERIFY(!runner.executeVLScript({QStringLiteral("out:ran")}));
        QCOMPARE(spies.notExecuted.size(), 1);
        QCOMPARE(spies.started.size(), 0);
        QVERIFY2(log.contains(logged), qPrintable(log.allText()));
        // Makes sure the refusal came from the problem under test and not from a runner that
        // believed itself busy.
        QVERIFY(!log.contains(QStringLiteral("Scripts is already running")));

        if (problem == QLatin1String("unreadable")) {
            QVERIFY(QDir(path).removeRecursively());
            // The runner keeps its path, so the new script has to land on the very same one.
            QCOMPARE(m_host->script(QStringLiteral("VLCannot.ps1")), path);
        } else {
            QVERIFY(m_host->mapProgramsToStub());
        }
        // The same runner is used again; one left marked as busy by the failed start would refuse
        // here.
        QVERIFY(runner.executeVLScript({QStringLiteral("out:ran")}));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, WaitMs);
    }

    // A wait that runs out leaves the run's process alone: it goes on and still reports,
    // while the runner takes a new run.
    void waitRunsOutOnALiveRun()
    {
        VLScriptManager runner(m_host->script(QStringLiteral("VLLive.ps1")), nullptr);
        RunnerSpies spies(&runner);
        const QString gate = m_host->gate(QStringLiteral("live"));
        QVERIFY(runner.executeVLScript({QStringLiteral("wait:") + gate, QStringLiteral("out:late")}));
        LogCapture log;
        // The gate is closed, so 50 ms cannot be enough and the wait has to run out.
        QVERIFY(!runner.waitForFinished(50));
        QVERIFY(log.contains(QStringLiteral(" waitForFinished Failed...")));
        // The stand-in notes its run once it is under way.
        QTRY_VERIFY_WITH_TIMEOUT(!entries(QStringLiteral("powershell")).isEmpty(), WaitMs);
        const qint64 pid = entries(QStringLiteral("powershell")).last().value(QStringLiteral("pid")).toInteger();
        QVERIFY(pid > 0);
        // Signal 0 delivers nothing and only asks whether the process exists; 0 as the result
        // means the run was not killed by the expired wait.
        QCOMPARE(::kill(pid_t(pid), 0), 0);
        // The runner counts as free although the old process is still waiting at its gate.
        QVERIFY(runner.checkIfScriptCanRun());

        QVERIFY(ScriptHost::open(gate));
        // The finished signal still comes from the run that was given up on, so its connections
        // must outlive the failed wait.
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, WaitMs);
        QCOMPARE(spies.output.first().first().toString(), QStringLiteral("late\n"));
    }

    // The stored arguments are the ones a worker thread's start uses.
    void storedArguments()
    {
        VLScriptManager runner(m_host->script(QStringLiteral("VLStored.ps1")), nullptr);
        RunnerSpies spies(&runner);
        runner.setScriptArguments({QStringLiteral("out:stored"), QStringLiteral("exit:4")});
        // Takes no arguments of its own and uses those set just before. It is called directly
        // here, on the test's own thread.
        runner.onExecuteVLScript();
        QTRY_COMPARE_WITH_TIMEOUT(spies.failed.size(), 1, WaitMs);
        QCOMPARE(spies.failed.first().at(1).toInt(), 4);
        QCOMPARE(spies.output.first().first().toString(), QStringLiteral("stored\n"));
    }

    // Each value is put in single quotes and a quote inside it is doubled: x'; becomes 'x''; and
    // so on. The typographic quote is doubled as well, because PowerShell accepts it as a single
    // quote. -Name stays bare as a parameter name unless only values are allowed, while -5 is a
    // number and is quoted in both rows. An empty word becomes '' so that it is not lost.
    void injection_data()
    {
        QTest::addColumn<bool>("valuesOnly");
        QTest::addColumn<QStringList>("commandArguments");   // what powershell.exe receives after the path

        QTest::newRow("parameter names bare")
            << false
            << QStringList{"-Name", "'x''; Write-Output pwned; '''", "'$env:PATH'", "'a b'", "''", "'-5'", "'it’’s'"};
        QTest::newRow("values only")
            << true
            << QStringList{"'-Name'", "'x''; Write-Output pwned; '''", "'$env:PATH'", "'a b'", "''", "'-5'",
                           "'it’’s'"};
    }

    // Outside text reaches the script as the words it was, whatever quotes and PowerShell
    // syntax it holds, and a path with a quote runs that very file.
    void injection()
    {
        QFETCH(bool, valuesOnly);
        QFETCH(QStringList, commandArguments);

        // Prints each argument in brackets on a line of its own, so that word borders show: "a b"
        // gives [a b] and the empty word gives []. Both the folder and the file name hold a quote.
        const QString path = m_host->script(QStringLiteral("it's here/VL'Args.ps1"), "printf '[%s]\\n' \"$@\"\n");
        VLScriptManager runner(path, nullptr);
        runner.setValuesOnly(valuesOnly);
        RunnerSpies spies(&runner);
        const QStringList words{QStringLiteral("-Name"),
                                QStringLiteral("x'; Write-Output pwned; '"),
                                QStringLiteral("$env:PATH"),
                                QStringLiteral("a b"),
                                QString(),
                                QStringLiteral("-5"),
                                QStringLiteral("it’s")};
        QVERIFY(runner.executeVLScript(words));
        QTRY_COMPARE_WITH_TIMEOUT(spies.finished.size(), 1, WaitMs);

        const QJsonObject started = entries(QStringLiteral("processes")).last();
        QStringList arguments;
        for (const QJsonValue &argument : started.value(QStringLiteral("arguments")).toArray())
            arguments << argument.toString();
        // The first three arguments are fixed options, the fourth is the call of the script, and
        // the words follow from index 4.
        QCOMPARE(arguments.mid(0, 3), (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass"}));
        // The expected text doubles the quotes in the path too. replace() works in place, hence
        // the copy.
        QCOMPARE(arguments.at(3), QStringLiteral("& '") + QString(path).replace(QStringLiteral("'"), QStringLiteral("''"))
                                      + QLatin1Char('\''));
        QCOMPARE(arguments.mid(4), commandArguments);

        const QJsonObject call = entries(QStringLiteral("powershell")).last();
        QCOMPARE(call.value(QStringLiteral("script")).toString(), path);
        QStringList received;
        for (const QJsonValue &word : call.value(QStringLiteral("words")).toArray())
            received << word.toString();
        QCOMPARE(received, words);
        QByteArray expected;
        for (const QString &word : words)
            expected += '[' + word.toUtf8() + "]\n";
        QCOMPARE(readFile(logOf(path)), expected);
    }

    // The stand-in reads the text as PowerShell would: unquoted, the same path and argument
    // would be code, so it refuses them and runs nothing.
    void unquotedTextIsRefused_data()
    {
        // {PATH} stands for a path with a quote and {SAFE} for one without. Where a row uses
        // {SAFE} the path is harmless, and the refusal must come from the rest of the text.
        QTest::addColumn<QString>("scriptPart");
        QTest::addColumn<QStringList>("more");

        QTest::newRow("path with a quote") << QStringLiteral("& '{PATH}'") << QStringList{};
        QTest::newRow("argument with a quote") << QStringLiteral("& '{SAFE}'")
                                               << QStringList{"'x'; Write-Output pwned; ''"};
        QTest::newRow("variable") << QStringLiteral("& '{SAFE}'") << QStringList{"$env:PATH"};
        QTest::newRow("escape") << QStringLiteral("& '{SAFE}'") << QStringList{"a`b"};
        QTest::newRow("pipeline") << QStringLiteral("& '{SAFE}'") << QStringList{"a|b"};
        QTest::newRow("second call") << QStringLiteral("& '{SAFE}' & '{SAFE}'") << QStringList{};
        QTest::newRow("variable in double quotes") << QStringLiteral("& '{SAFE}'") << QStringList{"\"$x\""};
    }

    void unquotedTextIsRefused()
    {
        QFETCH(QString, scriptPart);
        QFETCH(QStringList, more);

        // The scripts carry no signature. That does not matter here, as the runner and its signer
        // check take no part.
        const QString quoted = m_host->script(QStringLiteral("it's here/VLRun.ps1"), "echo ran\n", QString());
        const QString safe = m_host->script(QStringLiteral("safe/VLRun.ps1"), "echo ran\n", QString());
        scriptPart.replace(QStringLiteral("{PATH}"), quoted).replace(QStringLiteral("{SAFE}"), safe);
        QProcess process;
        vplat::Host::instance().programs().start(
            process, QStringLiteral("powershell.exe"),
            QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                        scriptPart}
                + more);
        QVERIFY(process.waitForFinished(WaitMs));
        // Either script would have printed "ran", so exit code 1 with empty output shows that
        // nothing was run.
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(process.readAllStandardOutput().isEmpty());
        const QJsonObject call = entries(QStringLiteral("powershell")).last();
        // A refused call is journalled with its reason and without a word list, which tells it
        // apart from a call that ran.
        QVERIFY(!call.value(QStringLiteral("refused")).toString().isEmpty());
        QVERIFY(!call.contains(QStringLiteral("words")));
    }
};

// As the Q_OBJECT class is defined in this .cpp file, the moc include after this line has to
// follow the class.
VELMORA_TEST(TstVLScriptManager, "vlscriptmanager")
#include "tst_vlscriptmanager.moc"
