/*
 * Signs files with throwaway code-signing certificates issued by a test CA that belongs to the
 * host's root folder. The sign method gets the CA from authorityOf, which loads it from a PEM file
 * or makes it on first use, then issues a certificate for a new key and writes the file back with
 * a detached CMS signature in it. There are two CAs: the trusted one is put in the machine's Root
 * store, the untrusted one is not. The steps that use the CA's files run under the "signing" lock,
 * and OpenSSL objects are owned by smart pointers throughout.
 */
#include "vplat/sim/simhost.h"

#include "vplat/certificatestores.h"
#include "vplat/faults.h"
#include "vplat/signaturetrust.h"
#include "vplat/statelock.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vplat::sim {

namespace {

// Turns an OpenSSL free function into a deleter type, so the pointers below need no stored
// function pointer. The function has to return void, which BIO_free_all does and BIO_free does
// not.
template<typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Seconds in a day, as a long because X509_gmtime_adj takes its offset as one.
constexpr long Day = 86400;

// A CA's private key with the matching certificate: the key signs what is issued, the certificate
// supplies the issuer name and key identifier.
struct Authority {
    KeyPtr key;
    X509Ptr certificate;
};

// Copies the bytes out, because the BIO owns the memory behind data and frees it with itself.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, qsizetype(size)) : QByteArray();
}

// Adds one extension given in OpenSSL's configuration syntax. The context lets "hash" find the
// subject's public key and "keyid" the issuer's key identifier, so the public key must be set
// before this runs.
bool addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one has to be freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for the subject key: a CA (self-signed when issuer is null) or a
// code-signing certificate.
X509Ptr makeCertificate(EVP_PKEY *subjectKey, const QString &commonName, const Authority *issuer, bool ca)
{
    // The version field counts from zero: 2 means X.509 v3, which extensions need. A random
    // 120-bit serial spares the CA from keeping a counter.
    X509Ptr certificate(X509_new());
    BnPtr serial(BN_new());
    if (!certificate || !serial || X509_set_version(certificate.get(), 2) != 1
        || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1
        || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        return nullptr;
    // Starts a day back so that a clock running somewhat behind already accepts the certificate. A
    // CA lasts 7300 days, about 20 years, and a signer's certificate 3650. Both count from the
    // system's time, not from the platform clock.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -Day);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), (ca ? 7300 : 3650) * Day);
    const QByteArray name = commonName.toUtf8();
    // Points into the certificate, so entries are added in place and it must not be freed. OpenSSL
    // limits a common name to 64 characters; a longer one fails here and gives a null result.
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(name.constData()), int(name.size()), -1, 0)
            != 1
        || X509_set_issuer_name(certificate.get(),
                                issuer ? X509_get_subject_name(issuer->certificate.get()) : subject)
               != 1
        || X509_set_pubkey(certificate.get(), subjectKey) != 1)
        return nullptr;
    // A self-signed CA is its own issuer. Its subject key identifier is what the "keyid" of the
    // certificates it issues later refers to.
    X509 *issuerCertificate = issuer ? issuer->certificate.get() : certificate.get();
    const bool extended =
        ca ? addExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:TRUE")
                 && addExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign")
                 && addExtension(certificate.get(), issuerCertificate, NID_subject_key_identifier, "hash")
           : addExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:FALSE")
                 && addExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,digitalSignature")
                 && addExtension(certificate.get(), issuerCertificate, NID_ext_key_usage, "codeSigning")
                 && addExtension(certificate.get(), issuerCertificate, NID_authority_key_identifier, "keyid");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above. X509_sign returns the signature's size, so 0 or less is a failure.
    if (!extended || X509_sign(certificate.get(), issuer ? issuer->key.get() : subjectKey, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

bool loadAuthority(const QString &path, Authority *authority)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pem = file.readAll();
    // The BIO reads straight from pem without a copy, so pem has to outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return false;
    // The key must be read first, as saveAuthority writes it first: the PEM reader skips blocks of
    // another type, so asking for the certificate first would run past the key.
    authority->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    authority->certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return authority->key && authority->certificate;
}

bool saveAuthority(const QString &path, const Authority &authority)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio
        || PEM_write_bio_PrivateKey(bio.get(), authority.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_X509(bio.get(), authority.certificate.get()) != 1)
        return false;
    const QByteArray pem = bioBytes(bio.get());
    // QSaveFile puts the new file in place only at commit, so a failed write leaves no
    // half-written CA behind.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(pem) == pem.size() && file.commit();
}

// The host's CA of that kind, made on first use; the trusted one is (again) put in Root.
bool authorityOf(const QString &root, bool untrusted, Authority *authority)
{
    const QString folder = root + QStringLiteral("/signing");
    const QString path = folder + (untrusted ? QStringLiteral("/untrusted-ca.pem") : QStringLiteral("/test-ca.pem"));
    // Held until the method returns. Otherwise two processes could both find no CA, and one would
    // overwrite the key the other has just signed with.
    StateLock lock(root, QStringLiteral("signing"));
    if (!loadAuthority(path, authority)) {
        authority->key.reset(EVP_EC_gen("P-256"));
        if (!authority->key)
            return false;
        authority->certificate = makeCertificate(
            authority->key.get(),
            untrusted ? QStringLiteral("Velmora Untrusted Test CA") : QStringLiteral("Velmora Test Code Signing CA"),
            nullptr, true);
        if (!authority->certificate || !QDir().mkpath(folder) || !saveAuthority(path, *authority))
            return false;
    }
    // Returns before the store is touched, so certificates from this CA chain to a root that is
    // not added here.
    if (untrusted)
        return true;
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is copied and then
    // released with OPENSSL_free.
    unsigned char *der = nullptr;
    const int length = i2d_X509(authority->certificate.get(), &der);
    if (length <= 0)
        return false;
    const QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return !CertificateStores(root).add(CertificateStores::LocalMachine, QStringLiteral("Root"), bytes).isEmpty();
}

}  // namespace

// Makes a new key and certificate for each call, with signer as the common name. The file is
// replaced only after the signature is complete, so a failure on the way leaves it as it was.
bool SimHost::Trust::sign(const QString &filePath, const QString &signer, bool untrusted)
{
    if (signer.isEmpty())
        return false;
    Authority authority;
    if (!authorityOf(root, untrusted, &authority)) {
        qWarning().noquote() << "platform: cannot make the test signing CA under" << root;
        return false;
    }
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return false;
    X509Ptr certificate = makeCertificate(key.get(), signer, &authority, false);
    if (!certificate)
        return false;

    // The signed file is written over the whole one: a read that fails or stops short would
    // cut off the rest.
    QFile in(filePath);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // Taken before the read, so that a short read shows as a difference in size even when no error
    // is reported.
    const qint64 expected = in.size();
    // Lets a test inject a failed read for this path; it is then handled just like a real one.
    const auto fault =
        vplat::Faults(root).take(QStringLiteral("signing"), QStringLiteral("read"), {{QStringLiteral("path"), filePath}});
    const QByteArray read = fault ? QByteArray() : in.readAll();
    if (fault || in.error() != QFileDevice::NoError || read.size() != expected) {
        qWarning().noquote() << "platform:" << filePath << "did not read whole, it is not signed";
        return false;
    }
    in.close();
    QByteArray content = SignatureTrust::signedContent(read);
    // The line end has to be added before signing, since the signature covers the exact bytes:
    // "exit 0" is signed and written as "exit 0" plus a newline. Empty content stays empty.
    if (!content.isEmpty() && !content.endsWith('\n'))
        content += '\n';

    // Binary mode keeps OpenSSL from converting line ends, which would make the signature cover
    // other bytes than the file holds. Detached leaves the content out of the CMS data. No extra
    // certificates are passed, so the CA's is not included and a verifier has to have it already.
    BioPtr data(BIO_new_mem_buf(content.constData(), int(content.size())));
    CmsPtr cms(data ? CMS_sign(certificate.get(), key.get(), nullptr, data.get(),
                               CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP)
                    : nullptr);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!cms || !out || i2d_CMS_bio(out.get(), cms.get()) != 1)
        return false;

    const QByteArray signedFile = SignatureTrust::withSignatureBlock(content, bioBytes(out.get()));
    QSaveFile file(filePath);
    return file.open(QIODevice::WriteOnly) && file.write(signedFile) == signedFile.size() && file.commit();
}

// Signs the files directly in the folder, not those in subfolders. It stops at the first failure,
// with the earlier files already signed; a folder without files counts as success.
bool SimHost::Trust::signFolder(const QString &folder, const QString &signer)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
    for (const QFileInfo &file : files) {
        if (!sign(file.absoluteFilePath(), signer))
            return false;
    }
    return true;
}

}  // namespace vplat::sim
