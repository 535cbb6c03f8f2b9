/*
 * Repeats a refused change, sleeping the calling thread between tries.
 */
#include "vplat/retry.h"

#include <QThread>

namespace vplat {

ChangeTry tryRefusedChange(const std::function<ChangeTry()> &attempt,
                           const std::function<void(int pauseMs)> &beforePause)
{
    int pauseMs = RefusedChangeFirstPauseMs;
    for (int tried = 1;; ++tried) {
        const ChangeTry answer = attempt();
        // With three tries and a first pause P, the sleeps are P and 2P; the last refusal returns
        // at once.
        if (answer != ChangeTry::Refused || tried == RefusedChangeTries)
            return answer;
        if (beforePause)
            beforePause(pauseMs);
        QThread::msleep(unsigned(pauseMs));
        pauseMs *= 2;
    }
}

}  // namespace vplat
