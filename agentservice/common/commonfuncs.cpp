/*
 * Gives the agent its version, its server addresses, a random number for waits and a status-file
 * writer. The control address is built in two steps kept in function-local statics:
 * setControlBaseUrl must come before setControlApiUrl, which joins base and path, and
 * getControlUrl then hands out that result. The log and crash addresses are put together at each
 * call from the installation's hosts.
 */
#include "common/commonfuncs.h"

#include "o1localsecrets.h"
#include "o1log.h"

#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtDebug>

#include <exception>
#include <optional>

// Built on first use and shared after that. With the warning threshold, debug and info messages
// stay off unless logging rules turn them on.
const QLoggingCategory &o1TraceLoggingCategory()
{
    static const QLoggingCategory category("o1Trace.trace", QtWarningMsg);
    return category;
}

namespace {

const QString kMinidumpProject = QStringLiteral("1742");
const QString kBuiltInCrashAppToken = QStringLiteral("6c04e8b2d7a15f39c8e260b4a7d31e95");
const QString kBuiltInCrashUploadKey = QStringLiteral("a92d7c40e6b18f53d27a0c95e4b36f18");

// The built-in hosts are settings of the installation (platform.ini, group [builtin]).
QString builtInControlBaseUrl()
{
    return QStringLiteral("https://") + vplat::Host::instance().config().controlHost + QLatin1Char('/');
}

// Empty until the override file names a base: the built-in one then applies.
QString &controlBaseUrl()
{
    static QString url;
    return url;
}

QString &controlApiUrl()
{
    static QString url;
    return url;
}

// An empty optional makes both callers return an empty address rather than one with a piece
// missing.
std::optional<QString> crashReportSetting(const char *key, const QString &builtIn)
{
    return o1works::O1LocalSecrets().value(QStringLiteral("crashreport"), QLatin1String(key), builtIn);
}

}  // namespace

QList<QString> getAgentPublisherNames()
{
    return {QStringLiteral("Velmora Inc"), QStringLiteral("Velmora Inc.")};
}

QString systemProgramPath(const QString &fileName)
{
    return vplat::Host::instance().files().systemFolder() + QLatin1Char('\\') + fileName;
}

QString getAgentVersion()
{
    return QString::fromLatin1("3.8.1(2298)");
}

QString getAgentBuildNumber()
{
    const QString version = getAgentVersion();
    const int open = version.lastIndexOf(QLatin1Char('('));
    const int close = version.lastIndexOf(QLatin1Char(')'));
    if (open < 0 || close < 0)
        return QStringLiteral("0");
    // For 3.8.1(2298) the brackets stand at 5 and 10, so four characters from position 6 give
    // 2298.
    return version.mid(open + 1, close - open - 1);
}

unsigned int getRandomNumberBetween(unsigned int low, unsigned int high, unsigned int fallback)
{
    return getRandomNumberBetween(low, high, fallback, [] { return QTime::currentTime(); });
}

unsigned int getRandomNumberBetween(unsigned int low, unsigned int high, unsigned int fallback,
                                    const std::function<QTime()> &clock)
{
    quint32 result = 0;
    try {
        const QTime now = clock();
        const quint32 seed = now.isValid() ? quint32(now.msecsSinceStartOfDay()) : 0u;
        QRandomGenerator generator(seed);
        const quint64 r = generator.generate();
        const quint64 span = quint32(high - low);
        // Scales 32 random bits onto the span in 64-bit arithmetic, so the product cannot
        // overflow. With low 10, high 20 and r at 2^31 the result is 15; the largest r gives 19,
        // so high itself comes up only when it equals low.
        result = low + quint32((r * span) >> 32);
    } catch (const std::exception &) {
        logDebug(0) << "Caught exception while generating Random Websocket retry time";
        return fallback;
    }
    // Catches swapped bounds: when low is above high, any result fails one of the two tests.
    if (result < low || result > high)
        return fallback;
    return result;
}

void setControlBaseUrl(const QString &url)
{
    controlBaseUrl() = url;
}

void setControlApiUrl(const QString &apiPath)
{
    // The path is appended as it stands, so the base must end in a slash, as the built-in one
    // does.
    QString url = controlBaseUrl().isEmpty() ? builtInControlBaseUrl() : controlBaseUrl();
    url.append(apiPath);
    controlApiUrl() = url;
}

const QString &getControlUrl()
{
    return controlApiUrl();
}

QString getLogUploadUrl()
{
    return builtInControlBaseUrl() + QStringLiteral("uploadlogs");
}

QString getCrashReportAppId()
{
    return QStringLiteral("com.velmora.agent");
}

QString getCrashReportUploadUrl()
{
    const std::optional<QString> token = crashReportSetting("appToken", kBuiltInCrashAppToken);
    if (!token)
        return QString();
    return QStringLiteral("https://") + vplat::Host::instance().config().crashReportHost
           + QStringLiteral("/api/2/apps/") + *token + QStringLiteral("/crashes/upload");
}

QString getCrashUploadServiceUrl()
{
    const std::optional<QString> key = crashReportSetting("uploadKey", kBuiltInCrashUploadKey);
    if (!key)
        return QString();
    return QStringLiteral("https://") + vplat::Host::instance().config().minidumpHost + QStringLiteral("/api/")
           + kMinidumpProject + QStringLiteral("/minidump/?sentry_key=") + *key;
}

void writeStatusFile(const QString &path, const QJsonObject &status)
{
    // Removal also fails when no file exists yet, so a first write logs this warning and still
    // goes on.
    if (!QFile::remove(path))
        qWarning() << "Failed to delete the " << path;
    QFile file(path);
    if (!file.open(QIODevice::Append)) {
        qWarning() << "Failed to open file" << path;
        return;
    }
    logDebug(0) << "File created at " << path;
    file.write(QJsonDocument(status).toJson(QJsonDocument::Indented));
}
