/*
 * Declares an HMAC run whose context belongs to the object and is released by final or the
 * destructor.
 */
#pragma once

#include "noncopyable.h"

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace o1works {

class O1EncryptionKey;

// One HMAC computation: initialise, update, final once.
class O1Hmac : private noncopyable {
public:
    virtual ~O1Hmac();

    static std::shared_ptr<O1Hmac> initWithKeyAndAlgorithm(const std::shared_ptr<O1EncryptionKey> &key, int digest);

    void update(const unsigned char *data, std::size_t length);
    std::string final();

private:
    O1Hmac() = default;

    EVP_MAC_CTX *m_context = nullptr;
    // Roomy enough for an HMAC with SHA-512, which takes 64 bytes.
    unsigned char m_result[200] = {};
};

}  // namespace o1works
