#include "vplat/directoryservices.h"
#include "vplat/host.h"
#include "vplat/statefiles.h"

#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

// powershell.exe "dsregcmd /leave": the machine leaves Azure AD, which on the simulated
// host clears the directory's Azure AD flag.
int runDsregcmdLeave(const QStringList &arguments)
{
    if (arguments.join(QLatin1Char(' ')).simplified().compare(QLatin1String("dsregcmd /leave"), Qt::CaseInsensitive)
        != 0)
        return -1;
    const bool written = vplat::Host::instance().state().update(
        vplat::DirectoryServices::fileName(), [](QJsonObject &state) {
            state.insert(vplat::DirectoryServices::azureADJoinedKey(), false);
            return true;
        });
    if (!written) {
        QTextStream(stderr) << "velmora-progstub: dsregcmd /leave: the directory cannot be written\n";
        return 1;
    }
    return 0;
}
