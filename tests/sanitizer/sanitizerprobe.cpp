// Does what one sanitizer reports, on purpose, and otherwise ends normally, for the test of
// the check that reads the reports of a phase's processes:
//   velmora-sanitizerprobe leak | race | divide | overflow-leak | clean
// leak: loses a block (LeakSanitizer, at exit); race: two threads write one variable with
// nothing ordering them (ThreadSanitizer); divide: divides an integer by zero
// (UndefinedBehaviorSanitizer); overflow-leak: overflows a signed integer where the build
// recovers (with halt_on_error=0 in UBSAN_OPTIONS it goes on), then loses a block: two
// reports of two sanitizers in one process; clean: nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// In a file built to recover from undefined behaviour (CMakeLists.txt).
int overflowAndGoOn();

namespace {

// Volatile, so that the optimiser keeps the block it loses.
void *volatile g_block = nullptr;
int g_shared = 0;

[[gnu::noinline]] void leakOnPurpose()
{
    g_block = std::malloc(48);
    g_block = nullptr;
}

[[gnu::noinline]] void writeWithoutOrder()
{
    g_shared = g_shared + 1;
}

// Volatile, so that the optimiser cannot see the zero.
volatile int g_zero = 0;

[[gnu::noinline]] int divideOnPurpose()
{
    return 100 / g_zero;
}

[[gnu::noinline]] void raceOnPurpose()
{
    std::thread first(writeWithoutOrder);
    std::thread second(writeWithoutOrder);
    first.join();
    second.join();
}

}  // namespace

int main(int argc, char *argv[])
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "leak") == 0)
        leakOnPurpose();
    else if (std::strcmp(mode, "race") == 0)
        raceOnPurpose();
    else if (std::strcmp(mode, "divide") == 0)
        return divideOnPurpose();
    else if (std::strcmp(mode, "overflow-leak") == 0) {
        overflowAndGoOn();
        leakOnPurpose();
    }
    else if (std::strcmp(mode, "clean") != 0) {
        std::fprintf(stderr, "usage: velmora-sanitizerprobe leak|race|divide|overflow-leak|clean\n");
        return 2;
    }
    return 0;
}
