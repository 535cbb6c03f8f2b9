#include "resolverlog.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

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
    return askedNames;
}

QProcessEnvironment withResolverLog(QProcessEnvironment environment, const QString &logFile)
{
    const QString preload = QStringLiteral(VELMORA_RESOLVER_PRELOAD);
    const QString earlier = environment.value(QStringLiteral("LD_PRELOAD"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       earlier.isEmpty() ? preload : preload + QLatin1Char(' ') + earlier);
    environment.insert(QStringLiteral("VELMORA_RESOLVER_LOG"), logFile);
    // AddressSanitizer refuses to run behind a library loaded before its own run-time.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                                           + QStringLiteral("verify_asan_link_order=0"));
    return environment;
}

QStringList resolverNamesIn(const QString &logFile)
{
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace velmora::test
