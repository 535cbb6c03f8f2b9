#pragma once

#include <QDataStream>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace vplat {
class DataProtection;
}

// A small key/value file protected by the platform's data protection instead of the
// vault: it holds the vault's passphrase. The file is one protected blob, bound to this
// machine, the service's account and an entropy derived at run time.
class O1PlatformSecureStore : public QObject {
    Q_OBJECT

public:
    // The data protection of this process's host.
    O1PlatformSecureStore();
    // protection: not owned; it must outlive the store.
    explicit O1PlatformSecureStore(vplat::DataProtection *protection);
    ~O1PlatformSecureStore() override;

    static QString version();   // "1.0.0", the description of every blob
    // Far beyond any passphrase blob: a longer file is no store of ours and is not read.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

    bool setFile(const QString &path);
    void readFromFile();
    // The file is there and could not be read or unprotected for the moment (an I/O
    // error, denied access, no handle left, the data protection's own key or the entropy's
    // seed in the secrets file not read): it
    // holds values all the same, neither missing nor damaged. A blob the data protection
    // finds damaged or not its own is an empty store.
    bool unread() const { return m_unread; }
    // False when the file could not be replaced, did not read (unread()), or the entropy's
    // seed did not read; its previous content then stays.
    [[nodiscard]] bool writeToFile();

    QString getValue(const QString &key) const;
    void setValue(const QString &key, const QString &value);

    QByteArray protectData(const QByteArray &data, const QString &entropy, const QString &description);
    QByteArray unprotectData(const QByteArray &blob, const QString &entropy, QString *description);

    friend QDataStream &operator<<(QDataStream &stream, const O1PlatformSecureStore &store);
    friend QDataStream &operator>>(QDataStream &stream, O1PlatformSecureStore &store);

private:
    QMap<QString, QString> m_values;
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<vplat::DataProtection> m_ownProtection;
    vplat::DataProtection *m_protection = nullptr;
    bool m_unread = false;
};

// The entropy every blob of the store is protected with, from the seed the secrets file
// sets or the built-in one; none while the secrets file is there and does not give it.
std::optional<QString> deriveSecureStoreEntropy();
