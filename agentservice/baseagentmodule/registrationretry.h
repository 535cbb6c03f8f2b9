#pragma once

#include <QtGlobal>

// The one schedule that registration and the self-link collection follow after a
// failure, each with counters of its own: ten short retries, then a delay that doubles
// until it has passed a day, then no more tries.
struct RegistrationRetryStep {
    // No further try: the delay had passed a day before this failure.
    bool giveUp = false;
    // One of the ten short retries.
    bool shortRetry = false;
    // The failure's number within the run, from 1.
    int attempt = 0;
    // The wait before the next try, unscaled.
    qint64 delayMs = 0;
};

constexpr int RegistrationShortRetries = 10;
constexpr qint64 RegistrationLongRetryStartMs = 60000;
constexpr qint64 RegistrationGiveUpAfterMs = 86400000;

// Counts one failure into the counters and tells what follows it. firstDelayMs is the
// short retries' wait.
RegistrationRetryStep nextRegistrationRetry(int &attemptCount, qint64 &retryIntervalMs, int firstDelayMs);

// The timer's interval for a step: the time-scaled delay, but never sooner than the
// control server's "Retry-After" asked for (that wait is the server's, not ours to scale).
int registrationRetryTimerMs(qint64 delayMs, int retryAfterSeconds);
