#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

namespace vplat {

// One open certificate store: a folder of certificate files. Files are named
// "<sha1>.der" when the layer adds them; files put there by hand may be any of .der, .cer,
// .crt or .pem, DER or PEM inside, a PEM file with any number of certificates. A
// certificate is known by the SHA-1 of its DER encoding, never by its file name.
class CertStore {
public:
    bool isValid() const { return !m_folder.isEmpty(); }
    QString folder() const { return m_folder; }

    // sha1: the 20 bytes of a thumbprint (CertificateStores::thumbprintFromText for its
    // text form). false with the last error HrCryptNotFound when the store lacks it.
    bool findBySha1(const QByteArray &sha1, QByteArray *der) const;
    // DER of every certificate in the store, each once.
    QList<QByteArray> certificates() const;
    // Adds a DER certificate (again: no change); its SHA-1 in sha1. A store opened
    // read-only refuses with ErrorAccessDenied.
    [[nodiscard]] bool add(const QByteArray &der, QByteArray *sha1 = nullptr);
    void close()
    {
        m_folder.clear();
        m_readOnly = false;
    }

private:
    friend class CertificateStores;
    QString m_folder;
    bool m_readOnly = false;
};

// The machine's certificate stores under <hostRoot>/certstores/<LocalMachine|CurrentUser>/
// <store>/. CurrentUser is the agent's own account.
class CertificateStores {
public:
    enum Location { LocalMachine, CurrentUser };
    enum OpenMode {
        CreateIfMissing,    // CertOpenStore's default for a system store
        ExistingReadOnly    // CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG
    };

    explicit CertificateStores(const QString &hostRoot);

    // CreateIfMissing creates a store that does not exist; ExistingReadOnly fails with
    // ErrorFileNotFound for it and opens an existing one for reading only.
    [[nodiscard]] bool open(Location location, const QString &storeName, CertStore *store,
                            OpenMode mode = CreateIfMissing) const;

    // Adds a DER certificate to a store; its SHA-1, empty on failure.
    [[nodiscard]] QByteArray add(Location location, const QString &storeName, const QByteArray &der) const;

    // LocalMachine\Root: the CAs the agent's HTTPS client trusts beside the system's own.
    QList<QSslCertificate> rootCertificates() const;

    // Every certificate of a PEM (or DER) file into LocalMachine\Root.
    [[nodiscard]] bool addRootFromPemFile(const QString &path, QString *error) const;

    static QString locationName(Location location);
    static QByteArray sha1(const QByteArray &der);
    static QByteArray sha256(const QByteArray &der);
    // A thumbprint as text, in any letter case, with any separators (blanks, colons,
    // hyphens, invisible marks) between its hex digits; empty unless it gives 20 bytes.
    static QByteArray thumbprintFromText(const QString &text);
    // DER of every certificate a file holds, PEM or DER; empty when it holds none.
    static QList<QByteArray> certificatesFromData(const QByteArray &data);

private:
    QString m_hostRoot;
};

}  // namespace vplat
