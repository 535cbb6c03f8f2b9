#pragma once

#include <QtGlobal>
#include <chrono>

namespace vplat {

// Every fixed interval and delay of the agent and of the layer's tools passes through
// here, so tests can run a 30-minute timer in milliseconds on the same code path.
// The scale comes from the process's HostConfig on first use (1 in production).
// Waits for a child program to start are not scaled: they bound the system's fork and
// exec, not a delay of the agent's own, and a scaled bound of a few milliseconds would
// fail a start on a loaded machine.
double timeScale();
void   setTimeScale(double scale);    // tests and tools; a value <= 0 is ignored

// The interval multiplied by the time scale; a positive interval never drops below 1 ms,
// zero stays zero (an immediate single-shot stays immediate).
qint64 scaledMs(qint64 intervalMs);
int    scaledMs(int intervalMs);
std::chrono::milliseconds scaled(std::chrono::milliseconds interval);

// The least a scaled bound on network work (a request's transfer time-out) may be. It is
// 0 in production, where the scale is 1; a test that runs the clock fast sets it
// (platform.ini "platform/leastNetworkBoundMs", VELMORA_LEAST_NETWORK_BOUND_MS, or the
// setter), so a bound meant to catch a hang never cuts a real round trip on a loaded
// machine.
qint64 leastNetworkBoundMs();
void   setLeastNetworkBoundMs(qint64 ms);   // a negative value is ignored

// The least a scaled bound on a child program's run (a wait for it to finish) may be. It
// is 0 in production; a test that runs the clock fast sets it (platform.ini
// "platform/leastChildProgramBoundMs", VELMORA_LEAST_CHILD_PROGRAM_BOUND_MS, or the
// setter), so a bound meant to catch a hung program never cuts one that merely starts
// slowly on a loaded machine.
qint64 leastChildProgramBoundMs();
void   setLeastChildProgramBoundMs(qint64 ms);   // a negative value is ignored

}  // namespace vplat
