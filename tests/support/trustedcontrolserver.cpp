/*
 * Starts a local control server, makes the simulated machine trust its CA, and writes the override
 * file that points an agent at it. The caller gets a server only after both steps succeeded.
 */
#include "trustedcontrolserver.h"

#include "testfiles.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"

#include <QTime>

std::unique_ptr<devcontrol::DevControlServer> startTrustedControlServer(const QString &directory, QString *error,
                                                                        const QString &certificateHost)
{
    auto server = std::make_unique<devcontrol::DevControlServer>();
    if (!directory.isEmpty())
        server->setDirectory(directory);
    server->setCertificateHostName(certificateHost);
    if (!server->start(0, error))
        return nullptr;
    // An empty fingerprint means the store refused the certificate; returning null then destroys
    // the server already started.
    const QByteArray sha1 = vplat::Host::instance().certificates().add(
        vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), server->caCertificate().toDer());
    if (sha1.isEmpty()) {
        if (error)
            *error = QStringLiteral("the simulated machine did not take the control server's CA");
        return nullptr;
    }
    return server;
}

bool writeControlOverride(const QString &installDir, const QUrl &baseUrl)
{
    return writeFile(installDir + QStringLiteral("/override.ini"),
                     "[control]\nurl=" + baseUrl.toString().toUtf8() + "\n" + distantMaintenanceWindow());
}

QByteArray distantMaintenanceWindow()
{
    // Start and end are the same text: at 14:30:20 both are "02:29 PM". Just after midnight the
    // subtraction wraps to "11:59 PM".
    const QByteArray past = QTime::currentTime().addSecs(-60).toString(QStringLiteral("hh:mm AP")).toUtf8();
    return "[upgrade]\nstarttime=" + past + "\nendtime=" + past + "\n";
}
