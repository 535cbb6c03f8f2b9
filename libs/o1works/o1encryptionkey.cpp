/*
 * Creates, masks and restores symmetric keys. Random generation, passphrase derivation and import
 * all end in the private constructor, which copies the bytes, so each factory wipes its own
 * working buffer and the destructor wipes the object's copy. exportKey and importKey mirror each
 * other: the text is the cipher's name, a colon and the hex of the key encrypted under a mask key
 * of the same cipher.
 */
#include "o1encryptionkey.h"

#include "o1encryption.h"
#include "o1salt.h"
#include "o1security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace o1works {

// Takes a copy; the caller still owns its bytes and must wipe them. The length must not be
// negative, as it is converted to an unsigned size.
O1EncryptionKey::O1EncryptionKey(const unsigned char *data, int length, int algorithm)
    : m_data(new unsigned char[std::size_t(length)]), m_algorithm(algorithm), m_length(length)
{
    std::memcpy(m_data, data, std::size_t(length));
}

O1EncryptionKey::~O1EncryptionKey()
{
    if (m_data) {
        // Wiped before the memory is given back; a plain memset just ahead of delete[] could be
        // optimised away.
        OPENSSL_cleanse(m_data, std::size_t(m_length));
        delete[] m_data;
    }
}

// Part of what determines a derived key: another count gives another key for the same passphrase
// and salt, and data encrypted under the former one no longer decrypts.
int O1EncryptionKey::getKeyDerivationIterations()
{
    return 1024;
}

bool O1EncryptionKey::isPresent(const std::shared_ptr<O1EncryptionKey> &key)
{
    return key && key->m_data && key->m_length != 0;
}

std::shared_ptr<O1EncryptionKey> O1EncryptionKey::generateKey(int algorithm)
{
    // The cipher fixes the length in bytes, for example 32 for AES-256-CBC.
    const int length = O1Security::getKeyLength(algorithm);
    if (length <= 0)
        O1_RAISE("O1EncryptionKey::generateKey", "Failed to generate encryption key");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    if (RAND_bytes(bytes.data(), length) != 1) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        O1_RAISE("O1EncryptionKey::generateKey", "Failed to generate encryption key");
    }
    std::shared_ptr<O1EncryptionKey> key(new O1EncryptionKey(bytes.data(), length, algorithm));
    // The vector frees its memory without clearing it, so the key would linger there.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::shared_ptr<O1EncryptionKey> O1EncryptionKey::generateKeyFromPassphrase(const std::string &passphrase, int algorithm,
                                                                             const std::shared_ptr<O1Salt> &salt)
{
    const char *function = "O1EncryptionKey::generateKeyFromPassphrase";
    if (passphrase.empty() || !salt)
        O1_RAISE(function, "Invalid parameter");
    const int length = O1Security::getKeyLength(algorithm);
    if (length <= 0)
        O1_RAISE(function, "Failed to generate encryption key");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), int(passphrase.size()), salt->getData(), salt->getLength(),
                               getKeyDerivationIterations(), length, bytes.data())
        != 1) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        O1_RAISE(function, "Failed to generate encryption key");
    }
    std::shared_ptr<O1EncryptionKey> key(new O1EncryptionKey(bytes.data(), length, algorithm));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::string O1EncryptionKey::exportKey(const std::shared_ptr<O1EncryptionKey> &maskKey) const
{
    const char *function = "O1EncryptionKey::exportKey";
    // The text names one cipher, which importKey uses both for unmasking and for the restored key,
    // so the two must agree.
    if (!isPresent(maskKey) || maskKey->getAlgorithm() != m_algorithm)
        O1_RAISE(function, "Invalid mask key");
    O1Encryption cipher(m_algorithm);
    cipher.setEncryptionKey(maskKey);
    const std::string masked = cipher.encrypt(m_data, std::size_t(m_length), true);
    return O1Security::getEvpCipherString(m_algorithm) + ":" + bytesToHex(masked);
}

std::shared_ptr<O1EncryptionKey> O1EncryptionKey::importKey(const std::string &text,
                                                            const std::shared_ptr<O1EncryptionKey> &maskKey)
{
    const char *function = "O1EncryptionKey::importKey";
    if (!isPresent(maskKey))
        O1_RAISE(function, "Invalid mask key");
    if (text.empty())
        O1_RAISE(function, "Invalid key");
    const std::vector<std::string> pieces = splitString(text, ":");
    // Neither the cipher names nor hex digits contain a colon, so a well-formed text gives exactly
    // two pieces.
    if (pieces.size() != 2)
        O1_RAISE(function, "Failed to import key");
    const int algorithm = O1Security::getEncAlgorithmFromString(pieces[0]);
    if (algorithm != maskKey->getAlgorithm())
        O1_RAISE(function, "Failed to import key");

    O1Encryption cipher(algorithm);
    cipher.setEncryptionKey(maskKey);
    std::string plain = cipher.decrypt(hexToBytes(pieces[1]), true);
    if (plain.empty())
        O1_RAISE(function, "Failed to import key");
    std::shared_ptr<O1EncryptionKey> key(
        new O1EncryptionKey(reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()), algorithm));
    // The constructor has its own copy by now, so wiping the decrypted text does not touch the new
    // key.
    cleanse(plain);
    return key;
}

}  // namespace o1works
