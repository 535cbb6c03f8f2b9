#pragma once

#include "noncopyable.h"

#include <memory>
#include <string>

namespace o1works {

class O1EncryptionIV;
class O1EncryptionKey;
class O1Salt;

// Key, IV and salt of one body of data. Its text form carries key and IV encrypted under
// a mask key and an HMAC made with that mask key, checked when the text is read back.
class O1SecureEnvelope : private noncopyable {
public:
    O1SecureEnvelope() = default;
    virtual ~O1SecureEnvelope();

    std::shared_ptr<O1EncryptionKey> getKey() const { return m_key; }
    std::shared_ptr<O1EncryptionIV> getIV() const { return m_iv; }
    std::shared_ptr<O1Salt> getSalt() const { return m_salt; }
    void setKey(const std::shared_ptr<O1EncryptionKey> &key) { m_key = key; }
    void setIV(const std::shared_ptr<O1EncryptionIV> &iv) { m_iv = iv; }
    void setSalt(const std::shared_ptr<O1Salt> &salt) { m_salt = salt; }

    std::string computeHmac(const std::shared_ptr<O1EncryptionKey> &hmacKey, int digest) const;
    std::string serialize(const std::shared_ptr<O1EncryptionKey> &maskKey) const;

    // None (an empty pointer) when the text's HMAC does not match; format faults raise.
    static std::shared_ptr<O1SecureEnvelope> deserialize(const std::string &text,
                                                         const std::shared_ptr<O1EncryptionKey> &maskKey);
    static std::string getParameter(const std::string &piece, const std::string &name);
    static std::shared_ptr<O1SecureEnvelope> generateRC4EnvelopeFromPassphrase(const std::string &passphrase);

private:
    std::shared_ptr<O1EncryptionKey> m_key;
    std::shared_ptr<O1EncryptionIV> m_iv;
    std::shared_ptr<O1Salt> m_salt;
};

}  // namespace o1works
