#include "vplat/scm.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtDebug>

#include <unistd.h>

// Launched detached by the service control stand-in for one start of a service:
//   velmora-scm-runner --service NAME --launch ID
// The host root, mode and time scale come from the environment the starter gave it.
int main(int argc, char *argv[])
{
    // A service belongs to no terminal: an interrupt at the starting console must not
    // reach it.
    ::setsid();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString service;
    QString launch;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--service"))
            service = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--launch"))
            launch = args.at(i + 1);
    }
    if (service.isEmpty() || launch.isEmpty()) {
        qWarning().noquote() << "usage: velmora-scm-runner --service NAME --launch ID";
        return 2;
    }
    return vplat::ServiceRunner::run(service, launch);
}
