#pragma once

// Bounds on a test's waits for what runs at its own pace. Each lies far above what a
// loaded machine takes under the sanitizers: it only ends a test that would otherwise hang.
namespace velmora::test {

// Work handed to another thread of the test's process.
inline constexpr int kThreadWorkBoundMs = 30000;
// A child program's whole run, its start under the sanitizers included.
inline constexpr int kChildRunBoundMs = 30000;

}  // namespace velmora::test
