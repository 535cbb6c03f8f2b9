#include "hostctlcontext.h"

#include "vplat/networkfacts.h"
#include "vplat/statefiles.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

// network dns NAME [ADDRESS...]: the simulated name look-up of NAME answers the
// addresses; without any, NAME is not found.
int runNetwork(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("network dns NAME [ADDRESS...]");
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
