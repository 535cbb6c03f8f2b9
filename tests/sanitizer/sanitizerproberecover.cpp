// The probe's undefined behaviour that the process goes on from: this file alone is built
// to recover (CMakeLists.txt), as the others stop at their first report.
#include <climits>

namespace {

// Volatile, so that the optimiser cannot see the sum.
volatile int g_largest = INT_MAX;

}  // namespace

// An overflow, which unlike a division by zero leaves the process running after its
// report.
[[gnu::noinline]] int overflowAndGoOn()
{
    return g_largest + 1;
}
