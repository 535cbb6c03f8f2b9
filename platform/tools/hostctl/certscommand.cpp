/*
 * Adds a root certificate from a PEM file to the host's certificate store, or lists the roots in
 * it, one per line. Other arguments, including a missing or surplus one, end in the usage error.
 */
#include "hostctlcontext.h"

#include "vplat/certificatestores.h"

#include <QStringList>

int runCerts(HostCtlContext &context, const QStringList &arguments)
{
    const QString usage = QStringLiteral("certs add-root FILE | certs list-roots");
    if (arguments.size() == 2 && arguments.first() == QLatin1String("add-root")) {
        QString error;
        if (!vplat::CertificateStores(context.root).addRootFromPemFile(arguments.at(1), &error)) {
            context.err << "velmora-hostctl: certs add-root: " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (arguments.size() == 1 && arguments.first() == QLatin1String("list-roots")) {
        const QList<QSslCertificate> roots = vplat::CertificateStores(context.root).rootCertificates();
        for (const QSslCertificate &certificate : roots) {
            // The hash covers the DER form, so it is the certificate's usual SHA-1 fingerprint,
            // printed as 40 hex digits.
            context.out << vplat::CertificateStores::sha1(certificate.toDer()).toHex() << " "
                        << certificate.subjectDisplayName() << "\n";
        }
        return 0;
    }
    return context.usageError(usage);
}
