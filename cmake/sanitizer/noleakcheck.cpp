// Linked into the simulated machine's own programs in an AddressSanitizer build
// (cmake/Sanitizers.cmake): the Windows-program stand-in, the host tool and the service
// runner. The tests start them over a thousand times a run, most for a few milliseconds,
// and LeakSanitizer's check at each exit scans the program's writable data, which
// UndefinedBehaviorSanitizer's records (each padded by AddressSanitizer's redzones) make
// megabytes: about half of such a run's CPU time. They are the machine the agent runs on,
// not the agent: they keep AddressSanitizer's and UndefinedBehaviorSanitizer's checks,
// and the agent, its libraries and the tests keep the leak check. Options in the
// environment still take precedence over these.
extern "C" const char *__asan_default_options();

extern "C" [[gnu::visibility("default"), gnu::used]] const char *__asan_default_options()
{
    return "detect_leaks=0";
}
