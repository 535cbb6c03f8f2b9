#pragma once

#include "vplat/addresschangewatch.h"
#include "vplat/codes.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

class QObject;

namespace vplat {

struct NetAddress {
    QHostAddress ip;
    int prefixLength = 0;
};

struct NetInterface {
    int index = 0;
    QString name;
    QString humanReadableName;
    QString hardwareAddress;      // "AA:BB:CC:DD:EE:FF"; empty when the interface has none
    bool up = false;
    bool running = false;
    bool loopback = false;
    QList<NetAddress> addresses;  // in the platform's order
};

// InternetGetConnectedState's flag for a connection over a local network.
constexpr quint32 InternetConnectionLan = 0x02;

// The machine's network: its interfaces, the interface that routes to an address and
// whether the system considers itself connected. Real facts in Linux mode; in simulated
// mode they come from the host's network.json:
//
//   { "interfaces": [ { "index": 2, "name": "eth0", "humanReadableName": "Ethernet",
//                       "hardwareAddress": "52:54:00:12:34:56", "up": true, "running": true,
//                       "loopback": false,
//                       "addresses": [ { "ip": "10.0.0.5", "prefixLength": 24 } ] } ],
//     "routes": [ { "destination": "0.0.0.0", "prefixLength": 0, "ifIndex": 2 } ],
//     "connected": true,
//     "dns": { "control.example": [ "10.0.0.9" ] } }
//
// Routes are matched by the longest prefix ("prefixLength" 32 when absent); every IPv4
// address of an interface that is up also routes its own subnet to that interface.
// Without "connected" the machine counts as connected when a default route leads over an
// interface that is up and not loopback.
class NetworkFacts {
public:
    QList<NetInterface> interfaces() const;
    std::optional<NetInterface> interfaceByIndex(int index) const;

    // GetBestInterface: the index of the interface that routes to the address (network
    // byte order, as inetAddr gives it). ErrorNetworkUnreachable when there is no route.
    Win32Error bestInterface(quint32 ipv4NetworkOrder, int *index) const;

    // InternetGetConnectedState: the connection flags in flags (0 when not connected).
    bool isConnected(quint32 *flags) const;

    // The addresses of a name. The answer always arrives later through the event loop;
    // member is a SLOT() that takes a QHostInfo. An address literal answers with itself,
    // without a query, in either mode. In simulated mode network.json's "dns" table is the
    // machine's DNS (names compared without case): a name outside it, or in it without
    // addresses, is not found, and no name reaches the real machine's resolver. In Linux
    // mode every other name goes to the system's look-up (QHostInfo::lookupHost).
    void lookupHost(const QString &name, QObject *receiver, const char *member) const;

    // The system's look-up that Linux mode asks, as QHostInfo::lookupHost takes a name, for
    // a test that puts a stand-in in its place; null puts QHostInfo::lookupHost back. The
    // one it replaces is returned. Any thread.
    using SystemLookup = void (*)(const QString &name, QObject *receiver, const char *member);
    static SystemLookup setSystemLookup(SystemLookup lookup);

    // Where a connection to a URL goes, answered at once for the HTTP client and the
    // command channel, whose sockets connect by themselves. In Linux mode the URL as it
    // is: its name is left to the system's resolver, the connection to the system's proxy.
    // In simulated mode the table is the machine's whole DNS, as for lookupHost: a host
    // outside it is not found, and no name reaches the real machine's resolver; a host in
    // it is replaced by the first address the table holds, the name kept in peerName for
    // TLS. An address needs no look-up, but the simulated machine reaches only its
    // loopback (127.0.0.0/8, ::1) and the addresses its table gives: any other address is
    // not reachable, and nothing is to be opened toward it (its cloud's metadata service
    // at 169.254.169.254 would otherwise answer for the real machine). Nothing on the way
    // may look a name up elsewhere (tableOnly): no proxy, whose settings are the real
    // machine's, and no redirect that the stack would follow by its own look-up.
    struct ConnectionRoute {
        bool found = true;      // false: a name the table does not hold
        bool reachable = true;  // false: an address the simulated machine does not reach
        QUrl url;          // where to connect
        QString peerName;  // the name url held in place of the table's address; else empty
        bool tableOnly = false;
    };
    ConnectionRoute routeConnection(const QUrl &url) const;

    // NotifyAddrChange: a watch to arm with an event for the next change of the IPv4
    // address table (see AddressChangeWatch).
    AddressChangeWatch watchAddressChanges() const;

    static QString fileName();   // "network.json"
    static QJsonObject toJson(const NetInterface &networkInterface);
    static NetInterface fromJson(const QJsonObject &object);
};

// inet_addr: the IPv4 address of dotted text in network byte order; 0xFFFFFFFF for text
// that is no IPv4 address.
quint32 inetAddr(const QString &dotted);

}  // namespace vplat
