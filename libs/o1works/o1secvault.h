#pragma once

#include "o1singleton.h"

#include "vplat/codes.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

namespace o1works {

class O1SecureEnvelope;

// The keys of the agent's settings files: a master envelope locked by a passphrase, the
// passphrase's salt, and one named envelope per body of data encrypted through the vault,
// each entry one RC4-encrypted file of the vault folder named by the SHA-1 of its name.
// Failures never reach the caller as exceptions: they become result codes or empty
// arrays, with the reason in the log.
class O1SecVault : public QObject, public O1Singleton<O1SecVault> {
    Q_OBJECT

public:
    enum OpenResult { Opened = 0, NotOpened = 1, EntriesMissing = 2 };
    enum CreateResult { Created = 0, NotCreated = 3 };
    enum PassphraseResult { PassphraseChanged = 0, PassphraseRefused = 1, PassphraseEntriesMissing = 2,
                            PassphraseNotChanged = 3 };

    // folder: the vault folder's text, from which the master and salt entries take their
    // names. diskFolder: where its files lie, when that differs from the text (the data
    // tree names the vault by the lower-case path, which a case-sensitive file system
    // does not find); by default the same. The vault is opened with the built-in passphrase,
    // and made under it when it has no key entries; while the secrets file does not give
    // that passphrase, neither (initRefused()).
    void init(const QString &folder, const QString &diskFolder = QString());
    // Points the vault at the folder, closed, and writes nothing there: init() without its
    // open and without making key entries that are missing. A reader of another tree's
    // vault opens it with open() then.
    void setFolder(const QString &folder, const QString &diskFolder = QString());
    // NotOpened for a passphrase the entries refuse, and for entries that are there and
    // did not read (keyEntriesUnread() then tells): the first closes the vault, the second
    // leaves it as it was. EntriesMissing closes it.
    int open(const QString &passphrase);
    [[nodiscard]] int create(const QString &passphrase);
    [[nodiscard]] int setPassphrase(const QString &currentPassphrase, const QString &newPassphrase);
    // The passphrase a new vault is made under: the secrets file's, or the built-in one.
    // None while the secrets file is there and does not give it (O1LocalSecrets::value).
    static std::optional<QString> defaultPassphrase();
    // Whether the secrets file gives both of the vault's passphrases now (its own or the
    // built-in ones). Until it does, no entry that is there reads, none is written, and
    // init neither opens nor makes a vault.
    static bool passphrasesRead();
    // Far above any entry the vault writes (a few hundred bytes): a longer file is none of
    // its and does not read.
    static constexpr qint64 kMaxEntryBytes = 64 * 1024;

    // The master and salt entries as they lie on disk (none when a file is missing): what
    // a passphrase change replaces. Putting them back undoes a change whose new
    // passphrase could not be kept: the vault opens with the passphrase of before again.
    // An entry whose file is there but did not read is marked so: nothing of it can be
    // put back, so no change may go ahead on it.
    struct KeyEntries {
        std::optional<QByteArray> master;
        std::optional<QByteArray> salt;
        bool masterUnread = false;
        bool saltUnread = false;
        bool readWhole() const { return !masterUnread && !saltUnread; }
    };
    KeyEntries keyEntries() const;
    // The same of the vault in another folder (folder and diskFolder as init takes them),
    // this one left as it is: whether a vault is there to be carried over.
    static KeyEntries keyEntriesIn(const QString &folder, const QString &diskFolder = QString());
    [[nodiscard]] bool restoreKeyEntries(const KeyEntries &entries);
    // Whether the key entries and the entries of the named data (by the names they were
    // encrypted under) each read whole now or are not there; each one there that does not
    // read is warned of. Read by their names, so a folder that cannot be listed hides none.
    bool entriesReadWhole(const QStringList &dataNames) const;

    std::shared_ptr<O1SecureEnvelope> getEnvelope(const QString &name, bool create);
    QByteArray encryptQByteArray(const QByteArray &data, const QString &name);
    QByteArray decryptQByteArray(const QByteArray &data, const QString &name);
    // Why a decryption gave nothing, for callers that must tell data that is bad from data
    // that cannot be read for the moment: only DataRejected speaks of the data itself.
    enum class DecryptFailure {
        None,
        // No passphrase has opened the vault (or the last open that read the key entries
        // failed).
        VaultClosed,
        // The name's entry is there but its file could not be read whole.
        EntryUnreadable,
        // The entry was read (or is absent) and the data does not decrypt under it.
        DataRejected,
    };
    QByteArray decryptQByteArray(const QByteArray &data, const QString &name, DecryptFailure *failure);
    // Deletes the vault's current folder with everything in it: true once nothing is left
    // at its path (a folder that is not there included); false, with the platform's last
    // error of the first entry that stayed, otherwise.
    [[nodiscard]] bool removeVaultFolder();
    [[nodiscard]] bool reset();

    QString folder() const { return m_folder; }
    bool isOpen() const { return m_masterEnvelope != nullptr; }
    // The last open met a master or salt entry that is there but did not read: the vault
    // is neither new nor lost; closed, it stays so until a later open reads it.
    bool keyEntriesUnread() const { return m_keyEntriesUnread; }
    // The last init could not take the built-in passphrase: the vault was neither opened
    // nor made, and wants an init once the secrets file reads.
    bool initRefused() const { return m_initRefused; }
    static QString getFileName(const QString &entryName);

private:
    friend class O1Singleton<O1SecVault>;
    O1SecVault() = default;
    ~O1SecVault() override = default;

    QString entryPath(const QString &entryName) const;
    QString masterEntryName() const;
    QString saltEntryName() const;
    // The envelope every entry's file is encrypted under; none while the secrets file does
    // not give its passphrase.
    std::shared_ptr<O1SecureEnvelope> fileEnvelope();
    // The entry's text, empty when it has no file; none when its file is there but could
    // not be read whole (the platform's error in *error).
    std::optional<std::string> readEntry(const QString &entryName, vplat::Win32Error *error = nullptr);
    // Both key entries as readEntry gives them; false, each unread one logged, when either
    // is there and did not read.
    bool readKeyEntries(const char *where, std::optional<std::string> *master, std::optional<std::string> *salt);
    std::shared_ptr<O1SecureEnvelope> namedEnvelope(const std::string &text);
    [[nodiscard]] bool writeFile(const QString &entryName, const std::string &text);
    std::string encryptFileData(const std::string &text);
    std::string decryptFileData(const std::string &bytes, const O1SecureEnvelope &envelope);
    [[nodiscard]] bool writeMasterEnvelopeFile(const std::string &text);
    [[nodiscard]] bool writeSaltFile(const std::string &text);
    [[nodiscard]] bool writeMasterAndSalt(const std::string &masterText, const std::string &saltText);

    std::shared_ptr<O1SecureEnvelope> m_masterEnvelope;
    std::shared_ptr<O1SecureEnvelope> m_fileEnvelope;
    QString m_folder;
    QString m_diskFolder;
    bool m_keyEntriesUnread = false;
    bool m_initRefused = false;
};

}  // namespace o1works
