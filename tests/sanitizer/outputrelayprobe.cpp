// Writes through the test programs' output relay, for its test:
//   velmora-outputrelayprobe apart|lines|blocks BYTES end|abort [BOUND]
// passes its output through the relay (which keeps up to BOUND bytes, its own bound by
// default) and writes
//   apart:  BYTES of one pattern to standard output, then BYTES of another to standard error;
//   lines:  the lines of relaylines.h in turns to both, one write each, until BYTES;
//   blocks: BYTES of the first pattern to standard output in writes of PIPE_BUF, a "." to
//           descriptor 3 after each;
// then "written" to descriptor 3, and ends with exit code 7 or by abort().
#include "outputrelay.h"
#include "relaylines.h"

#include <algorithm>
#include <climits>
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

bool writePattern(int fd, const std::string &pattern, std::size_t bytes, std::size_t writeSize, int progressFd)
{
    std::string block;
    while (block.size() < writeSize + pattern.size())
        block += pattern;
    for (std::size_t done = 0; done < bytes;) {
        // Each write starts where the pattern stands, so that the whole reads as one.
        const std::size_t size = std::min(writeSize, bytes - done);
        if (!writeAll(fd, block.data() + done % pattern.size(), size))
            return false;
        done += size;
        if (progressFd >= 0 && !writeAll(progressFd, ".", 1))
            return false;
    }
    return true;
}

bool writeLines(std::size_t bytes)
{
    for (std::size_t done = 0, index = 0; done < bytes; ++index) {
        const std::string line = velmora::test::relayLine(int(index));
        if (!writeAll(index % 2 ? STDERR_FILENO : STDOUT_FILENO, line.data(), line.size()))
            return false;
        done += line.size();
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 4 && argc != 5)
        return 2;
    if (argc == 5)
        velmora::test::relayOutput(std::strtoull(argv[4], nullptr, 10));
    else
        velmora::test::relayOutput();
    const std::string mode = argv[1];
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    bool wrote = false;
    if (mode == "apart") {
        wrote = writePattern(STDOUT_FILENO, "out 0123456789\n", bytes, 65536, -1)
                && writePattern(STDERR_FILENO, "err abcdefghij\n", bytes, 65536, -1);
    } else if (mode == "lines") {
        wrote = writeLines(bytes);
    } else if (mode == "blocks") {
        wrote = writePattern(STDOUT_FILENO, "out 0123456789\n", bytes, PIPE_BUF, 3);
    } else {
        return 2;
    }
    if (!wrote)
        return 3;
    if (!writeAll(3, "written", 7))
        return 4;
    if (std::strcmp(argv[3], "abort") == 0)
        std::abort();
    return 7;
}
