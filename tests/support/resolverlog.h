#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The names a process asks of the machine's resolver. resolverlog.cpp stands in front of
// getaddrinfo, the call through which Qt and the C library look a name up, and notes each
// name before it hands the call on:
// - linked into a test program (velmora_resolver_log), it notes the names that program
//   asks, which resolverNames() gives;
// - preloaded into the programs a test starts (velmora_resolver_preload, see
//   withResolverLog), each of them appends every name it asks as one line to the file
//   the environment names.
namespace velmora::test {

// The names this process has asked so far, oldest first.
QStringList resolverNames();

// The environment with the preloaded stand-in, writing to logFile. Sanitized programs
// take it after their own run-time.
QProcessEnvironment withResolverLog(QProcessEnvironment environment, const QString &logFile);

// The names the file holds, one a line; none when there is no file.
QStringList resolverNamesIn(const QString &logFile);

}  // namespace velmora::test
