/*
 * Runs the call under a LogCapture and, when it throws a std::exception, searches the captured
 * lines backwards for the last debug message of the default category, cut at its last " at file: "
 * unless the source is wanted.
 */
#include "cryptofailure.h"

#include "logcapture.h"

#include <exception>

QString failureOf(const std::function<void()> &call, bool withSource)
{
    LogCapture log;
    try {
        call();
    } catch (const std::exception &) {
        const QList<LogCapture::Line> lines = log.lines();
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (it->type != QtDebugMsg || it->category != QLatin1String("default"))
                continue;
            const int source = it->text.lastIndexOf(QLatin1String(" at file: "));
            return withSource || source < 0 ? it->text : it->text.left(source);
        }
        return QStringLiteral("<failure without message>");
    }
    return QStringLiteral("<no failure>");
}
