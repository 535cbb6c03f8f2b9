/*
 * Binds the shared preload helpers to the connect guard: the path of its library and the log
 * variable that connecthook.cpp reads as it loads.
 */
#include "connectguard.h"

#include "preloadenv.h"

#include <utility>

namespace velmora::test {

QProcessEnvironment withConnectGuard(QProcessEnvironment environment, const QString &logFile)
{
    return withPreloaded(std::move(environment), QStringLiteral(VELMORA_CONNECT_PRELOAD),
                         QStringLiteral("VELMORA_CONNECT_LOG"), logFile);
}

QStringList refusedConnectionsIn(const QString &logFile)
{
    return linesOfLog(logFile);
}

}  // namespace velmora::test
