#pragma once

#include "vplat/codes.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace vplat {

// Credential types, with the values of the platform's credential manager.
constexpr quint32 CredTypeGeneric = 1;
constexpr quint32 CredTypeDomainVisiblePassword = 4;
constexpr quint32 CredPersistLocalMachine = 2;
constexpr int CredMaxBlobSize = 2560;

struct Credential {
    quint32 type = CredTypeGeneric;
    QString targetName;
    QString userName;
    QByteArray blob;
    quint32 persist = CredPersistLocalMachine;
    quint32 flags = 0;
};

// Stand-in for the platform's credential manager: <hostRoot>/credentials.store, one
// data-protection blob (account scope) holding every record, rewritten whole under the
// host's lock "credentials". Entries live until deleted and survive restarts; only the
// account that wrote them can read them. Failures return false and set the last error.
// The store is empty only when the platform finds no file; one that is there and does not
// read, unprotect or parse (or is larger than 1 MiB) fails every call with the failure's
// code and is never written over. A write that would make the store larger than 1 MiB
// fails with ErrorDiskFull. A call whose lock cannot be taken fails with ErrorIoDevice and
// neither reads nor writes the store. Fault point: files/readRegularFile on the store's path.
class CredentialStore {
public:
    explicit CredentialStore(const QString &hostRoot);

    // Adds or replaces the entry of (target, type); a blob above CredMaxBlobSize bytes
    // fails with ErrorInvalidParameter.
    [[nodiscard]] bool write(const Credential &credential);
    // ErrorNotFound when there is no entry of (target, type).
    [[nodiscard]] bool read(const QString &targetName, quint32 type, Credential *credential) const;
    [[nodiscard]] bool remove(const QString &targetName, quint32 type);
    // Every entry without its blob (tools list what is stored, never a secret).
    bool list(QList<Credential> *entries) const;

    QString filePath() const;
    static QString fileName();   // "credentials.store"

private:
    QString m_hostRoot;
};

}  // namespace vplat
