#include "vplat/credentialstore.h"

#include "vplat/errors.h"
#include "vplat/faults.h"
#include "vplat/dataprotection.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/statelock.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>

#include <openssl/crypto.h>

namespace vplat {

namespace {

const QString kDescription = QStringLiteral("credentials");
const QString kLockName = QStringLiteral("credentials");
// Far above what the agent keeps (a few entries of a few KiB each): a larger file is none
// of the store's and does not read, and a write that would make the store larger fails
// with ErrorDiskFull.
constexpr qint64 kMaxStoreBytes = 1024 * 1024;

// Plain record bytes, zeroed when released: they hold every stored secret.
class ClearedBytes {
public:
    ClearedBytes() = default;
    ~ClearedBytes()
    {
        if (!m_bytes.isEmpty())
            OPENSSL_cleanse(m_bytes.data(), std::size_t(m_bytes.size()));
    }
    ClearedBytes(const ClearedBytes &) = delete;
    ClearedBytes &operator=(const ClearedBytes &) = delete;

    QByteArray &bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

QJsonObject toJson(const Credential &credential)
{
    return QJsonObject{{QStringLiteral("type"), qint64(credential.type)},
                       {QStringLiteral("targetName"), credential.targetName},
                       {QStringLiteral("userName"), credential.userName},
                       {QStringLiteral("blob"), QString::fromLatin1(credential.blob.toBase64())},
                       {QStringLiteral("persist"), qint64(credential.persist)},
                       {QStringLiteral("flags"), qint64(credential.flags)}};
}

Credential fromJson(const QJsonObject &object)
{
    Credential credential;
    credential.type = quint32(object.value(QStringLiteral("type")).toInteger());
    credential.targetName = object.value(QStringLiteral("targetName")).toString();
    credential.userName = object.value(QStringLiteral("userName")).toString();
    credential.blob = QByteArray::fromBase64(object.value(QStringLiteral("blob")).toString().toLatin1());
    credential.persist = quint32(object.value(QStringLiteral("persist")).toInteger());
    credential.flags = quint32(object.value(QStringLiteral("flags")).toInteger());
    return credential;
}

// Target names compare without case, as the credential manager does.
bool matches(const Credential &credential, const QString &targetName, quint32 type)
{
    return credential.type == type && credential.targetName.compare(targetName, Qt::CaseInsensitive) == 0;
}

// The records of the store. Only the platform's "not found" is an empty store; a file that
// is there and does not read, unprotect or parse fails the call (last error set), since it
// may hold every entry and a write must not replace it with the new one alone.
bool load(const QString &hostRoot, const QString &path, QList<Credential> *records)
{
    records->clear();
    // A load that succeeds leaves the caller's last error as it was.
    const Win32Error callersError = lastError();
    QByteArray blob;
    if (!Host::instance().files().readRegularFile(path, kMaxStoreBytes, &blob)) {
        if (!isNotFoundError(lastError()))
            return false;
        setLastError(callersError);
        return true;
    }
    setLastError(ErrorSuccess);
    ClearedBytes plain;
    plain.bytes() = DataProtection(hostRoot).unprotect(blob, QByteArray(), nullptr);
    if (plain.bytes().isEmpty()) {
        // A store is never saved empty: an empty record list is "[]".
        if (lastError() == ErrorSuccess)
            setLastError(ErrorInvalidData);
        return false;
    }
    setLastError(callersError);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain.bytes(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        setLastError(ErrorInvalidData);
        return false;
    }
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array)
        records->append(fromJson(value.toObject()));
    return true;
}

bool save(const QString &hostRoot, const QString &path, const QList<Credential> &records)
{
    QJsonArray array;
    for (const Credential &credential : records)
        array.append(toJson(credential));
    ClearedBytes plain;
    plain.bytes() = QJsonDocument(array).toJson(QJsonDocument::Compact);
    const QByteArray blob = DataProtection(hostRoot).protect(plain.bytes(), kDescription, QByteArray(), 0);
    if (blob.isEmpty())
        return false;
    if (blob.size() > kMaxStoreBytes) {
        setLastError(ErrorDiskFull);
        return false;
    }
    if (!Host::instance().files().writeFileReplacing(path, blob))
        return false;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

// The store is read and rewritten whole: without the lock, another writer's entry could be
// lost between a load and a save. A lock that could not be taken refuses the call with a
// code that tells nothing of the entry's presence.
bool locked(const StateLock &lock)
{
    if (lock.isLocked())
        return true;
    setLastError(ErrorIoDevice);
    return false;
}

// Without a host root there is no store at all, for this call or a later one: the calls
// fail at once with the code of a caller that has no credential set.
bool hasStore(const QString &hostRoot)
{
    if (!hostRoot.isEmpty())
        return true;
    setLastError(ErrorNoSuchLogonSession);
    return false;
}

std::optional<qint64> fault(const QString &hostRoot, const char *operation, const QString &targetName)
{
    return Faults(hostRoot).take(QStringLiteral("credentials"), QLatin1String(operation),
                                 {{QStringLiteral("target"), targetName}});
}

}  // namespace

CredentialStore::CredentialStore(const QString &hostRoot)
    : m_hostRoot(hostRoot)
{
}

QString CredentialStore::fileName()
{
    return QStringLiteral("credentials.store");
}

QString CredentialStore::filePath() const
{
    return m_hostRoot + QLatin1Char('/') + fileName();
}

bool CredentialStore::write(const Credential &credential)
{
    if (!hasStore(m_hostRoot))
        return false;
    if (const auto code = fault(m_hostRoot, "write", credential.targetName)) {
        setLastError(Win32Error(*code));
        return false;
    }
    if (credential.blob.size() > CredMaxBlobSize || credential.targetName.isEmpty()) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    const StateLock lock(m_hostRoot, kLockName);
    if (!locked(lock))
        return false;
    QList<Credential> records;
    if (!load(m_hostRoot, filePath(), &records))
        return false;
    bool replaced = false;
    for (Credential &record : records) {
        if (matches(record, credential.targetName, credential.type)) {
            record = credential;
            replaced = true;
        }
    }
    if (!replaced)
        records.append(credential);
    return save(m_hostRoot, filePath(), records);
}

bool CredentialStore::read(const QString &targetName, quint32 type, Credential *credential) const
{
    if (!hasStore(m_hostRoot))
        return false;
    if (const auto code = fault(m_hostRoot, "read", targetName)) {
        setLastError(Win32Error(*code));
        return false;
    }
    const StateLock lock(m_hostRoot, kLockName);
    if (!locked(lock))
        return false;
    QList<Credential> records;
    if (!load(m_hostRoot, filePath(), &records))
        return false;
    for (const Credential &record : records) {
        if (matches(record, targetName, type)) {
            if (credential)
                *credential = record;
            return true;
        }
    }
    setLastError(ErrorNotFound);
    return false;
}

bool CredentialStore::remove(const QString &targetName, quint32 type)
{
    if (!hasStore(m_hostRoot))
        return false;
    if (const auto code = fault(m_hostRoot, "remove", targetName)) {
        setLastError(Win32Error(*code));
        return false;
    }
    const StateLock lock(m_hostRoot, kLockName);
    if (!locked(lock))
        return false;
    QList<Credential> records;
    if (!load(m_hostRoot, filePath(), &records))
        return false;
    const qsizetype before = records.size();
    records.removeIf([&](const Credential &record) { return matches(record, targetName, type); });
    if (records.size() == before) {
        setLastError(ErrorNotFound);
        return false;
    }
    return save(m_hostRoot, filePath(), records);
}

bool CredentialStore::list(QList<Credential> *entries) const
{
    if (!hasStore(m_hostRoot))
        return false;
    const StateLock lock(m_hostRoot, kLockName);
    if (!locked(lock))
        return false;
    QList<Credential> records;
    if (!load(m_hostRoot, filePath(), &records))
        return false;
    for (Credential &record : records) {
        if (!record.blob.isEmpty())
            OPENSSL_cleanse(record.blob.data(), std::size_t(record.blob.size()));
        record.blob.clear();
    }
    if (entries)
        *entries = records;
    return true;
}

}  // namespace vplat
