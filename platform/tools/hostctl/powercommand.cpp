/*
 * Posts one power event, suspend, resume or status change, to the power inbox of the host under
 * the context's root. Exactly one argument is accepted; a failed post gives exit code 1.
 */
#include "hostctlcontext.h"

#include "vplat/sim/simhost.h"

#include <QStringList>

int runPower(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("power suspend\npower resume\npower status");
    if (arguments.size() != 1)
        return context.usageError(usage);
    const QString verb = arguments.first();
    vplat::sim::SimHost::Power power{context.root};
    bool posted = false;
    if (verb == QLatin1String("suspend"))
        posted = power.suspend();
    else if (verb == QLatin1String("resume"))
        posted = power.resume();
    else if (verb == QLatin1String("status"))
        posted = power.statusChange();
    else
        return context.usageError(usage);
    // An unknown verb has already returned, so false here means that the post itself failed.
    if (!posted) {
        context.err << "velmora-hostctl: power " << verb << ": cannot write the power inbox of " << context.root
                    << "\n";
        return 1;
    }
    return 0;
}
