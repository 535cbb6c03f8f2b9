#pragma once

#include <QObject>
#include <functional>

// Several test classes share one executable per area; each registers itself here and
// the executable runs the one named by its first argument (all of them without one).
namespace velmora::test {

using TestFactory = std::function<QObject *()>;
int registerTest(const char *name, TestFactory factory);

}  // namespace velmora::test

#define VELMORA_TEST(Class, name) \
    static const int velmoraTestRegistration_##Class = \
        ::velmora::test::registerTest(name, [] { return static_cast<QObject *>(new Class); });
