/*
 * Builds the environment that preloads a library into a child program, and reads back the log such
 * programs leave.
 */
#include "preloadenv.h"

#include <QFile>

namespace velmora::test {

QProcessEnvironment withPreloaded(QProcessEnvironment environment, const QString &library,
                                  const QString &logVariable, const QString &logFile)
{
    const QString earlier = environment.value(QStringLiteral("LD_PRELOAD"));
    // The loader searches preloaded libraries in order, so the new one goes first and its
    // functions are found before those of an earlier preload.
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       earlier.isEmpty() ? library : library + QLatin1Char(' ') + earlier);
    environment.insert(logVariable, logFile);
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // An existing halt_on_error=1 becomes halt_on_error=1:verify_asan_link_order=0; a second call
    // adds nothing.
    if (!asan.contains(QLatin1String("verify_asan_link_order=0")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                                               + QStringLiteral("verify_asan_link_order=0"));
    return environment;
}

QStringList linesOfLog(const QString &logFile)
{
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace velmora::test
