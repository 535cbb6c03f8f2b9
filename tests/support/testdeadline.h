#pragma once

// A test process that runs out of time ends itself, a little before CTest would kill it.
//
// CTest ends a hung test by killing its whole process tree: the output relay with it, and
// what the relay still held for CTest (the newest lines: where the test was when it hung)
// is lost, with no word of where it hung. A test process that ends itself instead says
// which test function it was in and prints the stack of every thread; CTest then reads
// everything the relay held, as it reads to the end once a test has exited.
//
// The stacks come from gdb attached to the test, which stops every thread of the test,
// the deadline's own included: the bounds on the debugger and on the whole end are kept by
// a keeper process forked before any thread exists. It starts the debugger, ends it at its
// bound and lets the test go on, and kills the test if it is still there at the last
// bound; without gdb, or when gdb cannot attach, the test prints each thread's name and
// wait instead.
//
// A test that crashes (a fault, or an abort), on any thread, is stopped whole at once, so
// that no other thread goes on past the crash (a main thread that returned would end the
// test with 0); the keeper prints every thread's stack, within the same bound, lets the
// test go on, and the signal goes on to its earlier handling, which ends the test. From
// the crash on, a thread that ends the test by exit() waits for good among its exit
// handlers, so that the crash ends it, or the keeper's last bound. A child forked without
// exec hands its crash straight on to that handling: the keeper watches only the test.
// QtTest's own debugger on a crash, which nothing bounds, is switched off wherever the
// keeper runs.
namespace velmora::test {

// The variable CTest gives every test: the milliseconds from its start after which it
// ends itself.
inline constexpr char kDeadlineVariable[] = "VTEST_DEADLINE_MS";
// The variable CTest gives every test beside it: the milliseconds from its start after
// which CTest kills it (its label's limit). Without it the limit is the deadline's ten
// ninths. The end is kept within the time between the two: the debugger has its first
// half, the test's own end (the threads it prints after a debugger that failed, its exit)
// the next quarter, and the last quarter is left for the relay to pass on what it held.
inline constexpr char kLimitVariable[] = "VTEST_LIMIT_MS";
// How a test that ran out of time exits, as timeout(1) ends a command that did.
inline constexpr int kDeadlineExitCode = 124;

// Starts the watch when the environment gives a deadline: the keeper process, the handler
// of a crash and a thread of this process's, as the main thread is the one that hangs. Call it from the main
// thread once the processes that must be forked before any thread exists (the relay, the
// orphan watchdog) have started, and before any other thread exists.
void startDeadline();

// The test class whose functions run now, named in the report; a name that lives as long
// as the process.
void setRunningTestClass(const char *className);

}  // namespace velmora::test
