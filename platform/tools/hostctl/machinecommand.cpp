/*
 * Changes the simulated machine under the context's root: its name, the load of a processor
 * package, its memory, or a reboot. Reboot is handled first and apart, because it needs a Host
 * installed in this process, while the others only set values through Machine. Those share one
 * flag for the outcome of the write, so invalid numbers end in the usage error (2) and a failed
 * write in 1.
 */
#include "hostctlcontext.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/sim/simhost.h"

#include <QStringList>

int runMachine(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("machine name HOSTNAME [DNS-SUFFIX]\n"
                                         "machine cpu PACKAGE PERCENT\n"
                                         "machine memory TOTAL-BYTES FREE-KIB\n"
                                         "machine reboot");
    if (arguments == QStringList{QStringLiteral("reboot")}) {
        // The services of this host are stopped and started through its service manager.
        vplat::HostConfig config = vplat::HostConfig::fromEnvironment();
        // The environment may name another host, so its root is replaced by the one chosen for
        // this command. That has to happen before install, which takes the configuration, and
        // install has to come before reboot.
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
    const QString verb = arguments.value(0);
    vplat::sim::SimHost::Machine machine{context.root};
    bool written = false;
    if (verb == QLatin1String("name")) {
        if (arguments.size() < 2 || arguments.size() > 3 || arguments.at(1).isEmpty())
            return context.usageError(usage);
        // The suffix is optional; when it is left out, value(2) passes an empty string.
        written = machine.setHostName(arguments.at(1), arguments.value(2));
    } else if (verb == QLatin1String("cpu")) {
        bool packageOk = false;
        bool percentOk = false;
        // Converting before the count is checked is sound: value() gives an empty string for a
        // missing argument, toInt then fails, and the test below refuses it.
        const int package = arguments.value(1).toInt(&packageOk);
        const int percent = arguments.value(2).toInt(&percentOk);
        // Packages count from 0, and both ends of the percentage range, 0 and 100, are accepted.
        if (arguments.size() != 3 || !packageOk || !percentOk || package < 0 || percent < 0 || percent > 100)
            return context.usageError(usage);
        written = machine.setCpuLoad(package, percent);
    } else if (verb == QLatin1String("memory")) {
        bool totalOk = false;
        bool freeOk = false;
        // The two units differ: 8 GiB in total with 4 GiB free is 8589934592 bytes and 4194304
        // KiB. The unsigned conversion refuses a negative number.
        const quint64 total = arguments.value(1).toULongLong(&totalOk);
        const quint64 freeKiB = arguments.value(2).toULongLong(&freeOk);
        if (arguments.size() != 3 || !totalOk || !freeOk || total == 0)
            return context.usageError(usage);
        written = machine.setMemory(total, freeKiB);
    } else {
        return context.usageError(usage);
    }
    if (!written) {
        context.err << "velmora-hostctl: machine " << verb << ": cannot write the machine of " << context.root << "\n";
        return 1;
    }
    return 0;
}
