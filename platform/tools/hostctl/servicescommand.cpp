/*
 * Lists services, prints the full state of one, or sends one a control code, on the host under the
 * context's root. runServices is the way in: it installs that root for the whole process first,
 * because the helpers reach the service control through vplat::Host::instance() and are handed no
 * host. It then picks the subcommand by name and exact argument count and returns the helper's
 * result, 0 for success and 1 for failure. Results go to context.out and messages to context.err.
 */
#include "hostctlcontext.h"

#include "vplat/codes.h"
#include "vplat/hostconfig.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/scm.h"

#include <QStringList>

namespace {

// Four states have names and any other value becomes UNKNOWN. printStatus prints the number beside
// the name, so an unnamed state can still be told there; the list shows the name alone.
QString stateName(quint32 state)
{
    switch (state) {
    case vplat::ServiceStopped:
        return QStringLiteral("STOPPED");
    case vplat::ServiceStartPending:
        return QStringLiteral("START_PENDING");
    case vplat::ServiceStopPending:
        return QStringLiteral("STOP_PENDING");
    case vplat::ServiceRunning:
        return QStringLiteral("RUNNING");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

// Any start type but automatic and on demand becomes OTHER, with the number printed beside it by
// printStatus.
QString startTypeName(quint32 type)
{
    switch (type) {
    case vplat::ServiceAutoStart:
        return QStringLiteral("AUTO_START");
    case vplat::ServiceDemandStart:
        return QStringLiteral("DEMAND_START");
    default:
        return QStringLiteral("OTHER");
    }
}

// Keeps the environment's settings and replaces the host root alone. It must run before a helper
// calls Host::instance(), which takes no root.
void useRoot(const HostCtlContext &context)
{
    vplat::HostConfig config = vplat::HostConfig::fromEnvironment();
    config.hostRoot = context.root;
    vplat::Host::install(config);
}

int printStatus(HostCtlContext &context, const QString &name)
{
    vplat::ServiceControl &scm = vplat::Host::instance().services();
    vplat::ServiceConfig config;
    QString description;
    bool delayed = false;
    vplat::ServiceStatus status;
    qint64 pid = 0;
    // The status is not asked for when the configuration cannot be read. Either failure ends in
    // the same message, before anything is printed to context.out.
    if (!scm.config(name, &config, &description, &delayed) || !scm.status(name, &status, &pid)) {
        context.err << "velmora-hostctl: no service " << name << "\n";
        return 1;
    }
    vplat::FailureActions failure;
    scm.failureActions(name, &failure);
    QStringList actions;
    // Type 1 reads as restart and any other type as none: type 1 with a delay of 5000 gives
    // "restart after 5000 ms". With no actions the failureActions line still appears, with nothing
    // after its label.
    for (const vplat::FailureAction &action : failure.actions)
        actions << QStringLiteral("%1 after %2 ms")
                       .arg(action.type == 1 ? QStringLiteral("restart") : QStringLiteral("none"))
                       .arg(action.delayMs);

    // QString::number gives hexadecimal digits without a prefix, so the 0x is written by hand: a
    // service type of 16 prints as 0x10.
    context.out << "name: " << config.name << "\n"
                << "state: " << stateName(status.currentState) << " (" << status.currentState << ")\n"
                << "controlsAccepted: 0x" << QString::number(status.controlsAccepted, 16) << "\n"
                << "checkPoint: " << status.checkPoint << "\n"
                << "win32ExitCode: " << status.win32ExitCode << "\n"
                << "pid: " << pid << "\n"
                << "displayName: " << config.displayName << "\n"
                << "description: " << description << "\n"
                << "binaryPath: " << config.binaryPath << "\n"
                << "account: " << config.account << "\n"
                << "serviceType: 0x" << QString::number(config.serviceType, 16) << "\n"
                << "startType: " << startTypeName(config.startType) << " (" << config.startType << ")\n"
                << "delayedAutoStart: " << (delayed ? "true" : "false") << "\n"
                << "errorControl: " << config.errorControl << "\n"
                << "dependencies: " << config.dependencies.join(QStringLiteral(", ")) << "\n"
                << "failureResetPeriodSec: " << failure.resetPeriodSec << "\n"
                << "failureActions: " << actions.join(QStringLiteral("; ")) << "\n"
                << "markedForDelete: " << (scm.isMarkedForDelete(name) ? "true" : "false") << "\n";
    return 0;
}

int sendControl(HostCtlContext &context, const QString &name, const QString &codeText)
{
    bool ok = false;
    // The code is read as decimal, so an empty text, a negative number, "0x80" or a value above
    // 4294967295 clears ok and ends in the usage error before a handle is opened.
    const quint32 code = codeText.toUInt(&ok);
    if (!ok)
        return context.usageError(QStringLiteral("services control NAME CODE (a number: 1 stop, 5 shutdown, ...)"));
    vplat::ServiceControl &scm = vplat::Host::instance().services();
    vplat::ServiceHandle manager = scm.openManager(vplat::ScManagerConnect);
    // The access rights are fixed when the handle is opened, so those the control may need are
    // asked for here: stop, status query and user-defined control.
    vplat::ServiceHandle service = scm.openService(manager, name, vplat::ServiceStop | vplat::ServiceQueryStatus
                                                                      | vplat::ServiceUserDefinedControl);
    vplat::ServiceStatus status;
    // An invalid service handle skips the control call, and sent is then false as for a refused
    // control.
    const bool sent = service.isValid() && scm.control(service, code, &status);
    // Read before the two close calls, which could replace the error of the open or the control.
    const vplat::Win32Error error = vplat::lastError();
    scm.close(service);
    scm.close(manager);
    if (!sent) {
        context.err << "velmora-hostctl: control " << code << " of " << name << " failed with " << error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int runServices(HostCtlContext &context, const QStringList &arguments)
{
    useRoot(context);
    // value(0) gives an empty string for an empty list, so a call without a subcommand falls
    // through to the usage error.
    const QString sub = arguments.value(0);
    if (sub == QLatin1String("list") && arguments.size() == 1) {
        vplat::ServiceControl &scm = vplat::Host::instance().services();
        for (const QString &name : scm.serviceNames()) {
            vplat::ServiceStatus status;
            scm.status(name, &status);
            context.out << name << "\t" << stateName(status.currentState) << "\n";
        }
        return 0;
    }
    if (sub == QLatin1String("status") && arguments.size() == 2)
        return printStatus(context, arguments.at(1));
    if (sub == QLatin1String("control") && arguments.size() == 3)
        return sendControl(context, arguments.at(1), arguments.at(2));
    return context.usageError(QStringLiteral("services list | services status NAME | services control NAME CODE"));
}
