/*
 * Declares an owner of salt bytes with a private constructor, so that salts come from its
 * factories. A salt is exported without a mask key, as plain hex, unlike an encryption key.
 */
#pragma once

#include "noncopyable.h"

#include <memory>
#include <string>

namespace o1works {

class O1Salt : private noncopyable {
public:
    virtual ~O1Salt();

    static std::shared_ptr<O1Salt> generateSalt(int length);
    static std::shared_ptr<O1Salt> generateSaltFromString(const std::string &text, int digest);
    static std::shared_ptr<O1Salt> importSalt(const std::string &hex);
    static bool isPresent(const std::shared_ptr<O1Salt> &salt);

    std::string exportSalt() const;

    // Points into the object and is valid only while the salt is held.
    const unsigned char *getData() const { return m_data; }
    int getLength() const { return m_length; }

private:
    explicit O1Salt(const std::string &bytes);

    unsigned char *m_data = nullptr;
    int m_length = 0;
};

}  // namespace o1works
