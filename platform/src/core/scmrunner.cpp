/*
 * Runs one service's process and stays with it until it ends, starting it again when the record's
 * failure actions ask for that. Each pass of the loop reads the record, starts the binary, notes
 * the process ids, waits, and lets recordEnd decide what the end means; after the delay
 * beginRestart claims the record for the next pass. The launch id decides ownership: a record that
 * carries another id belongs to someone else, so the edits here decline it and the loop ends.
 * Edits go through callbacks that may run more than once, so they rebuild their results from
 * scratch at each run.
 */
#include "vplat/scm.h"

#include "core/scmdatabase.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/journal.h"
#include "vplat/retry.h"
#include "vplat/timescale.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <QUuid>
#include <QtDebug>

#include <functional>

namespace vplat {

namespace {

using scmdb::kDeleteMarked;
using scmdb::kLaunchId;
using scmdb::kPid;
using scmdb::kRunnerPid;

// What the runner decided when the service process ended.
struct Outcome {
    // Also false when the end could not be recorded, since recordEnd then hands back a fresh
    // Outcome; run returns on it without a journal entry.
    bool known = false;        // the record still belonged to this launch
    bool crashed = false;      // ended without reporting STOPPED
    bool deleted = false;
    bool restart = false;
    // As read from the failure action, before scaling; run passes it through scaledMs when it
    // sleeps.
    quint32 delayMs = 0;
    qint64 failureCount = 0;
};

// A record the state file refused is made again (tryRefusedChange): an end that was not
// recorded counts no failure and starts no failure action, a restart that was not recorded
// starts nothing. edit runs again for each try. Fault point: scm/recordRunner (match
// "service", "step": "end" or "restart"), a refusal of the record.
bool recordUntilStored(const QString &root, const QString &name, const QString &step,
                       const std::function<bool(QJsonObject &services)> &edit)
{
    const ChangeTry answer = tryRefusedChange(
        [&] {
            // Asked inside the try, so each retry asks the faults again. An injected code becomes
            // the last error, which the warnings print, and the edit does not run in that try.
            if (const auto code = Host::instance().faults().take(
                    QStringLiteral("scm"), QStringLiteral("recordRunner"),
                    {{QStringLiteral("service"), name}, {QStringLiteral("step"), step}})) {
                setLastError(Win32Error(*code));
                return ChangeTry::Refused;
            }
            return scmdb::update(root, edit) ? ChangeTry::Done : ChangeTry::Refused;
        },
        [&](int pauseMs) {
            qWarning().noquote() << "velmora-scm-runner: the" << step << "of" << name << "was not recorded (error"
                                 << lastError() << "), recorded again in" << pauseMs << "ms";
        });
    return answer == ChangeTry::Done;
}

Outcome recordEnd(const QString &root, const QString &name, const QString &launchId, qint64 runnerPid)
{
    // The verdict rests on the state the service last reported, not on how its process exited: a
    // process that exits with code 0 while its record still says running counts as crashed.
    Outcome outcome;
    const bool stored = recordUntilStored(root, name, QStringLiteral("end"), [&](QJsonObject &all) {
        // A refused try may have filled this in already; without the reset its restart or delay
        // could survive into a try that decides otherwise.
        outcome = Outcome{};
        const QString key = scmdb::findKey(all, name);
        if (key.isEmpty())
            return false;
        QJsonObject record = all.value(key).toObject();
        // Someone launched the service anew meanwhile. The new launch owns the record, so neither
        // its status nor its failure count may be touched.
        if (record.value(kLaunchId).toString() != launchId)
            return false;
        outcome.known = true;
        ServiceStatus status = scmdb::statusFromJson(record.value(QStringLiteral("status")).toObject());
        // Must be read before the status is overwritten with ServiceStopped below.
        outcome.crashed = status.currentState != ServiceStopped;
        // A deletion asked for while the process ran is completed here. It comes before the
        // failure handling, so a crash of a deleted service is not counted and starts no restart.
        if (record.value(kDeleteMarked).toBool()) {
            all.remove(key);
            outcome.deleted = true;
            return true;
        }
        if (outcome.crashed) {
            const QJsonObject failure = record.value(QStringLiteral("failureActions")).toObject();
            const QJsonArray actions = failure.value(QStringLiteral("actions")).toArray();
            // The period is stored in seconds and compared in milliseconds: 60 becomes 60000
            // before scaling.
            const qint64 resetMs = scaledMs(failure.value(QStringLiteral("resetPeriodSec")).toInteger() * 1000);
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            const qint64 lastFailure = record.value(QStringLiteral("lastFailureMs")).toInteger();
            qint64 count = record.value(QStringLiteral("failureCount")).toInteger();
            // A period of 0 keeps the count for good. Otherwise a long enough quiet time starts
            // over: a count of 4 drops to 0 here and becomes 1 below, which selects the first
            // action again.
            if (lastFailure > 0 && resetMs > 0 && now - lastFailure > resetMs)
                count = 0;
            ++count;
            record.insert(QStringLiteral("failureCount"), count);
            record.insert(QStringLiteral("lastFailureMs"), now);
            outcome.failureCount = count;
            if (!actions.isEmpty()) {
                // Failure n takes action n, and the last action repeats once the list is used up:
                // with three actions, count 1 picks index 0, count 3 picks index 2 and count 5
                // still picks index 2.
                const QJsonObject action = actions.at(int(qMin<qint64>(count, actions.size()) - 1)).toObject();
                outcome.restart = action.value(QStringLiteral("type")).toInteger() == 1;
                outcome.delayMs = quint32(action.value(QStringLiteral("delayMs")).toInteger());
            }
            status.win32ExitCode = 1067;   // the process ended unexpectedly
        }
        // Only state, controls and check point change for a service that stopped by itself; the
        // exit code it reported stays in the record.
        status.currentState = ServiceStopped;
        status.controlsAccepted = 0;
        status.checkPoint = 0;
        record.insert(QStringLiteral("status"), scmdb::statusToJson(status));
        scmdb::recordProcess(record, kPid, scmdb::kPidStart, 0);
        // The runner stays on record through the restart delay because this same process launches
        // the service again; without a restart it is about to end and is cleared.
        scmdb::recordProcess(record, kRunnerPid, scmdb::kRunnerStart, outcome.restart ? runnerPid : 0);
        all.insert(key, record);
        return true;
    });
    // An end that was not recorded decided nothing: no failure was counted and no restart
    // follows. The record's process is gone, so the service reads as stopped.
    if (!stored) {
        qWarning().noquote() << "velmora-scm-runner: the end of" << name << "was not recorded after"
                             << RefusedChangeTries << "tries (error" << lastError() << "); no restart follows it";
        return Outcome{};
    }
    return outcome;
}

// Takes the service over for a restart after a failure, unless someone started, stopped
// being interested in (deleted) or otherwise changed it meanwhile.
QString beginRestart(const QString &root, const QString &name, const QString &launchId)
{
    // Stays empty unless this runner claimed the record, and run takes an empty id as the sign to
    // end.
    QString next;
    const bool stored = recordUntilStored(root, name, QStringLiteral("restart"), [&](QJsonObject &all) {
        next.clear();
        const QString key = scmdb::findKey(all, name);
        if (key.isEmpty())
            return false;
        QJsonObject record = all.value(key).toObject();
        // The delay passed since recordEnd stored its result, so ownership, deletion and state are
        // all checked again inside the edit.
        if (record.value(kLaunchId).toString() != launchId)
            return false;
        if (record.value(kDeleteMarked).toBool()) {
            all.remove(key);
            return true;
        }
        const ServiceStatus status = scmdb::statusFromJson(record.value(QStringLiteral("status")).toObject());
        // recordEnd left the service stopped; another state shows that something else has acted on
        // it since, and the restart gives way.
        if (status.currentState != ServiceStopped)
            return false;
        // A fresh id makes this a launch of its own: an edit still holding the former id no longer
        // matches the record.
        next = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Built new rather than copied, so the exit code of the crash does not carry over into the
        // pending start; only the service type is kept.
        ServiceStatus pending;
        pending.serviceType = status.serviceType;
        pending.currentState = ServiceStartPending;
        record.insert(QStringLiteral("status"), scmdb::statusToJson(pending));
        record.insert(kLaunchId, next);
        record.insert(QStringLiteral("launchMs"), QDateTime::currentMSecsSinceEpoch());
        // A restart passes no start arguments; run discarded those of the former launch when its
        // process ended.
        record.insert(QStringLiteral("startArgumentCount"), 0);
        all.insert(key, record);
        return true;
    });
    if (!stored) {
        qWarning().noquote() << "velmora-scm-runner: the restart of" << name << "was not recorded after"
                             << RefusedChangeTries << "tries (error" << lastError()
                             << "); the service is not restarted";
        // next may already hold an id made by a refused try. No record carries it, so it must not
        // be returned.
        return QString();
    }
    return next;
}

}  // namespace

// Returns 2 without a host root, 1 when the binary did not start, and 0 in the other cases,
// including a launch that was taken over.
int ServiceRunner::run(const QString &serviceName, const QString &launchId)
{
    const QString root = scmdb::hostRoot();
    if (root.isEmpty()) {
        qWarning().noquote() << "velmora-scm-runner: no host root";
        return 2;
    }
    const qint64 ownPid = QCoreApplication::applicationPid();
    QString launch = launchId;
    for (;;) {
        // Read again on each pass, so a binary path changed during the delay applies to the
        // restart.
        const QJsonObject all = scmdb::services(root);
        const QString key = scmdb::findKey(all, serviceName);
        const QJsonObject record = all.value(key).toObject();
        // The service is gone or launched under another id. The arguments kept for this launch
        // have no reader left and are discarded.
        if (key.isEmpty() || record.value(kLaunchId).toString() != launch) {
            scmdb::discardArguments(root, launch);
            return 0;
        }
        const QString binary = record.value(QStringLiteral("binaryPath")).toString();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child is given the key as the database spells it, which findKey may have matched
        // from a differently written name.
        environment.insert(QLatin1String(ServiceDispatcher::serviceVariable()), key);
        environment.insert(QLatin1String(ServiceDispatcher::launchVariable()), launch);
        environment.insert(QStringLiteral("VELMORA_HOST_ROOT"), root);
        QString localAppData;
        if (Host::instance().files().knownFolderPath(KnownFolder::LocalAppData, &localAppData) >= 0)
            environment.insert(QStringLiteral("LOCALAPPDATA"), localAppData);

        QProcess service;
        service.setProcessEnvironment(environment);
        service.setWorkingDirectory(QFileInfo(binary).absolutePath());
        service.setStandardInputFile(QProcess::nullDevice());
        const QString console = scmdb::consoleLogPath(root, key);
        // Both streams append to one file, so the output of earlier launches survives a restart.
        service.setStandardOutputFile(console, QIODevice::Append);
        service.setStandardErrorFile(console, QIODevice::Append);
        // The whole value is taken as the program path: blanks in it do not split off arguments.
        service.start(binary, {});
        if (!service.waitForStarted(-1)) {
            scmdb::discardArguments(root, launch);
            // Not recorded, the launch reads as stopped once this runner has ended.
            if (!scmdb::update(root, [&](QJsonObject &services) {
                    QJsonObject r = services.value(key).toObject();
                    if (r.value(kLaunchId).toString() != launch)
                        return false;
                    ServiceStatus stopped;
                    stopped.currentState = ServiceStopped;
                    // The record gets this code whatever kept the process from starting; the error
                    // text goes to the journal below.
                    stopped.win32ExitCode = ErrorFileNotFound;
                    r.insert(QStringLiteral("status"), scmdb::statusToJson(stopped));
                    scmdb::recordProcess(r, kPid, scmdb::kPidStart, 0);
                    scmdb::recordProcess(r, kRunnerPid, scmdb::kRunnerStart, 0);
                    services.insert(key, r);
                    return true;
                }))
                qWarning().noquote() << "velmora-scm-runner: the failed launch of" << key << "was not recorded (error"
                                     << lastError() << ")";
            scmdb::journal(root, key, QStringLiteral("launchFailed"),
                           {{kLaunchId, launch}, {QStringLiteral("error"), service.errorString()}});
            // A start that fails is not a failure in the sense of recordEnd: no count is raised
            // and no failure action follows.
            return 1;
        }
        const qint64 pid = service.processId();
        // Not recorded, the service's state follows this runner, which lives as long as
        // the service; the service records its process again at each status report.
        if (!scmdb::update(root, [&](QJsonObject &services) {
                QJsonObject r = services.value(key).toObject();
                if (r.value(kLaunchId).toString() != launch)
                    return false;
                scmdb::recordProcess(r, kPid, scmdb::kPidStart, pid);
                scmdb::recordProcess(r, kRunnerPid, scmdb::kRunnerStart, ownPid);
                services.insert(key, r);
                return true;
            }))
            qWarning().noquote() << "velmora-scm-runner: the process of" << key << "was not recorded (error"
                                 << lastError() << ")";
        scmdb::journal(root, key, QStringLiteral("launched"), {{kLaunchId, launch}, {QStringLiteral("processId"), pid}});

        // Blocks without a time limit, so the runner lives as long as the service does.
        service.waitForFinished(-1);
        scmdb::discardArguments(root, launch);
        // Used for the journal only. An entry can therefore read "crashed" with exit status
        // "normal", when the process exited in order but never reported that it had stopped.
        const bool crashExit = service.exitStatus() == QProcess::CrashExit;
        const Outcome outcome = recordEnd(root, key, launch, ownPid);
        if (!outcome.known)
            return 0;
        scmdb::journal(root, key, outcome.crashed ? QStringLiteral("crashed") : QStringLiteral("exited"),
                       {{kLaunchId, launch},
                        {QStringLiteral("processId"), pid},
                        {QStringLiteral("exitCode"), service.exitCode()},
                        {QStringLiteral("exitStatus"), crashExit ? QStringLiteral("crash") : QStringLiteral("normal")},
                        {QStringLiteral("failureCount"), outcome.failureCount},
                        {QStringLiteral("restart"), outcome.restart}});
        if (outcome.deleted) {
            scmdb::journal(root, key, QStringLiteral("deleted"));
            return 0;
        }
        if (!outcome.restart)
            return 0;

        // No state lock is held while sleeping, so the service can be started or deleted
        // meanwhile; beginRestart looks for that.
        QThread::msleep(quint64(scaledMs(qint64(outcome.delayMs))));
        const QString next = beginRestart(root, key, launch);
        if (next.isEmpty())
            return 0;
        scmdb::journal(root, key, QStringLiteral("restarting"),
                       {{kLaunchId, next}, {QStringLiteral("failureCount"), outcome.failureCount}});
        // The next pass compares the record with this id; with the old one it would take its own
        // restart for a foreign launch.
        launch = next;
    }
}

}  // namespace vplat
