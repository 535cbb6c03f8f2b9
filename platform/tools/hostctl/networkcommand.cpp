/*
 * Edits the simulated network of the host under the context's root: the answers of its name
 * look-up, or the addresses of an interface. runNetwork handles dns itself by updating the state
 * file, and passes address on to runNetworkAddress, which goes through SimHost. In both forms the
 * given addresses replace the earlier ones, and they are checked before anything is written, so
 * one bad address leaves the network unchanged.
 */
#include "hostctlcontext.h"

#include "vplat/networkfacts.h"
#include "vplat/sim/simhost.h"
#include "vplat/statefiles.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace {

// network address IFNAME [IP/PREFIX...]: the interface's addresses become these; without
// any, it has none. A running agent sees the change as one of its address table.
int runNetworkAddress(HostCtlContext &context, const QStringList &arguments)
{
    QList<vplat::NetAddress> addresses;
    for (const QString &text : arguments.mid(1)) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(text);
        // parseSubnet also accepts an address without a prefix length and supplies one, so the
        // slash is required separately.
        if (subnet.first.isNull() || !text.contains(QLatin1Char('/')))
            return context.usageError(QStringLiteral("network address: not an address with its prefix: ") + text);
        // parseSubnet clears the host bits: an address ending in .5 with /24 comes back ending in
        // .0. The address is therefore read again from the text before the slash, and only the
        // length, 24, is taken from the pair.
        addresses.append(vplat::NetAddress{QHostAddress(text.section(QLatin1Char('/'), 0, 0)), subnet.second});
    }
    if (!vplat::sim::SimHost::open(context.root).network().setAddresses(arguments.first(), addresses)) {
        context.err << "velmora-hostctl: network address: no interface " << arguments.first() << " in the network of "
                    << context.root << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// network dns NAME [ADDRESS...]: the simulated name look-up of NAME answers the
// addresses; without any, NAME is not found.
int runNetwork(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("network dns NAME [ADDRESS...]\nnetwork address IFNAME [IP/PREFIX...]");
    // The count is tested before at(1) is read. mid(1) then makes the interface name the first
    // argument, which runNetworkAddress relies on.
    if (arguments.size() >= 2 && arguments.first() == QLatin1String("address") && !arguments.at(1).isEmpty())
        return runNetworkAddress(context, arguments.mid(1));
    if (arguments.size() < 2 || arguments.first() != QLatin1String("dns") || arguments.at(1).isEmpty())
        return context.usageError(usage);
    QJsonArray addresses;
    for (const QString &text : arguments.mid(2)) {
        if (QHostAddress(text).isNull())
            return context.usageError(QStringLiteral("network dns: not an IP address: ") + text);
        addresses.append(text);
    }
    const QString name = arguments.at(1);
    vplat::StateFiles state(context.root);
    const bool written = state.update(vplat::NetworkFacts::fileName(), [&](QJsonObject &network) {
        // toObject returns a copy, so the changed table has to be inserted into network again. A
        // missing table starts out empty, and the entries of other names are kept.
        QJsonObject table = network.value(QLatin1String("dns")).toObject();
        table.insert(name, addresses);
        network.insert(QStringLiteral("dns"), table);
        return true;
    });
    if (!written) {
        context.err << "velmora-hostctl: network dns: cannot write the network of " << context.root << "\n";
        return 1;
    }
    return 0;
}
