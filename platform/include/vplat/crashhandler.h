#pragma once

#include <QString>

namespace vplat {

// The in-process crash handler: on a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE; not
// SIGABRT, since only unhandled exceptions are caught) it writes one minidump file into
// its dump folder and lets the process die of the signal, so a supervisor sees the crash.
//
// One handler is installed per process at a time: constructing a handler installs it and
// replaces the one installed before; destroying the installed handler removes it (the
// default signal actions come back). Everything the signal path needs (file name, system
// facts) is prepared here; the signal path itself only uses async-signal-safe calls.
class CrashHandler {
public:
    // Called from the signal handler after the dump was attempted: dump folder, dump id
    // (the file name without ".dmp"), the caller's context and whether the file was
    // written. Must be async-signal-safe. Its result is not used: the process ends.
    using MinidumpCallback = bool (*)(const char *dumpFolder, const char *minidumpId, void *context, bool succeeded);

    explicit CrashHandler(const QString &dumpFolder, MinidumpCallback callback = nullptr, void *context = nullptr);
    ~CrashHandler();

    bool isInstalled() const;     // still the process's handler (not replaced)
    QString dumpFolder() const;
    QString nextDumpPath() const; // the file the next crash writes

    // Gives the calling thread an alternate signal stack, so a stack overflow on it still
    // reaches the handler. The main thread gets one at the first install.
    static void prepareCurrentThread();

    CrashHandler(const CrashHandler &) = delete;
    CrashHandler &operator=(const CrashHandler &) = delete;

private:
    struct Private;
    Private *d;
};

// The minidump layout the handler writes (the public minidump format: header, stream
// directory, streams), for readers of our own dumps.
namespace minidump {
constexpr quint32 Signature = 0x504D444Du;     // "MDMP" read little-endian
constexpr quint32 Version = 0xA793u;
constexpr quint32 ThreadListStream = 3;
constexpr quint32 ExceptionStream = 6;
constexpr quint32 SystemInfoStream = 7;
constexpr quint32 MiscInfoStream = 15;
constexpr quint16 ArchitectureAmd64 = 9;
constexpr quint16 ArchitectureUnknown = 0xFFFF;
constexpr quint32 PlatformLinux = 0x8201u;
constexpr quint32 ExceptionAccessViolation = 0xC0000005u;
constexpr quint32 ExceptionInPageError = 0xC0000006u;
constexpr quint32 ExceptionIllegalInstruction = 0xC000001Du;
constexpr quint32 ExceptionIntegerDivideByZero = 0xC0000094u;
}  // namespace minidump

}  // namespace vplat
