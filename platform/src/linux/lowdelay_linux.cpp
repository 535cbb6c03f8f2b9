#include "vplat/lowdelay.h"

#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace vplat {

namespace {

// The peer's port of a connected TCP socket; 0 for anything else.
quint16 tcpPeerPort(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return 0;
    int type = 0;
    socklen_t typeSize = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM)
        return 0;
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    return 0;   // a local socket
}

}  // namespace

int sendWithoutDelayToPort(quint16 port)
{
    if (port == 0)
        return 0;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return 0;
    int set = 0;
    // A descriptor closed and reused meanwhile is checked afresh; one that is no longer a
    // socket refuses the option.
    while (const dirent *entry = readdir(folder)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(folder) || tcpPeerPort(int(fd)) != port)
            continue;
        const int on = 1;
        if (setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0)
            ++set;
    }
    closedir(folder);
    return set;
}

}  // namespace vplat
