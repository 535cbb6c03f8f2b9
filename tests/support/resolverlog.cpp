/*
 * Keeps the names looked up in this process in one list behind a lock; for child programs it
 * relies on the preload environment and log file of preloadenv.cpp.
 */
#include "resolverlog.h"

#include "preloadenv.h"

#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace {

QMutex namesLock;
QStringList askedNames;

}  // namespace

// Called by resolverhook.cpp on the thread that looks the name up.
extern "C" void velmora_resolver_noted(const char *name)
{
    const QMutexLocker locker(&namesLock);
    askedNames.append(QString::fromUtf8(name));
}

namespace velmora::test {

QStringList resolverNames()
{
    const QMutexLocker locker(&namesLock);
    // The copy is made before the locker lets go, so the caller reads it without the lock.
    return askedNames;
}

QProcessEnvironment withResolverLog(QProcessEnvironment environment, const QString &logFile)
{
    return withPreloaded(std::move(environment), QStringLiteral(VELMORA_RESOLVER_PRELOAD),
                         QStringLiteral("VELMORA_RESOLVER_LOG"), logFile);
}

QStringList resolverNamesIn(const QString &logFile)
{
    return linesOfLog(logFile);
}

}  // namespace velmora::test
