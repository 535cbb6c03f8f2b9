#include "o1localsecrets.h"

#include "vplat/hostconfig.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSettings>

namespace o1works {

namespace {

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
    if (!(info.permissions() & shared))
        return;
    static QSet<QString> warned;
    QMutexLocker locker(&folderMutex());
    if (warned.contains(path))
        return;
    warned.insert(path);
    qWarning() << "O1LocalSecrets:" << path << "can be read by other accounts; restrict it to its owner";
}

}  // namespace

O1LocalSecrets::O1LocalSecrets(const QString &folder) : m_folder(folder)
{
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

QString O1LocalSecrets::value(const QString &group, const QString &key, const QString &builtIn) const
{
    const QString path = filePath();
    if (!QFileInfo(path).isFile())
        return builtIn;
    warnWhenShared(path);

    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        qWarning() << "O1LocalSecrets:" << path << "cannot be read; built-in value of" << group << key << "in use";
        return builtIn;
    }
    const QVariant stored = ini.value(group + QLatin1Char('/') + key);
    if (!stored.isValid())
        return builtIn;
    // An unquoted value with commas reads as a list: it would be a different secret.
    if (stored.typeId() != QMetaType::QString) {
        qWarning() << "O1LocalSecrets:" << group << key << "in" << path
                   << "is not a single text (quote it); built-in value in use";
        return builtIn;
    }
    const QString text = stored.toString();
    return text.isEmpty() ? builtIn : text;
}

}  // namespace o1works
