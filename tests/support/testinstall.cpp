/*
 * Gives a test its own installation to work with. The constructor makes the install and host root
 * folders, install() fills the first from the build folder through CMake, writePlatformIni()
 * writes the settings there, and run() starts a program and collects its output and exit. Both
 * waits for a process to end go through waitForExit().
 */
#include "testinstall.h"

#include "testpaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>

TestInstall::TestInstall()
{
    if (m_dir.isValid()) {
        QDir().mkpath(installDir());
        QDir().mkpath(hostRoot());
        m_dir.addHostRoot(hostRoot());
    }
}

bool TestInstall::install(QString *error)
{
    QProcess installer;
    installer.setProcessChannelMode(QProcess::MergedChannels);
    installer.start(QStringLiteral(VELMORA_CMAKE_COMMAND),
                    {QStringLiteral("--install"), velmora::test::buildDir(), QStringLiteral("--prefix"),
                     installDir()});
    const bool ok = waitForExit(installer, 120000) && installer.exitStatus() == QProcess::NormalExit
                    && installer.exitCode() == 0;
    if (!ok && error)
        *error = QString::fromLocal8Bit(installer.readAll()) + installer.errorString();
    return ok;
}

bool TestInstall::writePlatformIni(const QString &mode, double timeScale, const QMap<QString, QString> &extra) const
{
    const QString path = installDir() + QStringLiteral("/platform.ini");
    // QSettings merges into a file that exists, so keys from an earlier call would otherwise stay.
    QFile::remove(path);
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(QStringLiteral("platform/mode"), mode);
    ini.setValue(QStringLiteral("platform/hostRoot"), hostRoot());
    ini.setValue(QStringLiteral("platform/timeScale"), QString::number(timeScale));
    // Written last, so an entry such as "platform/mode" in extra replaces the value set above.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        ini.setValue(it.key(), it.value());
    ini.sync();
    return ini.status() == QSettings::NoError;
}

bool TestInstall::waitForExit(QProcess &process, int timeoutMs)
{
    // qWaitFor processes events while it waits, so the caller's own timers and sockets go on being
    // served.
    return QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, timeoutMs);
}

QProcessEnvironment TestInstall::cleanEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList keys = env.keys();
    for (const QString &key : keys) {
        if (key.startsWith(QLatin1String("VELMORA_")))
            env.remove(key);
    }
    return env;
}

TestInstall::Result TestInstall::run(const QString &name, const QStringList &arguments, int timeoutMs,
                                     const QProcessEnvironment &environment) const
{
    Result result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(root());
    process.start(QDir::isAbsolutePath(name) ? name : program(name), arguments);
    // The start and the run each get the full timeout: with 1000 ms, a hung program can take
    // nearly 2 s, then up to 5 s more to be reaped after the kill.
    result.started = process.waitForStarted(timeoutMs);
    if (result.started) {
        result.finished = waitForExit(process, timeoutMs);
        if (!result.finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        // A program ended by a signal, the kill above included, has no exit code of its own and
        // gives -1.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QString TestInstall::Result::describe() const
{
    return QStringLiteral("started=%1 finished=%2 exit=%3\n--- stdout\n%4\n--- stderr\n%5")
        .arg(started)
        .arg(finished)
        .arg(exitCode)
        .arg(QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
}
