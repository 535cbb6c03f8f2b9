/*
 * Checks, reads and lays out signature blocks at the end of files: a begin line, a detached CMS as
 * Base64 in lines that start with "# ", and an end line. verify() splits the file, parses the CMS,
 * finds its signer and then checks the signature, the chain to the host's roots and the
 * code-signing usage, in that order. signerDisplayName() shares the path as far as the signer's
 * certificate but judges neither signature nor chain. withSignatureBlock() writes the layout that
 * findBlock() accepts.
 */
#include "vplat/signaturetrust.h"

#include "vplat/certificatestores.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"

#include <QList>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vplat {

namespace {

// Past it a file does not read: scripts and installers are far smaller.
constexpr qint64 kMaxSignedFileBytes = qint64(1) << 30;

// The file's bytes by the platform's read: a read that fails or stops short is told apart
// from a file that is not there, and neither is taken for an unsigned file.
HResult readSignedFile(const QString &filePath, QByteArray *data)
{
    if (Host::instance().files().readRegularFile(filePath, kMaxSignedFileBytes, data))
        return HrOk;
    const Win32Error error = lastError();
    return isNotFoundError(error) ? HrFileNotFound : hresultFromWin32(error);
}

// The free function is part of the type, so the smart pointers carry no extra state.
template<typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Owns the stack and the references in it. A signer found in it is only borrowed, so the stack has
// to outlive every use of that pointer.
struct CertStack {
    STACK_OF(X509) *certs = nullptr;
    ~CertStack() { sk_X509_pop_free(certs, X509_free); }
};

// None means no begin line at all; Damaged means a begin line whose block does not hold together.
// verify() reports the two differently, so a broken block does not pass for an unsigned file.
enum class Block { None, Damaged, Found };

// The first line that is exactly `line` (without its line end), from `from` on; -1 when none.
qsizetype findLine(const QByteArray &data, const QByteArray &line, qsizetype from)
{
    qsizetype at = from;
    while ((at = data.indexOf(line, at)) >= 0) {
        const bool atLineStart = at == 0 || data.at(at - 1) == '\n';
        const qsizetype end = at + line.size();
        // A '\r' ends the line only before '\n' or at the end of the data, so files with either
        // kind of line end match.
        const bool atLineEnd = end == data.size() || data.at(end) == '\n'
                               || (data.at(end) == '\r' && (end + 1 == data.size() || data.at(end + 1) == '\n'));
        if (atLineStart && atLineEnd)
            return at;
        at = end;
    }
    return -1;
}

// Gives the data's size when no line follows, which ends loops that step with it.
qsizetype nextLine(const QByteArray &data, qsizetype at)
{
    const qsizetype newline = data.indexOf('\n', at);
    return newline < 0 ? data.size() : newline + 1;
}

// Splits a file into the signed bytes and the DER of its block.
Block findBlock(const QByteArray &data, qsizetype *start, QByteArray *cmsDer)
{
    const qsizetype begin = findLine(data, SignatureTrust::beginLine(), 0);
    if (begin < 0)
        return Block::None;
    *start = begin;
    // The start is already set at this point, so a Damaged result carries it as well.
    const qsizetype end = findLine(data, SignatureTrust::endLine(), begin);
    if (end < 0)
        return Block::Damaged;
    // Nothing may follow the block: bytes there would run unsigned.
    for (qsizetype i = end + SignatureTrust::endLine().size(); i < data.size(); ++i) {
        if (data.at(i) != '\r' && data.at(i) != '\n')
            return Block::Damaged;
    }
    QByteArray base64;
    for (qsizetype at = nextLine(data, begin); at < end; at = nextLine(data, at)) {
        QByteArray line = data.mid(at, nextLine(data, at) - at);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // Every line between the two marks must have the prefix; even an empty one makes the block
        // Damaged.
        if (!line.startsWith("# "))
            return Block::Damaged;
        base64 += line.mid(2);
    }
    // Strict decoding: a character outside the alphabet fails the block instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return Block::Damaged;
    *cmsDer = decoded.decoded;
    return Block::Found;
}

// Accepts signed data without content of its own only, because the signed bytes are those in the
// file. The BIO reads der in place, so der must live through the call.
CmsPtr parseCms(const QByteArray &der)
{
    BioPtr bio(BIO_new_mem_buf(der.constData(), int(der.size())));
    if (!bio)
        return nullptr;
    CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        return nullptr;
    return cms;
}

// The certificate of the CMS's only signer (owned by certs).
X509 *signerCertificate(CMS_ContentInfo *cms, CertStack &certs)
{
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
    // With more than one signer it would be open whose certificate the chain and usage checks are
    // about.
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1)
        return nullptr;
    CMS_SignerInfo *signer = sk_CMS_SignerInfo_value(signers, 0);
    certs.certs = CMS_get1_certs(cms);
    for (int i = 0; certs.certs && i < sk_X509_num(certs.certs); ++i) {
        X509 *candidate = sk_X509_value(certs.certs, i);
        // Zero means a match between the signer's identifier and this certificate.
        if (CMS_SignerInfo_cert_cmp(signer, candidate) == 0)
            return candidate;
    }
    return nullptr;
}

QString nameEntry(X509_NAME *name, int nid)
{
    // The -1 starts the search before the first entry, so the first one of this kind is found.
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    unsigned char *utf8 = nullptr;
    // Converts from whatever string type the certificate uses, into a buffer OpenSSL allocates; it
    // is freed once QString has its copy.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

SignatureTrust::SignatureTrust(const QString &hostRoot) : m_hostRoot(hostRoot) {}

// Data without a begin line comes back whole, so a signed file and its unsigned original give the
// same bytes, provided the original was empty or ended in a newline.
QByteArray SignatureTrust::signedContent(const QByteArray &data)
{
    const qsizetype begin = findLine(data, beginLine(), 0);
    return begin < 0 ? data : data.left(begin);
}

QByteArray SignatureTrust::withSignatureBlock(const QByteArray &content, const QByteArray &cmsDer)
{
    QByteArray result = content;
    // The begin line must stand at a line start. The added newline lies before the block and so
    // counts as signed: for "abc" the signature has to cover the four bytes "abc\n". Empty content
    // gets none.
    if (!result.isEmpty() && !result.endsWith('\n'))
        result += '\n';
    result += beginLine() + '\n';
    const QByteArray base64 = cmsDer.toBase64();
    // Base64 of 100 characters becomes one line of 64 and one of 36, each behind "# ".
    for (qsizetype at = 0; at < base64.size(); at += 64)
        result += "# " + base64.mid(at, 64) + '\n';
    result += endLine() + '\n';
    return result;
}

// The first check that fails decides the result, so the order of the steps is part of what callers
// see.
HResult SignatureTrust::verify(const QString &filePath) const
{
    QByteArray data;
    if (const HResult read = readSignedFile(filePath, &data); read != HrOk)
        return read;

    qsizetype start = 0;
    QByteArray der;
    const Block block = findBlock(data, &start, &der);
    if (block == Block::None)
        return HrTrustNoSignature;
    if (block == Block::Damaged)
        return HrTrustBadDigest;
    CmsPtr cms = parseCms(der);
    if (!cms)
        return HrTrustBadDigest;
    CertStack certs;
    X509 *signer = signerCertificate(cms.get(), certs);
    if (!signer)
        return HrTrustBadDigest;

    // The signature over the bytes alone first, so that a changed file reads as such
    // whoever signed it.
    BioPtr content(BIO_new_mem_buf(data.constData(), int(start)));
    // CMS_BINARY takes the bytes as they are, without translating line ends. The certificate check
    // is switched off here because the chain is verified separately below, with a result code of
    // its own.
    if (!content
        || CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY)
               != 1)
        return HrTrustBadDigest;

    StorePtr store(X509_STORE_new());
    if (!store)
        return HrOutOfMemory;
    const QList<QSslCertificate> roots = CertificateStores(m_hostRoot).rootCertificates();
    for (const QSslCertificate &root : roots) {
        const QByteArray rootDer = root.toDer();
        const auto *bytes = reinterpret_cast<const unsigned char *>(rootDer.constData());
        // d2i_X509 moves the pointer it is given, hence the separate variable. The store takes its
        // own reference, so x509 may free its one at the end of each round; a root that does not
        // parse is left out.
        X509Ptr x509(d2i_X509(nullptr, &bytes, long(rootDer.size())));
        if (x509)
            X509_STORE_add_cert(store.get(), x509.get());
    }
    StoreCtxPtr context(X509_STORE_CTX_new());
    // The certificates from the CMS only help to build the chain; they are not trust anchors,
    // which come from the store alone.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, certs.certs) != 1)
        return HrOutOfMemory;
    if (X509_verify_cert(context.get()) != 1)
        return HrCertUntrustedRoot;
    // The flag says whether the extended key usage extension is present. It is tested first
    // because OpenSSL reports all usages for a certificate without one, which would then pass.
    if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        return HrCertWrongUsage;
    return 0;
}

// The name is what the certificate in the block says; whether to believe it is for verify() to
// tell. *name is set on success only.
bool SignatureTrust::signerDisplayName(const QString &filePath, QString *name) const
{
    QByteArray data;
    if (readSignedFile(filePath, &data) != HrOk)
        return false;
    qsizetype start = 0;
    QByteArray der;
    if (findBlock(data, &start, &der) != Block::Found)
        return false;
    CmsPtr cms = parseCms(der);
    if (!cms)
        return false;
    CertStack certs;
    X509 *signer = signerCertificate(cms.get(), certs);
    if (!signer)
        return false;
    X509_NAME *subject = X509_get_subject_name(signer);
    // The first entry with text wins: a subject with an empty common name and an organisation
    // "Example" gives "Example" when it has no organisational unit.
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const QString text = nameEntry(subject, nid);
        if (!text.isEmpty()) {
            *name = text;
            return true;
        }
    }
    return false;
}

}  // namespace vplat
