/*
 * Watches the machine's IPv4 addresses on one background thread and calls a callback when they
 * change. The thread sleeps in poll on a stop eventfd and a netlink socket; where the socket
 * cannot be had, it wakes at intervals and compares snapshots of the interfaces' addresses. The
 * static source in startAddressChangeSource owns the thread, and its destructor signals the
 * eventfd and joins at process exit. The callback runs on that thread, so one that never returns
 * would hold up the exit.
 */
#include "linux/addresschangewatch_linux.h"

#include "vplat/timescale.h"

#include <QNetworkInterface>
#include <QStringList>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vplat::netlinux {

namespace {

constexpr int AddressPollIntervalMs = 2000;

// Each entry joins interface index, address and prefix length, so a changed prefix or a move to
// another interface counts as a change too.
QStringList ipv4Snapshot()
{
    QStringList entries;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        const QList<QNetworkAddressEntry> addresses = networkInterface.addressEntries();
        for (const QNetworkAddressEntry &entry : addresses) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                entries.append(QString::number(networkInterface.index()) + QLatin1Char('/') + entry.ip().toString()
                               + QLatin1Char('/') + QString::number(entry.prefixLength()));
            }
        }
    }
    // run compares the lists element by element, so the order of enumeration must not matter.
    entries.sort();
    return entries;
}

int openNetlink()
{
    // Nonblocking, because drainNetlink reads until nothing is left; a blocking recv would hang
    // there, out of reach of the stop eventfd.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// true when the datagrams waiting on the socket announce an IPv4 address that came or
// went; an overrun of the socket's buffer counts as a change, since one may be lost.
bool drainNetlink(int fd)
{
    bool changed = false;
    // Aligned because the received bytes are walked in place through nlmsghdr pointers.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == ENOBUFS)
                changed = true;
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            // The usual way out is EAGAIN, once the queue is empty; a whole burst of messages thus
            // leads to a single onChange call.
            return changed;
        }
        int remaining = int(length);
        for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR)
                changed = true;
        }
    }
}

class AddressChangeSource {
public:
    ~AddressChangeSource()
    {
        // When eventfd failed, no thread was started and there is nothing to wake or close.
        if (!m_thread.joinable())
            return;
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
        // The eventfd may be closed only after the join, since the thread polls it until then.
        m_thread.join();
        ::close(m_stopFd);
    }

    void start(std::function<void()> onChange)
    {
        m_stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (m_stopFd < 0) {
            qWarning("platform: address changes are not watched: eventfd failed: %s", std::strerror(errno));
            return;
        }
        m_thread = std::thread([this, onChange = std::move(onChange)] { run(onChange); });
    }

private:
    void run(const std::function<void()> &onChange)
    {
        const int netlink = openNetlink();
        if (netlink < 0)
            qWarning("platform: netlink refused (%s), polling the interfaces' addresses", std::strerror(errno));
        // Taken before the first wait, so the addresses present at the start are not reported as a
        // change.
        QStringList snapshot = netlink < 0 ? ipv4Snapshot() : QStringList();
        for (;;) {
            // Rebuilt in each round, so revents is zero after an interrupted poll and the loop
            // simply carries on.
            pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {netlink, POLLIN, 0}};
            const int timeout = netlink < 0 ? int(scaledMs(AddressPollIntervalMs)) : -1;
            const int ready = ::poll(fds, netlink < 0 ? 1 : 2, timeout);
            if (ready < 0 && errno != EINTR) {
                qWarning("platform: address changes are no longer watched: poll failed: %s", std::strerror(errno));
                break;
            }
            // Checked before the addresses, so a pending stop wins over a pending change.
            if (fds[0].revents)
                break;
            if (netlink >= 0) {
                if (fds[1].revents && drainNetlink(netlink))
                    onChange();
                continue;
            }
            QStringList now = ipv4Snapshot();
            if (now != snapshot) {
                snapshot = std::move(now);
                onChange();
            }
        }
        if (netlink >= 0)
            ::close(netlink);
    }

    int m_stopFd = -1;
    std::thread m_thread;
};

}  // namespace

void startAddressChangeSource(std::function<void()> onChange)
{
    static AddressChangeSource source;
    static std::once_flag started;
    // Only the first caller's callback is used; those passed by later calls are dropped.
    std::call_once(started, [&] { source.start(std::move(onChange)); });
}

}  // namespace vplat::netlinux
