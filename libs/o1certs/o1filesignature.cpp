#include "o1filesignature.h"

#include "vplat/codes.h"
#include "vplat/host.h"
#include "vplat/signaturetrust.h"

#include <algorithm>
#include <string>

namespace {

// The trust provider takes the path from a buffer of MAX_PATH wide characters; a longer
// path is refused, never cut to another file's name.
constexpr int MaxPathChars = 260;
constexpr int SignerNameChars = 1024;

}  // namespace

bool getFileSignerName(const wchar_t *filePath, wchar_t *name, int capacity)
{
    if (!filePath || !name || capacity <= 0)
        return false;
    QString signer;
    if (!vplat::Host::instance().signatureTrust().signerDisplayName(QString::fromWCharArray(filePath), &signer)
        || signer.isEmpty())
        return false;
    const std::wstring text = signer.toStdWString();
    const size_t count = std::min(text.size(), size_t(capacity - 1));
    std::copy_n(text.data(), count, name);
    name[count] = L'\0';
    return true;
}

bool verifyFileSignature(const QString &filePath, const QList<QString> &acceptedSignerNames, bool *fileUnread)
{
    if (fileUnread)
        *fileUnread = false;
    if (filePath.isEmpty() || filePath.size() >= MaxPathChars)
        return false;
    if (const vplat::HResult trust = vplat::Host::instance().signatureTrust().verify(filePath); trust != 0) {
        // Trust's own answers carry their own facilities; a file's read failure is the system's.
        if (fileUnread)
            *fileUnread = trust != vplat::HrFileNotFound && (quint32(trust) >> 16) == 0x8007u;
        return false;
    }
    if (acceptedSignerNames.isEmpty())
        return true;

    wchar_t path[MaxPathChars] = {};
    filePath.toWCharArray(path);
    wchar_t name[SignerNameChars] = {};
    if (!getFileSignerName(path, name, SignerNameChars))
        return false;
    const QString signer = QString::fromWCharArray(name);
    return std::any_of(acceptedSignerNames.cbegin(), acceptedSignerNames.cend(),
                       [&signer](const QString &accepted) { return accepted == signer; });
}
