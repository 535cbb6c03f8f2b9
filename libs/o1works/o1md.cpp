/*
 * Computes a digest of a whole byte string in one call. md takes a digest id, runs OpenSSL's init,
 * update and final on a context of its own and returns raw bytes; the two helpers fix the
 * algorithm.
 */
#include "o1md.h"

#include "o1security.h"

#include <openssl/evp.h>

namespace o1works {

std::string O1Md::md(const std::string &bytes, int digest)
{
    const char *function = "O1Md::md";
    // Raises on an unknown id, before there is a context to free.
    const EVP_MD *algorithm = O1Security::getEvpMd(digest);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, algorithm, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        O1_RAISE(function, "Failed to initialize md");
    }
    if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) {
        EVP_MD_CTX_free(context);
        O1_RAISE(function, "Failed to update md");
    }
    // Fits the longest digest of the table, SHA-512 with 64 bytes.
    unsigned char result[64];
    unsigned int length = 0;
    const int finished = EVP_DigestFinal_ex(context, result, &length);
    EVP_MD_CTX_free(context);
    if (finished != 1)
        O1_RAISE(function, "Failed to finalize md");
    if (length == 0)
        O1_RAISE(function, "Failed to md");
    return std::string(reinterpret_cast<const char *>(result), length);
}

// SHA-1 gives 20 bytes, so the text has 40 lowercase hex digits.
std::string sha1Hex(const std::string &bytes)
{
    return bytesToHex(O1Md::md(bytes, O1Security::Sha1));
}

std::string sha512Digest(const std::string &bytes)
{
    return O1Md::md(bytes, O1Security::Sha512);
}

}  // namespace o1works
