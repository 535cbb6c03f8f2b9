#include "hostctlcontext.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QStringList>

int runMachine(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("machine name HOSTNAME [DNS-SUFFIX]\nmachine reboot");
    if (arguments == QStringList{QStringLiteral("reboot")}) {
        // The services of this host are stopped and started through its service manager.
        vplat::HostConfig config = vplat::HostConfig::fromEnvironment();
        config.hostRoot = context.root;
        vplat::Host::install(config);
        vplat::sim::SimHost::Machine machine{context.root};
        if (!machine.reboot()) {
            context.err << "velmora-hostctl: machine reboot: a service did not start again or the machine of "
                        << context.root << " cannot be written\n";
            return 1;
        }
        return 0;
    }
    if (arguments.size() < 2 || arguments.size() > 3 || arguments.first() != QLatin1String("name")
        || arguments.at(1).isEmpty())
        return context.usageError(usage);
    vplat::sim::SimHost::Machine machine{context.root};
    if (!machine.setHostName(arguments.at(1), arguments.value(2))) {
        context.err << "velmora-hostctl: machine name: cannot write the machine of " << context.root << "\n";
        return 1;
    }
    return 0;
}
