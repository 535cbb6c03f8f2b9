#include "o1settingsstore.h"

#include "o1secvault.h"
#include "o1security.h"
#include "o1storedfile.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"

#include <QDateTime>
#include <QDebug>
#include <QList>

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace {

using o1works::cleanse;

}  // namespace

O1SettingsStore::O1SettingsStore() = default;

O1SettingsStore::~O1SettingsStore() = default;

bool O1SettingsStore::setFile(const QString &path, DamagedFile damaged)
{
    m_file = std::make_unique<QFile>(path);
    m_damaged = damaged;
    readFromFile();
    return true;
}

QString O1SettingsStore::damagedSuffix()
{
    return QStringLiteral(".damaged");
}

QString O1SettingsStore::damagedCopyPath(const QString &path, int copy)
{
    return path + damagedSuffix() + (copy > 1 ? QStringLiteral(".%1").arg(copy) : QString());
}

// Each damage is kept under a name of its own: a copy set aside earlier is never written
// over while a name is free, and the move takes a name only while nothing has it, with no
// look first that another writer could outrun. Once every name is taken, the damaged file
// replaces the oldest copy in one step (a copy's time is when the store it was last wrote
// it, so the oldest is the first set aside of those there): a store that only hands state
// over is never refused for good. A failed move keeps the file where it was, and every
// copy with it; the next read tries again.
bool O1SettingsStore::setDamagedFileAside()
{
    const QString path = m_file->fileName();
    vplat::Files &files = vplat::Host::instance().files();
    for (int copy = 1; copy <= kMaxDamagedCopies; ++copy) {
        const QString aside = damagedCopyPath(path, copy);
        if (files.moveWithoutReplacing(path, aside)) {
            qWarning() << "O1SettingsStore::readFromFile"
                       << "Settings file could not be read, set aside as" << aside << "; a new one is started";
            return true;
        }
        const vplat::Win32Error error = vplat::lastError();
        if (error == vplat::ErrorAlreadyExists)
            continue;
        qWarning() << "O1SettingsStore::readFromFile" << "Damaged settings file could not be set aside, it is kept:"
                   << path << "Error:" << error << vplat::systemMessageText(error).trimmed();
        return false;
    }
    // Oldest first; a copy whose time does not read is not known to be old, and stays.
    QList<std::pair<QDateTime, int>> copies;
    for (int copy = 1; copy <= kMaxDamagedCopies; ++copy) {
        const QDateTime time = files.creationTime(damagedCopyPath(path, copy));
        if (time.isValid())
            copies.append({time, copy});
    }
    std::sort(copies.begin(), copies.end());
    for (const auto &[time, copy] : std::as_const(copies)) {
        const QString oldest = damagedCopyPath(path, copy);
        if (files.moveFileReplacing(path, oldest)) {
            qWarning() << "O1SettingsStore::readFromFile" << "Settings file could not be read, every name for a"
                       << "damaged copy is taken: the oldest copy," << oldest << "of"
                       << time.toUTC().toString(Qt::ISODateWithMs) << ", is deleted and the file set aside in"
                       << "its place; a new one is started";
            return true;
        }
        const vplat::Win32Error error = vplat::lastError();
        // A folder in the copy's place is no copy: the next oldest goes instead.
        if (error == vplat::ErrorAccessDenied)
            continue;
        qWarning() << "O1SettingsStore::readFromFile" << "Damaged settings file could not be set aside, it is kept:"
                   << path << "Error:" << error << vplat::systemMessageText(error).trimmed();
        return false;
    }
    qWarning() << "O1SettingsStore::readFromFile"
               << "Damaged settings file could not be set aside, it is kept:" << path
               << "Every name for a damaged copy is taken, from" << damagedCopyPath(path, 1) << "to"
               << damagedCopyPath(path, kMaxDamagedCopies) << ", and none is a copy whose time reads";
    return false;
}

void O1SettingsStore::refuseContent()
{
    m_readFailed = true;
    m_values.clear();
    m_groups.clear();
}

// Only content that is bad is set aside: bytes read whole that an open vault, with the
// file's envelope entry in hand, could not decrypt or parse. A file that cannot be read for
// the moment (no handle left, a closed vault, an entry that did not read) is refused for
// this read only; set aside, it could not be decrypted under its new name, and the state it
// hands over would be lost for good.
void O1SettingsStore::readFromFile()
{
    m_readFailed = false;
    m_unread = false;
    if (!m_file)
        return;
    QByteArray ciphertext;
    const o1settings::StoredFile read =
        o1settings::readStoredFile(m_file->fileName(), kMaxFileBytes, &ciphertext,
                                   "O1SettingsStore::readFromFile Settings file could not be opened, it is kept:");
    if (read != o1settings::StoredFile::Read) {
        qDebug() << "O1SettingsStore::readFromFile" << " Unable to open settings file";
        // One that is there all the same may hold anything: nothing may replace it.
        if (read == o1settings::StoredFile::Unread) {
            refuseContent();
            m_unread = true;
        }
        return;
    }
    using DecryptFailure = o1works::O1SecVault::DecryptFailure;
    DecryptFailure failure = DecryptFailure::None;
    QByteArray plaintext = o1works::O1SecVault::instance().decryptQByteArray(ciphertext, m_file->fileName(), &failure);
    if (failure == DecryptFailure::VaultClosed || failure == DecryptFailure::EntryUnreadable) {
        refuseContent();
        m_unread = true;
        qWarning() << "O1SettingsStore::readFromFile"
                   << (failure == DecryptFailure::VaultClosed
                           ? "Settings file cannot be deciphered while the vault is closed, it is kept:"
                           : "The key of the settings file could not be read, it is kept:")
                   << m_file->fileName();
        return;
    }
    {
        QDataStream stream(plaintext);
        stream >> *this;
        if (stream.status() != QDataStream::Ok || (plaintext.isEmpty() && !ciphertext.isEmpty()))
            refuseContent();
    }
    cleanse(plaintext);
    if (m_readFailed && m_damaged == DamagedFile::SetAside && setDamagedFileAside())
        m_readFailed = false;
}

// The new content replaces the file only once it is encrypted and written in full: a
// closed vault or a failing disk leaves the previous file as it was. A file that could not
// be read is never replaced by a store that holds only the keys set since: whatever it
// held (a registration under a vault that opens again later) would be lost for good. One
// that did not read at all is not replaced even by a whole content streamed in: nothing
// is known of what it holds. A failed write leaves the platform's error as the last error.
bool O1SettingsStore::writeToFile()
{
    const QString path = m_file ? m_file->fileName() : QString();
    if (m_readFailed || m_unread) {
        qWarning() << "O1SettingsStore::writeToFile" << "Settings file could not be read, it is not overwritten:"
                   << path;
        return false;
    }
    if (path.isEmpty()) {
        qCritical() << "Unable to open secure settings storage";
        return false;
    }
    QByteArray plaintext;
    {
        QDataStream stream(&plaintext, QIODevice::WriteOnly);
        stream << *this;
    }
    const QByteArray ciphertext = o1works::O1SecVault::instance().encryptQByteArray(plaintext, path);
    cleanse(plaintext);
    if (ciphertext.isEmpty()) {
        qWarning() << "O1SettingsStore::writeToFile" << "Settings could not be encrypted; the previous file is kept";
        return false;
    }
    if (!vplat::Host::instance().files().writeFileReplacing(path, ciphertext)) {
        const vplat::Win32Error error = vplat::lastError();
        qCritical() << "Unable to write secure settings storage" << path << "Error:" << error
                    << vplat::systemMessageText(error).trimmed() << "; the previous file is kept";
        vplat::setLastError(error);
        return false;
    }
    return true;
}

QString O1SettingsStore::getValue(const QString &key, const QString &defaultValue)
{
    const QString value = m_values[key];
    return value.isEmpty() ? defaultValue : value;
}

int O1SettingsStore::getIntValue(const QString &key, int defaultValue)
{
    const QString value = m_values[key];
    if (value.isEmpty())
        return defaultValue;
    return value.toInt(nullptr, 10);
}

void O1SettingsStore::setValue(const QString &key, const QString &value)
{
    m_values.insert(key, value);
}

void O1SettingsStore::setIntValue(const QString &key, int value)
{
    m_values.insert(key, QString::number(value));
}

void O1SettingsStore::remove(const QString &key)
{
    m_values.remove(key);
}

QDataStream &operator<<(QDataStream &stream, const O1SettingsStore &store)
{
    return stream << store.m_values << store.m_groups;
}

// A whole content taken in (a backup restored, a store moved) replaces what a damaged file
// left, so the store may then be written over it; a file that did not read stays refused.
QDataStream &operator>>(QDataStream &stream, O1SettingsStore &store)
{
    stream >> store.m_values >> store.m_groups;
    if (stream.status() == QDataStream::Ok && !store.m_unread)
        store.m_readFailed = false;
    return stream;
}
