#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>

class QProcess;

namespace vplat {

// Windows program names ("powershell.exe", "msiexec", "shutdown.exe", ...) mapped to the
// programs configured in the host's programs.json. Resolution order:
//   1. an absolute path to an existing executable file runs as is;
//   2. the base name, without case and with or without ".exe", found in programs.json →
//      that program with its prefix arguments before the caller's;
//   3. a ".cmd"/".bat" script → the "cmd.exe" mapping with "/c" and the script's path;
//   4. otherwise unresolved: the start fails with "no program configured for <name>".
// Every start (attached, detached) is appended to the journal "processes" with the
// Windows program name, arguments, working folder and user.
class ChildPrograms {
public:
    struct Resolved {
        bool ok = false;
        QString program;
        QStringList arguments;
        QString error;
    };

    Resolved resolve(const QString &program, const QStringList &arguments) const;

    // Sets program and arguments on the caller's QProcess and starts it. An unresolved
    // name is started as given, after the layer's warning, so QProcess reports
    // FailedToStart; should a Linux program carry that name, no program is set at all,
    // so the start still fails and nothing of the real machine runs.
    void start(QProcess &process, const QString &program, const QStringList &arguments,
               QIODevice::OpenMode mode = QIODevice::ReadWrite) const;

    // false + lastError 2 when unresolved or when the start failed.
    [[nodiscard]] bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDirectory = {},
                       qint64 *pid = nullptr) const;

    // The journal record of a start made by another facility (for example a process
    // started on behalf of a user).
    void recordStart(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                     const QString &user, const Resolved &resolved, qint64 pid) const;

    // The key under which a program name is compared: base name, lower case, no ".exe".
    static QString normalName(const QString &program);
    // The Windows programs the agent starts, which a stubbed host maps to velmora-progstub.
    static QStringList stubbedProgramNames();
    static QString fileName();   // "programs.json"
};

}  // namespace vplat
