#pragma once

// A test process that runs out of time ends itself, a little before CTest would kill it.
//
// CTest ends a hung test by killing its whole process tree: the output relay with it, and
// what the relay still held for CTest (the newest lines: where the test was when it hung)
// is lost, with no word of where it hung. A test process that ends itself instead says
// which test function it was in and prints the stack of every thread; CTest then reads
// everything the relay held, as it reads to the end once a test has exited.
namespace velmora::test {

// The variable CTest gives every test: the milliseconds from its start after which it
// ends itself.
inline constexpr char kDeadlineVariable[] = "VTEST_DEADLINE_MS";
// How a test that ran out of time exits, as timeout(1) ends a command that did.
inline constexpr int kDeadlineExitCode = 124;

// Starts the watch when the environment gives a deadline. The watch runs on a thread of
// its own, as the main thread is the one that hangs: call it once the processes that
// must be forked before any thread exists (the relay, the orphan watchdog) have started.
void startDeadline();

// The test class whose functions run now, named in the report; a name that lives as long
// as the process.
void setRunningTestClass(const char *className);

}  // namespace velmora::test
