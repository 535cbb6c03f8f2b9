#include "util/o1path.h"

#include "o1log.h"
#include "o1secvault.h"
#include "o1settingsstore.h"
#include "o1storedfile.h"

#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/host.h"
#include "vplat/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QtDebug>

namespace {

const QString kLogFileName = QStringLiteral("Velmora.log");
const QString kConfigFileName = QStringLiteral("VelmoraConfig.xml");
const QString kUserSettingsFolder = QStringLiteral("/UserSettings");
const QString kSecVaultFolder = QStringLiteral("/SecVault");
const QString kConfigFolder = QStringLiteral("/Config");
const QString kScriptsFolder = QStringLiteral("/VelmoraScripts");

// Far above any folder of the agent's trees: a longer listing is none of ours.
constexpr qsizetype kMaxFolderEntries = 100000;
// Far below a stack's end and above any tree of the agent's: deeper folders are left as
// they are.
constexpr int kMaxFolderDepth = 32;

// The entries of a folder; false, the failure named in the log and left as the last error,
// when the listing cannot be read whole: an empty list proves nothing then.
bool listEntries(const QString &folder, QList<vplat::Files::FolderEntry> *entries)
{
    if (vplat::Host::instance().files().listFolder(folder, kMaxFolderEntries, entries))
        return true;
    const vplat::Win32Error error = vplat::lastError();
    if (vplat::isNotFoundError(error))
        logDebug(0) << "The folder is not there: " << folder;
    else
        qWarning() << "The folder could not be listed: " << folder << " Error: (" << error << ")";
    vplat::setLastError(error);
    return false;
}

// Removes the folder and every folder under it that holds nothing but such folders, bottom
// up; rmdir takes only a folder that is empty, so no file or link ever goes. true when the
// folder went.
bool removeEmptyFolders(const QString &folder, int depth)
{
    QList<vplat::Files::FolderEntry> entries;
    if (!vplat::Host::instance().files().listFolder(folder, kMaxFolderEntries, &entries))
        return false;
    if (depth < kMaxFolderDepth) {
        for (const vplat::Files::FolderEntry &entry : entries) {
            if (entry.folder)
                removeEmptyFolders(folder + QLatin1Char('/') + entry.name, depth + 1);
        }
    }
    return QDir().rmdir(folder);
}

}  // namespace

O1Path *O1Path::instance()
{
    static O1Path *path = new O1Path;
    return path;
}

void O1Path::clear()
{
    for (QString *member :
         {&m_relativeFolder, &m_basePath, &m_logPath, &m_crashDumpPath, &m_secVaultPath, &m_secVaultRealPath,
          &m_configPath, &m_userClientSettingsStorePath, &m_userClientSettingsBackupStorePath,
          &m_pauseResumeSettingsStorePath, &m_vlConnectionSettingsStorePath, &m_secStorePath, &m_downloadPath,
          &m_scriptLogsPath, &m_scriptsPath, &m_scriptsOutputPath, &m_vlScriptsLogPath, &m_tracesPath})
        member->clear();
}

bool O1Path::init(const QString &relativeFolder)
{
    clear();
    m_relativeFolder = QString(relativeFolder).replace(QLatin1Char('\\'), QLatin1Char('/'));

    vplat::Files &files = vplat::Host::instance().files();
    QString programData;
    files.knownFolderPath(vplat::KnownFolder::ProgramData, &programData);
    if (programData.isEmpty()) {
        logDebug(0) << "AppData directory is empty";
        return false;
    }
    logDebug(0) << "AppData directory is " << programData;
    if (!QFileInfo(programData).isDir()) {
        logDebug(0) << "System error: AppData directory does not exist";
        return false;
    }

    const QStringList parts = m_relativeFolder.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() <= 1 || parts.at(1).isEmpty() || !createPath(programData + QLatin1Char('/') + parts.at(1)))
        return false;

    m_basePath = programData + m_relativeFolder;
    if (!createRecursivePath(m_basePath))
        return false;

    // Start-up goes on without it: the folder keeps the access list it had.
    if (!files.applyProcessAccessToFolder(m_basePath))
        qWarning() << "Failed to apply the agent's access list to" << m_basePath << "Error: (" << vplat::lastError()
                   << ")";

    m_logPath = m_basePath + QStringLiteral("/Log");
    if (!createPath(m_logPath))
        return false;
    m_crashDumpPath = m_basePath + QStringLiteral("/CrashDump");
    if (!createPath(m_crashDumpPath))
        return false;

    // The vault derives its entry names from the lower-case text; the folder itself is
    // made and opened under its real name.
    m_secVaultRealPath = m_basePath + kSecVaultFolder;
    m_secVaultPath = m_secVaultRealPath.toLower();
    if (!createPath(m_secVaultRealPath))
        return false;
    // Hidden only from a casual look: its access list is what protects it.
    if (!files.setHiddenAttributeOnly(m_secVaultRealPath))
        qWarning() << "Failed to hide" << m_secVaultRealPath << "Error: (" << vplat::lastError() << ")";

    m_configPath = m_basePath + kConfigFolder;
    if (!createPath(m_configPath))
        return false;

    const QString userSettings = m_basePath + kUserSettingsFolder;
    if (!createPath(userSettings))
        return false;
    if (!files.setHiddenAttributeOnly(userSettings))
        qWarning() << "Failed to hide" << userSettings << "Error: (" << vplat::lastError() << ")";
    m_userClientSettingsStorePath = userSettings + QStringLiteral("/VelmoraUserClientSettings.store");
    m_userClientSettingsBackupStorePath = userSettings + QStringLiteral("/VelmoraUserClientSettingsBackup.store");
    m_pauseResumeSettingsStorePath = userSettings + QStringLiteral("/VelmoraUserClientPauseResumeSettings.store");
    m_vlConnectionSettingsStorePath = userSettings + QStringLiteral("/VelmoraUserClientVLConnectionSettings.store");
    m_secStorePath = userSettings + QStringLiteral("/sec.store");

    m_downloadPath = m_basePath + QStringLiteral("/Download");
    if (!createPath(m_downloadPath))
        return false;
    m_scriptLogsPath = m_basePath + QStringLiteral("/ScriptLogs");
    if (!createPath(m_scriptLogsPath))
        return false;
    m_scriptsPath = m_configPath + kScriptsFolder;
    if (!createPath(m_scriptsPath))
        return false;

    // The shipped scripts replace those of an earlier version; a failed copy leaves the
    // older ones in place and does not stop the start.
    copyDirectoryRecursively(getCommonDataPath() + kScriptsFolder, m_scriptsPath, true);

    m_scriptsOutputPath = m_basePath + QStringLiteral("/VelmoraScriptsOutput");
    if (!createPath(m_scriptsOutputPath))
        return false;
    m_vlScriptsLogPath = m_scriptsOutputPath + QStringLiteral("/VLScriptsLog");
    if (!createPath(m_vlScriptsLogPath))
        return false;
    m_tracesPath = m_logPath;
    return true;
}

QString O1Path::getLogFileName() const
{
    return kLogFileName;
}

QString O1Path::getConfigFilePath() const
{
    return m_configPath + QLatin1Char('/') + kConfigFileName;
}

QString O1Path::getCommonDataPath() const
{
    const QString folder = vplat::Host::instance().files().moduleFolder();
    if (folder.isEmpty()) {
        logDebug(0) << "CommonAppData directory is empty";
        return folder;
    }
    logDebug(0) << "CommonAppData directory is " << folder;
    // The running program's own folder: there is nothing to look at, and a look that failed
    // made callers that add a bare file name build a path outside it.
    return folder + QLatin1Char('/');
}

QString O1Path::getO1InstallLogPath() const
{
    const QString path = getCommonDataPath() + QStringLiteral("/InstallLog");
    if (!createPath(path))
        qWarning() << "Creation of directory failed  " << path;
    return path;
}

QString O1Path::getLocalAppDataFolder(const QString &folder) const
{
    const QString path = folder + m_relativeFolder;
    // The user's folder: made only through real folders of her profile, never through a
    // link she put there.
    if (!vplat::Host::instance().files().createUserFolder(path)) {
        const vplat::Win32Error error = vplat::lastError();
        qWarning() << "Creation of recursive directory failed  " << path << " Error: (" << error << ")";
        vplat::setLastError(error);
        return QString();
    }
    return path;
}

QString O1Path::getOldBasePath() const
{
    return qEnvironmentVariable("LOCALAPPDATA") + m_relativeFolder;
}

QString O1Path::getOldSecVaultPath() const
{
    return getOldBasePath() + kSecVaultFolder;
}

QString O1Path::getOldConfigPath() const
{
    return getOldBasePath() + kConfigFolder;
}

QString O1Path::getOldSecStorePath() const
{
    return getOldBasePath() + kUserSettingsFolder + QStringLiteral("/sec.store");
}

QString O1Path::getOldUserClientSettingsStorePath() const
{
    return getOldBasePath() + kUserSettingsFolder + QStringLiteral("/VelmoraUserClientSettings.store");
}

bool O1Path::createPath(const QString &path) const
{
    if (QFileInfo(path).isDir())
        return true;
    if (vplat::Host::instance().files().createDirectory(path))
        return true;
    const vplat::Win32Error error = vplat::lastError();
    logDebug(0) << "Failed to create directory: " << path << " Error: (" << error << ")";
    return false;
}

bool O1Path::createRecursivePath(const QString &path) const
{
    if (vplat::Host::instance().files().createDirectoryWithParents(path))
        return true;
    const vplat::Win32Error error = vplat::lastError();
    logDebug(0) << "Failed to create recursive path : " << path << " Error: (" << error << ")";
    return false;
}

O1Path::Apart O1Path::oldTreeApart(QString *unknown) const
{
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    if (localAppData.isEmpty() || QDir::isRelativePath(localAppData) || m_basePath.isEmpty())
        return Apart::No;
    // Compared as the system compares names: without case.
    const auto apart = [](const QString &one, const QString &other) {
        const auto within = [](const QString &inner, const QString &outer) {
            return inner.startsWith(outer + QLatin1Char('/'), Qt::CaseInsensitive);
        };
        return one.compare(other, Qt::CaseInsensitive) != 0 && !within(one, other) && !within(other, one);
    };
    const QString old = QDir::cleanPath(getOldBasePath());
    const QString base = QDir::cleanPath(m_basePath);
    if (!apart(old, base))
        return Apart::No;
    // A link on the way (a local application-data folder that is a link, say) makes two
    // names of one tree: where both resolve, the folders they lead to must be apart too. A
    // folder that is not there leads nowhere and is compared by its name; one whose way
    // fails otherwise may lead anywhere, the data tree included.
    const vplat::Files &files = vplat::Host::instance().files();
    QString resolved[2];
    const QString *const folders[2] = {&old, &base};
    for (int i = 0; i < 2; ++i) {
        if (files.finalPath(*folders[i], &resolved[i]))
            continue;
        const vplat::Win32Error error = vplat::lastError();
        if (!vplat::isNotFoundError(error)) {
            if (unknown)
                *unknown = QStringLiteral("the way to %1 (error %2)").arg(*folders[i]).arg(error);
            return Apart::NotKnown;
        }
    }
    return resolved[0].isEmpty() || resolved[1].isEmpty() || apart(resolved[0], resolved[1]) ? Apart::Yes
                                                                                              : Apart::No;
}

bool O1Path::oldTreeIsApart() const
{
    return oldTreeApart(nullptr) == Apart::Yes;
}

O1Path::OldTree O1Path::checkIfPerformCopyFromOldPath(QString *unread)
{
    QString unknown;
    switch (oldTreeApart(&unknown)) {
    case Apart::NotKnown:
        *unread = unknown;
        return OldTree::Unread;
    case Apart::No:
        if (QDir::isAbsolutePath(qEnvironmentVariable("LOCALAPPDATA")))
            qWarning() << "The old version's folder is the data folder or shares its tree, nothing is carried over "
                          "from it or removed ("
                       << getOldBasePath() << ")";
        else
            logDebug(0) << "No local application-data folder is set, there is no old version's folder";
        return OldTree::NoOldTree;
    case Apart::Yes:
        break;
    }
    const QString oldVault = getOldSecVaultPath();
    const o1works::O1SecVault::KeyEntries entries = o1works::O1SecVault::keyEntriesIn(oldVault.toLower(), oldVault);
    if (!entries.readWhole()) {
        *unread = QStringLiteral("the old vault's key files in ") + oldVault;
        return OldTree::Unread;
    }
    if (!entries.master && !entries.salt)
        return OldTree::NoOldTree;

    qInfo() << "Files exist in old path  " << oldVault << "Check if file  " << m_userClientSettingsStorePath
            << " exists ";
    QByteArray bytes;
    switch (o1settings::readStoredFile(m_userClientSettingsStorePath, O1SettingsStore::kMaxFileBytes, &bytes,
                                       "The settings store could not be read:")) {
    case o1settings::StoredFile::Unread:
        *unread = QStringLiteral("the settings store ") + m_userClientSettingsStorePath;
        return OldTree::Unread;
    case o1settings::StoredFile::Read:
        return OldTree::BothExist;
    case o1settings::StoredFile::Absent:
        break;
    }
    qInfo() << m_userClientSettingsStorePath << " does not exist. Files will be copied from old path";
    return OldTree::CopyFromOldPath;
}

bool O1Path::copyFilesFromOldPath(const QString &source, const QString &target)
{
    if (QFileInfo(source).isDir()) {
        qWarning() << "[" << source << "] Exists, files will be copied from there";
        QList<vplat::Files::FolderEntry> entries;
        if (!listEntries(source, &entries))
            return false;
        qInfo() << "Copying from " << source;
        bool allCopied = true;
        for (const vplat::Files::FolderEntry &entry : entries) {
            if (entry.folder)
                continue;
            const QString sourceFile = source + QLatin1Char('/') + entry.name;
            const QString targetFile = target + QLatin1Char('/') + entry.name;
            // The old tree's files replace what an earlier, unfinished migration left.
            if (QFile::exists(targetFile))
                QFile::remove(targetFile);
            if (!QFile::copy(sourceFile, targetFile)) {
                qWarning() << "Failed to copy important file from " << sourceFile;
                allCopied = false;
            }
        }
        return allCopied;
    }
    if (QFile::exists(source) && QFile::exists(target))
        QFile::remove(target);
    if (QFile::copy(source, target)) {
        qInfo() << "copied " << source << " to " << target;
        return true;
    }
    qWarning() << "Failed to copy important file from " << source;
    return false;
}

QString O1Path::getOldBackupPath() const
{
    return getOldBasePath() + QStringLiteral(" Backup");
}

QString O1Path::getOldCarriedOverPath() const
{
    return getOldBasePath() + QStringLiteral(" Carried over");
}

bool O1Path::removeOldTree()
{
    if (!oldTreeIsApart())
        return false;
    const QString oldFolder = getOldBasePath();
    const QString carriedOver = getOldCarriedOverPath();
    // A tree left under that name by an earlier removal would keep this one from taking it.
    if (!finishOldTreeRemoval())
        return false;
    if (!vplat::Host::instance().files().moveWithoutReplacing(oldFolder, carriedOver)) {
        const vplat::Win32Error error = vplat::lastError();
        qWarning() << "The old version's files could not be set aside for their removal, they stay until a later "
                      "start ("
                   << oldFolder << ") Error: (" << error << ")";
        return false;
    }
    logDebug(0) << "Removing the old directory " << oldFolder;
    return finishOldTreeRemoval();
}

bool O1Path::removeBackedUpOldTree()
{
    if (!oldTreeIsApart())
        return false;
    if (removeOldTree())
        return true;
    // Set aside, or refused its new name: only a listing that finds no folder tells which.
    const QString oldFolder = getOldBasePath();
    QList<vplat::Files::FolderEntry> entries;
    if (!vplat::Host::instance().files().listFolder(oldFolder, kMaxFolderEntries, &entries)
        && vplat::isNotFoundError(vplat::lastError()))
        return true;
    logDebug(0) << "Removing the old directory where it is " << oldFolder;
    vplat::Files::TreeLeft left;
    if (vplat::Host::instance().files().removeFolderTree(oldFolder, &left))
        return true;
    qWarning() << "The old version's files could not all be removed, they stay until a later try (" << oldFolder
               << ") Error: (" << left.firstError << ")" << left.entries << "entries stay, the first:"
               << left.firstPath;
    return false;
}

bool O1Path::finishOldTreeRemoval()
{
    QString unknown;
    switch (oldTreeApart(&unknown)) {
    case Apart::No:
        return true;
    case Apart::NotKnown:
        qWarning().noquote() << "The old version's files already carried over are left for a later start: whether "
                                "the old version's folder is apart from the data folder is not known ("
                                    + unknown + ")";
        return false;
    case Apart::Yes:
        break;
    }
    const QString carriedOver = getOldCarriedOverPath();
    QList<vplat::Files::FolderEntry> entries;
    if (!vplat::Host::instance().files().listFolder(carriedOver, kMaxFolderEntries, &entries)) {
        const vplat::Win32Error error = vplat::lastError();
        if (vplat::isNotFoundError(error))
            return true;
        qWarning() << "The old version's files already carried over could not be looked at, they stay until a later "
                      "start ("
                   << carriedOver << ") Error: (" << error << ")";
        return false;
    }
    logDebug(0) << "Removing the old version's files already carried over " << carriedOver;
    vplat::Files::TreeLeft left;
    if (vplat::Host::instance().files().removeFolderTree(carriedOver, &left))
        return true;
    qWarning() << "The old version's files already carried over could not all be removed, they stay until a later "
                  "start ("
               << carriedOver << ") Error: (" << left.firstError << ")" << left.entries
               << "entries stay, the first:" << left.firstPath;
    return false;
}

void O1Path::removeEmptyOldFolders()
{
    if (!oldTreeIsApart())
        return;
    const QString oldFolder = getOldBasePath();
    if (removeEmptyFolders(oldFolder, 0))
        logDebug(0) << "Removed the empty folders the old version's files left " << oldFolder;
}

bool copyDirectoryRecursively(const QString &sourceFolder, const QString &targetFolder, bool overwrite)
{
    QList<vplat::Files::FolderEntry> entries;
    if (!listEntries(sourceFolder, &entries))
        return false;
    // A look at a target that is there and fails fails the copy, as a file in its place does.
    if (!vplat::Host::instance().files().createDirectory(targetFolder)
        && !(vplat::lastError() == vplat::ErrorAlreadyExists && QFileInfo(targetFolder).isDir())) {
        const vplat::Win32Error error = vplat::lastError();
        qWarning() << "The folder could not be created: " << targetFolder << " Error: (" << error << ")";
        return false;
    }

    for (const vplat::Files::FolderEntry &entry : entries) {
        if (entry.folder)
            continue;
        const QString targetFile = targetFolder + QLatin1Char('/') + entry.name;
        if (QFile::exists(targetFile)) {
            // Without overwrite a file already there is kept, and counts as copied: a
            // copy that stopped half-way completes on the next attempt.
            if (!overwrite)
                continue;
            QFile::remove(targetFile);
        }
        const QString sourceFile = sourceFolder + QLatin1Char('/') + entry.name;
        if (!QFile::copy(sourceFile, targetFile)) {
            qWarning() << "The file could not be copied: " << sourceFile << " to " << targetFile;
            return false;
        }
    }
    // Nested folders follow the same overwrite rule as the top level, so an upgrade
    // refreshes every shipped file.
    for (const vplat::Files::FolderEntry &entry : entries) {
        if (entry.folder
            && !copyDirectoryRecursively(sourceFolder + QLatin1Char('/') + entry.name,
                                         targetFolder + QLatin1Char('/') + entry.name, overwrite))
            return false;
    }
    return true;
}
