/*
 * Creates a host at the context's root and prepares it for use: the setup state in its registry,
 * then on request the program map, the platform ini file and the signed scripts of an
 * installation. The arguments are parsed in full before SimHost::create runs, so a usage error
 * creates nothing. The later steps work on the created host and stop at the first failure with
 * exit code 1; what the earlier steps wrote stays in place.
 */
#include "hostctlcontext.h"

#include "vplat/hostconfig.h"
#include "vplat/registry.h"
#include "vplat/sim/simhost.h"

#include <QFileInfo>
#include <QStringList>

using vplat::HostMode;
using vplat::sim::SimHost;

int runInit(HostCtlContext &context, const QStringList &arguments)
{
    HostMode mode = HostMode::Simulated;
    QString installDir;
    bool withStubs = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        // An option that needs a value but stands last fails the bounds test and ends in the
        // "unexpected argument" error, so the index never runs past the list. ++i consumes the
        // value.
        if (arg == QLatin1String("--mode") && i + 1 < arguments.size()) {
            const QString value = arguments.at(++i);
            if (value == QLatin1String("linux"))
                mode = HostMode::Linux;
            else if (value == QLatin1String("simulated"))
                mode = HostMode::Simulated;
            else
                return context.usageError(QStringLiteral("init: unknown mode %1 (linux or simulated)").arg(value));
        } else if (arg == QLatin1String("--install") && i + 1 < arguments.size()) {
            installDir = arguments.at(++i);
        } else if (arg == QLatin1String("--with-stubs")) {
            withStubs = true;
        } else {
            return context.usageError(QStringLiteral("init: unexpected argument %1").arg(arg));
        }
    }

    SimHost host = SimHost::create(context.root, mode);
    if (!host.isValid()) {
        context.err << "velmora-hostctl: cannot create the host at " << context.root << "\n";
        return 1;
    }
    // A machine that has finished sysprep; tests of the wait change it.
    if (!host.registry().setValue(
            QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State"),
            QStringLiteral("ImageState"), vplat::RegValue{vplat::RegSz, QStringLiteral("IMAGE_STATE_COMPLETE")})) {
        context.err << "velmora-hostctl: cannot write the setup state\n";
        return 1;
    }
    if (withStubs) {
        // The stub is looked for in the folder of the running executable, so the two programs have
        // to be installed together. It is checked before the map is written, which keeps the map
        // from naming a program that cannot be run.
        const QString stub = vplat::executableFolder() + QStringLiteral("/velmora-progstub");
        if (!QFileInfo(stub).isExecutable()) {
            context.err << "velmora-hostctl: " << stub << " not found beside velmora-hostctl\n";
            return 1;
        }
        if (!host.programs().mapAllToStub(stub)) {
            context.err << "velmora-hostctl: cannot write the program map\n";
            return 1;
        }
    }
    // An empty folder means that --install was not given, and the ini file is then not written.
    if (!installDir.isEmpty() && !host.writePlatformIni(installDir)) {
        context.err << "velmora-hostctl: cannot write " << installDir << "/"
                    << vplat::HostConfig::iniFileName() << "\n";
        return 1;
    }
    // The product's scripts of the installation carry the publisher's signature, as the
    // installer would lay them out.
    const QString scripts = installDir + QStringLiteral("/VelmoraScripts");
    // An installation without this folder is accepted and simply has nothing signed. The test of
    // installDir matters because scripts would otherwise be "/VelmoraScripts" at the root of the
    // file system.
    if (!installDir.isEmpty() && QFileInfo(scripts).isDir()
        && !host.trust().signFolder(scripts, QStringLiteral("Velmora Inc"))) {
        context.err << "velmora-hostctl: cannot sign the scripts in " << scripts << "\n";
        return 1;
    }
    context.out << "host " << vplat::HostConfig::modeName(mode) << " at " << host.root() << "\n";
    return 0;
}
