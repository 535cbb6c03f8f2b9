#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What the test stand-ins preloaded into the programs a test starts share: the
// environment that loads one in front of the program's libraries, and the file each
// program appends its notes to, one a line.
namespace velmora::test {

// The environment with library preloaded in front of any earlier preload, and logVariable
// naming logFile. AddressSanitizer refuses to run behind a library loaded before its own
// run-time, so its link-order check is turned off.
QProcessEnvironment withPreloaded(QProcessEnvironment environment, const QString &library,
                                  const QString &logVariable, const QString &logFile);

// The lines the file holds; none when there is no file.
QStringList linesOfLog(const QString &logFile);

}  // namespace velmora::test
