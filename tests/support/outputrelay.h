#pragma once

#include <cstddef>

// A test's standard output and error, passed on to CTest by a process of their own.
//
// CTest reads the output of every test it runs on one thread. On a loaded machine it falls
// behind, the pipe fills, and a test that writes to it directly stops in the write: the
// thread that logs, and with it every thread of the agent's code under test that logs in
// turn (in a test the agent's log lines go to the output as they are made; a running agent
// writes them on a thread of its own). A test's bounds then measure CTest, not the agent.
namespace velmora::test {

// What the relay keeps that CTest has not read yet. Past it the relay reads no more until
// CTest has taken some: the test's writes wait, as they would on CTest's own pipe.
inline constexpr std::size_t kOutputRelayBoundBytes = std::size_t(64) << 20;

// When standard output or error is a pipe, starts a process that passes what this process
// and the programs it starts write there on to it, keeping up to boundBytes unread; this
// process goes on writing to pipes of the relay's: one for both when they were one pipe,
// so that what reaches it keeps the order in which it was written. The relay ends once
// every writer has closed them (this process and whatever it started): CTest waits for
// that as it waits for the end of the output today. Nothing changes for a terminal or a
// file.
// Call first thing in main, before any thread exists and before any other process is
// started (the orphan watchdog's pipe must have no other holder).
void relayOutput(std::size_t boundBytes = kOutputRelayBoundBytes);

}  // namespace velmora::test
