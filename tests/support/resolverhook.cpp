// Stands in front of getaddrinfo, the call through which Qt and the C library ask the
// machine's resolver for a name (resolverlog.h): notes the name, then hands the call on
// unchanged. Plain C library calls alone, as it is also preloaded into programs that are
// none of ours (a shell, gzip) and into sanitized ones ahead of their run-time.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Defined where the stand-in is linked into a test program, which keeps the names itself.
extern "C" void velmora_resolver_noted(const char *name) __attribute__((weak));

namespace {

using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);

// Both are set once as the program loads, before any of its threads can look a name up.
Lookup nextLookup = nullptr;
char logPath[4096] = {};

__attribute__((constructor)) void prepare()
{
    nextLookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const char *path = getenv("VELMORA_RESOLVER_LOG");
    if (path && strlen(path) < sizeof(logPath))
        strcpy(logPath, path);
}

// One line a name, written in one append so that the lines of several processes and
// threads never mix.
void appendToLog(const char *name)
{
    char line[1024];
    const size_t length = strnlen(name, sizeof(line) - 1);
    memcpy(line, name, length);
    line[length] = '\n';
    const int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        static const char warning[] = "velmora resolver log: the log did not open\n";
        if (write(STDERR_FILENO, warning, sizeof(warning) - 1) < 0) {
            // Nowhere else to say it.
        }
        return;
    }
    if (write(fd, line, length + 1) != ssize_t(length + 1)) {
        // A name not noted would let a test of no look-ups pass: said where its output goes.
        static const char warning[] = "velmora resolver log: a name was not written\n";
        if (write(STDERR_FILENO, warning, sizeof(warning) - 1) < 0) {
            // Nowhere else to say it.
        }
    }
    close(fd);
}

// An address needs no resolver, whichever call reads it.
bool isAddress(const char *node)
{
    unsigned char address[16];
    return inet_pton(AF_INET, node, address) == 1 || inet_pton(AF_INET6, node, address) == 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service,
                                                                  const addrinfo *hints, addrinfo **result)
{
    if (node && !isAddress(node)) {
        if (velmora_resolver_noted)
            velmora_resolver_noted(node);
        if (logPath[0])
            appendToLog(node);
    }
    if (!nextLookup)
        return EAI_SYSTEM;
    return nextLookup(node, service, hints, result);
}
