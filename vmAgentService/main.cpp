#include "vmagentservice.h"

#include "o1log.h"
#include "o1velmoraagentservice.h"

#include "vplat/host.h"
#include "vplat/files.h"

#include <QStringList>
#include <QtDebug>

#include <memory>

namespace {

const QString kFolderName = QStringLiteral("\\VelmoraAgent");
// Stands for an entry of the command line that may carry a token or a password.
const QString kMasked = QStringLiteral("######");

bool isVerb(const QString &verb, const char *name)
{
    return verb.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// The verbs that act on the installed service and take no values of their own.
bool isToolVerb(const QString &verb)
{
    return isVerb(verb, "--uninstall") || isVerb(verb, "--reinstall") || isVerb(verb, "--install")
           || isVerb(verb, "--restart") || isVerb(verb, "--stop");
}

// The tool verbs but a refused start exit 0 whatever the manager answered: each step logs
// its own failure with the manager's code.
void installAgentService()
{
    // Its result, the failure actions' setting, is logged there.
    static_cast<void>(O1VelmoraAgentService::serviceInstall(vplat::Host::instance().files().moduleFilePath()));
}

void uninstallAgentService()
{
    // The deletion follows a stop that did not end the service as well: the manager
    // deletes a running service once its process has ended.
    static_cast<void>(AgentService::serviceControllerStop());
    static_cast<void>(deleteAgentService());
}

void applyConsoleOptions(const QStringList &arguments, AgentService::StartOptions &options)
{
    const int count = arguments.size();
    if (arguments.contains(QStringLiteral("--unregister")) && count == 3) {
        options.registerTemplate = false;
        options.unregisterAgent = true;
    }
    if (arguments.contains(QStringLiteral("--template")) && count == 7) {
        options.templateUser = arguments.at(4);
        options.templatePassword = arguments.at(6);
        options.registerTemplate = true;
        logDebug(0) << "will register template ...";
    }
    if (arguments.contains(QStringLiteral("--vmregister")) && count == 5) {
        options.authToken = arguments.at(4);
        options.directVMReg = true;
        logDebug(0) << "will register VM ...";
    }
    if (arguments.contains(QStringLiteral("--autoTemplate")) && count == 6) {
        options.authToken = arguments.at(5);
        options.registerTemplate = true;
        logDebug(0) << "will register template ...";
    }
    if (arguments.contains(QStringLiteral("--secureCred")) && count == 7)
        logDebug(0) << "will save secured credentials...";
}

}  // namespace

int main(int argc, char *argv[])
{
    std::unique_ptr<VMAgentService> service(new VMAgentService(kFolderName, argc, argv));

    bool console = false;
    QStringList arguments;
    if (argc >= 2) {
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const QString verb = arguments.at(1).trimmed();

        // Written before the logger exists, so to the console: after any verb that takes
        // values (a start command's token, a console registration's password) only the
        // program and the verb are shown.
        const bool showAll = isToolVerb(verb);
        for (int i = 0; i < qMin(4, argc); ++i)
            logDebug(0) << "Started with arguments" << (i >= 2 && !showAll ? kMasked : arguments.at(i));

        if (isVerb(verb, "--uninstall")) {
            uninstallAgentService();
            return 0;
        }
        if (isVerb(verb, "--reinstall")) {
            uninstallAgentService();
            installAgentService();
            return 0;
        }
        if (isVerb(verb, "--install")) {
            installAgentService();
            return 0;
        }
        if (isVerb(verb, "--restart")) {
            AgentService::serviceControllerRestart(kFolderName, arguments);
            return 0;
        }
        if (isVerb(verb, "--start")) {
            // A start the manager did not take fails the tool: whoever ran it (an installer)
            // would otherwise wait for a service that never comes.
            return AgentService::serviceControllerStart(arguments) == O1VelmoraAgentService::StartRefused ? 1 : 0;
        }
        if (isVerb(verb, "--stop")) {
            // A service still running after the stop's bounded waits goes on ending.
            static_cast<void>(AgentService::serviceControllerStop());
            return 0;
        }
        if (!isVerb(verb, "--exec"))
            return 0;
        console = true;
    }

    if (console) {
        service->setConsole(true);
        applyConsoleOptions(arguments, service->options());
    }
    qWarning() << "Agent service process will be starting now";
    if (!service->initialize())
        return 0;
    if (console)
        service->start();
    const int exitCode = service->exec();
    logDebug(0) << "Process exited with retval " << exitCode << " registration lastError: "
                << service->installerResultCode();
    // Closes the log, then reports the service stopped: nothing of this process may
    // overlap the instance a restart starts once it sees the stop.
    service.reset();
    return exitCode;
}
