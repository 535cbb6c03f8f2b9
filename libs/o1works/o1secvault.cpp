#include "o1secvault.h"

#include "o1encryption.h"
#include "o1encryptioniv.h"
#include "o1encryptionkey.h"
#include "o1localsecrets.h"
#include "o1md.h"
#include "o1salt.h"
#include "o1secureenvelope.h"
#include "o1security.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"

#include <QDebug>
#include <QFileInfo>

#include <exception>
#include <optional>

namespace o1works {

namespace {

// Built-in values stay the defaults of the [secrets] settings: vaults made under them
// must keep opening.
const char kSecretsGroup[] = "secrets";
const char kDefaultPassphraseKey[] = "vaultDefaultPassphrase";
const char kFilePassphraseKey[] = "vaultFilePassphrase";
const char kBuiltInDefaultPassphrase[] = "583921";
const char kBuiltInFilePassphrase[] = "b4e17a92-3c58-4f0d-9a61-2e7d85c0f349";

const char kMasterEntrySuffix[] = "62a96d55-4940-47f3-b078-6c67504562bb";
const char kSaltEntrySuffix[] = "fd98e0da-176f-41ac-8b35-8991c2b8571a";
constexpr int kSaltLength = 32;

std::string utf8(const QString &text)
{
    return toStdString(text.toUtf8());
}

enum class RawRead { Read, Absent, Unread };

// Absent only when the platform says that the file or its folder is not there: a file that
// did not open or read (no handle left, a failing disk, its folder's look failing) tells
// nothing of what it holds, and may read the next time. The platform's error stays in
// lastError for the caller's log.
RawRead readRawFile(const QString &path, QByteArray *bytes)
{
    if (vplat::Host::instance().files().readRegularFile(path, O1SecVault::kMaxEntryBytes, bytes))
        return RawRead::Read;
    return vplat::isNotFoundError(vplat::lastError()) ? RawRead::Absent : RawRead::Unread;
}

// Where the entry of that name lies in a vault whose files are in diskFolder.
QString entryFilePath(const QString &diskFolder, const QString &entryName)
{
    return diskFolder + QLatin1Char('/') + O1SecVault::getFileName(entryName);
}

void warnUnread(const char *where, const char *role, const QString &path, vplat::Win32Error error)
{
    qWarning() << where << "The vault's" << role << "entry is there but could not be read, it is kept:"
               << QFileInfo(path).fileName() << "Error:" << error << vplat::systemMessageText(error).trimmed();
}

// Replaces a file as a whole: readers see the old or the new content, never a part.
bool writeRawFile(const QString &path, const QByteArray &bytes)
{
    if (vplat::Host::instance().files().writeFileReplacing(path, bytes))
        return true;
    const vplat::Win32Error error = vplat::lastError();
    qWarning() << "O1SecVault: cannot write vault file" << QFileInfo(path).fileName() << "Error:" << error
               << vplat::systemMessageText(error).trimmed();
    return false;
}

// Puts a file back as it was before a failed change: its old bytes, or no file. A file
// the platform does not find, or whose folder it does not find, is no file already.
bool restoreRawFile(const QString &path, const std::optional<QByteArray> &previous)
{
    const bool restored = previous ? writeRawFile(path, *previous)
                                   : (vplat::Host::instance().files().deleteFileEntry(path)
                                      || vplat::isNotFoundError(vplat::lastError()));
    if (!restored)
        qWarning() << "O1SecVault: cannot restore vault file" << QFileInfo(path).fileName();
    return restored;
}

}  // namespace

std::optional<QString> O1SecVault::defaultPassphrase()
{
    return O1LocalSecrets().value(QLatin1String(kSecretsGroup), QLatin1String(kDefaultPassphraseKey),
                                  QLatin1String(kBuiltInDefaultPassphrase));
}

bool O1SecVault::passphrasesRead()
{
    return defaultPassphrase()
           && O1LocalSecrets().value(QLatin1String(kSecretsGroup), QLatin1String(kFilePassphraseKey),
                                     QLatin1String(kBuiltInFilePassphrase));
}

QString O1SecVault::getFileName(const QString &entryName)
{
    return QString::fromStdString(sha1Hex(utf8(entryName)));
}

QString O1SecVault::entryPath(const QString &entryName) const
{
    return entryFilePath(m_diskFolder, entryName);
}

QString O1SecVault::masterEntryName() const
{
    return m_folder + QLatin1String(kMasterEntrySuffix);
}

QString O1SecVault::saltEntryName() const
{
    return m_folder + QLatin1String(kSaltEntrySuffix);
}

std::shared_ptr<O1SecureEnvelope> O1SecVault::fileEnvelope()
{
    if (!m_fileEnvelope) {
        const std::optional<QString> secret = O1LocalSecrets().value(
            QLatin1String(kSecretsGroup), QLatin1String(kFilePassphraseKey), QLatin1String(kBuiltInFilePassphrase));
        if (!secret)
            return nullptr;
        std::string passphrase = utf8(*secret);
        try {
            m_fileEnvelope = O1SecureEnvelope::generateRC4EnvelopeFromPassphrase(passphrase);
        } catch (const std::exception &) {
            cleanse(passphrase);
            throw;
        }
        cleanse(passphrase);
    }
    return m_fileEnvelope;
}

std::string O1SecVault::encryptFileData(const std::string &text)
{
    const std::shared_ptr<O1SecureEnvelope> envelope = fileEnvelope();
    // Never under the built-in passphrase in place of one the secrets file did not give.
    if (!envelope)
        O1_RAISE("O1SecVault::encryptFileData", "The vault's file passphrase could not be read");
    O1Encryption cipher(O1Security::Rc4_40);
    cipher.setEncryptionKey(envelope->getKey());
    return cipher.encrypt(text, true);
}

std::string O1SecVault::decryptFileData(const std::string &bytes, const O1SecureEnvelope &envelope)
{
    O1Encryption cipher(O1Security::Rc4_40);
    cipher.setEncryptionKey(envelope.getKey());
    return cipher.decrypt(bytes, true);
}

std::optional<std::string> O1SecVault::readEntry(const QString &entryName, vplat::Win32Error *error)
{
    QByteArray bytes;
    switch (readRawFile(entryPath(entryName), &bytes)) {
    case RawRead::Unread:
        if (error)
            *error = vplat::lastError();
        return std::nullopt;
    case RawRead::Absent:
        return std::string();
    case RawRead::Read:
        break;
    }
    if (bytes.isEmpty())
        return std::string();
    try {
        // An entry that read is not known until the secrets file gives the passphrase it was
        // written under: it is unread, never taken for an empty one.
        const std::shared_ptr<O1SecureEnvelope> envelope = fileEnvelope();
        if (!envelope) {
            if (error)
                *error = vplat::lastError();
            return std::nullopt;
        }
        return decryptFileData(toStdString(bytes), *envelope);
    } catch (const std::exception &) {
        return std::string();
    }
}

bool O1SecVault::writeFile(const QString &entryName, const std::string &text)
{
    std::string bytes;
    try {
        bytes = encryptFileData(text);
    } catch (const std::exception &) {
        bytes.clear();
    }
    if (bytes.empty() && !text.empty()) {
        qWarning() << "O1SecVault: cannot encrypt vault file" << getFileName(entryName);
        return false;
    }
    return writeRawFile(entryPath(entryName), toQByteArray(bytes));
}

bool O1SecVault::writeMasterEnvelopeFile(const std::string &text)
{
    return writeFile(masterEntryName(), text);
}

bool O1SecVault::writeSaltFile(const std::string &text)
{
    return writeFile(saltEntryName(), text);
}

// Master and salt entries only make sense together: when the second cannot be written,
// the first is put back so that the vault still opens as before.
bool O1SecVault::writeMasterAndSalt(const std::string &masterText, const std::string &saltText)
{
    const QString masterPath = entryPath(masterEntryName());
    QByteArray bytes;
    const RawRead read = readRawFile(masterPath, &bytes);
    // Without the master entry's bytes in hand, a failed salt write could not be undone.
    if (read == RawRead::Unread) {
        warnUnread("O1SecVault::writeMasterAndSalt", "master", masterPath, vplat::lastError());
        return false;
    }
    const std::optional<QByteArray> previousMaster = read == RawRead::Read ? std::optional<QByteArray>(bytes)
                                                                          : std::nullopt;
    if (!writeMasterEnvelopeFile(masterText))
        return false;
    if (!writeSaltFile(saltText)) {
        restoreRawFile(masterPath, previousMaster);
        return false;
    }
    return true;
}

O1SecVault::KeyEntries O1SecVault::keyEntries() const
{
    return keyEntriesIn(m_folder, m_diskFolder);
}

O1SecVault::KeyEntries O1SecVault::keyEntriesIn(const QString &folder, const QString &diskFolder)
{
    KeyEntries entries;
    const auto take = [](const QString &path, std::optional<QByteArray> *bytes, bool *unread) {
        QByteArray read;
        switch (readRawFile(path, &read)) {
        case RawRead::Read:
            *bytes = read;
            break;
        case RawRead::Absent:
            break;
        case RawRead::Unread:
            *unread = true;
            break;
        }
    };
    const QString disk = diskFolder.isEmpty() ? folder : diskFolder;
    take(entryFilePath(disk, folder + QLatin1String(kMasterEntrySuffix)), &entries.master, &entries.masterUnread);
    take(entryFilePath(disk, folder + QLatin1String(kSaltEntrySuffix)), &entries.salt, &entries.saltUnread);
    return entries;
}

bool O1SecVault::entriesReadWhole(const QStringList &dataNames) const
{
    const auto readWhole = [this](const QString &name, const char *role) {
        const QString path = entryPath(name);
        QByteArray bytes;
        if (readRawFile(path, &bytes) != RawRead::Unread)
            return true;
        warnUnread("O1SecVault::entriesReadWhole", role, path, vplat::lastError());
        return false;
    };
    bool whole = readWhole(masterEntryName(), "master");
    whole = readWhole(saltEntryName(), "salt") && whole;
    for (const QString &name : dataNames)
        whole = readWhole(name, "data") && whole;
    return whole;
}

bool O1SecVault::restoreKeyEntries(const KeyEntries &entries)
{
    // An entry that did not read is left as it is: with its bytes unknown, nothing can be
    // put back, and taking it for absent would delete it.
    const auto restore = [](const QString &path, const std::optional<QByteArray> &bytes, bool unread) {
        if (!unread)
            return restoreRawFile(path, bytes);
        qWarning() << "O1SecVault: vault file" << QFileInfo(path).fileName()
                   << "did not read before the change, it is not restored";
        return false;
    };
    const bool master = restore(entryPath(masterEntryName()), entries.master, entries.masterUnread);
    const bool salt = restore(entryPath(saltEntryName()), entries.salt, entries.saltUnread);
    return master && salt;
}

void O1SecVault::setFolder(const QString &folder, const QString &diskFolder)
{
    m_folder = folder;
    m_diskFolder = diskFolder.isEmpty() ? folder : diskFolder;
    m_fileEnvelope.reset();
    // The envelope opened before belongs to the folder of before: kept over entries of
    // this one that do not read, it would write entries that their master never opens.
    m_masterEnvelope.reset();
}

void O1SecVault::init(const QString &folder, const QString &diskFolder)
{
    setFolder(folder, diskFolder);
    // Without the built-in passphrase the secrets file may set, no vault is opened or made
    // under another: the vault is neither new nor lost until the file reads.
    const std::optional<QString> passphrase = defaultPassphrase();
    m_initRefused = !passphrase;
    if (!passphrase) {
        qWarning() << "O1SecVault::init The vault's built-in passphrase could not be read, the vault is neither "
                      "opened nor made";
        return;
    }
    // A vault not made stays closed: its users find it so and make it at the next init.
    if (open(*passphrase) == EntriesMissing && create(*passphrase) != Created)
        qWarning() << "O1SecVault::init The vault could not be made, it stays closed";
}

bool O1SecVault::readKeyEntries(const char *where, std::optional<std::string> *master,
                                std::optional<std::string> *salt)
{
    vplat::Win32Error masterError = 0;
    vplat::Win32Error saltError = 0;
    *master = readEntry(masterEntryName(), &masterError);
    *salt = readEntry(saltEntryName(), &saltError);
    if (!*master)
        warnUnread(where, "master", entryPath(masterEntryName()), masterError);
    if (!*salt)
        warnUnread(where, "salt", entryPath(saltEntryName()), saltError);
    return *master && *salt;
}

int O1SecVault::open(const QString &passphrase)
{
    std::optional<std::string> master;
    std::optional<std::string> salt;
    // An entry that is there and did not read is neither missing nor wrong: nothing makes
    // a new one over it, and a vault that is open stays open, or every later write of the
    // stores would be refused for the rest of the run. A closed one stays closed for now.
    if (!readKeyEntries("O1SecVault::open", &master, &salt)) {
        m_keyEntriesUnread = true;
        return NotOpened;
    }
    m_masterEnvelope.reset();
    m_keyEntriesUnread = false;
    const std::string &masterText = *master;
    const std::string &saltText = *salt;
    if (masterText.empty() || saltText.empty())
        return EntriesMissing;

    std::string secret = utf8(passphrase);
    try {
        const std::shared_ptr<O1Salt> salt = O1Salt::importSalt(saltText);
        const std::shared_ptr<O1EncryptionKey> key =
            O1EncryptionKey::generateKeyFromPassphrase(secret, O1Security::getDefaultEncAlgorithm(), salt);
        cleanse(secret);
        m_masterEnvelope = O1SecureEnvelope::deserialize(masterText, key);
    } catch (const std::exception &) {
        cleanse(secret);
        m_masterEnvelope.reset();
    }
    if (!m_masterEnvelope) {
        qDebug() << "O1SecVault::open" << "The vault could not be opened";
        return NotOpened;
    }
    return Opened;
}

int O1SecVault::create(const QString &passphrase)
{
    std::optional<std::string> master;
    std::optional<std::string> salt;
    if (!readKeyEntries("O1SecVault::create", &master, &salt))
        return NotCreated;
    if (!master->empty() && !salt->empty())
        return NotCreated;

    const std::shared_ptr<O1SecureEnvelope> previous = m_masterEnvelope;
    std::string secret = utf8(passphrase);
    try {
        const int algorithm = O1Security::getDefaultEncAlgorithm();
        const std::shared_ptr<O1Salt> salt = O1Salt::generateSalt(kSaltLength);
        const std::shared_ptr<O1EncryptionKey> key = O1EncryptionKey::generateKeyFromPassphrase(secret, algorithm, salt);
        cleanse(secret);

        std::shared_ptr<O1SecureEnvelope> envelope(new O1SecureEnvelope);
        envelope->setKey(key);
        envelope->setIV(O1EncryptionIV::generateIV(algorithm));
        envelope->setSalt(O1Salt::generateSalt(kSaltLength));
        m_masterEnvelope = envelope;
        if (writeMasterAndSalt(envelope->serialize(key), salt->exportSalt()))
            return Created;
    } catch (const std::exception &) {
        cleanse(secret);
    }
    qDebug() << "O1SecVault::create" << "The vault could not be created";
    m_masterEnvelope = previous;
    return NotCreated;
}

int O1SecVault::setPassphrase(const QString &currentPassphrase, const QString &newPassphrase)
{
    const std::optional<QString> builtIn = defaultPassphrase();
    if (!builtIn || newPassphrase == *builtIn)
        return PassphraseRefused;
    const int opened = open(currentPassphrase);
    if (opened != Opened)
        return opened;

    std::string secret = utf8(newPassphrase);
    try {
        const std::shared_ptr<O1Salt> salt = O1Salt::generateSalt(kSaltLength);
        const std::shared_ptr<O1EncryptionKey> key =
            O1EncryptionKey::generateKeyFromPassphrase(secret, O1Security::getDefaultEncAlgorithm(), salt);
        cleanse(secret);
        if (writeMasterAndSalt(m_masterEnvelope->serialize(key), salt->exportSalt()))
            return PassphraseChanged;
    } catch (const std::exception &) {
        cleanse(secret);
    }
    qDebug() << "O1SecVault::setPassphrase" << "The passphrase could not be changed";
    return PassphraseNotChanged;
}

std::shared_ptr<O1SecureEnvelope> O1SecVault::getEnvelope(const QString &name, bool create)
{
    if (!m_masterEnvelope)
        return nullptr;
    // An entry that did not read is never replaced: data encrypted under it would be lost.
    const std::optional<std::string> text = readEntry(name);
    if (!text)
        return nullptr;
    if (!text->empty())
        return namedEnvelope(*text);
    if (!create)
        return nullptr;
    const std::shared_ptr<O1EncryptionKey> masterKey = m_masterEnvelope->getKey();

    const int algorithm = O1Security::getDefaultEncAlgorithm();
    std::shared_ptr<O1SecureEnvelope> envelope(new O1SecureEnvelope);
    envelope->setKey(O1EncryptionKey::generateKey(algorithm));
    envelope->setIV(O1EncryptionIV::generateIV(algorithm));
    envelope->setSalt(O1Salt::generateSalt(kSaltLength));
    // An envelope that is not on disk would encrypt data that nothing can decrypt later.
    if (!writeFile(name, envelope->serialize(masterKey)))
        return nullptr;
    return envelope;
}

// Raises the format failures of a damaged entry, as getEnvelope does.
std::shared_ptr<O1SecureEnvelope> O1SecVault::namedEnvelope(const std::string &text)
{
    return O1SecureEnvelope::deserialize(text, m_masterEnvelope->getKey());
}

QByteArray O1SecVault::encryptQByteArray(const QByteArray &data, const QString &name)
{
    QByteArray result;
    try {
        const std::shared_ptr<O1SecureEnvelope> envelope = getEnvelope(name, true);
        std::string plain = toStdString(data);
        result = toQByteArray(O1Encryption::encryptData(plain, envelope));
        cleanse(plain);
    } catch (const std::exception &) {
        result.clear();
    }
    if (!data.isEmpty() && result.isEmpty())
        qWarning() << "ERROR: encryptQByteArray: Input baArray size " << data.size() << " Encrypted size: "
                   << result.size();
    return result;
}

QByteArray O1SecVault::decryptQByteArray(const QByteArray &data, const QString &name)
{
    try {
        const std::shared_ptr<O1SecureEnvelope> envelope = getEnvelope(name, false);
        std::string plain = O1Encryption::decryptData(toStdString(data), envelope);
        const QByteArray result = toQByteArray(plain);
        cleanse(plain);
        return result;
    } catch (const std::exception &) {
        return QByteArray();
    }
}

QByteArray O1SecVault::decryptQByteArray(const QByteArray &data, const QString &name, DecryptFailure *failure)
{
    *failure = DecryptFailure::None;
    if (!m_masterEnvelope) {
        *failure = DecryptFailure::VaultClosed;
        return QByteArray();
    }
    std::optional<std::string> text;
    try {
        text = readEntry(name);
    } catch (const std::exception &) {
        // The entry's name could not even be hashed (no digest to be had): nothing was
        // learnt of the data itself.
    }
    if (!text) {
        *failure = DecryptFailure::EntryUnreadable;
        return QByteArray();
    }
    try {
        const std::shared_ptr<O1SecureEnvelope> envelope = text->empty() ? nullptr : namedEnvelope(*text);
        std::string plain = O1Encryption::decryptData(toStdString(data), envelope);
        const QByteArray result = toQByteArray(plain);
        cleanse(plain);
        return result;
    } catch (const std::exception &) {
        *failure = DecryptFailure::DataRejected;
        return QByteArray();
    }
}

bool O1SecVault::removeVaultFolder()
{
    return vplat::Host::instance().files().removeFolderTree(m_diskFolder);
}

bool O1SecVault::reset()
{
    return removeVaultFolder();
}

}  // namespace o1works
