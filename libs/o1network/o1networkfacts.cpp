/*
 * Answers questions about the machine's network: its IPv4 addresses, those on the interface that
 * leads to a given host, a hardware address, and whether it is connected. Each function asks a
 * fresh vplat::NetworkFacts and keeps nothing between calls. A list or text comes back empty when
 * nothing fits.
 */
#include "o1networkfacts.h"

#include "vplat/networkfacts.h"

#include <QDebug>
#include <QMetaEnum>

QStringList getIPv4Addresses()
{
    QStringList result;
    const QList<vplat::NetInterface> interfaces = vplat::NetworkFacts().interfaces();
    for (const vplat::NetInterface &networkInterface : interfaces) {
        for (const vplat::NetAddress &address : networkInterface.addresses) {
            if (!address.ip.isLoopback() && address.ip.protocol() == QAbstractSocket::IPv4Protocol) {
                qDebug() << "IPv4 address is not loopback found, will be added to list";
                result.append(address.ip.toString());
            }
            qDebug() << address.ip.toString();
        }
    }
    return result;
}

// Works in two steps: the host's first address gives the index of the best interface, then that
// interface's IPv4 addresses are collected. Further addresses of the host play no part.
QStringList getInterfaceForHost(const QHostInfo &hostInfo)
{
    QStringList result;
    const vplat::NetworkFacts network;
    // A look-up without addresses converts like any text that is no IPv4 address.
    const quint32 destination = vplat::inetAddr(hostInfo.addresses().value(0).toString());
    int index = 0;
    // The index is used only after success; otherwise it would still be the initial 0.
    if (network.bestInterface(destination, &index) != vplat::ErrorSuccess) {
        qWarning() << "Cannot find the route to" << hostInfo.hostName();
        return result;
    }
    const std::optional<vplat::NetInterface> networkInterface = network.interfaceByIndex(index);
    if (!networkInterface) {
        qWarning() << "Cannot resolve the network interface for" << hostInfo.hostName();
        return result;
    }
    qDebug() << "Network Interface name" << networkInterface->name << "humanReadableName"
             << networkInterface->humanReadableName;
    // Numbers the log lines only, so ignored addresses count as well.
    int count = 0;
    for (const vplat::NetAddress &address : networkInterface->addresses) {
        qDebug() << count << address.ip.toString();
        const QAbstractSocket::NetworkLayerProtocol protocol = address.ip.protocol();
        if (protocol == QAbstractSocket::IPv4Protocol) {
            qDebug() << "ipV4 address added";
            result.append(address.ip.toString());
        } else if (protocol == QAbstractSocket::IPv6Protocol) {
            qDebug() << "ipV6 address ignored";
        } else {
            const char *name = QMetaEnum::fromType<QAbstractSocket::NetworkLayerProtocol>().valueToKey(protocol);
            qDebug() << "IP address protocol: " << (name ? name : "UnknownNetworkLayerProtocol");
        }
        ++count;
    }
    return result;
}

QString getMacAddress()
{
    qDebug() << "Getting Mac address";
    const QList<vplat::NetInterface> interfaces = vplat::NetworkFacts().interfaces();
    for (const vplat::NetInterface &networkInterface : interfaces) {
        // The first match in the order of interfaces() wins, so with several adapters that order
        // decides which address is returned.
        if (!networkInterface.loopback && !networkInterface.hardwareAddress.isEmpty())
            return networkInterface.hardwareAddress;
    }
    return QString();
}

bool isInternetConnected()
{
    // The flags serve the log line only; the caller gets just the yes or no.
    quint32 flags = 0;
    const bool connected = vplat::NetworkFacts().isConnected(&flags);
    qDebug() << "Internet state is: " << (connected ? "true" : "false") << "Flags: " << flags;
    return connected;
}
