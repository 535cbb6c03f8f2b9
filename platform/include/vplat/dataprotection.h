#pragma once

#include <QByteArray>
#include <QString>

namespace vplat {

// Flags of DataProtection::protect, with the values of the platform's data-protection call.
constexpr quint32 CryptProtectUiForbidden = 0x1;
constexpr quint32 CryptProtectLocalMachine = 0x4;

// Stand-in for the platform's data protection: a blob can be unprotected only on this
// host (its machine key, <hostRoot>/machine.key, readable by its owner only) and, unless
// protected for the whole machine, only under the account that protected it; with the
// same entropy in both cases. The description travels with the blob, authenticated but
// not encrypted. Failures give an empty array and set the last error (errors.h).
class DataProtection {
public:
    explicit DataProtection(const QString &hostRoot);

    QString machineKeyPath() const;

    // A mismatch of machine, account or entropy, or a damaged blob: ErrorInvalidData, as
    // for a machine key that reads and is none (another size, another kind of entry). A
    // machine key that does not read (a failing disk, denied, no handle left) gives the
    // system's error, and a failure of the layer's own cryptography (the blob key's
    // derivation, a cipher that cannot be set up) ErrorNotEnoughMemory, never
    // ErrorInvalidData: the blob may open at the next call.
    // Fault points: dataProtection/protect (match "description"), dataProtection/unprotect,
    // dataProtection/readMachineKey (the read of the machine key, by either call),
    // dataProtection/deriveKey and dataProtection/makeCipher (the step fails as OpenSSL's
    // would, by either call; the fault's code is not used).
    QByteArray protect(const QByteArray &data, const QString &description, const QByteArray &entropy,
                       quint32 flags);
    QByteArray unprotect(const QByteArray &blob, const QByteArray &entropy, QString *description);

private:
    bool loadMachineKey(QByteArray *key) const;

    QString m_hostRoot;
};

}  // namespace vplat
