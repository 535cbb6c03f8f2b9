#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace vplat {

// --- Access rights asked for when opening the manager and services ---------------------
constexpr quint32 ScManagerConnect = 0x0001;
constexpr quint32 ScManagerCreateService = 0x0002;
constexpr quint32 ScManagerAllAccess = 0xF003F;
constexpr quint32 ServiceQueryConfig = 0x0001;
constexpr quint32 ServiceChangeConfig = 0x0002;
constexpr quint32 ServiceQueryStatus = 0x0004;
constexpr quint32 ServiceStart = 0x0010;
constexpr quint32 ServiceStop = 0x0020;
constexpr quint32 ServiceUserDefinedControl = 0x0100;
constexpr quint32 ServiceDelete = 0x10000;
constexpr quint32 ServiceAllAccess = 0xF01FF;

struct ServiceStatus {
    quint32 serviceType = 0x10;
    quint32 currentState = 0;
    quint32 controlsAccepted = 0;
    quint32 win32ExitCode = 0;
    quint32 serviceSpecificExitCode = 0;
    quint32 checkPoint = 0;
    quint32 waitHint = 0;
};

using ServiceMainFn = std::function<void(const QStringList &arguments)>;   // arguments[0] = service name
using ControlHandlerFn = std::function<void(quint32 control)>;

// The service process's side of the service control manager.
//
// A service process is launched by velmora-scm-runner with the service name and a launch
// id in its environment. run() checks both against the service database (a process
// started any other way fails with 1063, as a console process does on Windows), runs the
// service main function on a thread of its own with the start arguments (service name
// first), and calls the control handler on the calling thread for every control the
// manager delivers: SIGTERM is SERVICE_CONTROL_STOP, SIGRTMIN with a queued value is the
// control code of that value. It returns once the service reported STOPPED and the
// service main function returned. Start arguments that are there and do not read fail
// run() with the read's error and stay where they are: the service main function never
// runs without them. Fault point: scm/readStartArguments (match "service").
class ServiceDispatcher {
public:
    ServiceDispatcher();
    ~ServiceDispatcher();

    [[nodiscard]] bool run(const QString &serviceName, ServiceMainFn serviceMain);
    // 0 + lastError 1063 outside a running dispatcher, 1060 for another service's name.
    quint64 registerControlHandler(const QString &serviceName, ControlHandlerFn handler);
    // false + lastError 6 for a handle that registerControlHandler did not return.
    // Fault point: scm/setServiceStatus (match "state").
    [[nodiscard]] bool setStatus(quint64 statusHandle, const ServiceStatus &status);

    static const char *serviceVariable();   // environment: the service name
    static const char *launchVariable();    // environment: the launch id

    // A named event that, while it exists and is not set, holds the service's process in
    // setStatus right after its STOPPED report, at most HoldAfterStoppedMs: a process
    // may still be ending after its last report, and a test creates the event to see what
    // the manager and the next instance make of one that does.
    static QString holdAfterStoppedEvent(const QString &serviceName);
    static constexpr int HoldAfterStoppedMs = 120000;

    ServiceDispatcher(const ServiceDispatcher &) = delete;
    ServiceDispatcher &operator=(const ServiceDispatcher &) = delete;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

struct ServiceConfig {
    QString name;
    QString displayName;
    QString binaryPath;
    QString account;
    QString password;       // checked for presence only; never stored
    QStringList dependencies;
    quint32 serviceType = 0x10;
    quint32 startType = 2;
    quint32 errorControl = 1;
};

struct FailureAction {
    quint32 type = 0;       // 0 none, 1 restart
    quint32 delayMs = 0;
};

struct FailureActions {
    quint32 resetPeriodSec = 0;
    QList<FailureAction> actions;
};

// A manager or service handle; a copy refers to the same open handle until closed.
class ServiceHandle {
public:
    bool isValid() const { return m_kind != Kind::None; }
    bool isManager() const { return m_kind == Kind::Manager; }
    QString serviceName() const { return m_name; }

private:
    friend class ServiceControl;
    enum class Kind { None, Manager, Service };
    Kind m_kind = Kind::None;
    QString m_name;
    quint32 m_access = 0;
};

// The tool side of the service control manager. The service database is scm.json in the
// host root, shared by every process of the host (tools, the service, velmora-hostctl);
// "TermService" and "Winmgmt" are seeded as running services without a process. Every
// failing call sets the last error (and returns false or an invalid handle). Fault
// points: scm/<operation> with "service" in the match where a service is named, and
// scm/readProcessStat (match "pid"): the manager's read of a process's /proc/PID/stat,
// which tells whether a live pid is still the process that started then, fails (any code)
// as it does with no handles left or under a /proc that hides other users' processes
// (ErrorFileNotFound); scm/signalProcess (match "pid"): the manager's look at whether the
// pid exists answers ErrorAccessDenied as for a process of another account, any other
// code as for a pid that names no process.
class ServiceControl {
public:
    ServiceHandle openManager(quint32 access);
    ServiceHandle openService(const ServiceHandle &manager, const QString &name, quint32 access);   // 1060
    ServiceHandle createService(const ServiceHandle &manager, const ServiceConfig &config, quint32 access);   // 1073
    [[nodiscard]] bool setDescription(const ServiceHandle &service, const QString &text);
    [[nodiscard]] bool setDelayedAutoStart(const ServiceHandle &service, bool delayed);
    [[nodiscard]] bool setFailureActions(const ServiceHandle &service, const FailureActions &actions);
    // Launches velmora-scm-runner (found beside the running executable), which launches the
    // service's binary. The arguments reach the service through a file only its owner can
    // read, never through a command line or the environment. 1056 when running.
    [[nodiscard]] bool start(const ServiceHandle &service, const QStringList &arguments);
    // 1062 not active; 1061 control not accepted in the current state.
    [[nodiscard]] bool control(const ServiceHandle &service, quint32 control, ServiceStatus *status);
    bool queryStatus(const ServiceHandle &service, ServiceStatus *status);
    // Deleted at once when no process runs, else marked and deleted once it ended; 1072
    // when already marked.
    [[nodiscard]] bool remove(const ServiceHandle &service);
    void close(ServiceHandle &handle);

    // Read-only views for tools and tests.
    QStringList serviceNames() const;
    bool config(const QString &name, ServiceConfig *config, QString *description = nullptr,
                bool *delayedAutoStart = nullptr) const;
    bool failureActions(const QString &name, FailureActions *actions) const;
    bool status(const QString &name, ServiceStatus *status, qint64 *pid = nullptr) const;
    bool isMarkedForDelete(const QString &name) const;

    static QString databaseFileName();   // "scm.json"
    static QString runnerProgramName();  // "velmora-scm-runner"

private:
    static bool checkService(const ServiceHandle &service, quint32 access);
};

// The process that stands between the manager and one launch of a service: it starts the
// service binary, records its process id, waits for it, records its end and applies the
// failure actions (delays through the process's time scale) when the service ended
// without reporting STOPPED. velmora-scm-runner is a thin shell around it. A record of the
// end or of a restart that the database refused is made again, as vplat/retry.h says.
// Fault point: scm/recordRunner (match "service", "step": "end" or "restart"), a refusal
// of that record.
class ServiceRunner {
public:
    static int run(const QString &serviceName, const QString &launchId);
};

}  // namespace vplat
