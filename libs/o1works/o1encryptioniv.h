/*
 * Holds the bytes of one cipher's initialisation vector together with the cipher's id. Objects
 * come from the static factories, since the constructor is private, and have no setters
 * afterwards; the accessors hand out the held pointer itself, not a copy, so keep the shared
 * pointer while using the bytes.
 */
#pragma once

#include "noncopyable.h"

#include <memory>
#include <string>

namespace o1works {

// Named only: the signatures below use it through shared_ptr references.
class O1EncryptionKey;

// An initialisation vector of one cipher; exported the same way as a key.
class O1EncryptionIV : private noncopyable {
public:
    virtual ~O1EncryptionIV();

    static std::shared_ptr<O1EncryptionIV> generateIV(int algorithm);
    static std::shared_ptr<O1EncryptionIV> generateIVFromPassphrase(const std::string &passphrase, int algorithm);
    static std::shared_ptr<O1EncryptionIV> importIV(const std::string &text,
                                                    const std::shared_ptr<O1EncryptionKey> &maskKey);
    static bool isPresent(const std::shared_ptr<O1EncryptionIV> &iv);

    std::string exportIV(const std::shared_ptr<O1EncryptionKey> &maskKey) const;

    const unsigned char *getData() const { return m_data; }
    int getLength() const { return m_length; }
    int getAlgorithm() const { return m_algorithm; }

private:
    O1EncryptionIV(const unsigned char *data, int length, int algorithm);

    unsigned char *m_data = nullptr;
    int m_algorithm = 0;
    int m_length = 0;
};

}  // namespace o1works
