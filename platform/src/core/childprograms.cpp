/*
 * Turns the name of a Windows program into something this host can run, starts it and records the
 * attempt in the journal. start() and startDetached() both begin with resolve(), which tries an
 * executable absolute path, then the mapping in programs.json, then the cmd.exe mapping for batch
 * files. Without a host root only the first of these can succeed. recordStart() also writes the
 * attempts that could not be resolved.
 */
#include "vplat/childprograms.h"

#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"
#include "vplat/journal.h"
#include "vplat/statefiles.h"
#include "vplat/threadjoin.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtDebug>

namespace vplat {

namespace {

QString baseName(const QString &program)
{
    // Both separators count, since Windows and Linux paths arrive here. With neither, both
    // searches give -1, so cut + 1 is 0 and the whole name stays.
    const int cut = qMax(program.lastIndexOf(QLatin1Char('/')), program.lastIndexOf(QLatin1Char('\\')));
    return program.mid(cut + 1);
}

bool findMapping(const QString &root, const QString &program, QString *target, QStringList *prefix)
{
    const QJsonObject programs = StateFiles(root).read(ChildPrograms::fileName()).value(QStringLiteral("programs")).toObject();
    const QString wanted = ChildPrograms::normalName(program);
    // Keys are compared in normal form, so a direct lookup by key would miss "MsiExec.EXE" when
    // "msiexec" is wanted. If several keys share a normal form, the first one in the object's
    // order decides.
    for (auto it = programs.constBegin(); it != programs.constEnd(); ++it) {
        if (ChildPrograms::normalName(it.key()) != wanted)
            continue;
        const QJsonObject entry = it.value().toObject();
        QString path = entry.value(QStringLiteral("program")).toString();
        // A matching entry without a program ends the search; later keys are not tried.
        if (path.isEmpty())
            return false;
        // A relative program lies under the host root (test stubs in bin/).
        if (QDir::isRelativePath(path))
            path = QDir::cleanPath(root + QLatin1Char('/') + path);
        *target = path;
        // resolve() passes the same list to a second lookup, so old content must not remain.
        prefix->clear();
        const QJsonArray args = entry.value(QStringLiteral("prefix")).toArray();
        for (const QJsonValue &arg : args)
            *prefix << arg.toString();
        return true;
    }
    return false;
}

}  // namespace

// "MsiExec.EXE", "msiexec" and "C:\Windows\System32\msiexec.exe" name the same program.
QString ChildPrograms::normalName(const QString &program)
{
    // Trimming and lowering come before the suffix test, so "Setup.EXE " also loses its suffix and
    // becomes "setup".
    QString name = baseName(program).trimmed().toLower();
    if (name.endsWith(QLatin1String(".exe")))
        name.chop(4);
    return name;
}

QStringList ChildPrograms::stubbedProgramNames()
{
    // msiexec stands here without its suffix, so compare these names through normalName().
    return {QStringLiteral("powershell.exe"), QStringLiteral("msiexec"),       QStringLiteral("ipconfig.exe"),
            QStringLiteral("shutdown.exe"),   QStringLiteral("cmd.exe"),       QStringLiteral("ConfigurationTool.exe"),
            QStringLiteral("setup.exe"),      QStringLiteral("msra.exe"),      QStringLiteral("regsvr32.exe")};
}

QString ChildPrograms::fileName()
{
    return QStringLiteral("programs.json");
}

ChildPrograms::Resolved ChildPrograms::resolve(const QString &program, const QStringList &arguments) const
{
    Resolved r;
    const QFileInfo direct(program);
    // A Linux path that is not an executable file is not rejected here; its last part can still
    // match a mapping below.
    if (program.startsWith(QLatin1Char('/')) && direct.isFile() && direct.isExecutable()) {
        r.ok = true;
        r.program = program;
        r.arguments = arguments;
        return r;
    }
    const QString root = Host::instance().hostRoot();
    QString target;
    QStringList prefix;
    if (!root.isEmpty() && findMapping(root, program, &target, &prefix)) {
        r.ok = true;
        r.program = target;
        // The configured prefix comes before the caller's arguments: prefix x with arguments a and
        // b runs the target with x a b.
        r.arguments = prefix + arguments;
        return r;
    }
    // A mapping for the script itself has already been tried. Otherwise "C:\t\run.bat" with
    // argument 1 runs the cmd.exe target with its prefix, then /c, C:\t\run.bat and 1. The script
    // path is passed on unchanged.
    const QString lower = program.toLower();
    if ((lower.endsWith(QLatin1String(".cmd")) || lower.endsWith(QLatin1String(".bat"))) && !root.isEmpty()
        && findMapping(root, QStringLiteral("cmd.exe"), &target, &prefix)) {
        r.ok = true;
        r.program = target;
        r.arguments = prefix + QStringList{QStringLiteral("/c"), program} + arguments;
        return r;
    }
    r.error = QStringLiteral("no program configured for %1").arg(program);
    return r;
}

void ChildPrograms::start(QProcess &process, const QString &program, const QStringList &arguments,
                          QIODevice::OpenMode mode) const
{
    const Resolved r = resolve(program, arguments);
    // Written before the launch, so no process id is known yet; -1 keeps childPid out of the
    // entry. The entry shows what was resolved, not that it ran.
    recordStart(program, arguments, process.workingDirectory(), QString(), r, -1);
    if (r.ok) {
        process.setProgram(r.program);
        process.setArguments(r.arguments);
    } else {
        qWarning().noquote() << "platform:" << r.error;
        setLastError(ErrorFileNotFound);
        // The process is started even when nothing was resolved, so that the caller sees the usual
        // QProcess failure. If the Linux search path has a program of that name, such as shutdown,
        // the program is left empty so that the start fails instead of running the Linux tool.
        const bool linuxHasIt = !QStandardPaths::findExecutable(program).isEmpty();
        process.setProgram(linuxHasIt ? QString() : program);
        process.setArguments(arguments);
    }
    traceBeforeChildStart();
    process.start(mode);
}

bool ChildPrograms::startDetached(const QString &program, const QStringList &arguments,
                                  const QString &workingDirectory, qint64 *pid) const
{
    const Resolved r = resolve(program, arguments);
    if (!r.ok) {
        qWarning().noquote() << "platform:" << r.error;
        // Nothing is launched here, unlike in start(), but the attempt still gets its journal
        // entry.
        recordStart(program, arguments, workingDirectory, QString(), r, -1);
        setLastError(ErrorFileNotFound);
        return false;
    }
    qint64 started = -1;
    const bool ok = QProcess::startDetached(r.program, r.arguments, workingDirectory, &started);
    // Recorded after the launch, so that the entry can carry the child's process id; a failed
    // launch is recorded without one.
    recordStart(program, arguments, workingDirectory, QString(), r, ok ? started : -1);
    if (!ok) {
        qWarning().noquote() << "platform: cannot start" << r.program << "for" << program;
        // An unresolved name and a failed launch give the same error code; only the warning and
        // the journal tell them apart.
        setLastError(ErrorFileNotFound);
        return false;
    }
    if (pid)
        *pid = started;
    return true;
}

void ChildPrograms::recordStart(const QString &program, const QStringList &arguments,
                                const QString &workingDirectory, const QString &user, const Resolved &resolved,
                                qint64 pid) const
{
    // An empty "resolved" goes with an "error" text. A resolved program without childPid comes
    // either from start() or from a detached launch that failed.
    QJsonObject entry{{QStringLiteral("program"), program},
                      {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                      {QStringLiteral("folder"), workingDirectory},
                      {QStringLiteral("user"), user},
                      {QStringLiteral("resolved"), resolved.ok ? resolved.program : QString()}};
    if (!resolved.ok)
        entry.insert(QStringLiteral("error"), resolved.error);
    if (pid > 0)
        entry.insert(QStringLiteral("childPid"), pid);
    // Only the tests read the journal; appendLine warns of an entry it could not add.
    static_cast<void>(Host::instance().journal().append(QStringLiteral("processes"), entry));
}

}  // namespace vplat
