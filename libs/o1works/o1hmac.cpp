/*
 * Runs one HMAC through OpenSSL's EVP_MAC interface. The factory prepares the context with key and
 * digest, update feeds it in pieces, and final returns the raw bytes and frees the context, after
 * which a further final, or an update with data, raises.
 */
#include "o1hmac.h"

#include "o1encryptionkey.h"
#include "o1security.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

namespace o1works {

O1Hmac::~O1Hmac()
{
    EVP_MAC_CTX_free(m_context);
    OPENSSL_cleanse(m_result, sizeof m_result);
}

std::shared_ptr<O1Hmac> O1Hmac::initWithKeyAndAlgorithm(const std::shared_ptr<O1EncryptionKey> &key, int digest)
{
    const char *function = "O1Hmac::initWithKeyAndAlgorithm";
    const EVP_MD *md = O1Security::getEvpMd(digest);
    std::shared_ptr<O1Hmac> hmac(new O1Hmac);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    hmac->m_context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The new context holds its own reference to the algorithm, so the fetched one is released
    // here, on failure too; freeing null does nothing.
    EVP_MAC_free(mac);
    if (!hmac->m_context)
        O1_RAISE(function, "Failed to initialize hmac");

    const bool present = O1EncryptionKey::isPresent(key);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(hmac->m_context, present ? key->getData() : nullptr,
                     present ? std::size_t(key->getLength()) : 0, params)
        != 1)
        O1_RAISE(function, "Failed to initialize hmac");
    return hmac;
}

void O1Hmac::update(const unsigned char *data, std::size_t length)
{
    // Empty input adds nothing to an HMAC, so it is skipped, even after final.
    if (!data || length == 0)
        return;
    if (!m_context || EVP_MAC_update(m_context, data, length) != 1)
        O1_RAISE("O1Hmac::update", "Failed to update hmac");
}

std::string O1Hmac::final()
{
    const char *function = "O1Hmac::final";
    std::size_t length = 0;
    const int finished = m_context ? EVP_MAC_final(m_context, m_result, &length, sizeof m_result) : 0;
    EVP_MAC_CTX_free(m_context);
    // Cleared so that the destructor does not free the context a second time.
    m_context = nullptr;
    if (finished != 1)
        O1_RAISE(function, "Failed to finalize hmac");
    if (length == 0)
        O1_RAISE(function, "Failed to hmac");
    const std::string result(reinterpret_cast<const char *>(m_result), length);
    // The caller gets its own copy, so the member is wiped at once.
    OPENSSL_cleanse(m_result, sizeof m_result);
    return result;
}

}  // namespace o1works
