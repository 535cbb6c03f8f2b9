/*
 * Answers questions about interfaces, routes, connectivity and host names, from the real machine
 * or, in simulated mode, from the host state's network.json. Simulated answers are worked out from
 * that JSON on each call, and no parsed copy is kept here. bestInterface and isConnected share one
 * route list, built from the stated routes and the subnets of interfaces that are up. lookupHost
 * and routeConnection share the dns table, so a name resolves alike for both. The one thing kept
 * between calls is the replaceable system lookup function, held in an atomic.
 */
#include "vplat/networkfacts.h"

#include "linux/networkfacts_linux.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/hostconfig.h"
#include "vplat/statefiles.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QMetaMethod>
#include <QtEndian>
#include <QtDebug>

#include <atomic>

namespace vplat {

namespace {

// The network is stored already masked to prefixLength, so a match needs only the address masked
// the same way.
struct Route {
    quint32 network = 0;   // host byte order
    int prefixLength = 32;
    int ifIndex = 0;
};

bool simulatedNetwork()
{
    return Host::instance().mode() == HostMode::Simulated;
}

QJsonObject networkState()
{
    return Host::instance().state().read(NetworkFacts::fileName());
}

// A plain function of the SystemLookup type, since QHostInfo::lookupHost is overloaded and returns
// an id.
void qtLookup(const QString &name, QObject *receiver, const char *member)
{
    QHostInfo::lookupHost(name, receiver, member);
}

// Built at first use, so it is ready even for a call from another static's constructor. The
// pointer is never null: setSystemLookup puts qtLookup in place of null.
std::atomic<NetworkFacts::SystemLookup> &systemLookupFunction()
{
    static std::atomic<NetworkFacts::SystemLookup> lookup{&qtLookup};
    return lookup;
}

// The simulated machine's DNS: the addresses network.json's table holds for the name
// (compared without case); none for a name outside it or in it without addresses.
QList<QHostAddress> tableAddresses(const QString &name)
{
    QList<QHostAddress> addresses;
    const QJsonObject table = networkState().value(QLatin1String("dns")).toObject();
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        // QJsonObject finds keys by exact case, hence the scan. Of two keys that differ only in
        // case, the first in iteration order wins.
        if (it.key().compare(name, Qt::CaseInsensitive) != 0)
            continue;
        for (const QJsonValue &value : it.value().toArray()) {
            const QHostAddress address(value.toString());
            // Text that is no IP address is dropped, so an entry holding nothing else counts as
            // not found.
            if (!address.isNull())
                addresses.append(address);
        }
        break;
    }
    return addresses;
}

// Whether the simulated machine reaches an address: its own loopback, or an address the
// table gives some name. No other address leads anywhere on it.
bool simReachable(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4 ? (ipv4 >> 24) == 127 : address.isLoopback())
        return true;
    const QJsonObject table = networkState().value(QLatin1String("dns")).toObject();
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        for (const QJsonValue &value : it.value().toArray()) {
            if (QHostAddress(value.toString()).isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
                return true;
        }
    }
    return false;
}

QList<NetInterface> simInterfaces(const QJsonObject &state)
{
    QList<NetInterface> result;
    const QJsonArray list = state.value(QLatin1String("interfaces")).toArray();
    for (const QJsonValue &value : list)
        result.append(NetworkFacts::fromJson(value.toObject()));
    return result;
}

quint32 mask(int prefixLength)
{
    // For 24 the shift is 8, 0x100 - 1 is 0xFF, and its complement is 0xFFFFFF00. The ends are
    // taken apart because a shift by 32 or by a negative count is undefined.
    return prefixLength <= 0 ? 0u : prefixLength >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefixLength)) - 1u);
}

// Stated routes come first and interface subnets after them, an order that bestInterface relies on
// for ties.
QList<Route> simRoutes(const QJsonObject &state, const QList<NetInterface> &interfaces)
{
    QList<Route> routes;
    const QJsonArray list = state.value(QLatin1String("routes")).toArray();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        bool ok = false;
        const quint32 destination = QHostAddress(object.value(QLatin1String("destination")).toString()).toIPv4Address(&ok);
        // Routes are IPv4 only: an IPv6 or unreadable destination is left out.
        if (!ok)
            continue;
        // A route without a prefix length is taken as one for a single host, 32.
        const int prefix = qBound(0, object.value(QLatin1String("prefixLength")).toInt(32), 32);
        routes.append(Route{destination & mask(prefix), prefix, object.value(QLatin1String("ifIndex")).toInt()});
    }
    // Each address of an interface that is up reaches its own subnet directly.
    for (const NetInterface &networkInterface : interfaces) {
        if (!networkInterface.up)
            continue;
        for (const NetAddress &address : networkInterface.addresses) {
            bool ok = false;
            const quint32 ip = address.ip.toIPv4Address(&ok);
            if (ok) {
                const int prefix = qBound(0, address.prefixLength, 32);
                routes.append(Route{ip & mask(prefix), prefix, networkInterface.index});
            }
        }
    }
    return routes;
}

}  // namespace

QString NetworkFacts::fileName()
{
    return QStringLiteral("network.json");
}

// Writes the keys that fromJson reads; a key changed in one must change in the other.
QJsonObject NetworkFacts::toJson(const NetInterface &networkInterface)
{
    QJsonArray addresses;
    for (const NetAddress &address : networkInterface.addresses) {
        addresses.append(QJsonObject{{QStringLiteral("ip"), address.ip.toString()},
                                     {QStringLiteral("prefixLength"), address.prefixLength}});
    }
    return QJsonObject{{QStringLiteral("index"), networkInterface.index},
                       {QStringLiteral("name"), networkInterface.name},
                       {QStringLiteral("humanReadableName"), networkInterface.humanReadableName},
                       {QStringLiteral("hardwareAddress"), networkInterface.hardwareAddress},
                       {QStringLiteral("up"), networkInterface.up},
                       {QStringLiteral("running"), networkInterface.running},
                       {QStringLiteral("loopback"), networkInterface.loopback},
                       {QStringLiteral("addresses"), addresses}};
}

// Missing keys become zero, false or empty. An interface without "up" is therefore down and adds
// no subnet to the routes.
NetInterface NetworkFacts::fromJson(const QJsonObject &object)
{
    NetInterface result;
    result.index = object.value(QLatin1String("index")).toInt();
    result.name = object.value(QLatin1String("name")).toString();
    result.humanReadableName = object.value(QLatin1String("humanReadableName")).toString(result.name);
    result.hardwareAddress = object.value(QLatin1String("hardwareAddress")).toString();
    result.up = object.value(QLatin1String("up")).toBool();
    result.running = object.value(QLatin1String("running")).toBool();
    result.loopback = object.value(QLatin1String("loopback")).toBool();
    const QJsonArray addresses = object.value(QLatin1String("addresses")).toArray();
    for (const QJsonValue &value : addresses) {
        const QJsonObject address = value.toObject();
        result.addresses.append(NetAddress{QHostAddress(address.value(QLatin1String("ip")).toString()),
                                           address.value(QLatin1String("prefixLength")).toInt()});
    }
    return result;
}

QList<NetInterface> NetworkFacts::interfaces() const
{
    if (!simulatedNetwork())
        return netlinux::interfaces();
    return simInterfaces(networkState());
}

std::optional<NetInterface> NetworkFacts::interfaceByIndex(int index) const
{
    if (!simulatedNetwork())
        return netlinux::interfaceByIndex(index);
    const QList<NetInterface> all = simInterfaces(networkState());
    for (const NetInterface &networkInterface : all) {
        if (networkInterface.index == index)
            return networkInterface;
    }
    return std::nullopt;
}

// Picks the route with the longest matching prefix. When none matches, *index is left untouched;
// index may be null if only the result matters.
Win32Error NetworkFacts::bestInterface(quint32 ipv4NetworkOrder, int *index) const
{
    if (!simulatedNetwork())
        return netlinux::bestInterface(ipv4NetworkOrder, index);
    const QJsonObject state = networkState();
    const quint32 address = qFromBigEndian(ipv4NetworkOrder);
    const QList<Route> routes = simRoutes(state, simInterfaces(state));
    const Route *best = nullptr;
    for (const Route &route : routes) {
        if ((address & mask(route.prefixLength)) == route.network && (!best || route.prefixLength > best->prefixLength))
            best = &route;
    }
    if (!best)
        return ErrorNetworkUnreachable;
    if (index)
        *index = best->ifIndex;
    return ErrorSuccess;
}

bool NetworkFacts::isConnected(quint32 *flags) const
{
    bool connected = false;
    if (!simulatedNetwork()) {
        connected = netlinux::hasDefaultRoute();
    } else {
        const QJsonObject state = networkState();
        const QJsonValue stated = state.value(QLatin1String("connected"));
        // A stated boolean overrides what the routes say; anything else leaves the answer to be
        // derived from them.
        if (stated.isBool()) {
            connected = stated.toBool();
        } else {
            const QList<NetInterface> all = simInterfaces(state);
            const QList<Route> routes = simRoutes(state, all);
            for (const Route &route : routes) {
                // Only a default route counts, as a route to one subnet does not lead outside.
                if (route.prefixLength != 0)
                    continue;
                for (const NetInterface &networkInterface : all) {
                    // Stated routes are listed without regard to their interface's condition, so
                    // it is checked here.
                    if (networkInterface.index == route.ifIndex && networkInterface.up && !networkInterface.loopback)
                        connected = true;
                }
            }
        }
    }
    if (flags)
        *flags = connected ? InternetConnectionLan : 0;
    return connected;
}

// The answer arrives through the receiver's event loop for literals and simulated names too, so
// the member does not run before this call returns.
void NetworkFacts::lookupHost(const QString &name, QObject *receiver, const char *member) const
{
    if (!receiver || !member)
        return;
    QHostInfo info;
    info.setHostName(name);
    const QHostAddress literal(name);
    // An address needs no name server, so it is answered here in either mode and the system lookup
    // is not called.
    if (!literal.isNull()) {
        info.setAddresses({literal});
    } else if (!simulatedNetwork()) {
        // The lookup function delivers its own result, so the delivery below is skipped.
        systemLookupFunction().load()(name, receiver, member);
        return;
    } else {
        // The table is the simulated machine's DNS: what it does not hold is not found, as
        // a name server answers for a name it does not know.
        const QList<QHostAddress> addresses = tableAddresses(name);
        if (addresses.isEmpty()) {
            info.setError(QHostInfo::HostNotFound);
            info.setErrorString(QStringLiteral("Host not found"));
        }
        info.setAddresses(addresses);
    }
    // member as SLOT() writes it: a code digit, then the signature.
    const QByteArray signature = QMetaObject::normalizedSignature(member + 1);
    const int index = receiver->metaObject()->indexOfMethod(signature.constData());
    // The receiver gets no call at all in this case; the warning is the only sign.
    if (index < 0) {
        qWarning() << "lookupHost: no method" << signature << "on" << receiver;
        return;
    }
    // Queued, the call runs in the receiver's thread with its own copy of info, and Qt drops it if
    // the receiver is destroyed first.
    receiver->metaObject()->method(index).invoke(receiver, Qt::QueuedConnection, Q_ARG(QHostInfo, info));
}

// On the real machine the URL goes back unchanged with tableOnly unset, and the network stack
// resolves the name itself.
NetworkFacts::ConnectionRoute NetworkFacts::routeConnection(const QUrl &url) const
{
    ConnectionRoute route;
    route.url = url;
    if (!simulatedNetwork())
        return route;
    route.tableOnly = true;
    const QString host = url.host();
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        // The URL already holds an address, so peerName stays empty and the request manager has no
        // name to preserve.
        route.reachable = simReachable(literal);
        return route;
    }
    // Only the first listed address is used; value(0) gives a null address for an empty list.
    const QHostAddress address = tableAddresses(host).value(0);
    if (address.isNull()) {
        route.found = false;
        return route;
    }
    route.url.setHost(address.toString());
    route.peerName = host;
    return route;
}

NetworkFacts::SystemLookup NetworkFacts::setSystemLookup(SystemLookup lookup)
{
    // Returns the function in use before, so a caller can put it back later; null restores Qt's
    // own lookup.
    return systemLookupFunction().exchange(lookup ? lookup : &qtLookup);
}

AddressChangeWatch NetworkFacts::watchAddressChanges() const
{
    return AddressChangeWatch();
}

}  // namespace vplat
