#include "core/scmdatabase.h"

#include "core/errnomap.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/scm.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vplat::scmdb {

namespace {

const QString kServices = QStringLiteral("services");

QJsonObject pseudoService(const QString &name)
{
    ServiceStatus running;
    running.currentState = ServiceRunning;
    return QJsonObject{{QStringLiteral("displayName"), name},
                       {QStringLiteral("binaryPath"), QString()},
                       {QStringLiteral("account"), QStringLiteral("LocalSystem")},
                       {QStringLiteral("serviceType"), qint64(ServiceWin32OwnProcess)},
                       {QStringLiteral("startType"), qint64(ServiceAutoStart)},
                       {QStringLiteral("errorControl"), qint64(ServiceErrorNormal)},
                       {QStringLiteral("pseudo"), true},
                       {QStringLiteral("status"), statusToJson(running)}};
}

bool seed(QJsonObject &services)
{
    bool changed = false;
    for (const QString &name : {QStringLiteral("TermService"), QStringLiteral("Winmgmt")}) {
        if (findKey(services, name).isEmpty()) {
            services.insert(name, pseudoService(name));
            changed = true;
        }
    }
    return changed;
}

}  // namespace

QString hostRoot()
{
    return Host::instance().hostRoot();
}

QJsonObject services(const QString &root)
{
    QJsonObject all = StateFiles(root).read(ServiceControl::databaseFileName()).value(kServices).toObject();
    seed(all);
    return all;
}

bool update(const QString &root, const std::function<bool(QJsonObject &services)> &edit)
{
    if (root.isEmpty()) {
        setLastError(ErrorPathNotFound);
        return false;
    }
    return StateFiles(root).update(ServiceControl::databaseFileName(), [&edit](QJsonObject &file) {
        QJsonObject all = file.value(kServices).toObject();
        const bool seeded = seed(all);
        if (!edit(all) && !seeded)
            return false;
        file.insert(kServices, all);
        return true;
    });
}

QString findKey(const QJsonObject &services, const QString &name)
{
    if (name.isEmpty())
        return {};
    for (auto it = services.constBegin(); it != services.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return {};
}

namespace {

// What a read of a process's line found.
enum class ProcessLine { Read, Gone, Unread };

// Whether a failed open or read of a process's line says the line is not there: for a
// process the caller may signal, it ended and was reaped since the caller saw it; /proc
// may hide the line of another account's process that runs.
bool lineGone(int error)
{
    return error == ESRCH || isNotFoundError(win32FromErrno(error));
}

// The fields of /proc/PID/stat after the process's name, the state first. The name, in
// parentheses, may hold blanks and parentheses itself.
ProcessLine readStatFields(qint64 pid, Faults faults, QList<QByteArray> *fields)
{
    fields->clear();
    const QVariantMap match{{QStringLiteral("pid"), pid}};
    if (const auto code = faults.take(QStringLiteral("scm"), QStringLiteral("readProcessStat"), match))
        return isNotFoundError(Win32Error(*code)) ? ProcessLine::Gone : ProcessLine::Unread;
    const QByteArray path = QByteArrayLiteral("/proc/") + QByteArray::number(pid) + QByteArrayLiteral("/stat");
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return lineGone(errno) ? ProcessLine::Gone : ProcessLine::Unread;
    QByteArray line;
    char buffer[1024];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            line.append(buffer, qsizetype(got));
        } else if (got == 0 || errno != EINTR) {
            error = got < 0 ? errno : 0;
            break;
        }
    }
    ::close(fd);
    if (error != 0)
        return lineGone(error) ? ProcessLine::Gone : ProcessLine::Unread;
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return ProcessLine::Unread;
    *fields = line.mid(close + 2).split(' ');
    return ProcessLine::Read;
}

// The start time is the line's 22nd field, the 20th after the name.
qint64 startTicks(const QList<QByteArray> &fieldsAfterName)
{
    return fieldsAfterName.size() > 19 ? fieldsAfterName.at(19).toLongLong() : 0;
}

}  // namespace

bool processAlive(qint64 pid)
{
    return processAlive(pid, 0);
}

qint64 processStartTicks(qint64 pid)
{
    return processStartTicks(pid, Faults(hostRoot()));
}

qint64 processStartTicks(qint64 pid, Faults faults)
{
    QList<QByteArray> fields;
    return pid > 0 && readStatFields(pid, std::move(faults), &fields) == ProcessLine::Read ? startTicks(fields) : 0;
}

bool processAlive(qint64 pid, qint64 start)
{
    return processAlive(pid, start, Faults(hostRoot()));
}

bool processAlive(qint64 pid, qint64 start, Faults faults)
{
    if (pid <= 0)
        return false;
    // kill(pid, 0) answers for the pid's existence: "not permitted" is a process of
    // another account, which is there.
    int error = 0;
    if (const auto code = faults.take(QStringLiteral("scm"), QStringLiteral("signalProcess"), {{QStringLiteral("pid"), pid}}))
        error = Win32Error(*code) == ErrorAccessDenied ? EPERM : ESRCH;
    else if (::kill(pid_t(pid), 0) != 0)
        error = errno;
    if (error != 0 && error != EPERM)
        return false;
    // One read of the process's line tells both: a child that ended but was not reaped yet
    // still answers kill(), and its state says Z; a pid reused since has another start.
    QList<QByteArray> fields;
    const ProcessLine line = readStatFields(pid, std::move(faults), &fields);
    // A process this one may signal and whose line is not there was reaped since kill()
    // saw it. A process of another account may have its line hidden by /proc, and a line
    // may not read at all (no handles left): then the existence alone decides, as for a
    // record without a start.
    if (line == ProcessLine::Gone && error == 0)
        return false;
    const QByteArray state = fields.value(0);
    if (!state.isEmpty() && (state.at(0) == 'Z' || state.at(0) == 'X'))
        return false;
    const qint64 started = startTicks(fields);
    return start <= 0 || started <= 0 || started == start;
}

void recordProcess(QJsonObject &record, const QString &pidKey, const QString &startKey, qint64 pid)
{
    record.insert(pidKey, pid);
    record.insert(startKey, pid > 0 ? processStartTicks(pid) : qint64(0));
}

quint32 effectiveState(const QJsonObject &record)
{
    const quint32 state = quint32(record.value(QStringLiteral("status")).toObject()
                                      .value(QStringLiteral("currentState")).toInteger(ServiceStopped));
    if (record.value(QStringLiteral("pseudo")).toBool())
        return state;
    const qint64 pid = record.value(kPid).toInteger();
    const qint64 pidStart = record.value(kPidStart).toInteger();
    // A process may still be ending after its stopped report; until it has, the service is
    // stopping, so that a restart waiting for the stop never starts the next instance
    // beside it.
    if (state == ServiceStopped)
        return processAlive(pid, pidStart) ? ServiceStopPending : ServiceStopped;
    const qint64 runner = record.value(kRunnerPid).toInteger();
    const bool alive = pid > 0 ? processAlive(pid, pidStart) : processAlive(runner, record.value(kRunnerStart).toInteger());
    return alive ? state : ServiceStopped;
}

QJsonObject statusToJson(const ServiceStatus &status)
{
    return QJsonObject{{QStringLiteral("serviceType"), qint64(status.serviceType)},
                       {QStringLiteral("currentState"), qint64(status.currentState)},
                       {QStringLiteral("controlsAccepted"), qint64(status.controlsAccepted)},
                       {QStringLiteral("win32ExitCode"), qint64(status.win32ExitCode)},
                       {QStringLiteral("serviceSpecificExitCode"), qint64(status.serviceSpecificExitCode)},
                       {QStringLiteral("checkPoint"), qint64(status.checkPoint)},
                       {QStringLiteral("waitHint"), qint64(status.waitHint)}};
}

ServiceStatus statusFromJson(const QJsonObject &object)
{
    ServiceStatus status;
    status.serviceType = quint32(object.value(QStringLiteral("serviceType")).toInteger(ServiceWin32OwnProcess));
    status.currentState = quint32(object.value(QStringLiteral("currentState")).toInteger(ServiceStopped));
    status.controlsAccepted = quint32(object.value(QStringLiteral("controlsAccepted")).toInteger());
    status.win32ExitCode = quint32(object.value(QStringLiteral("win32ExitCode")).toInteger());
    status.serviceSpecificExitCode = quint32(object.value(QStringLiteral("serviceSpecificExitCode")).toInteger());
    status.checkPoint = quint32(object.value(QStringLiteral("checkPoint")).toInteger());
    status.waitHint = quint32(object.value(QStringLiteral("waitHint")).toInteger());
    return status;
}

QString argumentsFile(const QString &root, const QString &launchId)
{
    return root + QStringLiteral("/scm/launch/") + launchId + QStringLiteral(".args");
}

bool writeArguments(const QString &root, const QString &launchId, const QStringList &arguments)
{
    const QString folder = root + QStringLiteral("/scm/launch");
    if (!QDir().mkpath(folder))
        return false;
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QByteArray path = QFile::encodeName(argumentsFile(root, launchId));
    // Created owner-only before anything is written: start arguments may carry tokens.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning().noquote() << "platform: cannot create the start arguments of" << launchId << ::strerror(errno);
        return false;
    }
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
    if (written != bytes.size()) {
        ::unlink(path.constData());
        return false;
    }
    return true;
}

namespace {

// The whole file, up to maxBytes. Not through the files facility: on Windows the arguments
// travel in memory, so a fault of the host's file reads does not reach them.
Win32Error readWhole(const QString &path, qint64 maxBytes, QByteArray *bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return win32FromErrno(errno);
    Win32Error error = ErrorSuccess;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = win32FromErrno(errno);
        if (n <= 0)
            break;
        if (bytes->size() + n > maxBytes) {
            error = ErrorInvalidData;
            break;
        }
        bytes->append(buffer, n);
    }
    ::close(fd);
    return error;
}

}  // namespace

bool takeArguments(const QString &root, const QString &launchId, const QString &service, QStringList *arguments)
{
    arguments->clear();
    const QString path = argumentsFile(root, launchId);
    QByteArray bytes;
    Win32Error error = ErrorSuccess;
    if (const auto fault = Faults(root).take(QStringLiteral("scm"), QStringLiteral("readStartArguments"),
                                             {{QStringLiteral("service"), service}}))
        error = Win32Error(*fault);
    else
        error = readWhole(path, kMaxArgumentsBytes, &bytes);
    if (isNotFoundError(error))
        return true;
    if (error != ErrorSuccess) {
        // The file stays: a service started without them would have lost a start's token
        // for good.
        qWarning().noquote() << QStringLiteral("platform: the start arguments of %1 in %2 did not read (error %3), "
                                               "the service does not start")
                                    .arg(service, path)
                                    .arg(error);
        setLastError(error);
        return false;
    }
    ::unlink(QFile::encodeName(path).constData());
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    for (const QJsonValue &value : array)
        *arguments << value.toString();
    return true;
}

void discardArguments(const QString &root, const QString &launchId)
{
    ::unlink(QFile::encodeName(argumentsFile(root, launchId)).constData());
}

QString consoleLogPath(const QString &root, const QString &service)
{
    const QString folder = root + QStringLiteral("/scm");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + QString::fromLatin1(service.toUtf8().toPercentEncoding())
           + QStringLiteral(".console.log");
}

void journal(const QString &root, const QString &service, const QString &event, const QJsonObject &details)
{
    QJsonObject entry = details;
    entry.insert(QStringLiteral("service"), service);
    entry.insert(QStringLiteral("event"), event);
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(Journal(root).append(QStringLiteral("scm"), entry));
}

}  // namespace vplat::scmdb
