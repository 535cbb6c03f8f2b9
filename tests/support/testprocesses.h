#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <ctime>

// Processes a test left behind, found by a variable of the environment they started with:
// every process started by a test (the agent under its service runner, the programs the
// agent starts in turn) inherits the test's environment, whichever session or parent it
// ends up in.
namespace velmora::test {

// The variable that marks every process one test executable started, directly or not.
inline constexpr char kOwnerVariable[] = "VTEST_OWNER";
// The variable CTest gives every test of one build folder's phase: its value is the
// build folder.
inline constexpr char kPhaseVariable[] = "VTEST_PHASE";

struct TestProcess {
    qint64 pid = 0;
    QString commandLine;
};

// Every process but this one whose environment holds name=value exactly.
QList<TestProcess> processesWithEnvironment(const QByteArray &name, const QByteArray &value);

// Kills (SIGKILL) every process whose environment holds name=value, and again whatever
// they started meanwhile, until none is left or boundMs has passed; returns those killed.
QList<TestProcess> killProcessesWithEnvironment(const QByteArray &name, const QByteArray &value, int boundMs = 10000);

// Waits, waitMs at most, until no process whose environment holds name=value runs, then
// kills what still runs as killProcessesWithEnvironment does; returns those it had to kill.
// For a fixture that removes a folder those processes write to: once this returns empty,
// or with what it killed, none of them runs any more.
QList<TestProcess> endProcessesWithEnvironment(const QByteArray &name, const QByteArray &value, int waitMs);

// Before a simulated host's folder goes: waits, waitMs at most, until the programs started
// on the host (by the test or by the code under test: their environment names it as
// VELMORA_HOST_ROOT) have ended, then kills what still runs, each recorded for the phase
// (recordKilledForPhase) and warned of: such a program would have written into the folder
// during or after its removal. Returns those it had to kill.
QList<TestProcess> endHostPrograms(const QString &root, int waitMs);

// Forks a watchdog that outlives this process in a session of its own and, once this
// process has ended in whatever way (a failed check, a crash, CTest's time-out), gives
// what ends by itself a moment, then kills every process still marked with this
// process's owner token. A process it had to kill is written to the phase's leftovers
// folder, where the phase's last test reports it.
// Call first thing in main, before any thread exists.
void startOrphanWatchdog(const char *testName);

// Where the watchdogs of one phase record what they killed.
QString leftoversFolder(const QString &phaseFolder);

// Records in the phase's leftovers folder, under this test's name, a process that a
// fixture had to kill though it should have ended by itself, for a fixture that ends
// where no test function runs to fail: the phase's last test fails on it as on a process
// left running. Nothing outside a phase.
void recordKilledForPhase(const QString &line);

// Milliseconds on the monotonic clock since start; plain POSIX, safe in a forked copy of
// the test process.
long millisecondsSince(const timespec &start);

}  // namespace velmora::test
