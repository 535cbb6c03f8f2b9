// Stands in front of connect(), the call through which Qt and the C library open a
// connection (connectguard.h): a connection of the Internet families to anything but this
// machine is refused with ENETUNREACH before it reaches the kernel, and noted; every other
// call (AF_UNIX, netlink, AF_UNSPEC's dissolving of an association) goes on unchanged.
// This machine is loopback (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) and the unspecified
// address (0.0.0.0, ::), which Linux connects to loopback. Plain C library calls alone, as
// it is also preloaded into programs that are none of ours (a shell, gzip) and into
// sanitized ones ahead of their run-time.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Defined where the stand-in is linked into a test program, which keeps the refusals itself.
extern "C" void velmora_connect_refused(const char *target) __attribute__((weak));

namespace {

using Connect = int (*)(int, const sockaddr *, socklen_t);

// Both are set once as the program loads, before any of its threads can connect.
Connect nextConnect = nullptr;
char logPath[4096] = {};

__attribute__((constructor)) void prepare()
{
    nextConnect = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const char *path = getenv("VELMORA_CONNECT_LOG");
    if (path && strlen(path) < sizeof(logPath))
        strcpy(logPath, path);
}

void sayOnStderr(const char *text)
{
    if (write(STDERR_FILENO, text, strlen(text)) < 0) {
        // Nowhere else to say it.
    }
}

// "ADDRESS:PORT pid PID", one append, so that the lines of several processes and threads
// never mix. Without a log the refusal is said on stderr, the only trace then left.
void note(const char *address, unsigned port)
{
    char line[256];
    const int length = snprintf(line, sizeof(line), "%s:%u pid %ld\n", address, port, long(getpid()));
    if (length <= 0 || size_t(length) >= sizeof(line))
        return;
    if (velmora_connect_refused) {
        line[length - 1] = '\0';
        velmora_connect_refused(line);
        line[length - 1] = '\n';
    }
    if (!logPath[0]) {
        if (velmora_connect_refused)
            return;
        sayOnStderr("velmora connect guard: refused a connection to ");
        sayOnStderr(line);
        return;
    }
    const int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        sayOnStderr("velmora connect guard: the log did not open; refused ");
        sayOnStderr(line);
        return;
    }
    if (write(fd, line, size_t(length)) != ssize_t(length)) {
        sayOnStderr("velmora connect guard: a refusal was not written: ");
        sayOnStderr(line);
    }
    close(fd);
}

bool thisMachineV4(const in_addr &address)
{
    const uint32_t host = ntohl(address.s_addr);
    return (host >> 24) == 127 || host == INADDR_ANY;
}

// False for a connection of the Internet families that leaves this machine, with its
// address and port; true for every other call.
bool allowed(const sockaddr *target, socklen_t length, char *address, size_t size, unsigned *port)
{
    if (!target || length < socklen_t(sizeof(sa_family_t)))
        return true;
    if (target->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        memcpy(&v4, target, sizeof(v4));
        if (thisMachineV4(v4.sin_addr))
            return true;
        inet_ntop(AF_INET, &v4.sin_addr, address, socklen_t(size));
        *port = ntohs(v4.sin_port);
        return false;
    }
    if (target->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        memcpy(&v6, target, sizeof(v6));
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            in_addr v4;
            memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof(v4));
            if (thisMachineV4(v4))
                return true;
        }
        inet_ntop(AF_INET6, &v6.sin6_addr, address, socklen_t(size));
        *port = ntohs(v6.sin6_port);
        return false;
    }
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr *target, socklen_t length)
{
    char address[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (!allowed(target, length, address, sizeof(address), &port)) {
        note(address, port);
        errno = ENETUNREACH;
        return -1;
    }
    if (!nextConnect) {
        errno = ENOSYS;
        return -1;
    }
    return nextConnect(fd, target, length);
}
