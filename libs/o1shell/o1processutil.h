#pragma once

#include "vplat/userprocesses.h"
#include "vplat/usertoken.h"

#include <QString>

// Processes started inside a user's logon session. No state; any thread.
class O1ProcessUtil {
public:
    O1ProcessUtil() = delete;

    // What a started process is known by: its id and its handle, signalled when it ends.
    // The caller closes the handle when done with it.
    struct ProcessInformation {
        qint64 processId = 0;
        vplat::ProcessHandle process;
    };

    // Runs "cmd.exe /C <command>" as the token's user, hidden, in the folder. Refused
    // (false and a warning) when " /C" and the command pass 259 characters, the folder
    // passes 259, or the command holds a character cmd would read as more than one
    // command or as a variable (& | < > ^ % " or a line break). Only the program's name
    // is logged.
    [[nodiscard]] static bool startElevatedUserProcess(const vplat::UserToken &token, const QString &command,
                                                       const QString &currentFolder,
                                                       ProcessInformation &processInformation);
    // Runs the program of the system folder as the token's user, hidden, in the folder,
    // with the arguments as its command line: no command interpreter stands between, so
    // nothing in the arguments can start another command. Only the program's name is
    // logged.
    [[nodiscard]] static bool startSystemUserProcess(const vplat::UserToken &token, const QString &program,
                                                     const QString &arguments, const QString &currentFolder,
                                                     ProcessInformation &processInformation);
};
