#include "hostctlcontext.h"

#include "vplat/sim/simhost.h"

#include <QStringList>

int runMachine(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("machine name HOSTNAME [DNS-SUFFIX]");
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
