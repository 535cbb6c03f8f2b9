#include "connectguard.h"

#include <QFile>

namespace velmora::test {

QProcessEnvironment withConnectGuard(QProcessEnvironment environment, const QString &logFile)
{
    const QString preload = QStringLiteral(VELMORA_CONNECT_PRELOAD);
    const QString earlier = environment.value(QStringLiteral("LD_PRELOAD"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       earlier.isEmpty() ? preload : preload + QLatin1Char(' ') + earlier);
    environment.insert(QStringLiteral("VELMORA_CONNECT_LOG"), logFile);
    // AddressSanitizer refuses to run behind a library loaded before its own run-time.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.contains(QLatin1String("verify_asan_link_order=0")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                                               + QStringLiteral("verify_asan_link_order=0"));
    return environment;
}

QStringList refusedConnectionsIn(const QString &logFile)
{
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace velmora::test
