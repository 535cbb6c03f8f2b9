/*
 * Reports the machine's network from two sources: Qt's interface list, copied into NetInterface
 * records, and the kernel's IPv4 routing. The interface queries pass Qt's objects through one
 * converter, so both fill a record alike. The route lookup joins the sources: the kernel names a
 * source address, and Qt's list tells which interface holds it. The default route check reads the
 * kernel's table and then asks Qt about the interface named there. Nothing is cached, so each call
 * sees the state of its moment.
 */
#include "linux/networkfacts_linux.h"

#include <QFile>
#include <QNetworkInterface>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vplat {

namespace {

constexpr unsigned kRouteUp = 0x1;   // RTF_UP in /proc/net/route

NetInterface fromQt(const QNetworkInterface &qt)
{
    NetInterface result;
    result.index = qt.index();
    result.name = qt.name();
    result.humanReadableName = qt.humanReadableName();
    result.hardwareAddress = qt.hardwareAddress();
    const QNetworkInterface::InterfaceFlags flags = qt.flags();
    result.up = flags.testFlag(QNetworkInterface::IsUp);
    result.running = flags.testFlag(QNetworkInterface::IsRunning);
    result.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
    const QList<QNetworkAddressEntry> entries = qt.addressEntries();
    for (const QNetworkAddressEntry &entry : entries)
        result.addresses.append(NetAddress{entry.ip(), entry.prefixLength()});
    return result;
}

}  // namespace

quint32 inetAddr(const QString &dotted)
{
    if (dotted.contains(QChar(0)))
        return INADDR_NONE;
    return ::inet_addr(dotted.toLatin1().constData());
}

namespace netlinux {

QList<NetInterface> interfaces()
{
    QList<NetInterface> result;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &qt : all)
        result.append(fromQt(qt));
    return result;
}

std::optional<NetInterface> interfaceByIndex(int index)
{
    const QNetworkInterface qt = QNetworkInterface::interfaceFromIndex(index);
    if (!qt.isValid())
        return std::nullopt;
    return fromQt(qt);
}

// The kernel picks the source address of a connected datagram socket from its routing
// table without sending anything; the interface holding that address is the route's.
Win32Error bestInterface(quint32 ipv4NetworkOrder, int *index)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrorNetworkUnreachable;
    // Linux refuses to connect a datagram socket to a broadcast address unless this option is set.
    const int enable = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = ipv4NetworkOrder;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0
                        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0;
    ::close(fd);
    if (!routed)
        return ErrorNetworkUnreachable;

    // QHostAddress takes an IPv4 number in host order, while the socket address holds network
    // order; without ntohl no interface would match on a little-endian machine.
    const QHostAddress source(ntohl(local.sin_addr.s_addr));
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &qt : all) {
        const QList<QNetworkAddressEntry> entries = qt.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip() == source) {
                // A caller that only wants to know whether a route exists may pass null; on
                // failure *index keeps its old value.
                if (index)
                    *index = qt.index();
                return ErrorSuccess;
            }
        }
    }
    return ErrorNetworkUnreachable;
}

bool hasDefaultRoute()
{
    QFile routes(QStringLiteral("/proc/net/route"));
    if (!routes.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    routes.readLine();   // column titles
    while (!routes.atEnd()) {
        const QList<QByteArray> columns = routes.readLine().simplified().split(' ');
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (columns.size() < 8)
            continue;
        bool ok = false;
        const unsigned flags = columns.at(3).toUInt(&ok, 16);
        if (!ok || !(flags & kRouteUp) || columns.at(1) != "00000000" || columns.at(7) != "00000000")
            continue;
        const QNetworkInterface qt = QNetworkInterface::interfaceFromName(QString::fromLatin1(columns.at(0)));
        const QNetworkInterface::InterfaceFlags qtFlags = qt.flags();
        // A matching row whose interface is gone, down or loopback does not end the search; a
        // later row may still qualify.
        if (qt.isValid() && qtFlags.testFlag(QNetworkInterface::IsUp) && !qtFlags.testFlag(QNetworkInterface::IsLoopBack))
            return true;
    }
    return false;
}

}  // namespace netlinux

}  // namespace vplat
