#pragma once

#include <QByteArray>
#include <QString>

// Look-up of a certificate by its SHA-1 thumbprint in an existing system store of the
// machine, opened read-only. The thumbprint is hexadecimal text; any other characters in
// it (blanks, colons) are skipped. No state is kept between calls; any thread may call them.

// true when found: bytes then holds the DER encoding. An empty thumbprint is refused
// before any store is opened and leaves bytes as it was; otherwise bytes is cleared first.
bool findCertificateByThumbprint(const QString &thumbprint, const QString &storeName, QByteArray &bytes);

// true when found: certificateBase64 then holds the Base64 text of the DER encoding;
// otherwise it is a null string.
bool getCertificateFromStore(const QString &thumbprint, const QString &storeName, QString &certificateBase64);
