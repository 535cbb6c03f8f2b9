/*
 * Runs the shell script that judges sanitizer reports, and the script that summarizes tsan runs,
 * and compares their exit codes and printed lines with what each case expects. Reports come from
 * two sources: the probe program, started directly or as a service of a simulated host, and report
 * texts written out in framesDecide_data(). In both cases they lie as files in a temporary folder
 * whose path is handed to check(). The probe's pid ties the steps together, since it is part of
 * the report file's name and of the line the check prints. The handwritten texts also go through
 * summary(), together with a log that holds the check's own output.
 */
#include "sanitizerlogs.h"
#include "scmjournal.h"
#include "temporarysimhost.h"
#include "testpaths.h"
#include "testregistry.h"

#include "vplat/sim/simhost.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The check of the sanitizer reports of a phase's processes (tests/support/sanitizerreports.sh)
// on programs that leak, race or divide by zero on purpose (velmora-sanitizerprobe),
// started as a test starts the agent's programs or as a service: each writes its report
// to a folder of this test's own, which the check reads there, not to the phase's, which
// it would fail.
class TstReportCheck : public QObject {
    Q_OBJECT

    struct Check {
        // Set only when the script ended within its time. Read it before exitCode: while a process
        // is still running, QProcess reports a normal exit, so the code copied after a timeout
        // means nothing.
        bool finished = false;
        int exitCode = -1;
        QString output;
    };

    // Runs the script's check over folder and returns its end and output without asserting
    // anything, so that each test decides what it expects: 1 for reports that count as failures, 0
    // otherwise. The source folder is passed along as the script's last argument.
    static Check check(const QString &folder)
    {
        QProcess process;
        // Standard error joins standard output, so a message of the shell itself also shows up in
        // the text that a failing QVERIFY2 prints.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("sh"),
                      {velmora::test::sourceDir() + QStringLiteral("/tests/support/sanitizerreports.sh"),
                       QStringLiteral("check"), folder, velmora::test::sourceDir()});
        Check result;
        // False after a minute, and also when sh could not be started. A script still running when
        // this function returns is killed by QProcess's destructor.
        result.finished = process.waitForFinished(60000);
        // A script ended by a signal has no exit code of its own. The -1 matches neither the 0 nor
        // the 1 the tests compare with.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.output = QString::fromLocal8Bit(process.readAll());
        return result;
    }

    // The by-hand summary of a tsan run (dev/tsan-summary.sh) over a test log and a report
    // folder.
    static Check summary(const QString &log, const QString &folder)
    {
        // The same steps as in check(), with bash as the shell and the log before the folder.
        // framesDecide() expects exit code 1 when the summary lists a report as ours and 0 when it
        // lists none.
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("bash"),
                      {velmora::test::sourceDir() + QStringLiteral("/dev/tsan-summary.sh"), log, folder});
        Check result;
        result.finished = process.waitForFinished(60000);
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.output = QString::fromLocal8Bit(process.readAll());
        return result;
    }

    // The probe's environment: its reports go to folder, each with its stack.
    static QProcessEnvironment probeEnvironment(const QString &folder)
    {
        // Starting from this process's environment keeps the options already set for it; the ones
        // below are added to them.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Sanitizer options are separated by colons and a later one overrides an earlier one, so
        // appending wins over an inherited print_stacktrace. With the variable unset the value
        // merely begins with a colon, which the runtime skips. Without the stack,
        // UndefinedBehaviorSanitizer prints only the place of the error, and the test could not
        // look for the function's frame.
        environment.insert(QStringLiteral("UBSAN_OPTIONS"),
                           environment.value(QStringLiteral("UBSAN_OPTIONS")) + QStringLiteral(":print_stacktrace=1"));
        // The last argument becomes the start of the report file's name. The tests rely on it
        // twice: in the names they expect in the folder, and as "sanitizer/probe" in the check's
        // output.
        return velmora::test::withSanitizerReportsIn(environment, folder, QStringLiteral("sanitizer-probe"));
    }

    // The probe's pid, 0 when it did not run to its end.
    static qint64 probe(const QString &mode, const QString &folder, bool asService = false)
    {
        // Both ways return the same kind of pid, so the caller can build the report's file name
        // without knowing how the probe was started.
        if (asService)
            return probeAsService(mode, folder);
        QProcess process;
        process.setProcessEnvironment(probeEnvironment(folder));
        process.start(velmora::test::buildProgram(QStringLiteral("velmora-sanitizerprobe")), {mode});
        if (!process.waitForStarted(10000))
            return 0;
        // The pid has to be read between the two waits: once waitForFinished() has seen the end,
        // processId() returns 0. How the probe exits is not examined, since a sanitizer that
        // reports an error usually makes the program fail.
        const qint64 pid = process.processId();
        if (!process.waitForFinished(60000)) {
            // kill() only sends the signal. The second wait lets the process go before the
            // caller's temporary folder is removed.
            process.kill();
            process.waitForFinished(10000);
            return 0;
        }
        return pid;
    }

    // The probe as the service of a simulated host, as the agent runs: the manager writes a
    // service's stderr to a console log in the host's folder, which no check reads.
    static qint64 probeAsService(const QString &mode, const QString &folder)
    {
        // Null until installTemporarySimHost() has succeeded; only then may dir->filePath() be
        // called. As it is declared before host, it is destroyed after it.
        std::unique_ptr<TemporaryHostDir> dir;
        vplat::sim::SimHost host = vplat::sim::SimHost::open(QString());
        if (!installTemporarySimHost(dir, host))
            return 0;
        // The runner starts a service's binary without arguments.
        const auto quoted = [](QString text) {
            // Makes one shell word of a text. A single quote cannot be escaped inside single
            // quotes, so each one closes the quoting, adds an escaped quote and opens it again:
            // it's becomes 'it'\''s'. The options need this, as a log_path value may carry double
            // quotes and its folder may hold blanks.
            return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
        };
        // The same environment as for a directly started probe, so both ways write reports under
        // the same prefix and with stacks.
        const QProcessEnvironment environment = probeEnvironment(folder);
        // With exec the shell is replaced by env, and env in turn by the probe, all under one
        // process id. So the pid journaled for the service is the one in the report's file name.
        // Without exec the journal could hold the shell's pid and the name comparison would fail.
        QString body = QStringLiteral("#!/bin/sh\nexec env");
        // Only the sanitizers' variables are written into the script, as NAME=value arguments of
        // env. One that is not set is passed with an empty value.
        for (const char *name : velmora::test::kSanitizerOptionVariables) {
            const QString variable = QString::fromLatin1(name);
            body += QLatin1Char(' ') + quoted(variable + QLatin1Char('=') + environment.value(variable));
        }
        body += QLatin1Char(' ') + quoted(velmora::test::buildProgram(QStringLiteral("velmora-sanitizerprobe")))
                + QLatin1Char(' ') + quoted(mode) + QLatin1Char('\n');
        // The script is started under this name, and its journal events are looked up by it below.
        const QString name = QStringLiteral("Sanitizer Probe");
        if (!startScriptService(name, dir->filePath(QStringLiteral("probe.sh")), body.toLocal8Bit()))
            return 0;
        // The runner journals the end once the process has ended, after its report.
        const auto ended = [&](const QJsonObject &) {
            // The event handed in is not used: the journal is asked again for this service alone.
            // Either end will do, because a sanitizer may stop the probe with an exit code or with
            // a signal.
            return !scmEvents(host, name, QStringLiteral("exited")).isEmpty()
                   || !scmEvents(host, name, QStringLiteral("crashed")).isEmpty();
        };
        // A probe that has not ended within a minute gives 0, which the caller treats as a failed
        // run.
        if (!host.journal().waitFor(QStringLiteral("scm"), ended, 60000))
            return 0;
        // Read after the end has been journaled. The first launch counts if there were several,
        // and an entry without a numeric processId gives 0 as well.
        const QList<QJsonObject> launched = scmEvents(host, name, QStringLiteral("launched"));
        return launched.isEmpty() ? 0 : launched.first().value(QStringLiteral("processId")).toInteger();
    }

private Q_SLOTS:
    // In a sanitized phase, what this test starts inherits the phase's folder for its
    // reports, under this test's name; without it the phase's check would pass on nothing.
    void childrenReportToThePhaseFolder()
    {
        const QString folder = qEnvironmentVariable(velmora::test::kSanitizerLogsVariable);
        // An unset variable and an empty one are treated alike.
        if (folder.isEmpty())
            QSKIP("a phase without sanitizers");
        // For the folder /tmp/logs this is
        // log_path="/tmp/logs/sanitizer-reportcheck":log_exe_name=1. The quotes keep a colon or
        // blank in the path from ending the value, and log_exe_name puts the program's name into
        // the file's name.
        const QString option = QStringLiteral("log_path=\"%1/sanitizer-reportcheck\":log_exe_name=1").arg(folder);
        // Comparing the end of the value leaves room for other options before it, and makes sure
        // that no later option overrides these two.
        for (const char *name : velmora::test::kSanitizerOptionVariables)
            QVERIFY2(qEnvironmentVariable(name).endsWith(option), name);
    }

    void reportOfAChildFailsTheCheck_data()
    {
        // The columns must match the QFETCH calls of the test below in name and type. The rows
        // depend on the build, as AddressSanitizer and ThreadSanitizer cannot be built into one
        // program.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("asService");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("file");   // the report file's name before the program's
#if defined(__SANITIZE_ADDRESS__)
        // The size and the number of blocks are those the probe leaks. Changing its allocation
        // means changing this text and the one in undefinedBehaviourThenLeakBothCount().
        QTest::newRow("leak") << "leak" << false
                              << "LeakSanitizer: detected memory leaks, 48 byte(s) leaked in 1 allocation(s)."
                              << "leakOnPurpose" << "sanitizer-probe";
        // UndefinedBehaviorSanitizer's runtime writes a file of its own beside AddressSanitizer.
        const QString division = QStringLiteral("UndefinedBehaviorSanitizer: runtime error: division by zero");
        // This row and the next expect the same report, function and file prefix and differ only
        // in how the probe is started. A failure in the second alone therefore points to the way
        // through probeAsService().
        QTest::newRow("division by zero") << "divide" << false << division << "divideOnPurpose"
                                          << "sanitizer-probe.ubsan";
        QTest::newRow("division by zero in a service") << "divide" << true << division << "divideOnPurpose"
                                                       << "sanitizer-probe.ubsan";
#elif defined(__SANITIZE_THREAD__)
        QTest::newRow("race") << "race" << false << "ThreadSanitizer: data race" << "writeWithoutOrder"
                              << "sanitizer-probe";
#else
        // A skip in the data function skips the test function as a whole, which would have no row
        // to fetch from.
        QSKIP("a build without sanitizers");
#endif
    }

    void reportOfAChildFailsTheCheck()
    {
        QFETCH(QString, mode);
        QFETCH(bool, asService);
        QFETCH(QString, report);
        QFETCH(QString, function);
        QFETCH(QString, file);
        // A new folder for each row, so that a report of one row cannot be counted in the next.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const qint64 pid = probe(mode, folder.path(), asService);
        QVERIFY(pid > 0);
        // One file, named by the test's prefix, the program and its process.
        const QString name = QStringLiteral("%1.velmora-sanitizerprobe.%2").arg(file).arg(pid);
        // The whole list is compared, so an absent report fails the test just as an extra one
        // does. With pid 4711 the division rows expect
        // sanitizer-probe.ubsan.velmora-sanitizerprobe.4711.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{name});

        const Check result = check(folder.path());
        QVERIFY(result.finished);
        QVERIFY2(result.exitCode == 1, qPrintable(result.output));
        // The prefix sanitizer-probe is printed as sanitizer/probe, and the .ubsan part of a
        // file's name does not appear in this line. The pid is filled in first, then the row's
        // report text.
        QVERIFY2(result.output.contains(QStringLiteral("sanitizer/probe: velmora-sanitizerprobe (pid %1): %2").arg(pid).arg(report)),
                 qPrintable(result.output));
        // The function as the symbolizer names it: with or without its namespace and
        // parameters.
        const QRegularExpression frame(QStringLiteral("first frame of ours: [^\n]*\\b%1\\b[^\n]* \\(tests/sanitizer/sanitizerprobe.cpp:[0-9]+")
                                           .arg(QRegularExpression::escape(function)));
        // The pattern stays within one line, as [^\n]* cannot cross its end, and takes any line
        // number, so the probe's source may be edited freely. A match is "first frame of ours:
        // divideOnPurpose() (tests/sanitizer/sanitizerprobe.cpp:34".
        QVERIFY2(result.output.contains(frame), qPrintable(result.output));
        QVERIFY2(result.output.contains(QStringLiteral("1 of our code")), qPrintable(result.output));
        // The report itself follows, whole.
        QVERIFY2(result.output.contains(QStringLiteral("--- %1/%2").arg(folder.path(), name)), qPrintable(result.output));
    }

    // A process that goes on after undefined behaviour and then leaks: both reports reach
    // the check, each in its own file, though both runtimes open theirs afresh.
    void undefinedBehaviourThenLeakBothCount()
    {
#if !defined(__SANITIZE_ADDRESS__)
        // The leak half of this test needs LeakSanitizer, which comes with AddressSanitizer here.
        // QSKIP returns from the function, so nothing below runs in other builds.
        QSKIP("a build without AddressSanitizer");
#endif
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The process is started here and not through probe(), because it needs one more option
        // than probeEnvironment() sets.
        QProcess process;
        QProcessEnvironment environment = probeEnvironment(folder.path());
        // Appended last so that it overrides an inherited halt_on_error=1. Otherwise the probe
        // would stop at the overflow and never reach its leak.
        environment.insert(QStringLiteral("UBSAN_OPTIONS"),
                           environment.value(QStringLiteral("UBSAN_OPTIONS")) + QStringLiteral(":halt_on_error=0"));
        process.setProcessEnvironment(environment);
        process.start(velmora::test::buildProgram(QStringLiteral("velmora-sanitizerprobe")), {"overflow-leak"});
        QVERIFY(process.waitForStarted(10000));
        const qint64 pid = process.processId();
        if (!process.waitForFinished(60000)) {
            // QFAIL returns at once, so the process has to be ended first.
            process.kill();
            process.waitForFinished(10000);
            QFAIL("the probe did not end");
        }
        // QDir lists by name unless told otherwise, and "ubsan" sorts before "velmora", which
        // fixes the order expected here. Both names carry the same pid, as one process wrote both
        // files.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
                 (QStringList{QStringLiteral("sanitizer-probe.ubsan.velmora-sanitizerprobe.%1").arg(pid),
                              QStringLiteral("sanitizer-probe.velmora-sanitizerprobe.%1").arg(pid)}));
        const Check result = check(folder.path());
        QVERIFY(result.finished);
        QVERIFY2(result.exitCode == 1, qPrintable(result.output));
        // Each report must have a line of its own under the same pid; one must not hide the other.
        for (const QString &report :
             {QStringLiteral("UndefinedBehaviorSanitizer: runtime error: signed integer overflow"),
              QStringLiteral("LeakSanitizer: detected memory leaks, 48 byte(s) leaked in 1 allocation(s).")}) {
            QVERIFY2(result.output.contains(QStringLiteral("sanitizer/probe: velmora-sanitizerprobe (pid %1): %2").arg(pid).arg(report)),
                     qPrintable(result.output));
        }
        // Reports are counted here, not processes: one probe, two reports.
        QVERIFY2(result.output.contains(QStringLiteral("2 of our code")), qPrintable(result.output));
    }

    // The counterpart of the failing cases: without it, a check that fails on everything would go
    // unnoticed.
    void quietChildPassesTheCheck()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The pid shows that the probe really ran to its end. Without this, a probe that never
        // started would leave the same empty folder and pass.
        QVERIFY(probe(QStringLiteral("clean"), folder.path()) > 0);
        // A process without a finding leaves no file at all, not even an empty one, so the check
        // below sees an empty folder and has to accept it.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
        const Check result = check(folder.path());
        QVERIFY(result.finished);
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    }

    // Reports as the sanitizers of GCC 12 write them, where the check's reading of the
    // frames decides; listed: what the summary of a tsan run lists for the report, empty
    // when nothing.
    void framesDecide_data()
    {
        // text is the content of the report file, exitCode and expected belong to the check's run,
        // listed to the summary's. expected is only a part of the output, chosen to hold what the
        // row is about.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("listed");
        // A path in this source tree, as a build here would put it into a stack. The scripts are
        // expected to print it relative to the tree, as tests/sanitizer/sanitizerprobe.cpp.
        const QString source = velmora::test::sourceDir() + QStringLiteral("/tests/sanitizer/sanitizerprobe.cpp");
        // %1 is the writing access's top frame, %2 its module and %3 the place in main that
        // created the thread. The other access is always in Qt, so %1 alone decides between the
        // rows. All three go in with one arg() call, so a percent sign in an inserted text is not
        // taken for a placeholder.
        const QString race = QStringLiteral(
            "==================\n"
            "WARNING: ThreadSanitizer: data race (pid=4242)\n"
            "  Write of size 8 at 0x7b0c00000010 by thread T2:\n"
            "    #0 %1 (%2)\n"
            "    #1 QThread::run() <null> (libQt6Core.so.6+0x1a2b3c)\n"
            "  Previous read of size 8 at 0x7b0c00000010 by main thread:\n"
            "    #0 QObject::event(QEvent*) <null> (libQt6Core.so.6+0x2b3c4d)\n"
            "  Thread T2 'worker' (tid=4250, running) created by main thread at:\n"
            "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:969 (libtsan.so.2+0x5f6b6)\n"
            "    #1 main %3 (velmora-agent+0x1111)\n"
            "SUMMARY: ThreadSanitizer: data race in QThread::run()\n"
            "==================\n");
        // Both accesses in Qt, though our code started the thread: counted, not failed.
        QTest::newRow("race outside our code")
            << race.arg(QStringLiteral("QEventLoop::exec(QFlags<QEventLoop::ProcessEventsFlag>) <null>"),
                        QStringLiteral("libQt6Core.so.6+0x1234"),
                        velmora::test::sourceDir() + QStringLiteral("/tests/sanitizer/sanitizerprobe.cpp:50"))
            << 0 << QStringLiteral("0 of our code, 1 outside it, in 1 files") << QString();
        // The compiler cache shares objects between clones: the path is another clone's.
        QTest::newRow("race in another clone's path")
            << race.arg(QStringLiteral("Worker::step() /elsewhere/clone/build/tsan/../../tests/sanitizer/sanitizerprobe.cpp:28"),
                        QStringLiteral("velmora-agent+0x4321"), QStringLiteral("/elsewhere/clone/x.cpp:1"))
            << 1 << QStringLiteral("first frame of ours: Worker::step() (tests/sanitizer/sanitizerprobe.cpp:28)")
            << QStringLiteral("data race: Worker::step() (tests/sanitizer/sanitizerprobe.cpp:28)");
        // UndefinedBehaviorSanitizer's report has no headline of its own: its place leads the
        // line, its stack follows.
        QTest::newRow("undefined behaviour")
            << QStringLiteral("/elsewhere/clone/tests/sanitizer/sanitizerprobe.cpp:34:16: runtime error: division by zero\n"
                              "    #0 0x4025cf in divideOnPurpose() /elsewhere/clone/build/asan/../../tests/sanitizer/sanitizerprobe.cpp:34\n"
                              "    #1 0x402633 in main /elsewhere/clone/build/asan/../../tests/sanitizer/sanitizerprobe.cpp:55\n"
                              "    #2 0x7f0a9ae45249 in __libc_start_call_main ../sysdeps/nptl/libc_start_call_main.h:58\n")
            << 1
            << QStringLiteral("UndefinedBehaviorSanitizer: runtime error: division by zero\n"
                              "    first frame of ours: divideOnPurpose() (tests/sanitizer/sanitizerprobe.cpp:34)")
            << QString();
        // A fault in a library is still a fault of the process, as it would be a test's.
        QTest::newRow("error outside our code")
            << QStringLiteral("==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 at pc 0x1\n"
                              "READ of size 4 at 0x602000000010 thread T0\n"
                              "    #0 0x7f00 in QString::size() (/lib/x86_64-linux-gnu/libQt6Core.so.6+0x1) (BuildId: ab12)\n"
                              "SUMMARY: AddressSanitizer: heap-use-after-free in QString::size()\n")
            << 1 << QStringLiteral("no frame in our code; first frame: QString::size()") << QString();

        // A use after free is a race: its accesses decide, not the block's free nor the
        // thread's start that our code made.
        const QString useAfterFree =
            QStringLiteral("==================\n"
                           "WARNING: ThreadSanitizer: heap-use-after-free (pid=4242)\n"
                           "  Write of size 4 at 0x7b0400000000 by main thread:\n"
                           "    #0 %1\n"
                           "    #1 main %2:60 (velmora-agent+0x139a)\n"
                           "\n"
                           "  Previous write of size 8 at 0x7b0400000000 by thread T1:\n"
                           "    #0 operator delete(void*, unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:150 (libtsan.so.2+0x86c3d)\n"
                           "    #1 %3\n"
                           "    #2 std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)()> > >::_M_run() /usr/include/c++/12/bits/std_thread.h:210 (velmora-agent+0x1405)\n"
                           "    #3 <null> <null> (libstdc++.so.6+0xd44a2)\n"
                           "\n"
                           "  Thread T1 (tid=4250, finished) created by main thread at:\n"
                           "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)\n"
                           "    #1 Worker::start() %2:30 (velmora-agent+0x1289)\n"
                           "\n"
                           "SUMMARY: ThreadSanitizer: heap-use-after-free %2:40 in Worker::step()\n"
                           "==================\n");
        // Each inner arg() puts the source path into a frame before the frames go into the report.
        // The second stack begins with operator delete from the tsan runtime, which is passed over
        // in favour of Worker::finish(). Both accesses are ours, so the summary joins them with
        // <->; the race above, whose other access is in Qt, lists one.
        QTest::newRow("use after free in our code")
            << useAfterFree.arg(QStringLiteral("Worker::step() %1:40 (velmora-agent+0x1268)").arg(source), source,
                                QStringLiteral("Worker::finish() %1:35 (velmora-agent+0x1238)").arg(source))
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: heap-use-after-free\n"
                              "    first frame of ours: Worker::step() (tests/sanitizer/sanitizerprobe.cpp:40)")
            << QStringLiteral("heap-use-after-free: Worker::step() (tests/sanitizer/sanitizerprobe.cpp:40) <-> "
                              "Worker::finish() (tests/sanitizer/sanitizerprobe.cpp:35)");
        // main of our source stands below QString::size() in the first stack, and Worker::start()
        // created the thread, yet the row expects 0 of our code. A frame of ours further down an
        // access's stack is thus not enough: the access itself has to be ours.
        QTest::newRow("use after free in Qt")
            << useAfterFree.arg(QStringLiteral("QString::size() const <null> (libQt6Core.so.6+0x2b3c4d)"), source,
                                QStringLiteral("QArrayData::deallocate(QArrayData*, long long, long long) <null> "
                                               "(libQt6Core.so.6+0x1f00)"))
            << 0 << QStringLiteral("0 of our code, 1 outside it, in 1 files") << QString();

        // ThreadSanitizer's other reports: any frame of ours makes one ours.
        const QString lockStack =
            QStringLiteral("    #0 pthread_mutex_lock ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:4324 (libtsan.so.2+0x558e1)\n"
                           "    #1 __gthread_mutex_lock /usr/include/x86_64-linux-gnu/c++/12/bits/gthr-default.h:749 (velmora-agent+0x11bf)\n"
                           "    #2 std::mutex::lock() /usr/include/c++/12/bits/std_mutex.h:100 (velmora-agent+0x11bf)\n"
                           "    #3 std::lock_guard<std::mutex>::lock_guard(std::mutex&) /usr/include/c++/12/bits/std_mutex.h:229 (velmora-agent+0x11bf)\n"
                           "    #4 %1 %2:%3 (velmora-agent+0x11bf)\n"
                           "    #5 main %2:60 (velmora-agent+0x129a)\n");
        QTest::newRow("lock-order inversion")
            << QStringLiteral("==================\n"
                              "WARNING: ThreadSanitizer: lock-order-inversion (potential deadlock) (pid=4242)\n"
                              "  Cycle in lock order graph: M9 (0x559fc75cf0c0) => M10 (0x559fc75cf080) => M9\n"
                              "\n"
                              "  Mutex M10 acquired here while holding mutex M9 in main thread:\n")
                   + lockStack.arg(QStringLiteral("Store::save()"), source).arg(31)
                   + QStringLiteral("\n  Mutex M9 previously acquired by the same thread here:\n")
                   + lockStack.arg(QStringLiteral("Store::save()"), source).arg(30)
                   + QStringLiteral("\n  Mutex M9 acquired here while holding mutex M10 in main thread:\n")
                   + lockStack.arg(QStringLiteral("Journal::flush()"), source).arg(46)
                   + QStringLiteral("\n  Mutex M10 previously acquired by the same thread here:\n")
                   + lockStack.arg(QStringLiteral("Journal::flush()"), source).arg(45)
                   + QStringLiteral(
                       "\n"
                       "SUMMARY: ThreadSanitizer: lock-order-inversion (potential deadlock) /usr/include/x86_64-linux-gnu/c++/12/bits/gthr-default.h:749 in __gthread_mutex_lock\n"
                       "==================\n")
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: lock-order-inversion (potential deadlock)\n"
                              "    first frame of ours: Store::save() (tests/sanitizer/sanitizerprobe.cpp:31)")
            << QStringLiteral(
                   "lock-order-inversion (potential deadlock): Store::save() (tests/sanitizer/sanitizerprobe.cpp:31)");
        // %1, the function, stands in the stack and in the summary line; %2 is its place with the
        // module, %3 the place alone.
        const QString threadLeak =
            QStringLiteral("==================\n"
                           "WARNING: ThreadSanitizer: thread leak (pid=4242)\n"
                           "  Thread T1 (tid=4250, finished) created by main thread at:\n"
                           "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)\n"
                           "    #1 %1 %2\n"
                           "\n"
                           "SUMMARY: ThreadSanitizer: thread leak %3 in %1\n"
                           "==================\n");
        // The only stack here is the one that created the thread. In a race such a stack does not
        // count, but in a leak it is the whole report, so Worker::start() makes it ours.
        QTest::newRow("thread leaked")
            << threadLeak.arg(QStringLiteral("Worker::start()"), source + QStringLiteral(":30 (velmora-agent+0x11b8)"),
                              source + QStringLiteral(":30"))
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: thread leak\n"
                              "    first frame of ours: Worker::start() (tests/sanitizer/sanitizerprobe.cpp:30)")
            << QStringLiteral("thread leak: Worker::start() (tests/sanitizer/sanitizerprobe.cpp:30)");
        // The same report with a Qt frame in place of ours. "created by main thread" names a
        // thread and not a frame, so it does not make the report ours.
        QTest::newRow("thread leaked by Qt")
            << threadLeak.arg(QStringLiteral("QThread::start(QThread::Priority)"),
                              QStringLiteral("<null> (libQt6Core.so.6+0x1a0f2c)"),
                              QStringLiteral("(libQt6Core.so.6+0x1a0f2c)"))
            << 0 << QStringLiteral("0 of our code, 1 outside it, in 1 files") << QString();
        QTest::newRow("call unsafe in a signal handler")
            << QStringLiteral(
                   "==================\n"
                   "WARNING: ThreadSanitizer: signal-unsafe call inside of a signal (pid=4242)\n"
                   "    #0 malloc ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:647 (libtsan.so.2+0x3ebb8)\n"
                   "    #1 onTerminate(int) %1:52 (velmora-agent+0x1230)\n"
                   "    #2 CallUserSignalHandler ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:2005 (libtsan.so.2+0x3b3dc)\n"
                   "    #3 main %1:60 (velmora-agent+0x12e0)\n"
                   "\n"
                   "SUMMARY: ThreadSanitizer: signal-unsafe call inside of a signal %1:52 in onTerminate(int)\n"
                   "==================\n")
                   .arg(source)
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: signal-unsafe call inside of a signal\n"
                              "    first frame of ours: onTerminate(int) (tests/sanitizer/sanitizerprobe.cpp:52)")
            << QStringLiteral(
                   "signal-unsafe call inside of a signal: onTerminate(int) (tests/sanitizer/sanitizerprobe.cpp:52)");
        QTest::newRow("unlock of an unlocked mutex")
            << QStringLiteral(
                   "==================\n"
                   "WARNING: ThreadSanitizer: unlock of an unlocked mutex (or by a wrong thread) (pid=4242)\n"
                   "    #0 pthread_mutex_unlock ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:4338 (libtsan.so.2+0x439f1)\n"
                   "    #1 Worker::stop() %1:25 (velmora-agent+0x11a2)\n"
                   "    #2 main %1:60 (velmora-agent+0x11bc)\n"
                   "\n"
                   "  Location is global 'g_lock' of size 40 at 0x5569105f1060 (velmora-agent+0x4060)\n"
                   "\n"
                   "  Mutex M9 (0x5569105f1060) created at:\n"
                   "    #0 pthread_mutex_lock ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:4324 (libtsan.so.2+0x558e1)\n"
                   "    #1 Worker::stop() %1:24 (velmora-agent+0x1192)\n"
                   "    #2 main %1:60 (velmora-agent+0x11bc)\n"
                   "\n"
                   "SUMMARY: ThreadSanitizer: unlock of an unlocked mutex (or by a wrong thread) %1:25 in Worker::stop()\n"
                   "==================\n")
                   .arg(source)
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: unlock of an unlocked mutex (or by a wrong thread)\n"
                              "    first frame of ours: Worker::stop() (tests/sanitizer/sanitizerprobe.cpp:25)")
            << QStringLiteral("unlock of an unlocked mutex (or by a wrong thread): "
                              "Worker::stop() (tests/sanitizer/sanitizerprobe.cpp:25)");
        // The mutex was created in Worker::stop() but locked twice in Worker::run(void*), so a
        // script that took the wrong stack would print another function. The parameters stay part
        // of the printed name.
        QTest::newRow("double lock")
            << QStringLiteral("==================\n"
                              "WARNING: ThreadSanitizer: double lock of a mutex (pid=4242)\n"
                              "    #0 pthread_mutex_lock ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:4324 (libtsan.so.2+0x558e1)\n"
                              "    #1 Worker::run(void*) %1:20 (velmora-agent+0x11e2)\n"
                              "\n"
                              "  Location is global 'g_lock' of size 40 at 0x55b3991d40a0 (velmora-agent+0x40a0)\n"
                              "\n"
                              "  Mutex M9 (0x55b3991d40a0) created at:\n"
                              "    #0 pthread_mutex_lock ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:4324 (libtsan.so.2+0x558e1)\n"
                              "    #1 Worker::stop() %1:24 (velmora-agent+0x1210)\n"
                              "    #2 main %1:60 (velmora-agent+0x1238)\n"
                              "\n"
                              "SUMMARY: ThreadSanitizer: double lock of a mutex %1:20 in Worker::run(void*)\n"
                              "==================\n")
                   .arg(source)
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: double lock of a mutex\n"
                              "    first frame of ours: Worker::run(void*) (tests/sanitizer/sanitizerprobe.cpp:20)")
            << QStringLiteral("double lock of a mutex: Worker::run(void*) (tests/sanitizer/sanitizerprobe.cpp:20)");
        // ThreadSanitizer's report of a fault, in a report file of its own: the program's
        // name in its prefix, its last line unended.
        QTest::newRow("fault")
            << QStringLiteral(
                   "==velmora-agent==4242==ERROR: ThreadSanitizer: SEGV on unknown address 0x000000000000 (pc 0x55d2aa65b19f bp 0x000000000001 sp 0x7ffd8a96ee90 T4242)\n"
                   "==velmora-agent==4242==The signal is caused by a WRITE memory access.\n"
                   "==velmora-agent==4242==Hint: address points to the zero page.\n"
                   "    #0 Worker::step() %1:40 (velmora-agent+0x119f)\n"
                   "    #1 main %1:60 (velmora-agent+0x11be)\n"
                   "    #2 __libc_start_call_main ../sysdeps/nptl/libc_start_call_main.h:58 (libc.so.6+0x27249)\n"
                   "    #3 __libc_start_main_impl ../csu/libc-start.c:360 (libc.so.6+0x27304)\n"
                   "    #4 _start <null> (velmora-agent+0x10b0)\n"
                   "\n"
                   "ThreadSanitizer can not provide additional info.\n"
                   "SUMMARY: ThreadSanitizer: SEGV %1:40 in Worker::step()\n"
                   "==velmora-agent==4242==ABORTING")
                   .arg(source)
            << 1
            << QStringLiteral("(pid 4242): ThreadSanitizer: SEGV on unknown address 0x000000000000\n"
                              "    first frame of ours: Worker::step() (tests/sanitizer/sanitizerprobe.cpp:40)")
            << QStringLiteral("SEGV: Worker::step() (tests/sanitizer/sanitizerprobe.cpp:40)");
    }

    // Writes one text as a report file, runs the check on it, then feeds the same text and the
    // check's output to the summary.
    void framesDecide()
    {
        QFETCH(QString, text);
        QFETCH(int, exitCode);
        QFETCH(QString, expected);
        QFETCH(QString, listed);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The name has the form prefix, program, pid, and the check prints it as area/test,
        // velmora-agent and 4242. The pid comes from the name: the AddressSanitizer row's text
        // says 77, and that of undefined behaviour has none, yet both expect 4242 below.
        QFile file(folder.filePath(QStringLiteral("area-test.velmora-agent.4242")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(text.toUtf8()) > 0);
        // QFile buffers what is written. Closing it brings the text to disk before the script,
        // another process, reads it.
        file.close();

        const Check result = check(folder.path());
        QVERIFY(result.finished);
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.output));
        QVERIFY2(result.output.contains(expected), qPrintable(result.output));
        // Only failing rows are expected to name the process; those that pass are looked for by
        // their count line.
        if (exitCode != 0)
            QVERIFY2(result.output.contains(QStringLiteral("area/test: velmora-agent (pid 4242): ")), qPrintable(result.output));

        // The summary reads the tests' log and the phase's folder: the same report written
        // by a test's own process into the log and by a child into its file counts twice,
        // and the check's copy of the child's, in the log as well, not at all.
        QTemporaryDir logFolder;
        // A folder apart from the reports, so that the log does not lie among the files the
        // summary reads there.
        QVERIFY(logFolder.isValid());
        QFile log(logFolder.filePath(QStringLiteral("LastTest.log")));
        QVERIFY(log.open(QIODevice::WriteOnly));
        // The line break between the two is needed by the row "fault", whose text ends without
        // one: ABORTING and the first line of the check's output would otherwise run together.
        QVERIFY(log.write((text + QLatin1Char('\n') + result.output).toUtf8()) > 0);
        log.close();
        const Check listing = summary(log.fileName(), folder.path());
        QVERIFY(listing.finished);
        // Empty for reports outside our code, but also for the UndefinedBehaviorSanitizer and
        // AddressSanitizer rows. Those two fail the check with 1 and still leave the summary at 0,
        // as it lists only ThreadSanitizer's reports. The total before the comma is left open.
        if (listed.isEmpty()) {
            QVERIFY2(listing.exitCode == 0, qPrintable(listing.output));
            QVERIFY2(listing.output.contains(QStringLiteral(", 0 of them in our code (0 distinct)\n")),
                     qPrintable(listing.output));
        } else {
            // One report from the log and one from the file make 2, and as they are alike, 1
            // distinct. Were the check's copy in the log counted too, it would be 3. The line
            // break at the end of the pattern makes sure that nothing follows the listed text on
            // its line.
            QVERIFY2(listing.exitCode == 1, qPrintable(listing.output));
            QVERIFY2(listing.output.contains(
                         QStringLiteral("ThreadSanitizer: 2 reports, 2 of them in our code (1 distinct)\n"
                                        "    2  %1\n")
                             .arg(listed)),
                     qPrintable(listing.output));
        }
    }
};

// Q_OBJECT is used in a .cpp file, so the moc output has to be included after the class; without
// it the class's meta-object would be undefined when linking.
VELMORA_TEST(TstReportCheck, "reportcheck")
#include "tst_reportcheck.moc"
