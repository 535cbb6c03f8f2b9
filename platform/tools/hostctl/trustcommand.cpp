/*
 * Signs a file through the trust store of the host under the context's root. All arguments are
 * checked before the host is opened, so a usage error changes nothing.
 */
#include "hostctlcontext.h"

#include "vplat/sim/simhost.h"

#include <QStringList>

int runTrust(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("trust sign FILE [--signer NAME] [--untrusted]");
    if (arguments.size() < 2 || arguments.first() != QLatin1String("sign"))
        return context.usageError(usage);
    const QString file = arguments.at(1);
    QString signer = QStringLiteral("Velmora Inc");
    bool untrusted = false;
    for (int i = 2; i < arguments.size(); ++i) {
        // The option counts only when a value follows, which ++i consumes; a trailing --signer
        // ends in the usage error.
        if (arguments.at(i) == QLatin1String("--signer") && i + 1 < arguments.size())
            signer = arguments.at(++i);
        else if (arguments.at(i) == QLatin1String("--untrusted"))
            untrusted = true;
        else
            return context.usageError(usage);
    }
    vplat::sim::SimHost host = vplat::sim::SimHost::open(context.root);
    if (!host.trust().sign(file, signer, untrusted)) {
        context.err << "velmora-hostctl: trust sign: cannot sign " << file << "\n";
        return 1;
    }
    return 0;
}
