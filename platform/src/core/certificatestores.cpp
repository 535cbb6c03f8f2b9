/*
 * Keeps certificate stores as folders under the host root, one per location and store name. open()
 * checks the name and ties a CertStore to its folder, and add() and addRootFromPemFile() write
 * through a store opened that way. rootCertificates() ties its store to the folder directly, so
 * reading creates nothing. The static helpers work without a host root: they hash DER bytes, read
 * a typed thumbprint and turn PEM or DER data into a list of DER certificates.
 */
#include "vplat/certificatestores.h"

#include "vplat/errors.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cctype>

namespace vplat {

CertificateStores::CertificateStores(const QString &hostRoot) : m_hostRoot(hostRoot) {}

QString CertificateStores::locationName(Location location)
{
    return location == LocalMachine ? QStringLiteral("LocalMachine") : QStringLiteral("CurrentUser");
}

bool CertificateStores::open(Location location, const QString &storeName, CertStore *store, OpenMode mode) const
{
    // Closing first means that a failed open does not leave the caller with the store opened
    // before.
    store->close();
    // The store name becomes a folder name: nothing that could leave the location's folder.
    if (m_hostRoot.isEmpty() || storeName.isEmpty() || storeName == QLatin1String(".")
        || storeName == QLatin1String("..") || storeName.contains(QLatin1Char('/'))
        || storeName.contains(QLatin1Char('\\'))) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    // LocalMachine with the name Root gives certstores/LocalMachine/Root under the host root.
    // rootCertificates() spells out the same path, so the two must change together.
    const QString folder = m_hostRoot + QStringLiteral("/certstores/") + locationName(location) + QLatin1Char('/')
        + storeName;
    // This mode needs an existing folder and creates none; a missing store is reported as
    // ErrorFileNotFound.
    if (mode == ExistingReadOnly) {
        if (!QFileInfo(folder).isDir()) {
            setLastError(ErrorFileNotFound);
            return false;
        }
        store->m_folder = folder;
        store->m_readOnly = true;
        return true;
    }
    // mkpath() creates missing parent folders and also succeeds when the folder is already there,
    // so opening a store again is fine.
    if (!QDir().mkpath(folder)) {
        qWarning() << "Cannot create certificate store" << folder;
        setLastError(ErrorAccessDenied);
        return false;
    }
    store->m_folder = folder;
    return true;
}

// Returns the id that the store gave the certificate, or an empty array if opening or adding
// failed.
QByteArray CertificateStores::add(Location location, const QString &storeName, const QByteArray &der) const
{
    CertStore store;
    QByteArray id;
    if (!open(location, storeName, &store) || !store.add(der, &id))
        return {};
    return id;
}

QList<QSslCertificate> CertificateStores::rootCertificates() const
{
    QList<QSslCertificate> result;
    if (m_hostRoot.isEmpty())
        return result;
    CertStore store;
    store.m_folder = m_hostRoot + QStringLiteral("/certstores/LocalMachine/Root");
    const QList<QByteArray> all = store.certificates();
    for (const QByteArray &der : all)
        result.append(QSslCertificate(der, QSsl::Der));
    return result;
}

bool CertificateStores::addRootFromPemFile(const QString &path, QString *error) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // DER content is accepted as well, because the data and not the file name decides the format.
    const QList<QByteArray> found = certificatesFromData(file.readAll());
    if (found.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1 holds no certificate").arg(path);
        return false;
    }
    CertStore store;
    if (!open(LocalMachine, QStringLiteral("Root"), &store)) {
        if (error)
            *error = QStringLiteral("cannot open the LocalMachine\\Root store under %1").arg(m_hostRoot);
        return false;
    }
    // A file may hold several certificates. The first failure ends the loop, and those added
    // before it stay in the store.
    for (const QByteArray &der : found) {
        if (!store.add(der)) {
            if (error)
                *error = QStringLiteral("cannot add the certificate to %1").arg(store.folder());
            return false;
        }
    }
    return true;
}

// Gives 20 raw bytes, the same form as thumbprintFromText(), so the two results can be compared
// directly.
QByteArray CertificateStores::sha1(const QByteArray &der)
{
    return QCryptographicHash::hash(der, QCryptographicHash::Sha1);
}

QByteArray CertificateStores::sha256(const QByteArray &der)
{
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256);
}

QByteArray CertificateStores::thumbprintFromText(const QString &text)
{
    QByteArray hex;
    for (const QChar c : text) {
        // The range check must come before isxdigit(), which is defined only for unsigned char
        // values and EOF, while a QChar can go up to 65535. Spaces, colons and invisible marks are
        // dropped.
        if (c.unicode() < 128 && std::isxdigit(c.unicode()))
            hex.append(char(c.unicode()));
    }
    // A SHA-1 thumbprint is 20 bytes, hence 40 digits. The 64 digits of a SHA-256 value give an
    // empty result.
    if (hex.size() != 40)
        return {};
    return QByteArray::fromHex(hex);
}

QList<QByteArray> CertificateStores::certificatesFromData(const QByteArray &data)
{
    QList<QByteArray> result;
    // The marker anywhere in the data selects PEM, which may yield many certificates. Without it
    // the data is read as one DER certificate. Data that holds none gives an empty list.
    if (data.contains("-----BEGIN")) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(data, QSsl::Pem);
        for (const QSslCertificate &certificate : certificates) {
            if (!certificate.isNull())
                result.append(certificate.toDer());
        }
        return result;
    }
    const QSslCertificate certificate(data, QSsl::Der);
    if (!certificate.isNull())
        result.append(certificate.toDer());
    return result;
}

}  // namespace vplat
