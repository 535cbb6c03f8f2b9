/*
 * Provides the groundwork for the rest of the library: cipher and digest tables, random bytes,
 * error raising, hex and text helpers, and wiping. An id is an index into its table, checked by
 * cipherEntry or digestEntry before use, and name lookups walk the same table, so that name, id
 * and implementation stay together. Errors end in raiseError, which logs the details and throws a
 * bare std::exception, so a catcher learns only that something failed.
 */
#include "o1security.h"

#include <QMessageLogger>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <exception>

namespace o1works {

namespace {

struct CipherEntry {
    const char *name;
    // A function rather than a cipher, so OpenSSL is asked for it only on use.
    const EVP_CIPHER *(*cipher)();
};

struct DigestEntry {
    const char *name;
    const EVP_MD *(*digest)();
};

// The position is the id, so reordering rows changes what existing ids mean. The names are written
// into exported keys and must stay readable too.
const CipherEntry kCiphers[] = {
    {"rc4_40", &EVP_rc4_40},
    {"des3_cbc", &EVP_des_ede3_cbc},
    {"des_ecb", &EVP_des_ecb},
    {"aes_256_cbc", &EVP_aes_256_cbc},
};

// Same rule as for the ciphers: the position is the id, and envelopes store the name.
const DigestEntry kDigests[] = {
    {"sha1", &EVP_sha1},
    {"sha256", &EVP_sha256},
    {"sha512", &EVP_sha512},
    {"md4", &EVP_md4},
    {"md5", &EVP_md5},
};

constexpr int kCipherCount = int(sizeof(kCiphers) / sizeof(kCiphers[0]));
constexpr int kDigestCount = int(sizeof(kDigests) / sizeof(kDigests[0]));
constexpr std::size_t kRandomChunk = 64;

// Bounds check for the id lookups; function is the public caller's name, so that the log shows it
// instead of this helper.
const CipherEntry &cipherEntry(int id, const char *function)
{
    if (id < 0 || id >= kCipherCount)
        raiseError(__FILE__, function, __LINE__, "Unsupported cipher algorithm: %d", id);
    return kCiphers[id];
}

const DigestEntry &digestEntry(int id, const char *function)
{
    if (id < 0 || id >= kDigestCount)
        raiseError(__FILE__, function, __LINE__, "Unsupported digest algorithm: %d", id);
    return kDigests[id];
}

// Cuts after the last slash of either kind: "libs/o1works/a.cpp" gives "a.cpp", and a path without
// one comes back whole.
const char *baseName(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

}  // namespace

int O1Security::getDefaultEncAlgorithm()
{
    return Aes256Cbc;
}

int O1Security::getDefaultDigestAlgorithm()
{
    return Sha512;
}

std::string O1Security::genRandomData(std::size_t count)
{
    std::string data;
    // Reserved up front so that the appends do not move the data and leave random bytes behind in
    // freed memory.
    data.reserve(count);
    unsigned char chunk[kRandomChunk];
    while (data.size() < count) {
        // 150 bytes are drawn as 64, 64 and 22; a count of 0 skips the loop and gives an empty
        // string.
        const std::size_t n = std::min(kRandomChunk, count - data.size());
        if (RAND_bytes(chunk, int(n)) != 1) {
            OPENSSL_cleanse(chunk, sizeof chunk);
            cleanse(data);
            const std::string errors = getOpenSSLErrors();
            // Passed through "%s" because a percent sign in OpenSSL's text would otherwise be read
            // as a format.
            O1_RAISE("O1Security::genRandomData", "%s", errors.c_str());
        }
        data.append(reinterpret_cast<const char *>(chunk), n);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return data;
}

int O1Security::getEncAlgorithmFromString(const std::string &name)
{
    for (int id = 0; id < kCipherCount; ++id) {
        if (name == kCiphers[id].name)
            return id;
    }
    O1_RAISE("O1Security::getEncAlgorithmFromString", "Unsupported cipher algorithm: %s", name.c_str());
}

std::string O1Security::getEvpCipherString(int id)
{
    return cipherEntry(id, "O1Security::getEvpCipherString").name;
}

const EVP_CIPHER *O1Security::getEvpCipher(int id)
{
    return cipherEntry(id, "O1Security::getEvpCipher").cipher();
}

int O1Security::getKeyLength(int id)
{
    return EVP_CIPHER_get_key_length(cipherEntry(id, "O1Security::getKeyLength").cipher());
}

// In bytes, and 0 for a cipher that takes no IV, such as DES in ECB mode; AES in CBC mode gives
// 16.
int O1Security::getIVLength(int id)
{
    return EVP_CIPHER_get_iv_length(cipherEntry(id, "O1Security::getIVLength").cipher());
}

int O1Security::getDigestAlgorithmFromString(const std::string &name)
{
    for (int id = 0; id < kDigestCount; ++id) {
        if (name == kDigests[id].name)
            return id;
    }
    O1_RAISE("O1Security::getDigestAlgorithmFromString", "Unsupported digest algorithm: %s", name.c_str());
}

std::string O1Security::getEvpMdString(int id)
{
    return digestEntry(id, "O1Security::getEvpMdString").name;
}

const EVP_MD *O1Security::getEvpMd(int id)
{
    return digestEntry(id, "O1Security::getEvpMd").digest();
}

std::string O1Security::getOpenSSLErrors()
{
    std::string text;
    const char *file = nullptr;
    const char *data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code;
    // Takes the calling thread's errors off OpenSSL's queue, oldest first, so a second call
    // straight after returns an empty text.
    while ((code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += buffer;
        text += ':';
        text += file ? file : "";
        text += ':';
        text += std::to_string(line);
        text += ':';
        // The extra data is printable text only when this flag is set.
        if ((flags & ERR_TXT_STRING) && data)
            text += data;
        text += '\n';
    }
    return text;
}

void raiseError(const char *sourceFile, const char *function, int line, const char *format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    // Cuts a longer message to 2047 characters and always ends it with a zero byte.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const std::string text = std::string(message) + " at file: " + baseName(sourceFile) + ", function: " + function
        + ", line: " + std::to_string(line);
    // Logged before the throw, since the exception carries none of this text.
    QMessageLogger(nullptr, 0, nullptr, "default").debug("%s", text.c_str());
    throw std::exception();
}

std::string bytesToHex(const unsigned char *data, std::size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.resize(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes "3" and then "f".
        hex[2 * i] = kDigits[data[i] >> 4];
        hex[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return hex;
}

std::string bytesToHex(const std::string &bytes)
{
    return bytesToHex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// Accepts both letter cases. Empty text or an odd number of digits gives an empty result; a pair
// with a character that is no hex digit becomes a zero byte, so "12zz" gives 0x12 and 0x00.
std::string hexToBytes(const std::string &hex)
{
    std::string bytes;
    if (hex.empty() || hex.size() % 2 != 0)
        return bytes;
    const auto nibble = [](char c, bool *ok) -> unsigned {
        if (c >= '0' && c <= '9')
            return unsigned(c - '0');
        if (c >= 'a' && c <= 'f')
            return unsigned(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return unsigned(c - 'A' + 10);
        *ok = false;
        return 0;
    };
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bool ok = true;
        const unsigned high = nibble(hex[i], &ok);
        const unsigned low = nibble(hex[i + 1], &ok);
        bytes.push_back(ok ? char((high << 4) | low) : '\0');
    }
    return bytes;
}

// Keeps empty pieces, so "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
// empty piece. Callers rely on this when they count pieces.
std::vector<std::string> splitString(const std::string &text, const std::string &separator)
{
    std::vector<std::string> pieces;
    // An empty separator would be found at the same place again and again, and the loop would not
    // end.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    std::size_t found;
    while ((found = text.find(separator, start)) != std::string::npos) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Removes any of the given characters, in whatever order they stand, not the string as a whole.
// Text made up of nothing else comes back unchanged.
std::string trimLeft(const std::string &text, const std::string &characters)
{
    const std::size_t first = text.find_first_not_of(characters);
    return first == std::string::npos ? text : text.substr(first);
}

std::string trimRight(const std::string &text, const std::string &characters)
{
    const std::size_t last = text.find_last_not_of(characters);
    return last == std::string::npos ? text : text.substr(0, last + 1);
}

std::string trimBlanks(const std::string &text)
{
    return trimRight(trimLeft(text, " "), " ");
}

QByteArray toQByteArray(const std::string &bytes)
{
    // The length is passed along so that zero bytes inside binary data do not end the copy.
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

std::string toStdString(const QByteArray &bytes)
{
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

void cleanse(std::string &bytes)
{
    // Must come before clear, which sets the size to 0 and so loses the range to wipe.
    if (!bytes.empty())
        OPENSSL_cleanse(&bytes[0], bytes.size());
    bytes.clear();
}

void cleanse(QByteArray &bytes)
{
    // data() detaches an array that shares its bytes, so the wipe reaches this array's copy and
    // other holders keep their content.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

}  // namespace o1works
