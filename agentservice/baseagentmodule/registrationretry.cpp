#include "baseagentmodule/registrationretry.h"

#include "vplat/timescale.h"

#include <limits>

RegistrationRetryStep nextRegistrationRetry(int &attemptCount, qint64 &retryIntervalMs, int firstDelayMs)
{
    RegistrationRetryStep step;
    const int failures = attemptCount;
    if (attemptCount < std::numeric_limits<int>::max())
        ++attemptCount;
    step.attempt = attemptCount;
    if (failures < RegistrationShortRetries) {
        step.shortRetry = true;
        step.delayMs = firstDelayMs;
        return step;
    }
    // The interval is tested before it doubles: the last wait is the first one past a
    // day, and the failure after it gives up.
    if (retryIntervalMs > RegistrationGiveUpAfterMs) {
        step.giveUp = true;
        return step;
    }
    retryIntervalMs = retryIntervalMs == 0 ? RegistrationLongRetryStartMs : retryIntervalMs * 2;
    step.delayMs = retryIntervalMs;
    return step;
}

int registrationRetryTimerMs(qint64 delayMs, int retryAfterSeconds)
{
    qint64 interval = vplat::scaledMs(delayMs);
    if (retryAfterSeconds > 0)
        interval = qMax(interval, qint64(retryAfterSeconds) * 1000);
    return int(qMin<qint64>(interval, std::numeric_limits<int>::max()));
}
