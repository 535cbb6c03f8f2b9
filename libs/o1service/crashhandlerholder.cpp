/*
 * Keeps the process's one crash handler in a function-local static that starts out empty.
 */
#include "crashhandlerholder.h"

CrashHandlerHolder &crashHandlerHolder()
{
    static CrashHandlerHolder holder;
    return holder;
}

void installCrashHandler(CrashHandlerHolder &holder, const QString &dumpFolder)
{
    CrashHandlerHolder handler(new vplat::CrashHandler(dumpFolder, &minidumpCallback, nullptr));
    // The previous handler is destroyed only here, after the new one was constructed.
    holder = std::move(handler);
}

bool minidumpCallback(const char *, const char *, void *, bool)
{
    return true;
}
