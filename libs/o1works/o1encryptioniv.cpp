/*
 * Holds a cipher's initialization vector in a buffer of its own, wiped on destruction. A vector
 * comes from random bytes, from a passphrase's SHA-512 digest, or from text written by exportIV.
 * That text is the cipher's name, a colon and the hex of the vector encrypted under a mask key;
 * importIV reverses it and needs a mask key of the same algorithm.
 */
#include "o1encryptioniv.h"

#include "o1encryption.h"
#include "o1encryptionkey.h"
#include "o1md.h"
#include "o1security.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace o1works {

// Copies the bytes, so callers may wipe theirs afterwards; data must hold at least length bytes.
O1EncryptionIV::O1EncryptionIV(const unsigned char *data, int length, int algorithm)
    : m_data(new unsigned char[std::size_t(length)]), m_algorithm(algorithm), m_length(length)
{
    std::memcpy(m_data, data, std::size_t(length));
}

O1EncryptionIV::~O1EncryptionIV()
{
    if (m_data) {
        OPENSSL_cleanse(m_data, std::size_t(m_length));
        delete[] m_data;
    }
}

bool O1EncryptionIV::isPresent(const std::shared_ptr<O1EncryptionIV> &iv)
{
    return iv && iv->m_data && iv->m_length != 0;
}

std::shared_ptr<O1EncryptionIV> O1EncryptionIV::generateIV(int algorithm)
{
    const int length = O1Security::getIVLength(algorithm);
    // A cipher that needs no vector (length 0) is an error here, whereas generateIVFromPassphrase
    // returns null for it.
    if (length <= 0)
        O1_RAISE("O1EncryptionIV::generateIV", "Failed to generate IV");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    if (RAND_bytes(bytes.data(), length) != 1)
        O1_RAISE("O1EncryptionIV::generateIV", "Failed to generate IV");
    return std::shared_ptr<O1EncryptionIV>(new O1EncryptionIV(bytes.data(), length, algorithm));
}

std::shared_ptr<O1EncryptionIV> O1EncryptionIV::generateIVFromPassphrase(const std::string &passphrase, int algorithm)
{
    if (passphrase.empty())
        O1_RAISE("O1EncryptionIV::generateIVFromPassphrase", "Invalid parameter");
    const int length = O1Security::getIVLength(algorithm);
    if (length == 0)
        return nullptr;
    if (length < 0)
        O1_RAISE("O1EncryptionIV::generateIVFromPassphrase", "Failed to generate IV");
    std::string digest = sha512Digest(passphrase);
    // The raw digest is expected, 64 bytes; hex text of it would have 128 characters and raise.
    if (digest.size() != 64)
        O1_RAISE("O1EncryptionIV::generateIVFromPassphrase", "Failed to generate IV");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    // The same passphrase and algorithm give the same vector: 16 bytes are digest bytes 0 to 15,
    // and index 64 would start again at byte 0.
    for (int i = 0; i < length; ++i)
        bytes[std::size_t(i)] = static_cast<unsigned char>(digest[std::size_t(i % 64)]);
    cleanse(digest);
    std::shared_ptr<O1EncryptionIV> iv(new O1EncryptionIV(bytes.data(), length, algorithm));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return iv;
}

std::string O1EncryptionIV::exportIV(const std::shared_ptr<O1EncryptionKey> &maskKey) const
{
    if (!O1EncryptionKey::isPresent(maskKey) || maskKey->getAlgorithm() != m_algorithm)
        O1_RAISE("O1EncryptionIV::exportIV", "Invalid mask key");
    O1Encryption cipher(m_algorithm);
    // No vector is set on this cipher, and importIV sets none either; the two must stay alike or
    // exported text no longer decrypts to the same bytes.
    cipher.setEncryptionKey(maskKey);
    const std::string masked = cipher.encrypt(m_data, std::size_t(m_length), true);
    return O1Security::getEvpCipherString(m_algorithm) + ":" + bytesToHex(masked);
}

std::shared_ptr<O1EncryptionIV> O1EncryptionIV::importIV(const std::string &text,
                                                         const std::shared_ptr<O1EncryptionKey> &maskKey)
{
    const char *function = "O1EncryptionIV::importIV";
    if (!O1EncryptionKey::isPresent(maskKey))
        O1_RAISE(function, "Invalid mask key");
    if (text.empty())
        O1_RAISE(function, "Invalid key");
    const std::vector<std::string> pieces = splitString(text, ":");
    if (pieces.size() != 2)
        O1_RAISE(function, "Failed to import IV");
    const int algorithm = O1Security::getEncAlgorithmFromString(pieces[0]);
    if (algorithm != maskKey->getAlgorithm())
        O1_RAISE(function, "Failed to import IV");

    O1Encryption cipher(algorithm);
    cipher.setEncryptionKey(maskKey);
    std::string plain = cipher.decrypt(hexToBytes(pieces[1]), true);
    // decrypt returns an empty string without raising when it gets no bytes, so this check keeps a
    // zero-length vector from being made.
    if (plain.empty())
        O1_RAISE(function, "Failed to import IV");
    // The length is not compared with the cipher's here; O1Encryption::initialize does that when
    // the vector is used.
    std::shared_ptr<O1EncryptionIV> iv(
        new O1EncryptionIV(reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()), algorithm));
    cleanse(plain);
    return iv;
}

}  // namespace o1works
