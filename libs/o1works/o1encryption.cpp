/*
 * Encrypts or decrypts one message with an OpenSSL cipher context, whole or in chunks. The setters
 * only store key and vector; the first call with bytes to process runs initialize, which checks
 * their lengths against the cipher, so both must be set before it. process then feeds the context
 * and finalizes it on the last chunk. encryptData and decryptData do this for a whole message with
 * an envelope's key and vector.
 */
#include "o1encryption.h"

#include "o1encryptioniv.h"
#include "o1encryptionkey.h"
#include "o1secureenvelope.h"
#include "o1security.h"

#include <openssl/crypto.h>

#include <exception>
#include <vector>

namespace o1works {

namespace {

// Output buffers of a cipher hold plaintext or key material: zeroed before release.
struct ScratchBuffer {
    explicit ScratchBuffer(std::size_t size) : bytes(size) {}
    // Runs also when an error unwinds process, so a failed cipher step leaves no output bytes in
    // freed memory.
    ~ScratchBuffer()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    std::vector<unsigned char> bytes;
};

}  // namespace

O1Encryption::O1Encryption(int algorithm) : m_algorithm(algorithm) {}

O1Encryption::~O1Encryption()
{
    EVP_CIPHER_CTX_free(m_context);
}

void O1Encryption::setEncryptionKey(const std::shared_ptr<O1EncryptionKey> &key)
{
    if (!key)
        O1_RAISE("O1Encryption::setEncryptionKey", "Invalid parameter");
    m_key = key;
}

void O1Encryption::setEncryptionIV(const std::shared_ptr<O1EncryptionIV> &iv)
{
    // Null is accepted, unlike in setEncryptionKey: the cipher is then set up without a vector, as
    // exportIV and importIV need.
    m_iv = iv;
}

void O1Encryption::initialize(bool encrypting)
{
    const char *function = "O1Encryption::initialize";
    const int enc = encrypting ? 1 : 0;
    const EVP_CIPHER *cipher = O1Security::getEvpCipher(m_algorithm);
    m_context = EVP_CIPHER_CTX_new();
    m_initialized = true;
    // Fixes only the cipher and direction. The key is loaded by a second call, since its length
    // must be set in between for ciphers with variable key length.
    if (!m_context || EVP_CipherInit_ex(m_context, cipher, nullptr, nullptr, nullptr, enc) != 1)
        O1_RAISE(function, "Failed to initialize cipher %d", m_algorithm);

    const std::ptrdiff_t keyLength = m_key ? m_key->getLength() : 0;
    // A fixed-length cipher accepts only its own length: for AES-256 a 16-byte key fails here,
    // before it is read.
    if (!O1EncryptionKey::isPresent(m_key) || EVP_CIPHER_CTX_set_key_length(m_context, int(keyLength)) != 1)
        O1_RAISE(function, "Failed to initialize cipher %zd", keyLength);

    // OpenSSL reads a full vector from the IV pointer, so a shorter one is refused
    // before it is handed over rather than after.
    const std::ptrdiff_t ivLength = m_iv ? m_iv->getLength() : 0;
    const std::ptrdiff_t cipherIvLength = EVP_CIPHER_CTX_get_iv_length(m_context);
    const bool useIv = O1EncryptionIV::isPresent(m_iv);
    // A cipher without a vector (length 0, as in ECB mode) lets any m_iv pass; for AES-CBC, which
    // needs 16 bytes, 12 raise.
    if (useIv && cipherIvLength != 0 && ivLength != cipherIvLength)
        O1_RAISE(function, "Failed to initialize cipher %zd %zd", ivLength, cipherIvLength);
    if (EVP_CipherInit_ex(m_context, nullptr, nullptr, m_key->getData(), useIv ? m_iv->getData() : nullptr, enc) != 1)
        O1_RAISE(function, "Failed to initialize cipher %zd", ivLength);

    const std::ptrdiff_t contextKeyLength = EVP_CIPHER_CTX_get_key_length(m_context);
    if (contextKeyLength != keyLength)
        O1_RAISE(function, "Failed to initialize cipher %zd %zd", keyLength, contextKeyLength);
}

std::string O1Encryption::process(const unsigned char *data, std::size_t length, bool finish, bool encrypting)
{
    // Returns before any setup, even with finish set, so no final block is made or checked: the
    // call with finish must bring the last bytes itself.
    if (!data || length == 0)
        return std::string();
    if (!m_initialized)
        initialize(encrypting);
    if (!m_context)
        O1_RAISE("O1Encryption::process", "Failed to initialize cipher %d", m_algorithm);

    const char *function = encrypting ? "O1Encryption::encrypt" : "O1Encryption::decrypt";
    const int blockSize = EVP_CIPHER_CTX_get_block_size(m_context);
    // An update may also release bytes held back from the previous chunk, hence the extra block.
    // With 16-byte blocks and padding, encrypting 20 bytes gives 16 and holds 4; 12 more with
    // finish give 16 from the update and a 16-byte padding block.
    ScratchBuffer out(length + std::size_t(blockSize));
    int outLength = 0;
    if (EVP_CipherUpdate(m_context, out.bytes.data(), &outLength, data, int(length)) != 1) {
        if (encrypting)
            O1_RAISE(function, "Failed to encrypt");
        O1_RAISE(function, "Failed to decrypt");
    }
    std::string result(reinterpret_cast<const char *>(out.bytes.data()), std::size_t(outLength));
    if (finish) {
        ScratchBuffer last(static_cast<std::size_t>(blockSize));
        int lastLength = 0;
        if (EVP_CipherFinal_ex(m_context, last.bytes.data(), &lastLength) != 1) {
            // When decrypting, result already holds plaintext of the earlier blocks; it is wiped,
            // not returned, if the final step fails.
            cleanse(result);
            if (encrypting)
                O1_RAISE(function, "Failed to encryptFinal");
            O1_RAISE(function, "Failed to decryptFinal");
        }
        result.append(reinterpret_cast<const char *>(last.bytes.data()), std::size_t(lastLength));
    }
    return result;
}

std::string O1Encryption::encrypt(const unsigned char *data, std::size_t length, bool finish)
{
    return process(data, length, finish, true);
}

std::string O1Encryption::encrypt(const std::string &data, bool finish)
{
    return process(reinterpret_cast<const unsigned char *>(data.data()), data.size(), finish, true);
}

std::string O1Encryption::decrypt(const unsigned char *data, std::size_t length, bool finish)
{
    return process(data, length, finish, false);
}

std::string O1Encryption::decrypt(const std::string &data, bool finish)
{
    return process(reinterpret_cast<const unsigned char *>(data.data()), data.size(), finish, false);
}

namespace {

// One pass of the data through a cipher set up from the envelope's key and IV; a failure
// is already logged by the library and gives the empty result.
std::string throughEnvelope(const std::string &data, const std::shared_ptr<O1SecureEnvelope> &envelope, bool encrypt)
{
    if (data.empty())
        return std::string();
    try {
        const std::shared_ptr<O1EncryptionKey> key = envelope->getKey();
        // Without a key the default algorithm only lets the object be built: setEncryptionKey then
        // raises, and the catch returns the empty string.
        O1Encryption cipher(key ? key->getAlgorithm() : O1Security::getDefaultEncAlgorithm());
        cipher.setEncryptionKey(key);
        cipher.setEncryptionIV(envelope->getIV());
        return encrypt ? cipher.encrypt(data, true) : cipher.decrypt(data, true);
    } catch (const std::exception &) {
        return std::string();
    }
}

}  // namespace

std::string O1Encryption::encryptData(const std::string &plaintext, const std::shared_ptr<O1SecureEnvelope> &envelope)
{
    // Checked outside throughEnvelope's try block, so this error reaches the caller.
    if (!envelope)
        O1_RAISE("O1Encryption::encryptData", "Invalid parameter");
    return throughEnvelope(plaintext, envelope, true);
}

std::string O1Encryption::decryptData(const std::string &ciphertext, const std::shared_ptr<O1SecureEnvelope> &envelope)
{
    if (!envelope)
        O1_RAISE("O1Encryption::decryptData", "Invalid parameter");
    return throughEnvelope(ciphertext, envelope, false);
}

}  // namespace o1works
