#include "vplat/dataprotection.h"

#include "core/errnomap.h"

#include "vplat/errors.h"
#include "vplat/faults.h"

#include <QDebug>
#include <QFile>
#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vplat {

namespace {

// Blob layout: magic, flags (LE32), description byte count (LE32), description (UTF-16LE),
// nonce, AES-256-GCM ciphertext, tag. Everything before the nonce is authenticated.
const char kMagic[] = "VDP1";
constexpr int kMagicSize = 4;
constexpr int kHeaderSize = kMagicSize + 4 + 4;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;

// Key material in a QByteArray, zeroed when it goes out of scope.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(int size) : m_bytes(size, '\0') {}
    ~SecretBytes()
    {
        if (!m_bytes.isEmpty())
            OPENSSL_cleanse(m_bytes.data(), std::size_t(m_bytes.size()));
    }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    QByteArray &bytes() { return m_bytes; }
    unsigned char *data() { return reinterpret_cast<unsigned char *>(m_bytes.data()); }

private:
    QByteArray m_bytes;
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

QByteArray utf16le(const QString &text)
{
    QByteArray bytes(text.size() * 2, '\0');
    for (int i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    return bytes;
}

QString fromUtf16le(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size() / 2);
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        text.append(QChar(qFromLittleEndian<quint16>(bytes.constData() + i)));
    return text;
}

// A failure of the layer's own cryptography (a key derivation, a cipher that cannot be set
// up: OpenSSL out of memory or without its provider) says nothing of the blob, which may
// open at the next call. Only a tag that does not match is invalid data.
constexpr Win32Error kOwnFailure = ErrorNotEnoughMemory;

// Fault points of the layer's own steps: the step fails as OpenSSL's would; the fault's
// code is not used.
bool stepFails(const QString &hostRoot, const char *step)
{
    return Faults(hostRoot).take(QStringLiteral("dataProtection"), QLatin1String(step)).has_value();
}

CipherContext newCipherContext(const QString &hostRoot)
{
    if (stepFails(hostRoot, "makeCipher"))
        return CipherContext();
    return CipherContext(EVP_CIPHER_CTX_new());
}

QByteArray scopeOf(quint32 flags)
{
    if (flags & CryptProtectLocalMachine)
        return QByteArrayLiteral("machine");
    return QByteArrayLiteral("user:") + QByteArray::number(qulonglong(::geteuid()));
}

// The blob key depends on the machine key, the nonce, the account (or the machine) and
// the caller's entropy; a change in any of them fails the tag check.
bool deriveBlobKey(const QString &hostRoot, const QByteArray &machineKey, const QByteArray &nonce, quint32 flags,
                   const QByteArray &entropy, SecretBytes *key)
{
    if (stepFails(hostRoot, "deriveKey"))
        return false;
    QByteArray info = scopeOf(flags);
    info.append('\0');
    info.append(entropy);

    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!context)
        return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(machineKey.constData()),
                                          std::size_t(machineKey.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(nonce.constData()),
                                          std::size_t(nonce.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), std::size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    key->bytes() = QByteArray(kKeySize, '\0');
    const bool ok = EVP_KDF_derive(context, key->data(), kKeySize, params) == 1;
    EVP_KDF_CTX_free(context);
    OPENSSL_cleanse(info.data(), std::size_t(info.size()));
    return ok;
}

// 0 when all size bytes were read, -1 when the file ended first, or the read's errno.
int readExactly(int fd, char *buffer, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return -1;
        done += int(n);
    }
    return 0;
}

bool writeAll(int fd, const char *buffer, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buffer + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

// A new key file appears whole or not at all: it is written under a private temporary
// name and linked into place, and a key that another process linked first wins.
Win32Error createMachineKey(const QByteArray &path)
{
    QByteArray pattern = path + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return win32FromErrno(errno);
    SecretBytes key(kKeySize);
    errno = 0;
    const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && RAND_bytes(key.data(), kKeySize) == 1
        && writeAll(fd, key.bytes().constData(), kKeySize) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    // A step that failed without an errno (the random generator) fails all the same.
    Win32Error error = ok ? ErrorSuccess : savedErrno != 0 ? win32FromErrno(savedErrno) : ErrorIoDevice;
    if (ok && ::link(pattern.constData(), path.constData()) != 0 && errno != EEXIST)
        error = win32FromErrno(errno);
    ::unlink(pattern.constData());
    return error;
}

}  // namespace

DataProtection::DataProtection(const QString &hostRoot) : m_hostRoot(hostRoot) {}

QString DataProtection::machineKeyPath() const
{
    return m_hostRoot + QStringLiteral("/machine.key");
}

bool DataProtection::loadMachineKey(QByteArray *key) const
{
    if (m_hostRoot.isEmpty()) {
        setLastError(ErrorPathNotFound);
        return false;
    }
    if (const auto fault =
            Faults(m_hostRoot).take(QStringLiteral("dataProtection"), QStringLiteral("readMachineKey"))) {
        setLastError(Win32Error(*fault));
        return false;
    }
    const QByteArray path = QFile::encodeName(machineKeyPath());
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        const Win32Error created = createMachineKey(path);
        if (created != ErrorSuccess) {
            setLastError(created);
            return false;
        }
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0)
        return failFromErrno(errno);
    // A key that does not read is no other key: the failure is the system's, and blobs
    // protected under the key may open at the next call. A key that reads and is not one
    // (another kind of entry, another size) opens no blob of this machine.
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    const bool isKey = error == 0 && S_ISREG(info.st_mode) && info.st_size == kKeySize;
    if (isKey)
        error = readExactly(fd, key->data(), kKeySize);
    ::close(fd);
    if (error > 0)
        return failFromErrno(error);
    if (!isKey || error != 0) {
        qWarning() << "DataProtection: the machine key" << machineKeyPath() << "is not usable";
        setLastError(ErrorInvalidData);
        return false;
    }
    return true;
}

QByteArray DataProtection::protect(const QByteArray &data, const QString &description, const QByteArray &entropy,
                                   quint32 flags)
{
    if (const auto fault = Faults(m_hostRoot).take(QStringLiteral("dataProtection"), QStringLiteral("protect"),
                                                   {{QStringLiteral("description"), description}})) {
        setLastError(Win32Error(*fault));
        return QByteArray();
    }
    SecretBytes machineKey(kKeySize);
    if (!loadMachineKey(&machineKey.bytes()))
        return QByteArray();

    const QByteArray descriptionBytes = utf16le(description);
    QByteArray header(kHeaderSize, '\0');
    memcpy(header.data(), kMagic, kMagicSize);
    qToLittleEndian<quint32>(flags, header.data() + kMagicSize);
    qToLittleEndian<quint32>(quint32(descriptionBytes.size()), header.data() + kMagicSize + 4);
    header.append(descriptionBytes);

    QByteArray nonce(kNonceSize, '\0');
    SecretBytes key;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), kNonceSize) != 1
        || !deriveBlobKey(m_hostRoot, machineKey.bytes(), nonce, flags, entropy, &key)) {
        setLastError(kOwnFailure);
        return QByteArray();
    }

    QByteArray ciphertext(data.size(), '\0');
    unsigned char tag[kTagSize];
    int length = 0;
    int finalLength = 0;
    CipherContext context = newCipherContext(m_hostRoot);
    // Nothing of the data can fail its encryption: every failure here is the layer's own.
    const bool ok = context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                              reinterpret_cast<const unsigned char *>(nonce.constData()))
            == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(header.constData()),
                             int(header.size()))
            == 1
        && (data.isEmpty()
            || EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char *>(ciphertext.data()), &length,
                                 reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()))
                == 1)
        && EVP_EncryptFinal_ex(context.get(), tag, &finalLength) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) {
        setLastError(kOwnFailure);
        return QByteArray();
    }
    return header + nonce + ciphertext + QByteArray(reinterpret_cast<const char *>(tag), kTagSize);
}

QByteArray DataProtection::unprotect(const QByteArray &blob, const QByteArray &entropy, QString *description)
{
    if (const auto fault = Faults(m_hostRoot).take(QStringLiteral("dataProtection"), QStringLiteral("unprotect"))) {
        setLastError(Win32Error(*fault));
        return QByteArray();
    }
    if (blob.size() < kHeaderSize + kNonceSize + kTagSize || !blob.startsWith(QByteArray(kMagic, kMagicSize))) {
        setLastError(ErrorInvalidData);
        return QByteArray();
    }
    const quint32 flags = qFromLittleEndian<quint32>(blob.constData() + kMagicSize);
    const quint32 descriptionSize = qFromLittleEndian<quint32>(blob.constData() + kMagicSize + 4);
    const qint64 headerSize = qint64(kHeaderSize) + descriptionSize;
    if (descriptionSize % 2 != 0 || headerSize + kNonceSize + kTagSize > blob.size()) {
        setLastError(ErrorInvalidData);
        return QByteArray();
    }
    const QByteArray header = blob.left(headerSize);
    const QByteArray nonce = blob.mid(headerSize, kNonceSize);
    const QByteArray ciphertext = blob.mid(headerSize + kNonceSize, blob.size() - headerSize - kNonceSize - kTagSize);
    QByteArray tag = blob.right(kTagSize);

    SecretBytes machineKey(kKeySize);
    if (!loadMachineKey(&machineKey.bytes()))
        return QByteArray();
    SecretBytes key;
    if (!deriveBlobKey(m_hostRoot, machineKey.bytes(), nonce, flags, entropy, &key)) {
        setLastError(kOwnFailure);
        return QByteArray();
    }

    SecretBytes plain(int(ciphertext.size()));
    int length = 0;
    int finalLength = 0;
    unsigned char last[16];
    CipherContext context = newCipherContext(m_hostRoot);
    const bool ready = context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                              reinterpret_cast<const unsigned char *>(nonce.constData()))
            == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(header.constData()),
                             int(header.size()))
            == 1
        && (ciphertext.isEmpty()
            || EVP_DecryptUpdate(context.get(), plain.data(), &length,
                                 reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                                 int(ciphertext.size()))
                == 1)
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    if (!ready) {
        setLastError(kOwnFailure);
        return QByteArray();
    }
    // The tag decides: another machine, account or entropy, or a damaged blob.
    if (EVP_DecryptFinal_ex(context.get(), last, &finalLength) != 1) {
        setLastError(ErrorInvalidData);
        return QByteArray();
    }
    if (description)
        *description = fromUtf16le(header.mid(kHeaderSize));
    return QByteArray(plain.bytes().constData(), plain.bytes().size());
}

}  // namespace vplat
