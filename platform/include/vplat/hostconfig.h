#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace vplat {

enum class HostMode { Linux, Simulated };

// The settings every process of the installation shares: platform.ini beside the
// executable, overridden per process by VELMORA_* environment variables. A service
// process launched by the service-control stand-in reads the same file, so it runs with
// the settings of a console run.
struct HostConfig {
    HostMode mode = HostMode::Linux;
    QString  hostRoot;                 // absolute; empty when none is configured
    double   timeScale = 1.0;          // multiplies every fixed interval and delay
    qint64   leastNetworkBoundMs = 0;  // see vplat::leastNetworkBoundMs()
    qint64   leastChildProgramBoundMs = 0;  // see vplat::leastChildProgramBoundMs()
    // The cloud instance-metadata hosts (host or host:port), group [metadata]. Those the
    // file and the environment leave unset are the clouds' own in Linux mode; in simulated
    // mode they are names, so the simulated machine's DNS table decides where they lead
    // (nowhere outside it: the link-local address would reach the real machine's cloud).
    QString  metadataAws = QStringLiteral("169.254.169.254");
    QString  metadataAzure = QStringLiteral("169.254.169.254");
    QString  metadataGcp = QStringLiteral("metadata.google.internal");
    static constexpr const char *kSimulatedMetadataAws = "aws.metadata.internal";
    static constexpr const char *kSimulatedMetadataAzure = "azure.metadata.internal";
    static constexpr const char *kSimulatedMetadataGcp = "metadata.google.internal";
    // The hosts the agent has built in (host or host:port), group [builtin], so an
    // installation can point the log and crash uploads at a local server.
    QString  controlHost = QStringLiteral("control.velmora.example");
    QString  crashReportHost = QStringLiteral("crashes.velmora.example");
    QString  minidumpHost = QStringLiteral("minidumps.velmora.example");

    // Problems met while reading (unknown mode, bad time scale), for the caller to log.
    QStringList warnings;
    // Why the process cannot find its installation's settings (empty when it can): the path
    // of the running program did not resolve, so platform.ini and the installation's other
    // files did not read; or platform.ini is there and does not read (it may set anything).
    // Host::checkReady fails with it.
    QString installationProblem;

    // Far above any platform.ini: a longer one does not read.
    static constexpr qint64 kMaxIniBytes = 1024 * 1024;

    static QString iniFileName();      // "platform.ini"
    static HostConfig fromEnvironment();   // the running executable's platform.ini + this process's environment
    // The file at iniPath, then the environment over it. A file that is not there leaves
    // the defaults; one that is there and does not read whole (a link's target is read),
    // holds more than kMaxIniBytes or does not parse sets installationProblem, naming it,
    // and the environment's settings stand. Fault point: host/readPlatformIni (match
    // "path"), in the faults of the host root that VELMORA_HOST_ROOT names.
    static HostConfig load(const QString &iniPath, const QProcessEnvironment &environment);

    static QString modeName(HostMode mode);
};

// Path and folder of the running executable (read from the process, not from argv); empty
// when the path does not resolve. Fault point: host/executablePath (no match arguments), in
// the faults of the host root that VELMORA_HOST_ROOT names.
QString executablePath();
QString executableFolder();

}  // namespace vplat
