#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Where the sanitizer reports of the processes a test starts go. A test process's own
// report reaches CTest on its stderr: in the sanitizer preset it fails that test by its
// exit code, in the tsan preset (exitcode=0) dev/tsan-summary.sh counts it; the processes
// it starts (the agent under its service runner, the control server, the stand-ins, the
// host tool) write theirs to a console log or a pipe that no check reads, so in a
// sanitized phase they write them to files in the phase's folder instead, one a process,
// which the phase's last test reads (tests/support/sanitizerreports.sh); UBSan's beside
// ASan in files of their own (cmake/sanitizer/ubsanreportpath.cpp).
// GCC's UndefinedBehaviorSanitizer beside AddressSanitizer takes the option only through
// the object every executable links for it (cmake/Sanitizers.cmake).
namespace velmora::test {

// The variable CTest gives every test of a sanitized phase: the phase's report folder.
inline constexpr char kSanitizerLogsVariable[] = "VTEST_SANITIZER_LOGS";

// The sanitizers' option variables; a child inherits them with this process's
// environment.
inline constexpr const char *kSanitizerOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Gives every process this one starts, directly or not, the phase's folder for its
// reports: each writes FOLDER/PREFIX.PROGRAM.PID, PREFIX naming the test
// (<area>-<test>). This process goes on writing its own to stderr, as its sanitizer read
// its options when it started. Nothing changes outside a sanitized phase.
// Call first thing in main, before any thread exists.
void sendChildSanitizerReportsToPhaseFolder(const char *program, const char *testName);

// An environment whose sanitizers write their reports to folder/prefix.PROGRAM.PID; the
// options already there are kept (of two values of one option, the later wins).
QProcessEnvironment withSanitizerReportsIn(QProcessEnvironment environment, const QString &folder,
                                           const QString &prefix);

// The reports of our code that a process this one started, directly or not, wrote to the
// phase's folder (sendChildSanitizerReportsToPhaseFolder), the program named by its
// files' names, judged as the phase's check judges them (tests/support/sanitizerreports.sh;
// ThreadSanitizer's by tests/support/tsanreport.awk): the check's word with each report
// shown line by line after "| ", as the check shows them, so that the summary of a tsan
// run counts each once, from its file. Empty when none is of our code, and outside a
// sanitized phase. A process writes them at the latest as it ends.
QString childSanitizerReportsOfOurs(const QString &program, qint64 pid);

// The same for report files named by the caller.
QString sanitizerReportsOfOurs(const QStringList &files);

// For a process that faults on purpose: its reports go to its own stderr, which its test
// reads or drops, rather than to the phase's folder, where they would fail the phase.
void keepSanitizerReportsOnStderr(QProcessEnvironment &environment);

}  // namespace velmora::test
