#pragma once

namespace o1works {

// Process-wide instance made on first use and never destroyed, so that it stays usable
// from anything that runs during static destruction.
template <class T>
class O1Singleton {
public:
    static T &instance()
    {
        static T *const object = new T;
        return *object;
    }

protected:
    O1Singleton() = default;
    ~O1Singleton() = default;

public:
    O1Singleton(const O1Singleton &) = delete;
    O1Singleton &operator=(const O1Singleton &) = delete;
};

}  // namespace o1works
