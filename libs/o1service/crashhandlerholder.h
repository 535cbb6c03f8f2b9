#pragma once

#include "vplat/crashhandler.h"

#include <QString>
#include <memory>

// Owner of the process's crash handler. Destroying the holder (at process exit) removes
// the handler.
using CrashHandlerHolder = std::unique_ptr<vplat::CrashHandler>;

CrashHandlerHolder &crashHandlerHolder();

// Installs a new handler that writes its dumps into the folder; it replaces the one the
// holder held before.
void installCrashHandler(CrashHandlerHolder &holder, const QString &dumpFolder);

// Runs in the signal handler once the dump was attempted: every crash counts as handled,
// so the process ends.
bool minidumpCallback(const char *dumpPath, const char *minidumpId, void *context, bool succeeded);
