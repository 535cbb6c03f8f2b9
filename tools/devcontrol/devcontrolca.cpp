/*
 * Creates or reloads a small certificate authority with OpenSSL and signs TLS server certificates
 * with it. loadOrCreate comes first: it fills the two PEM members, either from the folder through
 * load or from a new key pair through create, and writes a new pair to the folder.
 * issueServerCertificate then parses those members again on each call, signs a fresh key's
 * certificate and hands both over as Qt objects. The OpenSSL objects live only within one call;
 * the PEM text is the state that lasts.
 */
#include "devcontrolca.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace devcontrol {

namespace {

// One deleter serves all the pointer types below, the overload being picked by the pointer's type,
// so every early return frees what was made so far.
struct OpenSslFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree>;

// In seconds, as X509_gmtime_adj expects. The longest span used, 10 * 365 days, is 315360000 and
// still fits a 32-bit long.
constexpr long Day = 24 * 60 * 60;

// Reports the oldest entry of OpenSSL's error queue and clears the rest, so that a later failure
// is not explained by a stale entry. With an empty queue the text after the colon is empty.
QString openSslError(const char *what)
{
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return QStringLiteral("%1 failed: %2").arg(QLatin1String(what), QLatin1String(text));
}

// Returns null on failure, which callers must check. issueServerCertificate reads the key back as
// QSsl::Ec, so another key type here needs a change there too.
KeyPtr newKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

bool setRandomSerial(X509 *cert)
{
    // A random number of up to 127 bits fits in 16 bytes without a sign bit, below the 20 bytes
    // that X.509 allows for a serial.
    BnPtr serial(BN_new());
    if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return false;
    // X509_get_serialNumber returns the certificate's own integer, so the conversion writes
    // straight into the certificate.
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool setName(X509_NAME *name, const char *commonName)
{
    return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>("Velmora devcontrol"), -1, -1, 0)
        && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
}

// The context gives OpenSSL the subject and issuer certificates, from which values such as "hash"
// and "keyid:always" are computed. The subject's public key must therefore be set before its key
// identifier is added. X509_add_ext stores a copy, so the local extension is still freed here.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(cert, extension.get(), -1);
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes are copied because the BIO owns its buffer and frees it when the caller returns.
    return QByteArray(data, int(size));
}

QByteArray certificateToPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert))
        return {};
    return bioBytes(bio.get());
}

QByteArray keyToPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the PEM text holds the private key unencrypted.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    return bioBytes(bio.get());
}

CertPtr certificateFromPem(const QByteArray &pem)
{
    // The BIO reads directly from the array's memory without copying it, so pem must outlive the
    // parsing.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr keyFromPem(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Whether the file is there; false with the error when the look tells neither.
bool lookAt(const QString &path, bool *present, QString *error)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        *present = true;
        return true;
    }
    // errno is saved at once, since the calls that build the message may change it.
    const int code = errno;
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there
    // either.
    if (code == ENOENT || code == ENOTDIR) {
        *present = false;
        return true;
    }
    if (error)
        *error = QStringLiteral("cannot look at %1: %2").arg(path, QString::fromLocal8Bit(::strerror(code)));
    return false;
}

}  // namespace

DevControlCa::DevControlCa() = default;

DevControlCa::~DevControlCa()
{
    // Overwrites the private key's bytes before the array releases them.
    m_keyPem.fill('\0');
}

bool DevControlCa::loadOrCreate(const QString &dir, QString *error)
{
    if (dir.isEmpty())
        return create(error);

    const QString certPath = dir + QLatin1Char('/') + certificateFileName();
    const QString keyPath = dir + QLatin1Char('/') + keyFileName();
    bool haveCert = false;
    bool haveKey = false;
    // Only "not found" makes a file absent: a look that fails otherwise would have a new
    // CA replace one the agent's machine may trust.
    if (!lookAt(certPath, &haveCert, error) || !lookAt(keyPath, &haveKey, error))
        return false;
    // A crash after the key was written but before the certificate leads here on the next start:
    // the error then names ca-key.pem without ca.pem, and both files stay as they are.
    if (haveCert != haveKey) {
        // Never replace half of a CA: the agent's machine may trust the certificate already.
        if (error)
            *error = QStringLiteral("%1 without %2 in %3; remove both to make a new CA")
                         .arg(haveCert ? certificateFileName() : keyFileName(),
                              haveCert ? keyFileName() : certificateFileName(), dir);
        return false;
    }
    if (haveCert) {
        QFile certFile(certPath);
        QFile keyFile(keyPath);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read the CA in %1").arg(dir);
            return false;
        }
        QByteArray keyPem = keyFile.readAll();
        const bool ok = load(certFile.readAll(), keyPem, error);
        // After a successful load m_keyPem shares this buffer; fill detaches first, so the member
        // keeps its key.
        keyPem.fill('\0');
        return ok;
    }

    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    // The CA is complete in memory before any file is opened, so a failure here leaves no file
    // behind.
    if (!create(error))
        return false;
    // The key is written first and readable by its owner only; the certificate follows,
    // so a crash in between leaves no certificate without its key.
    QFile keyFile(keyPath);
    // NewOnly makes the open fail if a key file has appeared since the look above, instead of
    // overwriting it. The flush brings write errors out while they can still be reported.
    if (!keyFile.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || keyFile.write(m_keyPem) != m_keyPem.size() || !keyFile.flush()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(keyPath, keyFile.errorString());
        return false;
    }
    keyFile.close();
    // QSaveFile writes to a temporary file and renames it on commit, so ca.pem never appears half
    // written.
    QSaveFile certFile(certPath);
    if (!certFile.open(QIODevice::WriteOnly) || certFile.write(m_certificatePem) != m_certificatePem.size()
        || !certFile.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(certPath, certFile.errorString());
        return false;
    }
    return true;
}

bool DevControlCa::create(QString *error)
{
    KeyPtr key = newKey();
    CertPtr cert(X509_new());
    if (!key || !cert) {
        if (error)
            *error = openSslError("CA key generation");
        return false;
    }
    X509_NAME *name = X509_get_subject_name(cert.get());
    // The chain stops at the first failure. Version 2 encodes X.509 v3, which extensions need.
    // Validity starts a day back, so a peer whose clock is some hours slow still accepts it.
    // Issuer equals subject, which makes the certificate self-signed, and signing comes last
    // because it covers all fields set before.
    const bool ok = X509_set_version(cert.get(), 2) && setRandomSerial(cert.get())
        && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -Day)
        && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10 * 365 * Day)
        && setName(name, "Velmora devcontrol CA") && X509_set_issuer_name(cert.get(), name)
        && X509_set_pubkey(cert.get(), key.get())
        && addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE")
        && addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        && addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash")
        && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        if (error)
            *error = openSslError("CA certificate");
        return false;
    }
    m_certificatePem = certificateToPem(cert.get());
    m_keyPem = keyToPem(key.get());
    if (m_certificatePem.isEmpty() || m_keyPem.isEmpty()) {
        // isValid looks only at the certificate, so it must not stay set when the key could not be
        // encoded.
        m_certificatePem.clear();
        if (error)
            *error = openSslError("CA encoding");
        return false;
    }
    return true;
}

// Both parts are parsed and matched before either member changes, so a failed load leaves the
// earlier state.
bool DevControlCa::load(const QByteArray &certificatePem, const QByteArray &keyPem, QString *error)
{
    CertPtr cert = certificateFromPem(certificatePem);
    KeyPtr key = keyFromPem(keyPem);
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        if (error)
            *error = openSslError("loading the CA (certificate and key must match)");
        return false;
    }
    m_certificatePem = certificatePem;
    m_keyPem = keyPem;
    return true;
}

QSslCertificate DevControlCa::certificate() const
{
    return QSslCertificate(m_certificatePem, QSsl::Pem);
}

// certificate and key must not be null, while error may be. Both outputs stay untouched until the
// signing has succeeded.
bool DevControlCa::issueServerCertificate(QSslCertificate *certificate, QSslKey *key, QString *error,
                                          const QString &hostName) const
{
    // For the host name "devbox" the common name is "devbox" and the alternative name
    // "DNS:devbox". OpenSSL limits a common name to 64 characters, so a longer host name makes
    // setName fail.
    const QByteArray commonName = hostName.isEmpty() ? QByteArrayLiteral("127.0.0.1") : hostName.toUtf8();
    const QByteArray altNames =
        hostName.isEmpty() ? QByteArrayLiteral("IP:127.0.0.1,DNS:localhost") : "DNS:" + hostName.toUtf8();
    CertPtr caCert = certificateFromPem(m_certificatePem);
    KeyPtr caKey = keyFromPem(m_keyPem);
    KeyPtr serverKey = newKey();
    CertPtr cert(X509_new());
    if (!caCert || !caKey || !serverKey || !cert) {
        if (error)
            *error = openSslError("server key generation");
        return false;
    }
    X509_NAME *name = X509_get_subject_name(cert.get());
    // The issuer name is copied from the CA's subject so that clients can link the two.
    // "keyid:always" fails unless the CA certificate carries a subject key identifier, which
    // create adds; a CA loaded from files needs one too.
    const bool ok = X509_set_version(cert.get(), 2) && setRandomSerial(cert.get())
        && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -Day)
        && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * Day)
        && setName(name, commonName.constData()) && X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()))
        && X509_set_pubkey(cert.get(), serverKey.get())
        && addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE")
        && addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")
        && addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth")
        && addExtension(cert.get(), caCert.get(), NID_subject_alt_name, altNames.constData())
        && addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash")
        && addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always")
        && X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok) {
        if (error)
            *error = openSslError("server certificate");
        return false;
    }
    QByteArray keyPem = keyToPem(serverKey.get());
    *certificate = QSslCertificate(certificateToPem(cert.get()), QSsl::Pem);
    *key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    keyPem.fill('\0');
    // Qt's constructors report failure only through a null object, so both are checked here, after
    // the outputs have been overwritten.
    if (certificate->isNull() || key->isNull()) {
        if (error)
            *error = QStringLiteral("the TLS back end refused the server certificate or key");
        return false;
    }
    return true;
}

}  // namespace devcontrol
