/*
 * Starts a child program with an environment that names the token's user and hands back a handle
 * that becomes signalled when the child ends. createAsUser looks for an injected fault, then
 * checks the token and the folder, then resolves the program, spawns it and writes a journal
 * entry. An event made before the spawn links the two sides: a detached thread waits for the child
 * and sets it, while the caller's ProcessHandle holds a copy. The token supplies names only; the
 * spawn itself does not switch accounts.
 */
#include "vplat/userprocesses.h"

#include "vplat/childprograms.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

namespace vplat {

namespace {

// The agent's environment with the user's names and folders.
QStringList userEnvironment(const QString &hostRoot, const UserToken &token)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With a root of /srv/host and the user anna, LOCALAPPDATA becomes
    // /srv/host/Users/anna/AppData/Local. Inherited variables of the same names are replaced.
    const QString profile = hostRoot + QStringLiteral("/Users/") + token.userName();
    environment.insert(QStringLiteral("USERNAME"), token.userName());
    environment.insert(QStringLiteral("USERDOMAIN"), token.domain());
    environment.insert(QStringLiteral("USERPROFILE"), profile);
    environment.insert(QStringLiteral("LOCALAPPDATA"), profile + QStringLiteral("/AppData/Local"));
    return environment.toStringList();
}

// Starts the program detached from the agent's output, in a session of its own; a thread
// of the layer reaps it and sets the event when it ends. 0 when it did not start.
qint64 spawnDetached(const QString &program, const QStringList &arguments, const QString &folder,
                     const QStringList &environment, Event ended)
{
    std::vector<QByteArray> argBytes;
    argBytes.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments)
        argBytes.push_back(argument.toLocal8Bit());
    // argv borrows the buffers of argBytes, so argBytes must stay alive and unchanged until
    // posix_spawn returns. The same holds for envp and envBytes.
    std::vector<char *> argv;
    for (QByteArray &bytes : argBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envBytes;
    for (const QString &entry : environment)
        envBytes.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &bytes : envBytes)
        envp.push_back(bytes.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const QByteArray folderBytes = QFile::encodeName(folder);
    // An empty folder leaves the child in the agent's working directory.
    if (!folder.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, folderBytes.constData());
    // The new session keeps terminal signals meant for the agent's process group, such as Ctrl+C,
    // away from the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program has to be a path already. It returns the error
    // number instead of setting errno.
    const int rc = posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return 0;
    // Without waitpid the ended child would stay a zombie. The thread holds its own copies of pid
    // and event, so it does not depend on the locals of this call. The exit status is dropped.
    std::thread([pid, ended]() mutable {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A made event takes the set; the waiter's handle is a copy of it.
        static_cast<void>(ended.set());
    }).detach();
    return qint64(pid);
}

}  // namespace

UserProcesses::UserProcesses(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

bool UserProcesses::createAsUser(const UserToken &token, const QString &application, const QString &commandLine,
                                 const QString &currentDirectory, quint32 creationFlags, const StartupInfo &startup,
                                 ProcessHandle *process)
{
    // Gives "CORP\anna", or just "anna" without a domain. An invalid token gives an empty name,
    // and the fault lookup still runs with it.
    const QString user = token.isValid() ? (token.domain().isEmpty() ? token.userName()
                                                                     : token.domain() + QLatin1Char('\\') + token.userName())
                                         : QString();
    if (const auto code = Faults(m_hostRoot).take(QStringLiteral("userProcesses"), QStringLiteral("createAsUser"),
                                                  {{QStringLiteral("user"), user}})) {
        setLastError(Win32Error(*code));
        return false;
    }
    if (!token.isValid()) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    if (!currentDirectory.isEmpty() && !QFileInfo(currentDirectory).isDir()) {
        setLastError(ErrorDirectory);
        return false;
    }
    const QStringList arguments = QProcess::splitCommand(commandLine);
    const ChildPrograms programs;
    const ChildPrograms::Resolved resolved = programs.resolve(application, arguments);
    // Manual reset, so the end stays visible to every waiter and to waits begun later; an
    // auto-reset event would be used up by the first wait.
    const Event ended = Event::create(true, false);
    const qint64 started =
        resolved.ok ? spawnDetached(resolved.program, resolved.arguments, currentDirectory,
                                    userEnvironment(QDir::cleanPath(m_hostRoot), token), ended)
                    : 0;
    // Written for failed starts too, but not for calls refused by the checks above. creationFlags
    // and the hidden state are only recorded; the spawn does not use them.
    QJsonObject entry{{QStringLiteral("program"), application},
                      {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                      {QStringLiteral("commandLine"), commandLine},
                      {QStringLiteral("folder"), currentDirectory},
                      {QStringLiteral("user"), user},
                      {QStringLiteral("creationFlags"), qint64(creationFlags)},
                      {QStringLiteral("hidden"), startup.useShowWindow && startup.showWindow == SwHide},
                      {QStringLiteral("resolved"), resolved.ok ? resolved.program : QString()}};
    if (!resolved.ok)
        entry.insert(QStringLiteral("error"), resolved.error);
    if (started > 0)
        entry.insert(QStringLiteral("childPid"), started);
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(Journal(m_hostRoot).append(QStringLiteral("processes"), entry));
    // A program that could not be resolved and one that could not be spawned both give 0 here, and
    // so the same error.
    if (started <= 0) {
        setLastError(ErrorFileNotFound);
        return false;
    }
    // The child runs whether or not the caller asked for a handle.
    if (process)
        *process = ProcessHandle(ended, started);
    return true;
}

}  // namespace vplat
