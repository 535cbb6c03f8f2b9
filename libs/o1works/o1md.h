#pragma once

#include <string>

namespace o1works {

class O1Md {
public:
    O1Md() = delete;

    // Raw digest of the bytes with the digest of the id.
    static std::string md(const std::string &bytes, int digest);
};

std::string sha1Hex(const std::string &bytes);
std::string sha512Digest(const std::string &bytes);

}  // namespace o1works
