/*
 * Starts hidden processes under a user's token, either through cmd.exe or directly from the system
 * folder. Both public methods check lengths first, then hand the full path of the executable and a
 * separate command line to one shared helper. Success means only that the process was created:
 * nothing here waits for it or looks at its exit code.
 */
#include "o1processutil.h"

#include "o1log.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/userprocesses.h"

#include <QDebug>

namespace {

// CreateProcessAsUserW's command-line and folder buffers: 260 units with their zero.
constexpr qsizetype ProcessPathUnits = 259;

// One such character anywhere refuses the whole command; nothing is escaped or stripped. "a.exe &
// b.exe" is refused for its "&", while an empty command passes.
bool hasCmdMetacharacter(const QString &command)
{
    for (const QChar c : command) {
        if (QStringLiteral("&|<>^%\"\r\n").contains(c))
            return true;
    }
    return false;
}

// Fills processInformation only after the process exists, so a failed start leaves the caller's
// structure as it was.
bool startHidden(const vplat::UserToken &token, const QString &application, const QString &commandLine,
                 const QString &currentFolder, O1ProcessUtil::ProcessInformation &processInformation)
{
    vplat::StartupInfo startup;
    startup.useShowWindow = true;
    startup.showWindow = vplat::SwHide;
    vplat::ProcessHandle process;
    if (!vplat::Host::instance().userProcesses().createAsUser(token, application, commandLine, currentFolder,
                                                              vplat::CreateNoWindow | vplat::NormalPriorityClass,
                                                              startup, &process)) {
        qWarning() << "Failed to start process " << vplat::lastError();
        return false;
    }
    processInformation.processId = process.pid();
    processInformation.process = process;
    return true;
}

}  // namespace

bool O1ProcessUtil::startElevatedUserProcess(const vplat::UserToken &token, const QString &command,
                                             const QString &currentFolder, ProcessInformation &processInformation)
{
    const QString commandLine = QStringLiteral(" /C") + command;
    // The first word only, for the log: "a.exe /x 1" gives "a.exe", which keeps the arguments out
    // of it.
    const QString program = command.trimmed().section(QLatin1Char(' '), 0, 0);
    // The three characters of " /C" count too: a command of 256 makes 259 and passes, one of 257
    // makes 260 and is refused.
    if (commandLine.size() > ProcessPathUnits || currentFolder.size() > ProcessPathUnits) {
        qWarning() << "Command line or folder too long, process not started:" << program;
        return false;
    }
    if (hasCmdMetacharacter(command)) {
        qWarning() << "Command holds characters cmd.exe would run apart, process not started:" << program;
        return false;
    }
    logDebug(0) << "Launch " << program << " Current Dir: " << currentFolder;
    if (!startHidden(token, vplat::Host::instance().files().systemFolder() + QStringLiteral("\\cmd.exe"), commandLine,
                     currentFolder, processInformation))
        return false;
    logDebug(0) << "started cmd.exe which should start msra.exe";
    return true;
}

bool O1ProcessUtil::startSystemUserProcess(const vplat::UserToken &token, const QString &program,
                                           const QString &arguments, const QString &currentFolder,
                                           ProcessInformation &processInformation)
{
    // The program's path is passed apart from the command line, so the arguments alone may take
    // all 259 characters. They are not searched for cmd's special characters, as no cmd.exe reads
    // them here.
    if (arguments.size() > ProcessPathUnits || currentFolder.size() > ProcessPathUnits) {
        qWarning() << "Command line or folder too long, process not started:" << program;
        return false;
    }
    logDebug(0) << "Launch " << program << " Current Dir: " << currentFolder;
    if (!startHidden(token, vplat::Host::instance().files().systemFolder() + QLatin1Char('\\') + program, arguments,
                     currentFolder, processInformation))
        return false;
    logDebug(0) << "started " << program;
    return true;
}
