#include "o1trustedroots.h"

#include "vplat/certificatestores.h"
#include "vplat/host.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>

bool o1TrustMachineRoots()
{
    static QMutex mutex;
    // Roots already placed in the default configuration by this process.
    static QSet<QByteArray> added;

    const QString hostRoot = vplat::Host::instance().hostRoot();
    if (hostRoot.isEmpty())
        return false;
    const QList<QSslCertificate> roots = vplat::CertificateStores(hostRoot).rootCertificates();

    QMutexLocker lock(&mutex);
    QList<QSslCertificate> fresh;
    for (const QSslCertificate &root : roots) {
        const QByteArray der = root.toDer();
        if (!root.isNull() && !added.contains(der))
            fresh.append(root);
    }
    if (fresh.isEmpty())
        return true;

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Setting any CA list switches off the stack's on-demand loading of the system's
    // authorities, so the first addition brings them in explicitly.
    if (added.isEmpty())
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + configuration.caCertificates());
    configuration.addCaCertificates(fresh);
    QSslConfiguration::setDefaultConfiguration(configuration);
    for (const QSslCertificate &root : fresh)
        added.insert(root.toDer());
    return true;
}
