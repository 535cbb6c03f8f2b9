#pragma once

#include "noncopyable.h"

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace o1works {

class O1EncryptionIV;
class O1EncryptionKey;
class O1SecureEnvelope;

// One message in one direction: the OpenSSL context is made by the first encrypt or
// decrypt call that has bytes to process.
class O1Encryption : private noncopyable {
public:
    explicit O1Encryption(int algorithm);
    virtual ~O1Encryption();

    void setEncryptionKey(const std::shared_ptr<O1EncryptionKey> &key);
    void setEncryptionIV(const std::shared_ptr<O1EncryptionIV> &iv);

    std::string encrypt(const unsigned char *data, std::size_t length, bool finish);
    std::string encrypt(const std::string &data, bool finish);
    std::string decrypt(const unsigned char *data, std::size_t length, bool finish);
    std::string decrypt(const std::string &data, bool finish);

    // Empty on failure (the reason is in the log); an absent envelope raises.
    static std::string encryptData(const std::string &plaintext, const std::shared_ptr<O1SecureEnvelope> &envelope);
    static std::string decryptData(const std::string &ciphertext, const std::shared_ptr<O1SecureEnvelope> &envelope);

private:
    void initialize(bool encrypting);
    std::string process(const unsigned char *data, std::size_t length, bool finish, bool encrypting);

    EVP_CIPHER_CTX *m_context = nullptr;
    int m_algorithm = 0;
    std::shared_ptr<O1EncryptionKey> m_key;
    std::shared_ptr<O1EncryptionIV> m_iv;
    bool m_initialized = false;
};

}  // namespace o1works
