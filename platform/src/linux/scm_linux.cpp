/*
 * Runs this process as a service under the Linux service manager. run() checks the launch against
 * the manager's database, starts the service main on a thread of its own and stays in a loop that
 * turns signals into calls of the control handler. Signals and state changes reach that loop
 * through one process-wide pipe. The service main needs a handle from registerControlHandler()
 * before setStatus() accepts a report. The loop ends once a stop has been stored and the service
 * main has returned, in either order. The mutex guards the fields these threads share and is not
 * held while a handler or a database update runs.
 */
#include "vplat/scm.h"

#include "core/scmdatabase.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/faults.h"
#include "vplat/journal.h"
#include "vplat/namedevents.h"

#include <QJsonObject>
#include <QtDebug>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vplat {

namespace {

// Controls arrive as signals; the handler only writes the control code into this pipe and
// the dispatcher thread reads it, so the control handler runs on an ordinary thread.
int g_controlPipe[2] = {-1, -1};

// Written into the pipe to make the dispatcher look at its state again.
constexpr quint32 WakeUp = 0;

// Runs in signal context, so it keeps to write(), which is async-signal-safe. The four bytes of a
// code are far below the size up to which pipe writes are atomic, so codes from several threads do
// not mix. SIGTERM reads as a stop; the real-time signal carries its control code as the signal
// value, so a value of 4 arrives as control 4.
void onControlSignal(int signal, siginfo_t *info, void *)
{
    // The signal may land between a failed call and that code's look at errno, so the value is put
    // back at the end.
    const int savedErrno = errno;
    const quint32 code = signal == SIGTERM ? ServiceControlStop : quint32(info ? info->si_value.sival_int : 0);
    // A signal value of 0 is dropped here: the loop would take it for WakeUp.
    if (code != WakeUp && g_controlPipe[1] >= 0) {
        ssize_t rc;
        do {
            rc = ::write(g_controlPipe[1], &code, sizeof(code));
        } while (rc < 0 && errno == EINTR);
    }
    errno = savedErrno;
}

// Callers change the state under the lock first and wake afterwards. The loop tests its flags and
// then blocks in read(), so a wake-up sent before the change could be used up too early and leave
// it asleep.
void wake()
{
    if (g_controlPipe[1] < 0)
        return;
    const quint32 code = WakeUp;
    ssize_t rc;
    do {
        rc = ::write(g_controlPipe[1], &code, sizeof(code));
    } while (rc < 0 && errno == EINTR);
}

// Blocks the thread that reported the stop, and only when an event of that name exists. The wait
// is bounded by HoldAfterStoppedMs; running out of time costs a warning, not the report.
void holdAfterStopped(const QString &service)
{
    const QString event = ServiceDispatcher::holdAfterStoppedEvent(service);
    NamedEvents &events = Host::instance().namedEvents();
    if (events.exists(event) && !events.waitSet(event, ServiceDispatcher::HoldAfterStoppedMs))
        qWarning().noquote() << "platform: the hold after the stop of" << service << "was never released";
}

}  // namespace

// State of one run. run() resets it at the start, except for nextHandle.
struct ServiceDispatcher::Private {
    std::mutex lock;
    bool running = false;
    QString serviceName;
    QString root;
    QString launchId;
    ControlHandlerFn handler;
    quint64 handle = 0;
    // Goes on counting across runs and registrations, so an old handle does not match a later one.
    // A handle of 0 means that none is registered.
    quint64 nextHandle = 0x5C0001;
    bool stoppedReported = false;
    bool mainReturned = false;
};

ServiceDispatcher::ServiceDispatcher()
    : d(new Private)
{
}

ServiceDispatcher::~ServiceDispatcher() = default;

const char *ServiceDispatcher::serviceVariable()
{
    return "VELMORA_SCM_SERVICE";
}

const char *ServiceDispatcher::launchVariable()
{
    return "VELMORA_SCM_LAUNCH";
}

QString ServiceDispatcher::holdAfterStoppedEvent(const QString &serviceName)
{
    return QStringLiteral("Global\\VelmoraScmHoldAfterStopped\\") + serviceName;
}

// Blocks the calling thread for the life of the service. False means the service main was not
// started, with the reason in the last error.
bool ServiceDispatcher::run(const QString &serviceName, ServiceMainFn serviceMain)
{
    const QString launchedAs = qEnvironmentVariable(serviceVariable());
    const QString launchId = qEnvironmentVariable(launchVariable());
    const QString root = scmdb::hostRoot();
    const QJsonObject all = root.isEmpty() ? QJsonObject() : scmdb::services(root);
    const QString key = scmdb::findKey(all, serviceName);
    // The environment alone is not enough: the database record must carry the same launch id,
    // which turns away a process started by hand or left over from an earlier launch.
    if (launchId.isEmpty() || key.isEmpty() || launchedAs.compare(serviceName, Qt::CaseInsensitive) != 0
        || all.value(key).toObject().value(QStringLiteral("launchId")).toString() != launchId) {
        setLastError(ErrorFailedServiceControllerConnect);
        return false;
    }
    {
        // Claimed before the slower steps, so a second run() on this object fails here instead of
        // replacing the pipe under the first. Each failure below has to give the claim back.
        std::lock_guard<std::mutex> locker(d->lock);
        if (d->running) {
            setLastError(ErrorServiceAlreadyRunning);
            return false;
        }
        d->running = true;
        d->serviceName = key;
        d->root = root;
        d->launchId = launchId;
        d->handler = nullptr;
        d->handle = 0;
        d->stoppedReported = false;
        d->mainReturned = false;
    }

    QStringList taken;
    if (!scmdb::takeArguments(root, launchId, key, &taken)) {
        const Win32Error error = lastError();
        std::lock_guard<std::mutex> locker(d->lock);
        d->running = false;
        setLastError(error);
        return false;
    }
    // The service's own name comes first, as Windows passes it to a service main: taken arguments
    // "-v" give {key, "-v"}.
    const QStringList arguments = QStringList{key} + taken;

    // Made before the signal handlers are installed, so the first signal already finds a pipe.
    // O_CLOEXEC keeps both ends out of programs the service starts.
    if (::pipe2(g_controlPipe, O_CLOEXEC) != 0) {
        std::lock_guard<std::mutex> locker(d->lock);
        d->running = false;
        setLastError(ErrorNotEnoughMemory);
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = onControlSignal;
    // SA_SIGINFO brings the signal value with the control code; SA_RESTART lets many interrupted
    // system calls resume instead of failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction previousTerm {};
    struct sigaction previousControl {};
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGRTMIN, &action, &previousControl);

    // The runner recorded this process as it launched it, and every status report records
    // it again: a record that did not land here is made good by the first report.
    if (!scmdb::update(root, [&](QJsonObject &services) {
            QJsonObject record = services.value(key).toObject();
            if (record.value(QStringLiteral("launchId")).toString() != launchId)
                return false;
            scmdb::recordProcess(record, scmdb::kPid, scmdb::kPidStart, qint64(::getpid()));
            services.insert(key, record);
            return true;
        }))
        qWarning().noquote() << "platform: the process of" << key << "was not recorded at its start (error"
                             << lastError() << ")";

    // The service main usually blocks until it is told to stop, so it cannot share the thread that
    // delivers the stop.
    std::thread mainThread([this, serviceMain, arguments] {
        serviceMain(arguments);
        {
            std::lock_guard<std::mutex> locker(d->lock);
            d->mainReturned = true;
        }
        wake();
    });

    for (;;) {
        {
            std::lock_guard<std::mutex> locker(d->lock);
            // Both are needed. A service main that returns early leaves the loop running, so the
            // control handler can still report the stop later.
            if (d->stoppedReported && d->mainReturned)
                break;
        }
        quint32 code = WakeUp;
        const ssize_t n = ::read(g_controlPipe[0], &code, sizeof(code));
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof(code)))
            break;
        if (code == WakeUp)
            continue;
        // Copied under the lock but called without it: a handler normally calls setStatus(), which
        // takes the same non-recursive mutex. A control that comes before a handler is registered
        // has no effect.
        ControlHandlerFn handler;
        {
            std::lock_guard<std::mutex> locker(d->lock);
            handler = d->handler;
        }
        if (handler)
            handler(code);
    }
    // The thread may still be inside wake() after setting mainReturned, so it has to end before
    // the pipe is closed.
    mainThread.join();

    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGRTMIN, &previousControl, nullptr);
    // The globals go back to -1 before the close, so a later wake() finds no pipe rather than a
    // number that may by then belong to another file.
    const int readEnd = g_controlPipe[0];
    const int writeEnd = g_controlPipe[1];
    g_controlPipe[0] = g_controlPipe[1] = -1;
    ::close(readEnd);
    ::close(writeEnd);

    std::lock_guard<std::mutex> locker(d->lock);
    d->running = false;
    d->handler = nullptr;
    d->handle = 0;
    return true;
}

quint64 ServiceDispatcher::registerControlHandler(const QString &serviceName, ControlHandlerFn handler)
{
    std::lock_guard<std::mutex> locker(d->lock);
    if (!d->running) {
        setLastError(ErrorFailedServiceControllerConnect);
        return 0;
    }
    if (serviceName.compare(d->serviceName, Qt::CaseInsensitive) != 0) {
        setLastError(ErrorServiceDoesNotExist);
        return 0;
    }
    d->handler = std::move(handler);
    // A new registration replaces the handler and retires the earlier handle: after 0x5C0001 comes
    // 0x5C0002, and setStatus() then refuses the first.
    d->handle = d->nextHandle++;
    return d->handle;
}

// True means that the report is stored in the record of this very launch. The journal entry and
// the end of the loop follow only after that.
bool ServiceDispatcher::setStatus(quint64 statusHandle, const ServiceStatus &status)
{
    QString root;
    QString key;
    QString launchId;
    {
        std::lock_guard<std::mutex> locker(d->lock);
        if (statusHandle == 0 || statusHandle != d->handle) {
            setLastError(ErrorInvalidHandle);
            return false;
        }
        root = d->root;
        key = d->serviceName;
        launchId = d->launchId;
    }
    if (const auto code = Host::instance().faults().take(
            QStringLiteral("scm"), QStringLiteral("setServiceStatus"),
            {{QStringLiteral("service"), key}, {QStringLiteral("state"), status.currentState}})) {
        setLastError(Win32Error(*code));
        return false;
    }
    // Tells a completed update that wrote the report from one that found another launch's record
    // and left it alone.
    bool ours = false;
    const bool stored = scmdb::update(root, [&](QJsonObject &services) {
        QJsonObject record = services.value(key).toObject();
        if (record.value(QStringLiteral("launchId")).toString() != launchId)
            return false;
        ours = true;
        record.insert(QStringLiteral("status"), scmdb::statusToJson(status));
        scmdb::recordProcess(record, scmdb::kPid, scmdb::kPidStart, qint64(::getpid()));
        services.insert(key, record);
        return true;
    });
    // A report the manager did not keep was not made: a stop that is not stored reads as a
    // crash once the process is gone, and the service says so or tries again.
    if (!stored) {
        qWarning().noquote() << "platform: the status" << status.currentState << "of" << key
                             << "was not stored (error" << lastError() << ")";
        return false;
    }
    if (!ours) {
        // The manager's record belongs to another launch: this handle no longer names it.
        setLastError(ErrorInvalidHandle);
        return false;
    }
    scmdb::journal(root, key, QStringLiteral("status"),
                   {{QStringLiteral("state"), qint64(status.currentState)},
                    {QStringLiteral("controlsAccepted"), qint64(status.controlsAccepted)},
                    {QStringLiteral("checkPoint"), qint64(status.checkPoint)},
                    {QStringLiteral("waitHint"), qint64(status.waitHint)}});
    // The stop is stored before the loop hears of it, so run() does not return on a stop the
    // manager has not got. The wake-up precedes the hold because the hold may block this thread
    // for a while.
    if (status.currentState == ServiceStopped) {
        {
            std::lock_guard<std::mutex> locker(d->lock);
            d->stoppedReported = true;
        }
        wake();
        holdAfterStopped(key);
    }
    return true;
}

}  // namespace vplat
