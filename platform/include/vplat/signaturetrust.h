#pragma once

#include "vplat/codes.h"

#include <QByteArray>
#include <QString>

namespace vplat {

// The signer check of files the agent runs or installs (WinVerifyTrust and the signer's
// name). A signed file ends with a block of lines:
//   # SIG # Begin signature block
//   # <Base64 of a DER CMS SignedData, in lines>
//   # SIG # End signature block
// The CMS is detached and covers every byte before the block; only line ends may follow
// the block. The signer's certificate must chain to a CA of the simulated
// LocalMachine\Root store and allow code signing. No revocation check is made. The
// lines are comments to the POSIX-shell stand-ins of the product's scripts, so a signed
// stand-in still runs.
class SignatureTrust {
public:
    explicit SignatureTrust(const QString &hostRoot);

    // 0 when the file may be trusted; HrTrustNoSignature without a block; HrTrustBadDigest
    // when the block is damaged or the bytes or the signature do not match it;
    // HrCertUntrustedRoot when the signer does not chain to a Root CA; HrCertWrongUsage
    // when its certificate is not for code signing; HrFileNotFound for a missing file, and
    // the platform's error as an HRESULT (facility Win32) for a file that is there and does
    // not read whole: that file is neither trusted nor known to be unsigned.
    HResult verify(const QString &filePath) const;

    // The signing certificate's common name (else its organisational unit, organisation
    // or e-mail address) as the block names it, without a trust check; false when the
    // file carries no readable block or the name is empty.
    bool signerDisplayName(const QString &filePath, QString *name) const;

    static QByteArray beginLine() { return QByteArrayLiteral("# SIG # Begin signature block"); }
    static QByteArray endLine() { return QByteArrayLiteral("# SIG # End signature block"); }

    // The bytes of a file's content before its signature block (all of them without one).
    static QByteArray signedContent(const QByteArray &data);
    // The file's content (newline-terminated) followed by the block of a DER CMS.
    static QByteArray withSignatureBlock(const QByteArray &content, const QByteArray &cmsDer);

private:
    QString m_hostRoot;
};

}  // namespace vplat
