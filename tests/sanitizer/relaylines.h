#pragma once

#include <string>

// The lines the output relay's probe writes in turns to its standard output and error, for
// the probe and its test alike: short ones and ones longer than a pipe keeps whole
// (PIPE_BUF) and than a slice the relay once passed on from each stream in turn.
namespace velmora::test {

// Line `index`: to standard error when odd; the first line's index is 0.
inline std::string relayLine(int index)
{
    const bool longLine = index % 4 == 1 || index % 4 == 2;
    const std::size_t length = longLine ? 4097 + std::size_t(index) * 977 % 8192 : 20 + std::size_t(index) % 13;
    std::string line = (index % 2 ? "err " : "out ") + std::to_string(index) + ' ';
    while (line.size() + 1 < length)
        line += char('a' + line.size() % 26);
    line += '\n';
    return line;
}

}  // namespace velmora::test
