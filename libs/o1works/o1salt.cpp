/*
 * Makes salts from random bytes, from the digest of a text or from hex, and writes them out as
 * hex. The factories pass a byte string to the private constructor, which copies it into a buffer
 * the object owns and wipes when destroyed.
 */
#include "o1salt.h"

#include "o1md.h"
#include "o1security.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace o1works {

// At least one byte is allocated, so m_data is not null even for an empty string; m_length stays 0
// then and isPresent answers false.
O1Salt::O1Salt(const std::string &bytes)
    : m_data(new unsigned char[bytes.size() ? bytes.size() : 1]), m_length(int(bytes.size()))
{
    if (!bytes.empty())
        std::memcpy(m_data, bytes.data(), bytes.size());
}

O1Salt::~O1Salt()
{
    if (m_length > 0)
        OPENSSL_cleanse(m_data, std::size_t(m_length));
    delete[] m_data;
}

bool O1Salt::isPresent(const std::shared_ptr<O1Salt> &salt)
{
    return salt && salt->m_data && salt->m_length != 0;
}

std::shared_ptr<O1Salt> O1Salt::generateSalt(int length)
{
    if (length < 1)
        O1_RAISE("O1Salt::generateSalt", "Invalid parameter");
    std::string bytes(std::size_t(length), '\0');
    // The length check above guarantees that there is a first byte to point at.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&bytes[0]), length) != 1)
        O1_RAISE("O1Salt::generateSalt", "Failed to generate salt");
    std::shared_ptr<O1Salt> salt(new O1Salt(bytes));
    cleanse(bytes);
    return salt;
}

// Repeatable: the same text and digest give the same salt, 64 bytes long with SHA-512.
std::shared_ptr<O1Salt> O1Salt::generateSaltFromString(const std::string &text, int digest)
{
    if (text.empty())
        O1_RAISE("O1Salt::generateSaltFromString", "Invalid parameter");
    std::string bytes;
    try {
        bytes = O1Md::md(text, digest);
    } catch (const std::exception &) {
        O1_RAISE("O1Salt::generateSaltFromString", "Failed to generate salt");
    }
    std::shared_ptr<O1Salt> salt(new O1Salt(bytes));
    cleanse(bytes);
    return salt;
}

std::shared_ptr<O1Salt> O1Salt::importSalt(const std::string &hex)
{
    if (hex.empty())
        O1_RAISE("O1Salt::importSalt", "Invalid parameter");
    return std::shared_ptr<O1Salt>(new O1Salt(hexToBytes(hex)));
}

std::string O1Salt::exportSalt() const
{
    if (!m_data || m_length == 0)
        return std::string();
    return bytesToHex(m_data, std::size_t(m_length));
}

}  // namespace o1works
