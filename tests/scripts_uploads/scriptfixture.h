#pragma once

#include "modulefixture.h"

#include "vplat/host.h"
#include "vplat/hostconfig.h"

#include <QDir>
#include <QFile>
#include <QString>

// The module's host with velmora-progstub for the Windows programs and a stand-in script,
// signed by the publisher unless told otherwise. The stand-in runs its arguments as steps:
// "out:TEXT" and "err:TEXT" print a line to standard output or error, "wait:PATH" waits
// until the file exists (at most 30 s, so that a script left behind ends), "exit:N" ends with code N, "kill" kills the PowerShell stand-in
// that runs the script; at the end the script exits with 0.
class ScriptHost : public ModuleHost {
public:
    static QByteArray stepsScript()
    {
        return "for step in \"$@\"; do\n"
               "  case \"$step\" in\n"
               "    out:*) printf '%s\\n' \"${step#out:}\" ;;\n"
               "    err:*) printf '%s\\n' \"${step#err:}\" >&2 ;;\n"
               "    wait:*) n=0; while [ ! -e \"${step#wait:}\" ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done ;;\n"
               "    exit:*) exit \"${step#exit:}\" ;;\n"
               "    kill) kill -9 \"$PPID\"; exit 0 ;;\n"
               "  esac\n"
               "done\n"
               "exit 0\n";
    }

    // Writes the script (in a folder of its own under the host) and signs it.
    QString script(const QString &relativePath, const QByteArray &text = stepsScript(),
                   const QString &signer = QStringLiteral("Velmora Inc"), bool untrusted = false)
    {
        const QString path = root() + QStringLiteral("/scripts/") + relativePath;
        QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return {};
        file.close();
        if (!signer.isEmpty() && !host().trust().sign(path, signer, untrusted))
            return {};
        return path;
    }

    // The process's time scale, for this process and the programs it starts.
    static void setTimeScale(double scale)
    {
        vplat::HostConfig config = vplat::Host::instance().config();
        config.timeScale = scale;
        vplat::Host::install(config);
    }

    // A file the stand-in's "wait:" step waits for.
    QString gate(const QString &name) const { return root() + QStringLiteral("/gate-") + name; }
    static bool open(const QString &gatePath)
    {
        QFile file(gatePath);
        return file.open(QIODevice::WriteOnly);
    }
};
