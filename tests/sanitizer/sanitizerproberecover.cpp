// The probe's undefined behaviour that the process goes on from: this file alone is built
// to recover (CMakeLists.txt), as the others stop at their first report.

namespace {

// Volatile, so that the optimiser cannot see the zero.
volatile int g_divisor = 0;

}  // namespace

[[gnu::noinline]] int divideAndGoOn()
{
    return 100 / g_divisor;
}
