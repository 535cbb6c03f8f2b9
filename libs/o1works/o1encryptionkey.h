#pragma once

#include "noncopyable.h"

#include <memory>
#include <string>

namespace o1works {

class O1Salt;

// A symmetric key of one cipher of the table; its text form is the key encrypted under
// a mask key of the same cipher.
class O1EncryptionKey : private noncopyable {
public:
    virtual ~O1EncryptionKey();

    static std::shared_ptr<O1EncryptionKey> generateKey(int algorithm);
    static std::shared_ptr<O1EncryptionKey> generateKeyFromPassphrase(const std::string &passphrase, int algorithm,
                                                                      const std::shared_ptr<O1Salt> &salt);
    static std::shared_ptr<O1EncryptionKey> importKey(const std::string &text,
                                                      const std::shared_ptr<O1EncryptionKey> &maskKey);
    static int getKeyDerivationIterations();
    static bool isPresent(const std::shared_ptr<O1EncryptionKey> &key);

    std::string exportKey(const std::shared_ptr<O1EncryptionKey> &maskKey) const;

    const unsigned char *getData() const { return m_data; }
    int getLength() const { return m_length; }
    int getAlgorithm() const { return m_algorithm; }

private:
    O1EncryptionKey(const unsigned char *data, int length, int algorithm);

    unsigned char *m_data = nullptr;
    int m_algorithm = 0;
    int m_length = 0;
};

}  // namespace o1works
