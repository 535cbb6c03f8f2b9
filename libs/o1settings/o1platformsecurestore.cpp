#include "o1platformsecurestore.h"

#include "o1localsecrets.h"
#include "o1security.h"
#include "o1storedfile.h"

#include "vplat/dataprotection.h"
#include "vplat/errors.h"
#include "vplat/host.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSaveFile>

#include <openssl/crypto.h>

#include <optional>

namespace {

const char kVersion[] = "1.0.0";

// The built-in seed stays the default of the [secrets] setting: blobs made under it
// must keep opening.
const char kSecretsGroup[] = "secrets";
const char kEntropySeedKey[] = "secureStoreEntropySeed";
const char kBuiltInEntropySeed[] = "C27E4B1D -9F03-4E7B-B15C- 7A8E30D96F21";

using o1works::cleanse;

// The entropy is the first N bytes (N = the text's length) of the text in UTF-16LE,
// as blobs already on disk were protected with it.
QByteArray entropyBytes(const QString &entropy)
{
    QByteArray bytes;
    bytes.reserve(entropy.size() * 2);
    for (const QChar c : entropy) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    bytes.truncate(entropy.size());
    return bytes;
}

}  // namespace

std::optional<QString> deriveSecureStoreEntropy()
{
    const std::optional<QString> seed = o1works::O1LocalSecrets().value(
        QLatin1String(kSecretsGroup), QLatin1String(kEntropySeedKey), QLatin1String(kBuiltInEntropySeed));
    if (!seed)
        return std::nullopt;
    QString text = *seed;
    static const QRegularExpression hyphensAndLetter(QStringLiteral("-*[A-D$]"));
    text.replace(hyphensAndLetter, QStringLiteral("W"));
    text.replace(QLatin1Char('-'), QLatin1Char('#'));
    text.replace(QLatin1Char(' '), QLatin1Char('-'));
    text.replace(QLatin1Char('0'), QLatin1Char('O'));
    return text;
}

O1PlatformSecureStore::O1PlatformSecureStore()
    : m_ownProtection(std::make_unique<vplat::DataProtection>(vplat::Host::instance().hostRoot())),
      m_protection(m_ownProtection.get())
{
}

O1PlatformSecureStore::O1PlatformSecureStore(vplat::DataProtection *protection) : m_protection(protection) {}

O1PlatformSecureStore::~O1PlatformSecureStore() = default;

QString O1PlatformSecureStore::version()
{
    return QLatin1String(kVersion);
}

bool O1PlatformSecureStore::setFile(const QString &path)
{
    m_file = std::make_unique<QFile>(path);
    readFromFile();
    return true;
}

QByteArray O1PlatformSecureStore::protectData(const QByteArray &data, const QString &entropy,
                                              const QString &description)
{
    QByteArray entropyData = entropyBytes(entropy);
    const QByteArray blob = m_protection->protect(data, description, entropyData, vplat::CryptProtectUiForbidden);
    cleanse(entropyData);
    return blob;
}

QByteArray O1PlatformSecureStore::unprotectData(const QByteArray &blob, const QString &entropy, QString *description)
{
    QByteArray entropyData = entropyBytes(entropy);
    const QByteArray data = m_protection->unprotect(blob, entropyData, description);
    cleanse(entropyData);
    return data;
}

void O1PlatformSecureStore::readFromFile()
{
    m_unread = false;
    if (!m_file)
        return;
    QByteArray blob;
    const o1settings::StoredFile read =
        o1settings::readStoredFile(m_file->fileName(), kMaxFileBytes, &blob,
                                   "O1PlatformSecureStore::readFromFile Secure storage file could not be read:");
    if (read != o1settings::StoredFile::Read) {
        qDebug() << "O1PlatformSecureStore::readFromFile" << " Unable to open unsecure storage file";
        m_unread = read == o1settings::StoredFile::Unread;
        return;
    }
    if (blob.isEmpty())
        return;

    // The blob is known only under the entropy it was protected with: without the secrets
    // file's seed it is unread, never tried under the built-in one.
    const std::optional<QString> entropy = deriveSecureStoreEntropy();
    if (!entropy) {
        m_unread = true;
        qWarning() << "O1PlatformSecureStore::readFromFile Secure storage file could not be unprotected, it is "
                      "kept:"
                   << m_file->fileName() << "its entropy's seed could not be read";
        return;
    }
    QString description;
    vplat::setLastError(vplat::ErrorSuccess);
    QByteArray plaintext = unprotectData(blob, *entropy, &description);
    if (plaintext.isEmpty()) {
        const vplat::Win32Error error = vplat::lastError();
        qWarning() << "Failed to decrypt data " << error;
        // Only a blob that is damaged or not of this machine, account and entropy holds no
        // store; any other failure (its key did not read) tells nothing of what it holds.
        m_unread = error != vplat::ErrorSuccess && error != vplat::ErrorInvalidData;
        if (m_unread)
            qWarning() << "O1PlatformSecureStore::readFromFile Secure storage file could not be unprotected, it is "
                          "kept:"
                       << m_file->fileName() << vplat::systemMessageText(error).trimmed();
        return;
    }
    qInfo() << "Secure storage file version: " << description << "Expected version " << version();
    {
        QDataStream stream(plaintext);
        stream >> *this;
    }
    cleanse(plaintext);
}

// The new blob replaces the file only once it exists in full: a failing protection or
// disk leaves the previous file as it was. A file that did not read is never replaced:
// the passphrase it may hold is the only key to the vault.
bool O1PlatformSecureStore::writeToFile()
{
    const QString path = m_file ? m_file->fileName() : QString();
    if (m_unread) {
        qWarning() << "O1PlatformSecureStore::writeToFile"
                   << "Secure storage file could not be read, it is not overwritten:" << path;
        return false;
    }
    // A blob protected under the built-in entropy in place of the secrets file's seed would
    // not unprotect once the file reads.
    const std::optional<QString> entropy = deriveSecureStoreEntropy();
    if (!entropy) {
        qWarning() << "O1PlatformSecureStore::writeToFile"
                   << "Secure storage file is not written, its entropy's seed could not be read:" << path;
        return false;
    }
    QSaveFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly)) {
        qCritical() << "Unable to open unsecure storage";
        return false;
    }
    QByteArray plaintext;
    {
        QDataStream stream(&plaintext, QIODevice::WriteOnly);
        stream << *this;
    }
    const QByteArray blob = protectData(plaintext, *entropy, version());
    cleanse(plaintext);
    if (blob.isEmpty()) {
        qWarning() << "Encryption error : " << vplat::lastError();
        file.cancelWriting();
        return false;
    }
    // commit() does not report a failed final flush (a full disk): flush first.
    if (file.write(blob) != blob.size() || !file.flush() || !file.commit()) {
        qCritical() << "Unable to write unsecure storage" << file.errorString() << "; the previous file is kept";
        file.cancelWriting();
        return false;
    }
    return true;
}

QString O1PlatformSecureStore::getValue(const QString &key) const
{
    return m_values.value(key);
}

void O1PlatformSecureStore::setValue(const QString &key, const QString &value)
{
    m_values.insert(key, value);
}

QDataStream &operator<<(QDataStream &stream, const O1PlatformSecureStore &store)
{
    return stream << store.m_values;
}

QDataStream &operator>>(QDataStream &stream, O1PlatformSecureStore &store)
{
    return stream >> store.m_values;
}
