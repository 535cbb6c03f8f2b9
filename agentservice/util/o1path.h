#pragma once

#include <QString>

// Where the agent keeps its files: the data tree under the program-data folder, the
// installation folder and the tree of earlier versions under the service account's local
// application data. Filled once at start-up, read-only afterwards.
class O1Path {
public:
    static O1Path *instance();

    // Creates the tree under the program-data folder for the relative folder (for
    // example "/VelmoraAgent"); false when a folder of the tree cannot be made.
    bool init(const QString &relativeFolder);

    const QString &getBasePath() const { return m_basePath; }
    const QString &getLogPath() const { return m_logPath; }
    const QString &getCrashDumpPath() const { return m_crashDumpPath; }
    // The vault folder in lower case: the text the vault derives its entry names from.
    const QString &getSecVaultPath() const { return m_secVaultPath; }
    // The same folder as it lies on disk, for opening it on a case-sensitive file system.
    const QString &getSecVaultRealPath() const { return m_secVaultRealPath; }
    const QString &getConfigPath() const { return m_configPath; }
    const QString &getUserClientSettingsStorePath() const { return m_userClientSettingsStorePath; }
    const QString &getUserClientSettingsBackupStorePath() const { return m_userClientSettingsBackupStorePath; }
    const QString &getPauseResumeSettingsStorePath() const { return m_pauseResumeSettingsStorePath; }
    const QString &getVLConnectionSettingsStorePath() const { return m_vlConnectionSettingsStorePath; }
    const QString &getSecStorePath() const { return m_secStorePath; }
    const QString &getDownloadPath() const { return m_downloadPath; }
    const QString &getScriptLogsPath() const { return m_scriptLogsPath; }
    const QString &getScriptsPath() const { return m_scriptsPath; }
    const QString &getScriptsOutputPath() const { return m_scriptsOutputPath; }
    const QString &getVLScriptsLogPath() const { return m_vlScriptsLogPath; }
    const QString &getTracesPath() const { return m_tracesPath; }

    QString getLogFileName() const;
    QString getConfigFilePath() const;
    // The installation folder (the running executable's folder) with a trailing "/".
    QString getCommonDataPath() const;
    QString getO1InstallLogPath() const;
    // The agent's folder under a user's local application-data folder, made when missing
    // through real folders of the user's profile only (Files::createUserFolder); empty +
    // lastError when it cannot be made (ErrorAccessDenied: a link or a file on the way).
    QString getLocalAppDataFolder(const QString &folder) const;

    QString getOldBasePath() const;
    QString getOldSecVaultPath() const;
    QString getOldConfigPath() const;
    QString getOldSecStorePath() const;
    QString getOldUserClientSettingsStorePath() const;

    bool createPath(const QString &path) const;
    bool createRecursivePath(const QString &path) const;

    // Whether the old tree holds a vault to migrate while the new tree has no settings store.
    bool checkIfPerformCopyFromOldPath();
    // Copies every file of a folder, or one file, into the target, replacing files of the
    // same name there.
    bool copyFilesFromOldPath(const QString &source, const QString &target);

private:
    O1Path() = default;
    O1Path(const O1Path &) = delete;
    O1Path &operator=(const O1Path &) = delete;

    void clear();

    QString m_relativeFolder;
    QString m_basePath;
    QString m_logPath;
    QString m_crashDumpPath;
    QString m_secVaultPath;
    QString m_secVaultRealPath;
    QString m_configPath;
    QString m_userClientSettingsStorePath;
    QString m_userClientSettingsBackupStorePath;
    QString m_pauseResumeSettingsStorePath;
    QString m_vlConnectionSettingsStorePath;
    QString m_secStorePath;
    QString m_downloadPath;
    QString m_scriptLogsPath;
    QString m_scriptsPath;
    QString m_scriptsOutputPath;
    QString m_vlScriptsLogPath;
    QString m_tracesPath;
};

// Copies a folder tree; with overwrite set, files already in the target are replaced at
// every level, without it they are kept as they are.
bool copyDirectoryRecursively(const QString &sourceFolder, const QString &targetFolder, bool overwrite);
