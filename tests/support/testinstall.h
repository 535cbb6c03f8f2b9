#pragma once

#include "temporarysimhost.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace velmora::test {
// Tests run the agent's clock fast; a bound on network work, meant to catch a hang,
// never drops below this, so a TLS round trip on a loaded sanitizer build fits in it.
constexpr qint64 kLeastNetworkBoundMs = 5000;
// Likewise for a bound on a child program's run: a stub started under the sanitizers on a
// loaded machine finishes well within it.
constexpr qint64 kLeastChildProgramBoundMs = 30000;
}  // namespace velmora::test

// A temporary installation of the agent, laid out by `cmake --install` as an installer
// would, with a platform.ini that points at a fresh simulated host root. Runs the
// installed programs as processes with a bounded wait and keeps what they printed. The
// programs of its host have ended before its folder goes (TemporaryHostDir).
class TestInstall {
public:
    TestInstall();

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    QString installDir() const { return m_dir.path() + QStringLiteral("/install"); }
    QString hostRoot() const { return m_dir.path() + QStringLiteral("/host"); }
    QString program(const QString &name) const { return installDir() + QLatin1Char('/') + name; }

    // Installs the build tree into installDir(); false with the installer's output on failure.
    bool install(QString *error = nullptr);

    // Writes installDir()/platform.ini; extra entries are "group/key" -> value.
    bool writePlatformIni(const QString &mode = QStringLiteral("simulated"), double timeScale = 0.01,
                          const QMap<QString, QString> &extra = {}) const;

    struct Result {
        bool started = false;
        bool finished = false;
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        QString describe() const;  // for failure messages
    };

    // The system environment without VELMORA_* variables: a started program reads only
    // its platform.ini unless the test adds variables.
    static QProcessEnvironment cleanEnvironment();

    Result run(const QString &name, const QStringList &arguments, int timeoutMs = 60000,
               const QProcessEnvironment &environment = cleanEnvironment()) const;

    // Waits for the program to end with this thread's events handled meanwhile: the tests'
    // control server answers from this thread, and a program that runs for seconds on a
    // loaded machine would otherwise leave the agent's requests and the channel's
    // keep-alive unanswered all that time. Whether it ended within the time.
    static bool waitForExit(QProcess &process, int timeoutMs);

private:
    TemporaryHostDir m_dir;
};
