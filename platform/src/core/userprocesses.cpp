#include "vplat/userprocesses.h"

#include "vplat/childprograms.h"
#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/journal.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

namespace vplat {

UserProcesses::UserProcesses(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

bool UserProcesses::createAsUser(const UserToken &token, const QString &application, const QString &commandLine,
                                 const QString &currentDirectory, quint32 creationFlags, const StartupInfo &startup,
                                 qint64 *pid)
{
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
    qint64 started = -1;
    const bool ok = resolved.ok && QProcess::startDetached(resolved.program, resolved.arguments, currentDirectory, &started);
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
    if (ok)
        entry.insert(QStringLiteral("childPid"), started);
    Journal(m_hostRoot).append(QStringLiteral("processes"), entry);
    if (!ok) {
        setLastError(ErrorFileNotFound);
        return false;
    }
    if (pid)
        *pid = started;
    return true;
}

}  // namespace vplat
