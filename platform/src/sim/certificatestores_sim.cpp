/*
 * Keeps a certificate store as a folder of files: listing parses the files, searching goes through
 * that listing, and adding writes one more file. Nothing is cached, so a change in the folder
 * shows at the next call. The SHA-1 of the DER identifies a certificate throughout, for dropping
 * duplicates, for lookup and as the file name.
 */
#include "vplat/certificatestores.h"

#include "vplat/errors.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

namespace vplat {

QList<QByteArray> CertStore::certificates() const
{
    QList<QByteArray> result;
    if (!isValid())
        return result;
    // Several files may hold the same certificate; the first in file name order keeps its place in
    // the result.
    QSet<QByteArray> seen;
    const QStringList files = QDir(m_folder).entryList(
        {QStringLiteral("*.der"), QStringLiteral("*.cer"), QStringLiteral("*.crt"), QStringLiteral("*.pem")},
        QDir::Files, QDir::Name);
    for (const QString &name : files) {
        QFile file(m_folder + QLatin1Char('/') + name);
        // An unreadable file is left out and does not fail the listing.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> found = CertificateStores::certificatesFromData(file.readAll());
        if (found.isEmpty())
            qWarning() << "Certificate store file holds no certificate:" << file.fileName();
        for (const QByteArray &der : found) {
            const QByteArray id = CertificateStores::sha1(der);
            if (!seen.contains(id)) {
                seen.insert(id);
                result.append(der);
            }
        }
    }
    return result;
}

bool CertStore::findBySha1(const QByteArray &sha1, QByteArray *der) const
{
    // A SHA-1 has 20 bytes; any other length is reported as not found without reading the folder.
    if (sha1.size() == 20) {
        const QList<QByteArray> all = certificates();
        for (const QByteArray &candidate : all) {
            if (CertificateStores::sha1(candidate) == sha1) {
                if (der)
                    *der = candidate;
                return true;
            }
        }
    }
    setLastError(Win32Error(HrCryptNotFound));
    return false;
}

bool CertStore::add(const QByteArray &der, QByteArray *sha1)
{
    if (m_readOnly) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    if (!isValid() || QSslCertificate(der, QSsl::Der).isNull()) {
        setLastError(Win32Error(HrInvalidArg));
        return false;
    }
    const QByteArray id = CertificateStores::sha1(der);
    // Set before the write, so the caller has the id even when storing fails.
    if (sha1)
        *sha1 = id;
    // Named by its hash, a certificate added twice replaces its own file. QSaveFile puts the file
    // in place only at commit(), so a listing meanwhile meets no half-written one.
    QSaveFile file(m_folder + QLatin1Char('/') + QString::fromLatin1(id.toHex()) + QStringLiteral(".der"));
    if (!file.open(QIODevice::WriteOnly) || file.write(der) != der.size() || !file.commit()) {
        qWarning() << "Cannot write certificate" << file.fileName() << file.errorString();
        setLastError(ErrorAccessDenied);
        return false;
    }
    return true;
}

}  // namespace vplat
