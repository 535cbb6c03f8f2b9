#pragma once

namespace o1works {

// Value objects of the library own key material and OpenSSL contexts; they are shared
// through std::shared_ptr, never copied.
class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable &) = delete;
    noncopyable &operator=(const noncopyable &) = delete;
};

}  // namespace o1works
