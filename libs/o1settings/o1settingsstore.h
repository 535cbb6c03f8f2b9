#pragma once

#include <QDataStream>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

// An encrypted key/value file, held in memory and written back as a whole on request.
// The file is encrypted through the secure vault under the envelope named by its path,
// so a copy of the file at another path cannot be read.
class O1SettingsStore : public QObject {
    Q_OBJECT

public:
    // What a bound file that cannot be read leads to.
    enum class DamagedFile {
        // Kept as it is, and nothing written over it (see readFailed()).
        Keep,
        // For stores that only hand state over to the next start: a file whose content is
        // bad (read whole, the vault open, its envelope entry read, and still it does not
        // decrypt or parse) is set aside under the first free name of damagedCopyPath()'s
        // (never over anything that has one while a name is free) and the store starts
        // empty and writable. It stays refused when the file cannot be moved, and a file
        // that cannot be read for the moment (a closed vault, an entry or file that did
        // not read) is only refused, as with Keep: the next read tries again.
        SetAside,
    };

    // How many damaged copies of one store stay beside it: each damage is a copy of its
    // own. Past them, a damaged file replaces the oldest copy (by its time, named in the
    // log), so the store starts anew all the same; four megabytes each at most
    // (kMaxFileBytes).
    static constexpr int kMaxDamagedCopies = 8;

    O1SettingsStore();
    ~O1SettingsStore() override;

    // Far beyond any settings store: a longer file is no store of ours and is not read.
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

    bool setFile(const QString &path, DamagedFile damaged = DamagedFile::Keep);
    static QString damagedSuffix();
    // The name of a damaged copy, the first (copy 1) the file's with damagedSuffix(), the
    // nth with ".n" after it: "<file>.damaged", "<file>.damaged.2", ...
    static QString damagedCopyPath(const QString &path, int copy);
    void readFromFile();
    // The bound file exists but could not be read, deciphered or parsed: the store then
    // holds nothing of it, and writes nothing over it until a whole content is streamed
    // in (one that is unread() not even then).
    bool readFailed() const { return m_readFailed; }
    // Of those, a file that is there and could not be read for the moment (an I/O error,
    // denied access, no handle left, a closed vault or a key entry that did not read):
    // nothing is known of its content, so it is neither missing nor damaged.
    bool unread() const { return m_unread; }
    // true once the whole store is in the file, written through the platform in one step;
    // false leaves the previous file and the platform's error as the last error (a full
    // disk: ErrorDiskFull).
    [[nodiscard]] bool writeToFile();

    // An empty value counts as absent; looking a key up enters it with a null value.
    QString getValue(const QString &key, const QString &defaultValue);
    int getIntValue(const QString &key, int defaultValue);
    void setValue(const QString &key, const QString &value);
    void setIntValue(const QString &key, int value);
    void remove(const QString &key);

    friend QDataStream &operator<<(QDataStream &stream, const O1SettingsStore &store);
    friend QDataStream &operator>>(QDataStream &stream, O1SettingsStore &store);

private:
    std::unique_ptr<QFile> m_file;
    QMap<QString, QString> m_values;
    QMap<QString, QMap<QString, QString>> m_groups;
    bool m_readFailed = false;
    bool m_unread = false;
    DamagedFile m_damaged = DamagedFile::Keep;

    bool setDamagedFileAside();
    void refuseContent();
};
