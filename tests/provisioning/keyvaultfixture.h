#pragma once

#include "modulefixture.h"
#include "testpaths.h"

#include "util/o1path.h"
#include "util/o1util.h"

#include "vplat/timescale.h"

#include <QFile>
#include <QUuid>

// The module's host with velmora-progstub for the Windows programs, a key-vault script in
// the agent's scripts folder signed by the publisher, and a key-vault credential.
class KeyVaultHost : public ModuleHost {
public:
    // The bounds on a script's run are real waits for a real process, kept at the real
    // scale (five minutes for the key vault, 30 s for the shutdown query): a run that ends
    // is waited for only as long as it takes on a loaded machine. A test of a bound itself
    // sets the small scale, with a script that sleeps far past it.
    KeyVaultHost() { vplat::setTimeScale(1.0); }
    ~KeyVaultHost() { vplat::setTimeScale(ModuleTimeScale); }
    static constexpr double ModuleTimeScale = 0.001;

    static QString scriptPath() { return O1Path::instance()->getScriptsPath() + QStringLiteral("/VLKeyVaultCred.ps1"); }
    static QString resultPath()
    {
        return O1Path::instance()->getScriptsOutputPath() + QStringLiteral("/VLKeyVaultCred.json");
    }

    // The shipped stand-in, which asks the host's directory for the vault's account.
    bool installShippedScript()
    {
        QFile::remove(scriptPath());
        return QFile::copy(velmora::test::sourceDir() + QStringLiteral("/scripts/VLKeyVaultCred.ps1"), scriptPath())
               && host().trust().sign(scriptPath(), QStringLiteral("Velmora Inc"));
    }

    // A script that writes the text as its result file (nothing when resultText is null).
    bool installResultScript(const QByteArray &resultText)
    {
        QByteArray text = "out=\nwhile [ $# -gt 0 ]; do case \"$1\" in -outputfile) out=$2; shift 2 ;; *) shift ;; "
                          "esac; done\n";
        if (!resultText.isNull())
            text += "cat > \"$out\" <<'VELMORA_END'\n" + resultText + "\nVELMORA_END\n";
        text += "exit 0\n";
        QFile file(scriptPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            return false;
        file.close();
        return host().trust().sign(scriptPath(), QStringLiteral("Velmora Inc"));
    }

    // A key-vault credential under a new target.
    static QString storeKeyVaultCredential(const QString &appId, const QString &appKey)
    {
        const QString target = QUuid::createUuid().toString(QUuid::WithBraces);
        return O1AgentUtils::O1CredWriteKeyVaultCredentials(target, appId, appKey) ? target : QString();
    }
};
