/*
 * Looks up one secret in an INI file, which is read afresh at each call. A lookup ends with the
 * stored text, with the built-in value when there is no file, no such key or an empty value, or
 * with nothing when the file exists but its content cannot be relied on. The folder is settled at
 * construction, so a later setDefaultFolder leaves existing objects as they are. One mutex guards
 * both the default folder and the list of paths already warned about.
 */
#include "o1localsecrets.h"

#include "o1security.h"

#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/hostconfig.h"
#include "vplat/inibytes.h"

#include <QByteArray>
#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QVariant>

namespace o1works {

namespace {

// Created at first use, so callers that run during static initialisation find it constructed.
QMutex &folderMutex()
{
    static QMutex mutex;
    return mutex;
}

QString &defaultFolder()
{
    static QString folder;
    return folder;
}

// One warning per file and process is enough to get the file's mode fixed.
void warnWhenShared(const QString &path)
{
    const QFileInfo info(path);
    const QFile::Permissions shared = QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther;
    // Any one of the four bits is enough: mode 0640 sets ReadGroup and warns, mode 0600 passes.
    if (!(info.permissions() & shared))
        return;
    static QSet<QString> warned;
    // Taken only after the file's permissions were looked up, so the disk access does not hold up
    // other threads; the set below is shared between them.
    QMutexLocker locker(&folderMutex());
    if (warned.contains(path))
        return;
    warned.insert(path);
    qWarning() << "O1LocalSecrets:" << path << "can be read by other accounts; restrict it to its owner";
}

}  // namespace

O1LocalSecrets::O1LocalSecrets(const QString &folder) : m_folder(folder)
{
    // An explicit folder wins, then the process-wide default, then the executable's folder. The
    // lock covers only the copy of the default.
    if (m_folder.isEmpty()) {
        QMutexLocker locker(&folderMutex());
        m_folder = defaultFolder();
    }
    if (m_folder.isEmpty())
        m_folder = vplat::executableFolder();
}

QString O1LocalSecrets::fileName()
{
    return QStringLiteral("velmora-agent.ini");
}

void O1LocalSecrets::setDefaultFolder(const QString &folder)
{
    QMutexLocker locker(&folderMutex());
    defaultFolder() = folder;
}

QString O1LocalSecrets::filePath() const
{
    return m_folder + QLatin1Char('/') + fileName();
}

std::optional<QString> O1LocalSecrets::value(const QString &group, const QString &key, const QString &builtIn) const
{
    const QString path = filePath();
    QByteArray bytes;
    if (!vplat::Host::instance().files().readRegularFile(path, kMaxFileBytes, &bytes)) {
        // Fetched before anything else runs, because logging may change the last error; it is put
        // back before returning so that the caller can still examine it.
        const vplat::Win32Error error = vplat::lastError();
        if (vplat::isNotFoundError(error))
            return builtIn;
        if (error == vplat::ErrorInvalidData)
            qWarning() << "O1LocalSecrets:" << path
                       << "could not be read, what its secrets protect waits for it: it is larger than"
                       << kMaxFileBytes << "bytes, the most it may hold";
        else
            qWarning() << "O1LocalSecrets:" << path
                       << "could not be read, what its secrets protect waits for it; Error:" << error
                       << vplat::systemMessageText(error).trimmed();
        vplat::setLastError(error);
        return std::nullopt;
    }
    warnWhenShared(path);
    vplat::ParsedIni ini;
    const bool parsed = vplat::parseIniBytes(bytes, &ini);
    // The raw text is of no use after the parse, so it is wiped here, ahead of the returns below,
    // whether or not the parse succeeded.
    cleanse(bytes);
    if (!parsed) {
        qWarning() << "O1LocalSecrets:" << path << "could not be parsed, what its secrets protect waits for it";
        return std::nullopt;
    }
    // What a line not taken holds is in no value, and earlier versions kept to the
    // built-in values over such a file: neither is known to be the secret.
    if (!ini.linesNotTaken.isEmpty()) {
        qWarning().noquote() << "O1LocalSecrets:" << path << "holds a line its parser did not take ("
                                    + vplat::iniLinesText(ini.linesNotTaken)
                                    + "), what its secrets protect waits until it is mended";
        return std::nullopt;
    }
    if (!ini.keysGivenAgain.isEmpty())
        qWarning().noquote() << "O1LocalSecrets:" << path << "gives a key again, the last one stands:"
                             << vplat::iniKeysGivenAgainText(ini.keysGivenAgain);
    // Group "db" and key "password" are looked up as "db/password". An absent entry comes back as
    // an invalid QVariant, which sets it apart from a key with an empty value.
    const QVariant stored = ini.values.value(group + QLatin1Char('/') + key);
    if (!stored.isValid())
        return builtIn;
    // An unquoted value with commas reads as a list: the secret meant is not known.
    if (stored.typeId() != QMetaType::QString) {
        qWarning() << "O1LocalSecrets:" << group << key << "in" << path
                   << "is not a single text (quote it), what it protects waits until it is one";
        return std::nullopt;
    }
    const QString text = stored.toString();
    return text.isEmpty() ? builtIn : text;
}

}  // namespace o1works
