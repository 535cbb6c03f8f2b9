#pragma once

#include <QString>

namespace velmora::test {
// The folders a test finds the tree's files and the build's programs in. They are compiled
// into testpaths.cpp alone: as definitions on every test file's command line they would
// make each clone's compiles differ, and the compiler cache could share none of them.
QString sourceDir();
QString buildDir();
// A program of the build (every executable lands in the build's bin/).
QString buildProgram(const QString &name);
}  // namespace velmora::test
