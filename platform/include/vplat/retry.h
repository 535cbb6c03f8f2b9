#pragma once

#include <functional>

namespace vplat {

// A change that its store refused for the moment (a status report the service manager did
// not keep, a record of the manager's state file) is made again: at most RefusedChangeTries
// tries, the pause between two of them doubling from RefusedChangeFirstPauseMs (0.1, 0.2,
// 0.4 and 0.8 s, 1.5 s in all). The pauses are real time, not the process's scaled
// clock: a file system that refused a write does not recover any sooner in a test. They
// block the calling thread, so neither a thread that runs an event loop nor one that must
// answer within a bound calls this.
constexpr int RefusedChangeTries = 5;
constexpr int RefusedChangeFirstPauseMs = 100;

enum class ChangeTry {
    Done,     // the change landed, or is no longer due
    Refused,  // refused for the moment: try again after the pause
    Final,    // refused in a way that another try would not change
};

// Calls attempt until it answers Done or Final, or until it was refused RefusedChangeTries
// times; beforePause, when given, is called with the pause about to begin after each
// refusal but the last, for the caller to say which refusal it met. Answers the last
// attempt's answer: Refused when every try was refused.
ChangeTry tryRefusedChange(const std::function<ChangeTry()> &attempt,
                           const std::function<void(int pauseMs)> &beforePause = {});

}  // namespace vplat
