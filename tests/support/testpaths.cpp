/*
 * Turns two compile-time path definitions into strings and builds the path of a program on them.
 */
#include "testpaths.h"

namespace velmora::test {

QString sourceDir()
{
    return QStringLiteral(VELMORA_SOURCE_DIR);
}

QString buildDir()
{
    return QStringLiteral(VELMORA_BUILD_DIR);
}

QString buildProgram(const QString &name)
{
    return buildDir() + QStringLiteral("/bin/") + name;
}

}  // namespace velmora::test
