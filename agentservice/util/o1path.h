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
    // The safety copy of the old tree, made before any of it is removed.
    QString getOldBackupPath() const;
    // The name the old tree takes once it has been carried over, before its files go: a
    // tree under it holds nothing that is not in the data tree.
    QString getOldCarriedOverPath() const;

    bool createPath(const QString &path) const;
    bool createRecursivePath(const QString &path) const;

    // What the start finds of the old tree and the data tree's settings store, each side
    // by what the platform says of its files: the old tree is there when its vault holds a
    // key entry (read by their names), the settings store when its bytes read. A side
    // that is there and did not read leaves it Unread (*unread names it): it may hold
    // anything. So does a way to the old or the data folder that did not resolve: the old
    // folder may be the data folder.
    enum class OldTree { NoOldTree, CopyFromOldPath, BothExist, Unread };
    OldTree checkIfPerformCopyFromOldPath(QString *unread);
    // Copies every file of a folder, or one file, into the target, replacing files of the
    // same name there. A folder whose listing fails fails the copy.
    bool copyFilesFromOldPath(const QString &source, const QString &target);
    // Removes the old tree once it has been carried over: it first takes the carried-over
    // name in one step, then its files go, so that a removal that stops half-way leaves a
    // tree that finishOldTreeRemoval() recognises. false, warned, when it stays.
    bool removeOldTree();
    // Removes an old tree whose safety copy is whole, as removeOldTree() does; where it
    // cannot be set aside, its files go where they are (what stops half-way there leaves
    // part of a tree its safety copy holds whole). true once nothing of it is left at its
    // path; false, warned, when some of it stays.
    bool removeBackedUpOldTree();
    // Removes what a removal that stopped half-way left: the tree under the carried-over
    // name, and folders of the old tree that hold nothing at all. false, warned, when a
    // carried-over tree stays.
    bool finishOldTreeRemoval();
    // Removes every folder of the old tree that holds nothing but such folders, bottom up,
    // the old tree's own folder included: what a removal of an earlier version that
    // stopped half-way left. No file or link is touched, nor a folder that holds one.
    void removeEmptyOldFolders();

private:
    O1Path() = default;
    O1Path(const O1Path &) = delete;
    O1Path &operator=(const O1Path &) = delete;

    void clear();
    // Whether the old version's folder is one of its own: not the data folder, nor inside
    // it or around it, by their names and by the folders their names lead to, and under a
    // local application-data folder that is set. Otherwise there is no old tree: nothing is
    // carried over from it or removed. Not known where the way to either folder fails for
    // another reason than its absence (*unknown names it): nothing is carried over or
    // removed then either, and the carry-over waits as for a file that did not read.
    enum class Apart { Yes, No, NotKnown };
    Apart oldTreeApart(QString *unknown) const;
    bool oldTreeIsApart() const;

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
// every level, without it they are kept as they are. A listing or a folder creation that
// fails fails the copy, named in the log: a copy that says it is whole is whole.
bool copyDirectoryRecursively(const QString &sourceFolder, const QString &targetFolder, bool overwrite);
