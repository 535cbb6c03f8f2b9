/*
 * Carries out service control calls against a service database and real processes. A handle holds
 * a kind, a name and rights but no snapshot, so later calls look the record up again by name.
 * Changes go through scmdb::update, and an edit that refuses leaves its reason in a local error
 * that is reported afterwards. start writes a pending record and then launches a runner process
 * tied to it by a launch id; control reaches the running service by signals. Status reads go
 * through visibleStatus, which corrects a recorded state that no longer holds.
 */
#include "vplat/scm.h"

#include "core/scmdatabase.h"
#include "vplat/codes.h"
#include "vplat/hostconfig.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/faults.h"
#include "vplat/journal.h"
#include "vplat/timescale.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QUuid>
#include <QtDebug>

#include <cerrno>
#include <csignal>

namespace vplat {

namespace {

const QString kStatus = QStringLiteral("status");
using scmdb::kLaunchId;
using scmdb::kPid;
using scmdb::kRunnerPid;
const QString kLaunchMs = QStringLiteral("launchMs");
using scmdb::kDeleteMarked;
const QString kPseudo = QStringLiteral("pseudo");

// A launch whose runner has not reported its process id yet counts as alive this long.
constexpr qint64 PendingLaunchMs = 30000;

// Asked before the database is touched, so a registered fault leaves the records unchanged. True
// means that the last error is already set and the caller just returns.
bool faulted(const QString &operation, const QString &service)
{
    if (const auto code = Host::instance().faults().take(QStringLiteral("scm"), operation,
                                                         {{QStringLiteral("service"), service}})) {
        setLastError(Win32Error(*code));
        return true;
    }
    return false;
}

bool failWith(Win32Error code)
{
    setLastError(code);
    return false;
}

// The right a handle must carry for a control. Every control but stop and interrogate, shutdown
// and preshutdown included, falls under ServiceUserDefinedControl.
quint32 accessFor(quint32 control)
{
    switch (control) {
    case ServiceControlStop:
        return ServiceStop;
    case ServiceControlInterrogate:
        return ServiceQueryStatus;
    default:
        return ServiceUserDefinedControl;
    }
}

// The bit that must be set in controlsAccepted for this control. 0 means that there is no such
// bit, and control then refuses codes below 128.
quint32 acceptFlagFor(quint32 control)
{
    switch (control) {
    case ServiceControlStop:
        return ServiceAcceptStop;
    case ServiceControlShutdown:
        return ServiceAcceptShutdown;
    case ServiceControlPowerEvent:
        return ServiceAcceptPowerEvent;
    case ServiceControlPreshutdown:
        return ServiceAcceptPreshutdown;
    default:
        return 0;
    }
}

// True between the launch and the runner's report: no service process, the placeholder -1 as
// runner, and less than 30 s gone. A launch at 1000 ms is pending up to 30999 ms and no longer
// from 31000 ms. A record never started has runner 0 and is not pending.
bool launchPending(const QJsonObject &record)
{
    return record.value(kPid).toInteger() == 0 && record.value(kRunnerPid).toInteger() < 0
           && QDateTime::currentMSecsSinceEpoch() - record.value(kLaunchMs).toInteger() < PendingLaunchMs;
}

quint32 visibleState(const QJsonObject &record)
{
    return launchPending(record) ? ServiceStartPending : scmdb::effectiveState(record);
}

// The status as a caller sees it: where that state is not the one reported (a launch not
// running yet, a process gone or still ending), no control is accepted.
ServiceStatus visibleStatus(const QJsonObject &record)
{
    ServiceStatus status = scmdb::statusFromJson(record.value(kStatus).toObject());
    const quint32 state = visibleState(record);
    if (state != status.currentState) {
        status.currentState = state;
        status.controlsAccepted = 0;
        status.checkPoint = 0;
    }
    return status;
}

}  // namespace

QString ServiceControl::databaseFileName()
{
    return QStringLiteral("scm.json");
}

QString ServiceControl::runnerProgramName()
{
    return QStringLiteral("velmora-scm-runner");
}

// Checks the handle, not the database. All bits of access have to be present, and the rights are
// those asked for when the handle was opened.
bool ServiceControl::checkService(const ServiceHandle &service, quint32 access)
{
    if (service.m_kind != ServiceHandle::Kind::Service)
        return failWith(ErrorInvalidHandle);
    if ((service.m_access & access) != access)
        return failWith(ErrorAccessDenied);
    return true;
}

// The requested rights are granted as asked. Without a host root there is no database to work on,
// and the call ends in ErrorAccessDenied.
ServiceHandle ServiceControl::openManager(quint32 access)
{
    if (faulted(QStringLiteral("openManager"), QString()))
        return {};
    if (scmdb::hostRoot().isEmpty()) {
        qWarning().noquote() << "platform: the service control manager needs a host root";
        setLastError(ErrorAccessDenied);
        return {};
    }
    ServiceHandle handle;
    handle.m_kind = ServiceHandle::Kind::Manager;
    handle.m_access = access;
    return handle;
}

ServiceHandle ServiceControl::openService(const ServiceHandle &manager, const QString &name, quint32 access)
{
    if (!manager.isManager()) {
        setLastError(ErrorInvalidHandle);
        return {};
    }
    if (faulted(QStringLiteral("openService"), name))
        return {};
    // The handle keeps the key found in the database rather than the name passed in. The record
    // can vanish after this, so later calls look it up again.
    const QString key = scmdb::findKey(scmdb::services(scmdb::hostRoot()), name);
    if (key.isEmpty()) {
        setLastError(ErrorServiceDoesNotExist);
        return {};
    }
    ServiceHandle handle;
    handle.m_kind = ServiceHandle::Kind::Service;
    handle.m_name = key;
    handle.m_access = access;
    return handle;
}

// Adds a stopped service under a new name and returns a handle to it with the rights asked for. A
// name still held by a record marked for deletion cannot be reused until that record is gone.
ServiceHandle ServiceControl::createService(const ServiceHandle &manager, const ServiceConfig &config,
                                            quint32 access)
{
    if (!manager.isManager()) {
        setLastError(ErrorInvalidHandle);
        return {};
    }
    if ((manager.m_access & ScManagerCreateService) != ScManagerCreateService) {
        setLastError(ErrorAccessDenied);
        return {};
    }
    if (faulted(QStringLiteral("createService"), config.name))
        return {};
    if (config.name.isEmpty() || config.name.contains(QLatin1Char('/')) || config.name.contains(QLatin1Char('\\'))) {
        setLastError(ErrorInvalidParameter);
        return {};
    }
    const QString root = scmdb::hostRoot();
    Win32Error error = ErrorSuccess;
    const bool written = scmdb::update(root, [&](QJsonObject &all) {
        const QString existing = scmdb::findKey(all, config.name);
        if (!existing.isEmpty()) {
            error = all.value(existing).toObject().value(kDeleteMarked).toBool() ? ErrorServiceMarkedForDelete
                                                                                : ErrorServiceExists;
            return false;
        }
        ServiceStatus stopped;
        stopped.serviceType = config.serviceType;
        stopped.currentState = ServiceStopped;
        // The password itself is not stored, just whether there was one. Both process ids start at
        // 0, which launchPending does not take for a launch.
        all.insert(config.name,
                   QJsonObject{{QStringLiteral("displayName"), config.displayName},
                               {QStringLiteral("binaryPath"), config.binaryPath},
                               {QStringLiteral("account"), config.account},
                               {QStringLiteral("hasPassword"), !config.password.isEmpty()},
                               {QStringLiteral("dependencies"), QJsonArray::fromStringList(config.dependencies)},
                               {QStringLiteral("serviceType"), qint64(config.serviceType)},
                               {QStringLiteral("startType"), qint64(config.startType)},
                               {QStringLiteral("errorControl"), qint64(config.errorControl)},
                               {QStringLiteral("description"), QString()},
                               {QStringLiteral("delayedAutoStart"), false},
                               {kStatus, scmdb::statusToJson(stopped)},
                               {kPid, 0},
                               {kRunnerPid, 0},
                               {kDeleteMarked, false},
                               {QStringLiteral("failureCount"), 0},
                               {QStringLiteral("lastFailureMs"), 0}});
        return true;
    });
    // Tested before written: when the edit refused the change itself, its own code has to win over
    // whatever the last error holds.
    if (error != ErrorSuccess) {
        setLastError(error);
        return {};
    }
    // The database's refusal is the last error.
    if (!written)
        return {};
    scmdb::journal(root, config.name, QStringLiteral("created"),
                   {{QStringLiteral("binaryPath"), config.binaryPath},
                    {QStringLiteral("startType"), qint64(config.startType)}});
    ServiceHandle handle;
    handle.m_kind = ServiceHandle::Kind::Service;
    handle.m_name = config.name;
    handle.m_access = access;
    return handle;
}

namespace {

// Shared path of the configuration setters. operation names both the fault to look for and the
// item in the journal. edit works on a copy of the record, which is put back afterwards, and it
// does not run for a missing service or one marked for deletion.
bool changeRecord(const ServiceHandle &service, const QString &operation,
                  const std::function<void(QJsonObject &record)> &edit)
{
    if (faulted(operation, service.serviceName()))
        return false;
    const QString root = scmdb::hostRoot();
    Win32Error error = ErrorSuccess;
    const bool written = scmdb::update(root, [&](QJsonObject &all) {
        const QString key = scmdb::findKey(all, service.serviceName());
        if (key.isEmpty()) {
            error = ErrorServiceDoesNotExist;
            return false;
        }
        QJsonObject record = all.value(key).toObject();
        if (record.value(kDeleteMarked).toBool()) {
            error = ErrorServiceMarkedForDelete;
            return false;
        }
        edit(record);
        all.insert(key, record);
        return true;
    });
    if (error != ErrorSuccess)
        return failWith(error);
    // The database's refusal is the last error.
    if (!written)
        return false;
    scmdb::journal(root, service.serviceName(), QStringLiteral("configured"), {{QStringLiteral("item"), operation}});
    return true;
}

}  // namespace

bool ServiceControl::setDescription(const ServiceHandle &service, const QString &text)
{
    if (!checkService(service, ServiceChangeConfig))
        return false;
    return changeRecord(service, QStringLiteral("setDescription"),
                        [&text](QJsonObject &record) { record.insert(QStringLiteral("description"), text); });
}

bool ServiceControl::setDelayedAutoStart(const ServiceHandle &service, bool delayed)
{
    if (!checkService(service, ServiceChangeConfig))
        return false;
    return changeRecord(service, QStringLiteral("setDelayedAutoStart"),
                        [delayed](QJsonObject &record) { record.insert(QStringLiteral("delayedAutoStart"), delayed); });
}

bool ServiceControl::setFailureActions(const ServiceHandle &service, const FailureActions &actions)
{
    if (!checkService(service, ServiceChangeConfig))
        return false;
    QJsonArray list;
    for (const FailureAction &action : actions.actions)
        list.append(QJsonObject{{QStringLiteral("type"), qint64(action.type)},
                                {QStringLiteral("delayMs"), qint64(action.delayMs)}});
    const QJsonObject value{{QStringLiteral("resetPeriodSec"), qint64(actions.resetPeriodSec)},
                            {QStringLiteral("actions"), list}};
    return changeRecord(service, QStringLiteral("setFailureActions"),
                        [&value](QJsonObject &record) { record.insert(QStringLiteral("failureActions"), value); });
}

// Starts a service in three steps: the database takes a pending record, the arguments are stored,
// and the runner is launched. True means that the runner was started, not that the service is
// running; queryStatus shows how it goes on. A failure after the first step goes through abandon,
// which tries to set the record back to stopped.
bool ServiceControl::start(const ServiceHandle &service, const QStringList &arguments)
{
    if (!checkService(service, ServiceStart))
        return false;
    if (faulted(QStringLiteral("startService"), service.serviceName()))
        return false;
    const QString root = scmdb::hostRoot();
    // Marks this one launch. Later edits compare it and leave the record alone if another start
    // has taken over since.
    const QString launchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Win32Error error = ErrorSuccess;
    QString key;
    const bool stored = scmdb::update(root, [&](QJsonObject &all) {
        key = scmdb::findKey(all, service.serviceName());
        if (key.isEmpty()) {
            error = ErrorServiceDoesNotExist;
            return false;
        }
        QJsonObject record = all.value(key).toObject();
        if (record.value(kDeleteMarked).toBool()) {
            error = ErrorServiceMarkedForDelete;
            return false;
        }
        // A pending launch counts as not stopped here, so a second start within its 30 s fails
        // instead of launching a second runner.
        if (record.value(kPseudo).toBool() || visibleState(record) != ServiceStopped) {
            error = ErrorServiceAlreadyRunning;
            return false;
        }
        ServiceStatus pending;
        pending.serviceType = quint32(record.value(QStringLiteral("serviceType")).toInteger(ServiceWin32OwnProcess));
        pending.currentState = ServiceStartPending;
        record.insert(kStatus, scmdb::statusToJson(pending));
        scmdb::recordProcess(record, kPid, scmdb::kPidStart, 0);
        // -1 means launched but not reported yet; with 0 instead, launchPending would be false and
        // the start would not count as pending.
        record.insert(kRunnerPid, -1);
        record.insert(scmdb::kRunnerStart, 0);
        record.insert(kLaunchId, launchId);
        record.insert(kLaunchMs, QDateTime::currentMSecsSinceEpoch());
        record.insert(QStringLiteral("startArgumentCount"), qint64(arguments.size()));
        all.insert(key, record);
        return true;
    });
    if (error != ErrorSuccess)
        return failWith(error);
    // A launch the database did not take would run a service nobody can see, stop or
    // tell from the next start: none is made.
    if (!stored)
        return failWith(lastError());

    // Undoes a launch that made no process: drops the stored arguments and sets the record to
    // stopped with code as its exit code. Clearing the runner's -1 ends the pending state at once.
    // failWith comes last because the edit can change the last error.
    const auto abandon = [&](Win32Error code) {
        scmdb::discardArguments(root, launchId);
        const bool recorded = scmdb::update(root, [&](QJsonObject &all) {
            QJsonObject record = all.value(key).toObject();
            if (record.value(kLaunchId).toString() != launchId)
                return false;
            ServiceStatus stopped;
            stopped.currentState = ServiceStopped;
            stopped.win32ExitCode = code;
            record.insert(kStatus, scmdb::statusToJson(stopped));
            scmdb::recordProcess(record, kRunnerPid, scmdb::kRunnerStart, 0);
            all.insert(key, record);
            return true;
        });
        // The launch then counts as pending until its bound, and as stopped after it: no
        // process was made for it.
        if (!recorded)
            qWarning().noquote() << "platform: the abandoned start of" << key << "was not recorded (error"
                                 << lastError() << "); it shows as starting for"
                                 << PendingLaunchMs / 1000 << "s";
        return failWith(code);
    };

    // The arguments have to be stored before the runner starts, since its command line carries
    // just the service key and the launch id, not the arguments.
    if (!scmdb::writeArguments(root, launchId, arguments))
        return abandon(ErrorAccessDenied);

    const QString runner = executableFolder() + QLatin1Char('/') + runnerProgramName();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A caller that is itself a service may have these two variables set, and the runner would
    // inherit them as if they were its own.
    environment.remove(QLatin1String(ServiceDispatcher::serviceVariable()));
    environment.remove(QLatin1String(ServiceDispatcher::launchVariable()));
    environment.insert(QStringLiteral("VELMORA_HOST_ROOT"), root);
    environment.insert(QStringLiteral("VELMORA_PLATFORM"), HostConfig::modeName(Host::instance().mode()));
    // 17 significant digits bring a double back exactly when it is parsed; with fewer, the runner
    // could work with a slightly different scale.
    environment.insert(QStringLiteral("VELMORA_TIME_SCALE"), QString::number(timeScale(), 'g', 17));
    QProcess process;
    process.setProgram(runner);
    process.setArguments({QStringLiteral("--service"), key, QStringLiteral("--launch"), launchId});
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(executableFolder());
    // Detached from the caller's streams too: a caller reading this tool's output must
    // not wait for the service to end.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(scmdb::consoleLogPath(root, key), QIODevice::Append);
    process.setStandardErrorFile(scmdb::consoleLogPath(root, key), QIODevice::Append);
    qint64 runnerPid = 0;
    if (!process.startDetached(&runnerPid)) {
        qWarning().noquote() << "platform: cannot start" << runner << "for the service" << key;
        return abandon(ErrorFileNotFound);
    }
    // The runner may be faster and have replaced -1 by its own report, or another launch may own
    // the record by now; in both cases the edit leaves it as it is.
    const bool runnerRecorded = scmdb::update(root, [&](QJsonObject &all) {
        QJsonObject record = all.value(key).toObject();
        if (record.value(kLaunchId).toString() != launchId || record.value(kRunnerPid).toInteger() != -1)
            return false;
        scmdb::recordProcess(record, kRunnerPid, scmdb::kRunnerStart, runnerPid);
        all.insert(key, record);
        return true;
    });
    // The runner runs and records itself as it launches the service; until then the
    // launch counts as pending.
    if (!runnerRecorded)
        qWarning().noquote() << "platform: the runner of" << key << "was not recorded (error" << lastError()
                             << "); it records itself as it launches the service";
    scmdb::journal(root, key, QStringLiteral("startRequested"),
                   {{kLaunchId, launchId}, {QStringLiteral("argumentCount"), qint64(arguments.size())}});
    return true;
}

// Sends a control to the service's process and returns once the signal is sent, without waiting
// for the service to act. status gets the state from before the control, and once the record is
// found it is filled even if the control is then refused.
bool ServiceControl::control(const ServiceHandle &service, quint32 control, ServiceStatus *status)
{
    if (!checkService(service, accessFor(control)))
        return false;
    if (faulted(QStringLiteral("controlService"), service.serviceName()))
        return false;
    const QString root = scmdb::hostRoot();
    const QJsonObject all = scmdb::services(root);
    const QString key = scmdb::findKey(all, service.serviceName());
    if (key.isEmpty())
        return failWith(ErrorServiceDoesNotExist);
    const QJsonObject record = all.value(key).toObject();
    const ServiceStatus current = visibleStatus(record);
    if (status)
        *status = current;
    if (record.value(kPseudo).toBool())
        return failWith(ErrorInvalidServiceControl);
    if (current.currentState == ServiceStopped) {
        if (status)
            status->controlsAccepted = 0;
        return failWith(ErrorServiceNotActive);
    }
    if (control == ServiceControlInterrogate)
        return true;
    const quint32 flag = acceptFlagFor(control);
    // Controls from 128 up are the service's own and need no accept bit: 200 passes here, while a
    // stop passes only with ServiceAcceptStop set. Where visibleStatus had to correct the state
    // the bits are 0, so a stop is refused.
    if (control < 128 && (flag == 0 || (current.controlsAccepted & flag) == 0))
        return failWith(ErrorServiceCannotAcceptControl);
    const qint64 pid = record.value(kPid).toInteger();
    // kill with 0 or a negative id would reach a whole process group or more instead of one
    // process, so such values must stop here.
    if (pid <= 0)
        return failWith(ErrorServiceCannotAcceptControl);
    int rc;
    // Stop arrives as SIGTERM; other controls share SIGRTMIN and differ by the number sent along
    // with it, so control 200 arrives with the value 200.
    if (control == ServiceControlStop) {
        rc = ::kill(pid_t(pid), SIGTERM);
    } else {
        union sigval value {};
        value.sival_int = int(control);
        rc = ::sigqueue(pid_t(pid), SIGRTMIN, value);
    }
    // ESRCH means that the process is gone although the record still named it. errno has to be
    // read before another call can change it.
    if (rc != 0)
        return failWith(errno == ESRCH ? ErrorServiceNotActive : ErrorAccessDenied);
    scmdb::journal(root, key, QStringLiteral("control"), {{QStringLiteral("control"), qint64(control)}});
    return true;
}

bool ServiceControl::queryStatus(const ServiceHandle &service, ServiceStatus *status)
{
    if (!checkService(service, ServiceQueryStatus))
        return false;
    if (faulted(QStringLiteral("queryServiceStatus"), service.serviceName()))
        return false;
    return this->status(service.serviceName(), status) || failWith(ErrorServiceDoesNotExist);
}

// Deletes the record at once when nothing runs, and otherwise marks it. A marked record stays
// visible to reads, but start, the setters and a second remove answer ErrorServiceMarkedForDelete,
// and its name cannot be created anew.
bool ServiceControl::remove(const ServiceHandle &service)
{
    if (!checkService(service, ServiceDelete))
        return false;
    if (faulted(QStringLiteral("deleteService"), service.serviceName()))
        return false;
    const QString root = scmdb::hostRoot();
    Win32Error error = ErrorSuccess;
    bool marked = false;
    const bool stored = scmdb::update(root, [&](QJsonObject &all) {
        const QString key = scmdb::findKey(all, service.serviceName());
        if (key.isEmpty()) {
            error = ErrorServiceDoesNotExist;
            return false;
        }
        QJsonObject record = all.value(key).toObject();
        if (record.value(kDeleteMarked).toBool()) {
            error = ErrorServiceMarkedForDelete;
            return false;
        }
        // A process is tested by its id and recorded start together, because the system gives ids
        // out again. The runner counts as well, since it exists before the service process does.
        const bool running =
            launchPending(record)
            || scmdb::processAlive(record.value(kPid).toInteger(), record.value(scmdb::kPidStart).toInteger())
            || scmdb::processAlive(record.value(kRunnerPid).toInteger(), record.value(scmdb::kRunnerStart).toInteger());
        if (running) {
            record.insert(kDeleteMarked, true);
            all.insert(key, record);
            marked = true;
        } else {
            all.remove(key);
        }
        return true;
    });
    if (error != ErrorSuccess)
        return failWith(error);
    if (!stored)
        return failWith(lastError());
    scmdb::journal(root, service.serviceName(), marked ? QStringLiteral("markedForDelete") : QStringLiteral("deleted"));
    return true;
}

// Handles own nothing in the database, so closing is a reset to an empty handle. Copies made
// earlier keep their rights.
void ServiceControl::close(ServiceHandle &handle)
{
    handle = ServiceHandle();
}

QStringList ServiceControl::serviceNames() const
{
    return scmdb::services(scmdb::hostRoot()).keys();
}

// Each output may be null and is then skipped. An unknown name returns false without setting an
// error here, unlike the calls that take a handle.
bool ServiceControl::config(const QString &name, ServiceConfig *config, QString *description,
                            bool *delayedAutoStart) const
{
    const QJsonObject all = scmdb::services(scmdb::hostRoot());
    const QString key = scmdb::findKey(all, name);
    if (key.isEmpty())
        return false;
    const QJsonObject record = all.value(key).toObject();
    if (config) {
        config->name = key;
        config->displayName = record.value(QStringLiteral("displayName")).toString();
        config->binaryPath = record.value(QStringLiteral("binaryPath")).toString();
        config->account = record.value(QStringLiteral("account")).toString();
        // The database has no password to give back, so a value left in the caller's object is
        // wiped rather than mistaken for the stored one.
        config->password.clear();
        config->dependencies.clear();
        const QJsonArray dependencies = record.value(QStringLiteral("dependencies")).toArray();
        for (const QJsonValue &value : dependencies)
            config->dependencies << value.toString();
        // Fields missing in the record fall back to an own-process service, automatic start and
        // normal error control.
        config->serviceType = quint32(record.value(QStringLiteral("serviceType")).toInteger(ServiceWin32OwnProcess));
        config->startType = quint32(record.value(QStringLiteral("startType")).toInteger(ServiceAutoStart));
        config->errorControl = quint32(record.value(QStringLiteral("errorControl")).toInteger(ServiceErrorNormal));
    }
    if (description)
        *description = record.value(QStringLiteral("description")).toString();
    if (delayedAutoStart)
        *delayedAutoStart = record.value(QStringLiteral("delayedAutoStart")).toBool();
    return true;
}

// A service whose failure actions were never set answers true with a reset period of 0 and an
// empty list.
bool ServiceControl::failureActions(const QString &name, FailureActions *actions) const
{
    const QJsonObject all = scmdb::services(scmdb::hostRoot());
    const QString key = scmdb::findKey(all, name);
    if (key.isEmpty())
        return false;
    const QJsonObject value = all.value(key).toObject().value(QStringLiteral("failureActions")).toObject();
    if (actions) {
        actions->resetPeriodSec = quint32(value.value(QStringLiteral("resetPeriodSec")).toInteger());
        actions->actions.clear();
        const QJsonArray list = value.value(QStringLiteral("actions")).toArray();
        for (const QJsonValue &item : list) {
            const QJsonObject action = item.toObject();
            actions->actions.append({quint32(action.value(QStringLiteral("type")).toInteger()),
                                     quint32(action.value(QStringLiteral("delayMs")).toInteger())});
        }
    }
    return true;
}

// Reads the record by name, without a handle or a right. pid is 0 for a stopped service even where
// the record still holds the id of a process that is gone; during a pending launch it is 0 too.
bool ServiceControl::status(const QString &name, ServiceStatus *status, qint64 *pid) const
{
    const QJsonObject all = scmdb::services(scmdb::hostRoot());
    const QString key = scmdb::findKey(all, name);
    if (key.isEmpty())
        return false;
    const QJsonObject record = all.value(key).toObject();
    const ServiceStatus current = visibleStatus(record);
    if (status)
        *status = current;
    if (pid)
        *pid = current.currentState == ServiceStopped ? 0 : record.value(kPid).toInteger();
    return true;
}

// False for a mark not set and for an unknown name alike, so the answer cannot tell a finished
// deletion from a service that was never marked.
bool ServiceControl::isMarkedForDelete(const QString &name) const
{
    const QJsonObject all = scmdb::services(scmdb::hostRoot());
    const QString key = scmdb::findKey(all, name);
    return !key.isEmpty() && all.value(key).toObject().value(kDeleteMarked).toBool();
}

}  // namespace vplat
