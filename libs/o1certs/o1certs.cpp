/*
 * Finds a certificate in one of the local machine's stores by the SHA-1 of its contents and hands
 * it out as DER bytes or as Base64 text. The Base64 function is a wrapper that leaves the search,
 * and the logging of its errors, to the DER one. Each search opens the store itself and closes it
 * before returning.
 */
#include "o1certs.h"

#include "o1log.h"

#include "vplat/certificatestores.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/codes.h"

#include <QtDebug>

bool findCertificateByThumbprint(const QString &thumbprint, const QString &storeName, QByteArray &bytes)
{
    if (thumbprint.isEmpty()) {
        logDebug(0) << "ThumbPrint can not be empty";
        return false;
    }
    bytes.clear();

    // The machine's store of that name, as the listener collector reads it; only an
    // existing store, and only for reading.
    vplat::CertStore store;
    if (!vplat::Host::instance().certificates().open(vplat::CertificateStores::LocalMachine, storeName, &store,
                                                     vplat::CertificateStores::ExistingReadOnly)) {
        // The code is read straight after the failed call, before logging or another platform call
        // can replace it.
        const vplat::Win32Error error = vplat::lastError();
        qWarning().noquote() << QStringLiteral(" CertOpenStore  for:[ ") + storeName
                + QStringLiteral("] failed with error code: ") + QString::number(error)
                + errorMessageText(int(error));
        return false;
    }
    logDebug(0).noquote() << QStringLiteral("Opened the certificate store: ") + storeName;

    bool found = false;
    QByteArray der;
    // A SHA-1 is 20 bytes, so a full thumbprint is 40 hexadecimal digits once fromHex has dropped
    // the separators.
    if (store.findBySha1(QByteArray::fromHex(thumbprint.toUtf8()), &der)) {
        bytes.append(der);
        found = true;
    } else {
        const vplat::Win32Error error = vplat::lastError();
        qWarning().noquote() << QStringLiteral("Faile to get the required certificate with error code: ")
                + QString::number(error) + QLatin1Char(' ') + errorMessageText(int(error));
    }
    // Both outcomes of the search pass here. The search's error was read above, so closing cannot
    // disturb it.
    store.close();
    return found;
}

bool getCertificateFromStore(const QString &thumbprint, const QString &storeName, QString &certificateBase64)
{
    // Drops the caller's old text before the search, so that a failed search cannot pass it off as
    // the result.
    if (!certificateBase64.isEmpty())
        certificateBase64 = QString();
    QByteArray der;
    if (!findCertificateByThumbprint(thumbprint, storeName, der)) {
        logDebug(0) << "Failed to collect the certificate";
        return false;
    }
    certificateBase64 = QString::fromLatin1(der.toBase64());
    return true;
}
