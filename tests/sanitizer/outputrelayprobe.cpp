// Writes through the test programs' output relay, for its test:
//   velmora-outputrelayprobe BYTES end|abort [BOUND]
// passes its output through the relay (which keeps up to BOUND bytes, its own bound by
// default), writes BYTES of one pattern to standard output and
// BYTES of another to standard error, then "written" to descriptor 3, and ends with exit
// code 7 or by abort().
#include "outputrelay.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool writePattern(int fd, const std::string &pattern, std::size_t bytes)
{
    std::string block;
    while (block.size() < 65536)
        block += pattern;
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t size = std::min(block.size(), bytes - done);
        if (!writeAll(fd, block.data(), size))
            return false;
        done += size;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4)
        return 2;
    if (argc == 4)
        velmora::test::relayOutput(std::strtoull(argv[3], nullptr, 10));
    else
        velmora::test::relayOutput();
    const std::size_t bytes = std::strtoull(argv[1], nullptr, 10);
    if (!writePattern(STDOUT_FILENO, "out 0123456789\n", bytes) || !writePattern(STDERR_FILENO, "err abcdefghij\n", bytes))
        return 3;
    if (!writeAll(3, "written", 7))
        return 4;
    if (std::strcmp(argv[2], "abort") == 0)
        std::abort();
    return 7;
}
