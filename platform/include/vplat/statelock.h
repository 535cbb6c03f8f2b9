#pragma once

#include <QString>

namespace vplat {

// An exclusive advisory lock on <root>/.locks/<name>.lock for the life of the object;
// waits for other holders. Used by StateFiles and by facilities that change several files
// or a file of their own format.
class StateLock {
public:
    StateLock(const QString &root, const QString &name);
    ~StateLock();
    bool isLocked() const { return m_fd >= 0; }

    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    int m_fd = -1;
};

}  // namespace vplat
