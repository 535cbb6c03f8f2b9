#pragma once

#include "vplat/codes.h"
#include "vplat/usertoken.h"
#include "vplat/wait.h"

#include <QString>

namespace vplat {

constexpr quint32 CreateNoWindow = 0x08000000;
constexpr quint32 NormalPriorityClass = 0x00000020;
constexpr quint32 SwHide = 0;

// What the new process's window is to be (STARTUPINFOW's show-window part).
struct StartupInfo {
    bool useShowWindow = false;
    quint32 showWindow = 1;
};

// The process handle of a started process: waitable, signalled when the process ends.
// Closing it (CloseHandle) leaves the process running.
class ProcessHandle : public WaitHandle {
public:
    ProcessHandle() = default;
    qint64 pid() const { return m_pid; }

private:
    friend class UserProcesses;
    ProcessHandle(const Event &ended, qint64 pid)
        : WaitHandle(ended)
        , m_pid(pid)
    {
    }
    qint64 m_pid = 0;
};

// Processes started as a session's user (CreateProcessAsUserW stand-in). The mapped
// application runs as the agent's own account (no identity changes hands), detached from
// the agent's output, in a session of its own; its arguments are the command line split
// as a command line, and its environment is the agent's with the user's: USERNAME,
// USERDOMAIN, USERPROFILE and LOCALAPPDATA (the user's folders under the host root). The
// intended user, the command line, the folder, the flags and the window go to the journal
// "processes" (as "user", "commandLine", "folder", "creationFlags", "hidden").
class UserProcesses {
public:
    explicit UserProcesses(const QString &hostRoot);

    // false + lastError: ErrorInvalidHandle for a null or closed token, ErrorDirectory
    // for a current folder that is not a folder, ErrorFileNotFound when the application
    // does not resolve or start. Fault point: userProcesses/createAsUser (match "user").
    [[nodiscard]] bool createAsUser(const UserToken &token, const QString &application, const QString &commandLine,
                      const QString &currentDirectory, quint32 creationFlags, const StartupInfo &startup,
                      ProcessHandle *process);

private:
    QString m_hostRoot;
};

}  // namespace vplat
