#include "connectguard.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex refusalsLock;
QStringList refusals;

}  // namespace

// Called by connecthook.cpp on the thread whose connection it refused.
extern "C" void velmora_connect_refused(const char *target)
{
    const QMutexLocker locker(&refusalsLock);
    refusals.append(QString::fromUtf8(target));
}

namespace velmora::test {

QStringList refusedConnections()
{
    const QMutexLocker locker(&refusalsLock);
    return refusals;
}

}  // namespace velmora::test
