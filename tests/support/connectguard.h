#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A guard on connections: connecthook.cpp stands in front of connect() and refuses,
// before anything is opened, every connection of the Internet families that leaves this
// machine (anything but 127.0.0.0/8, ::1 and the unspecified address, which Linux connects
// to loopback), noting each as "ADDRESS:PORT pid PID". The tests never send traffic
// elsewhere, and a simulated machine's agent must never try: its own refusal comes first,
// so a refusal is a fault of the program, which the test reports as its failure.
// - Preloaded into the programs a test starts (velmora_connect_preload, withConnectGuard),
//   each appends its refusals as lines of the file the environment names.
// - Linked into a test program (velmora_connect_guard), it keeps this program's refusals,
//   which refusedConnections() gives.
namespace velmora::test {

// This process's refusals so far, oldest first (velmora_connect_guard only).
QStringList refusedConnections();

// The environment with the preloaded guard, noting refusals in logFile. Sanitized
// programs take it after their own run-time.
QProcessEnvironment withConnectGuard(QProcessEnvironment environment, const QString &logFile);

// The refusals the file holds, one a line; none when there is no file.
QStringList refusedConnectionsIn(const QString &logFile);

}  // namespace velmora::test
