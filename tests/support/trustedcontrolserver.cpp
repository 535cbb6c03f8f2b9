#include "trustedcontrolserver.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"

#include <QFile>

std::unique_ptr<devcontrol::DevControlServer> startTrustedControlServer()
{
    auto server = std::make_unique<devcontrol::DevControlServer>();
    if (!server->start())
        return nullptr;
    const QByteArray sha1 = vplat::Host::instance().certificates().add(
        vplat::CertificateStores::LocalMachine, QStringLiteral("Root"), server->caCertificate().toDer());
    if (sha1.isEmpty())
        return nullptr;
    return server;
}

bool writeControlOverride(const QString &installDir, const QUrl &baseUrl)
{
    QFile file(installDir + QStringLiteral("/override.ini"));
    const QByteArray text = "[control]\nurl=" + baseUrl.toString().toUtf8() + "\n";
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}
