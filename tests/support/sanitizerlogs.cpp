#include "sanitizerlogs.h"

#include "testbounds.h"
#include "testpaths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace velmora::test {

namespace {

// FOLDER/PREFIX of this process's children, once set.
QString g_childReportPath;

QString appendOption(QString options, const QString &option)
{
    if (!options.isEmpty() && !options.endsWith(QLatin1Char(':')))
        options += QLatin1Char(':');
    return options + option;
}

}  // namespace

QProcessEnvironment withSanitizerReportsIn(QProcessEnvironment environment, const QString &folder,
                                           const QString &prefix)
{
    // Quoted, as the options are separated by colons and blanks. log_exe_name adds the
    // program's name to each file's: the report alone does not say which process wrote it.
    const QString option =
        QStringLiteral("log_path=\"%1/%2\":log_exe_name=1").arg(QDir::cleanPath(folder), prefix);
    for (const char *name : kSanitizerOptionVariables) {
        const QString variable = QString::fromLatin1(name);
        environment.insert(variable, appendOption(environment.value(variable), option));
    }
    return environment;
}

void keepSanitizerReportsOnStderr(QProcessEnvironment &environment)
{
    for (const char *name : kSanitizerOptionVariables) {
        const QString variable = QString::fromLatin1(name);
        environment.insert(variable, appendOption(environment.value(variable), QStringLiteral("log_path=stderr")));
    }
}

void sendChildSanitizerReportsToPhaseFolder(const char *program, const char *testName)
{
    const QByteArray folder = qgetenv(kSanitizerLogsVariable);
    if (folder.isEmpty())
        return;
    // A sanitizer that cannot open its file reports that instead and ends the process.
    if (!QDir().mkpath(QString::fromLocal8Bit(folder))) {
        std::fprintf(stderr, "cannot make the sanitizer report folder %s\n", folder.constData());
        std::exit(1);
    }
    // test_<area> runs the test named by its first argument; the file names the test as
    // <area>-<test>, or <area> alone when the executable runs them all.
    QString prefix = QFileInfo(QString::fromLocal8Bit(program)).fileName();
    if (prefix.startsWith(QLatin1String("test_")))
        prefix = prefix.mid(5);
    if (testName && *testName)
        prefix += QLatin1Char('-') + QString::fromLocal8Bit(testName);
    g_childReportPath = QDir::cleanPath(QString::fromLocal8Bit(folder)) + QLatin1Char('/') + prefix;
    const QProcessEnvironment environment =
        withSanitizerReportsIn(QProcessEnvironment::systemEnvironment(), QString::fromLocal8Bit(folder), prefix);
    for (const char *name : kSanitizerOptionVariables)
        qputenv(name, environment.value(QString::fromLatin1(name)).toLocal8Bit());
}

QString childSanitizerReportsOfOurs(const QString &program, qint64 pid)
{
    if (g_childReportPath.isEmpty())
        return QString();
    // UndefinedBehaviorSanitizer's beside AddressSanitizer's go to a file of their own.
    QStringList files;
    for (const QString &runtime : {QString(), QStringLiteral(".ubsan")}) {
        const QString file = QStringLiteral("%1%2.%3.%4").arg(g_childReportPath, runtime, program).arg(pid);
        if (QFileInfo::exists(file))
            files << file;
    }
    return sanitizerReportsOfOurs(files);
}

QString sanitizerReportsOfOurs(const QStringList &files)
{
    if (files.isEmpty())
        return QString();
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(QStringLiteral("sh"), QStringList{sourceDir() + QStringLiteral("/tests/support/sanitizerreports.sh"),
                                                  QStringLiteral("files"), sourceDir()}
                                          + files);
    const bool finished = check.waitForFinished(kChildRunBoundMs);
    const QString output = QString::fromLocal8Bit(check.readAll());
    if (finished && check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0)
        return QString();
    if (finished && check.exitStatus() == QProcess::NormalExit && check.exitCode() == 1)
        return output;
    if (!finished) {
        check.kill();
        check.waitForFinished(kChildRunBoundMs);
    }
    return QStringLiteral("The sanitizer reports %1 could not be checked (%2): %3")
        .arg(files.join(QStringLiteral(", ")),
             finished ? QStringLiteral("exit code %1").arg(check.exitCode()) : check.errorString(), output);
}

}  // namespace velmora::test
