#pragma once

#include "vplat/faults.h"
#include "vplat/scm.h"

#include <QJsonObject>
#include <QString>
#include <functional>

// The service database of the service-control stand-in, shared by its tool side, the
// dispatcher in the service process and the runner.
//
// scm.json: { "services": { "<name>": {
//     "displayName", "binaryPath", "account", "hasPassword", "dependencies": [..],
//     "serviceType", "startType", "errorControl", "description", "delayedAutoStart",
//     "failureActions": { "resetPeriodSec", "actions": [ { "type", "delayMs" } ] },
//     "status": { "serviceType", "currentState", "controlsAccepted", "win32ExitCode",
//                 "serviceSpecificExitCode", "checkPoint", "waitHint" },
//     "pid", "pidStart", "runnerPid", "runnerStart", "launchId", "startArgumentCount", "deleteMarked", "pseudo",
//     "failureCount", "lastFailureMs" } } }
namespace vplat::scmdb {

// Keys of a service's record that the dispatcher and the runner both read and write.
inline const QString kPid = QStringLiteral("pid");
inline const QString kRunnerPid = QStringLiteral("runnerPid");
// The start times (processStartTicks) of the processes "pid" and "runnerPid" name.
inline const QString kPidStart = QStringLiteral("pidStart");
inline const QString kRunnerStart = QStringLiteral("runnerStart");
inline const QString kLaunchId = QStringLiteral("launchId");
inline const QString kDeleteMarked = QStringLiteral("deleteMarked");

QString hostRoot();
QJsonObject services(const QString &root);
// Read-modify-write of the services object under the database lock; seeds the pseudo
// services on the way. edit returns false to leave the file untouched. false, with the
// refusal as lastError, when what edit made was not stored (as StateFiles::update).
[[nodiscard]] bool update(const QString &root, const std::function<bool(QJsonObject &services)> &edit);

// Service names compare without letter case, as the manager's do.
QString findKey(const QJsonObject &services, const QString &name);

bool processAlive(qint64 pid);
// When the process pid names started, in clock ticks since boot; 0 when that cannot be
// read. A pid is reused once its process is gone (soon, where many processes start), so
// the record keeps the start beside it: the two together name one process.
qint64 processStartTicks(qint64 pid);
// pid alive and, when start is known (not 0) and the process's start reads, still the
// process that started then.
bool processAlive(qint64 pid, qint64 start);
// The two with the faults given, for a caller that runs while the process's host is being
// made (whose host root is not known yet).
qint64 processStartTicks(qint64 pid, Faults faults);
bool processAlive(qint64 pid, qint64 start, Faults faults);
// Writes pid and its start time under the two keys; a pid of 0 or less clears the start.
void recordProcess(QJsonObject &record, const QString &pidKey, const QString &startKey, qint64 pid);
// The state a caller sees: a service whose process (or, before the process is known, its
// runner) is gone counts as stopped, whatever it last reported; one whose process reported
// its stop and still runs counts as stopping.
quint32 effectiveState(const QJsonObject &record);

QJsonObject statusToJson(const ServiceStatus &status);
ServiceStatus statusFromJson(const QJsonObject &object);

// The start arguments of one launch: a file only the owner can read, taken (read and
// deleted) by the service process. takeArguments answers no arguments for a file that is
// not there; one that is there and does not read (or holds more than kMaxArgumentsBytes)
// stays, and the call fails with the read's error. Fault point: scm/readStartArguments
// (match "service"). discardArguments deletes the file of a launch that ended or never
// started, unread.
QString argumentsFile(const QString &root, const QString &launchId);
[[nodiscard]] bool writeArguments(const QString &root, const QString &launchId, const QStringList &arguments);
bool takeArguments(const QString &root, const QString &launchId, const QString &service, QStringList *arguments);
void discardArguments(const QString &root, const QString &launchId);
// Far above any command line: Windows ends one at 32767 characters.
constexpr qint64 kMaxArgumentsBytes = 1024 * 1024;

// Where a service's console output (and its runner's) goes: a service has no console.
QString consoleLogPath(const QString &root, const QString &service);

void journal(const QString &root, const QString &service, const QString &event, const QJsonObject &details = {});

}  // namespace vplat::scmdb
