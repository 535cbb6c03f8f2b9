// Installs the crash handler as a test says and then faults, exits or returns:
//   velmora-crashprobe MODE FOLDER [FOLDER2]
// MODE: segv | fpe | ill | bus (fault with that signal), replace (install on FOLDER, then
// through the holder on FOLDER2, then segv), uninstalled (install, remove, segv), normal
// (install, exit normally).
#include "crashhandlerholder.h"

#include <QByteArray>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

[[noreturn]] void accessViolation()
{
    volatile quintptr address = 0x10;
    *reinterpret_cast<volatile int *>(address) = 0;
    std::abort();
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: velmora-crashprobe MODE FOLDER [FOLDER2]\n");
        return 2;
    }
    const QByteArray mode(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);

    if (mode == "replace" && argc > 3) {
        installCrashHandler(crashHandlerHolder(), folder);
        installCrashHandler(crashHandlerHolder(), QString::fromLocal8Bit(argv[3]));
        accessViolation();
    }
    if (mode == "uninstalled") {
        installCrashHandler(crashHandlerHolder(), folder);
        crashHandlerHolder().reset();
        accessViolation();
    }
    installCrashHandler(crashHandlerHolder(), folder);
    if (mode == "normal")
        return 0;
    if (mode == "segv")
        accessViolation();
    if (mode == "fpe")
        std::raise(SIGFPE);
    else if (mode == "ill")
        std::raise(SIGILL);
    else if (mode == "bus")
        std::raise(SIGBUS);
    return 3;
}
