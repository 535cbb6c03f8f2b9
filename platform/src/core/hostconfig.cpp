/*
 * Builds the configuration a host starts with, first from platform.ini beside the executable, then
 * from environment variables, which win because they are applied second. The apply helpers keep
 * the earlier value when a text is empty or unusable, so a bad setting falls back from environment
 * to file to default. Unusable settings become warnings, while an ini file that is there but
 * cannot be read or parsed sets installationProblem, and Host::checkReady then fails. The
 * executable's path has to be found before all this, since it tells where platform.ini lies.
 */
#include "vplat/hostconfig.h"

#include "linux/files_linux.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/inibytes.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

namespace vplat {

namespace {

// Blanks around the text and its case do not matter, so " Simulated " is taken. On an unknown text
// *mode is left untouched, and applyMode relies on that to keep the mode set before.
bool parseMode(const QString &text, HostMode *mode)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("linux")) {
        *mode = HostMode::Linux;
        return true;
    }
    if (t == QLatin1String("simulated")) {
        *mode = HostMode::Simulated;
        return true;
    }
    return false;
}

void applyMode(HostConfig &config, const QString &text, const QString &origin)
{
    // Empty means "not given" and passes without a warning; a text of blanks alone is reported as
    // an unknown mode.
    if (text.isEmpty())
        return;
    if (!parseMode(text, &config.mode))
        config.warnings << QStringLiteral("%1: unknown platform mode \"%2\" (expected linux or simulated)")
                               .arg(origin, text);
}

void applyTimeScale(HostConfig &config, const QString &text, const QString &origin)
{
    if (text.isEmpty())
        return;
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !(value > 0.0))
        config.warnings << QStringLiteral("%1: time scale \"%2\" is not a positive number").arg(origin, text);
    else
        config.timeScale = value;
}

// what: the bound's name in the warning ("network", "child-program").
void applyLeastBound(HostConfig &config, qint64 *bound, const char *what, const QString &text, const QString &origin)
{
    if (text.isEmpty())
        return;
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    // Zero is a valid bound. "-1" and "1.5" are refused, the latter because toLongLong takes whole
    // numbers only, and the bound keeps its earlier value.
    if (!ok || value < 0)
        config.warnings << QStringLiteral("%1: least %2 bound \"%3\" is not a number of milliseconds")
                               .arg(origin, QLatin1String(what), text);
    else
        *bound = value;
}

QString absoluteFrom(const QString &base, const QString &path)
{
    // An empty path must stay empty: resolved, it would become the base folder itself, a root
    // nobody set. From the base "/opt/app", "../host" gives "/opt/host", and an absolute path
    // ignores the base.
    if (path.isEmpty())
        return path;
    return QDir::cleanPath(QDir(base).absoluteFilePath(path));
}

// The keys of platform.ini; false for a file that is not there, whose defaults stand, and
// for one that is there and does not read or parse: what it sets (the mode, the host root,
// the built-in hosts) is not known then, and the host is not ready.
bool readIni(const QString &iniPath, HostConfig &config, ParsedIni *ini)
{
    // fromEnvironment passes an empty path when the program's folder is unknown, and sets the
    // installation problem itself.
    if (iniPath.isEmpty())
        return false;
    QByteArray bytes;
    // Stays at success unless a fault or the read gives a code. When a fault strikes, the file is
    // not opened at all.
    Win32Error error = ErrorSuccess;
    // The host is being made: the faults are those of the root the environment names.
    if (const auto fault = Faults::ofEnvironmentRoot().take(QStringLiteral("host"), QStringLiteral("readPlatformIni"),
                                                            {{QStringLiteral("path"), iniPath}}))
        error = Win32Error(*fault);
    else if (!fileslinux::readBoundedFile(iniPath, HostConfig::kMaxIniBytes, fileslinux::Link::Follow, &bytes))
        error = lastError();
    // Tested ahead of the general error case, which would also catch a missing file and so make
    // every host without a platform.ini not ready. An injected fault with a not-found code goes
    // this way too.
    if (isNotFoundError(error))
        return false;
    if (error != ErrorSuccess) {
        config.installationProblem = QStringLiteral("%1 is there and does not read (error %2: %3), so the settings "
                                                    "it holds are not known")
                                         .arg(iniPath)
                                         .arg(error)
                                         .arg(systemMessageText(error).trimmed());
        return false;
    }
    // None of the file's settings are applied after a failed parse, as load uses the parsed values
    // only when this function returns true.
    if (!parseIniBytes(bytes, ini)) {
        config.installationProblem =
            QStringLiteral("%1 did not parse, so the settings it holds are not known").arg(iniPath);
        return false;
    }
    const QString name = QFileInfo(iniPath).fileName();
    if (!ini->linesNotTaken.isEmpty())
        config.warnings << QStringLiteral("%1: holds a line its parser did not take (%2); the settings it did take "
                                          "stand")
                               .arg(name, iniLinesText(ini->linesNotTaken));
    if (!ini->keysGivenAgain.isEmpty())
        config.warnings << QStringLiteral("%1: gives a key again, the last one stands: %2")
                               .arg(name, iniKeysGivenAgainText(ini->keysGivenAgain));
    return true;
}

}  // namespace

QString HostConfig::iniFileName()
{
    return QStringLiteral("platform.ini");
}

QString HostConfig::modeName(HostMode mode)
{
    // These are the words parseMode reads back: Host::install puts them into VELMORA_PLATFORM for
    // the programs it starts, so the two functions have to change together.
    return mode == HostMode::Simulated ? QStringLiteral("simulated") : QStringLiteral("linux");
}

HostConfig HostConfig::load(const QString &iniPath, const QProcessEnvironment &environment)
{
    HostConfig config;
    // The metadata hosts the file or the environment set: the others take the mode's
    // defaults once the mode is known.
    bool awsSet = false;
    bool azureSet = false;
    bool gcpSet = false;
    ParsedIni parsed;
    // When this is false the environment is still applied below, and an installation problem noted
    // by readIni stays in the configuration that is returned.
    if (readIni(iniPath, config, &parsed)) {
        const QVariantMap &ini = parsed.values;
        const QString origin = QFileInfo(iniPath).fileName();
        applyMode(config, ini.value(QStringLiteral("platform/mode")).toString(), origin);
        // A relative host root in the file is relative to the file's folder, so an
        // installation folder can be moved together with its host.
        config.hostRoot = absoluteFrom(QFileInfo(iniPath).absolutePath(),
                                       ini.value(QStringLiteral("platform/hostRoot")).toString());
        applyTimeScale(config, ini.value(QStringLiteral("platform/timeScale")).toString(), origin);
        applyLeastBound(config, &config.leastNetworkBoundMs, "network",
                        ini.value(QStringLiteral("platform/leastNetworkBoundMs")).toString(), origin);
        applyLeastBound(config, &config.leastChildProgramBoundMs, "child-program",
                        ini.value(QStringLiteral("platform/leastChildProgramBoundMs")).toString(), origin);
        // A blank value counts as not given and leaves the default. The built-in hosts pass no
        // flag, because no default that depends on the mode is filled in for them later.
        const auto host = [&ini](const char *key, QString *target, bool *set = nullptr) {
            const QString value = ini.value(QLatin1String(key)).toString().trimmed();
            if (value.isEmpty())
                return;
            *target = value;
            if (set)
                *set = true;
        };
        host("metadata/aws", &config.metadataAws, &awsSet);
        host("metadata/azure", &config.metadataAzure, &azureSet);
        host("metadata/gcp", &config.metadataGcp, &gcpSet);
        host("builtin/controlHost", &config.controlHost);
        host("builtin/crashReportHost", &config.crashReportHost);
        host("builtin/minidumpHost", &config.minidumpHost);
    }

    const QString origin = QStringLiteral("environment");
    applyMode(config, environment.value(QStringLiteral("VELMORA_PLATFORM")), origin);
    // Asks whether the variable is there, not whether it holds text: set to nothing, it clears the
    // file's host root, while the other variables are ignored when empty. A relative root is taken
    // from the current folder here, not from the ini file's.
    if (environment.contains(QStringLiteral("VELMORA_HOST_ROOT")))
        config.hostRoot = absoluteFrom(QDir::currentPath(), environment.value(QStringLiteral("VELMORA_HOST_ROOT")));
    // With timeScale=2 in the file, "0.5" in the environment gives 0.5, and "fast" gives a warning
    // and leaves 2.
    applyTimeScale(config, environment.value(QStringLiteral("VELMORA_TIME_SCALE")), origin);
    applyLeastBound(config, &config.leastNetworkBoundMs, "network",
                    environment.value(QStringLiteral("VELMORA_LEAST_NETWORK_BOUND_MS")), origin);
    applyLeastBound(config, &config.leastChildProgramBoundMs, "child-program",
                    environment.value(QStringLiteral("VELMORA_LEAST_CHILD_PROGRAM_BOUND_MS")), origin);
    // Works like the file's lambda above, so a blank variable does not undo a host the file named.
    const auto envHost = [&environment](const char *name, QString *target, bool *set) {
        const QString value = environment.value(QLatin1String(name)).trimmed();
        if (value.isEmpty())
            return;
        *target = value;
        *set = true;
    };
    envHost("VELMORA_METADATA_AWS", &config.metadataAws, &awsSet);
    envHost("VELMORA_METADATA_AZURE", &config.metadataAzure, &azureSet);
    envHost("VELMORA_METADATA_GCP", &config.metadataGcp, &gcpSet);
    // Has to come after both sources, since the environment can still change the mode: with
    // "linux" in the file and "simulated" in the environment, the simulated hosts are filled in
    // for the clouds neither source named. In linux mode the values HostConfig starts with stand.
    if (config.mode == HostMode::Simulated) {
        if (!awsSet)
            config.metadataAws = QLatin1String(HostConfig::kSimulatedMetadataAws);
        if (!azureSet)
            config.metadataAzure = QLatin1String(HostConfig::kSimulatedMetadataAzure);
        if (!gcpSet)
            config.metadataGcp = QLatin1String(HostConfig::kSimulatedMetadataGcp);
    }
    return config;
}

HostConfig HostConfig::fromEnvironment()
{
    const QString folder = executableFolder();
    if (!folder.isEmpty())
        return load(folder + QLatin1Char('/') + iniFileName(), QProcessEnvironment::systemEnvironment());
    // Without the folder its platform.ini is unread, not absent: the environment's settings
    // stand, and the host is not ready.
    HostConfig config = load(QString(), QProcessEnvironment::systemEnvironment());
    // Set after load(), which notes no installation problem for an empty path, so nothing is
    // overwritten here.
    config.installationProblem = QStringLiteral("the path of the running program (/proc/self/exe) does not resolve: "
                                                "its installation folder and the files there (%1 among them) "
                                                "cannot be found")
                                     .arg(iniFileName());
    return config;
}

// A fault makes the path empty whatever its code is, the same answer callers get when the link
// does not resolve.
QString executablePath()
{
    // The faults of the host root the environment names: the one of platform.ini is found
    // only through this path.
    if (Faults::ofEnvironmentRoot().take(QStringLiteral("host"), QStringLiteral("executablePath")))
        return {};
    // Follows the link to the program's real file, so a program started through a symbolic link
    // looks for platform.ini beside the real file and not beside the link.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString executableFolder()
{
    const QString path = executablePath();
    // "/opt/app/tool" gives "/opt/app". An unknown path is passed on as an empty folder, the sign
    // by which fromEnvironment knows that platform.ini cannot be looked for.
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

}  // namespace vplat
