#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class O1SettingsStore;
class QObject;
class QXmlStreamReader;

// The deployment configuration of the machine ("VelmoraConfig.xml"): what it asks for,
// read from the file, restored from the settings store or sent by the control server,
// and the directory operations that use it. A plain value: copies share their texts
// until one side changes them.
class O1VelmoraConfigMgr {
public:
    O1VelmoraConfigMgr();

    // One set-up script the configuration names.
    struct O1ScriptDetails {
        QString scriptPath;
        // A failure holds the machine's further set-up.
        bool stopOnFailure = false;
        // A success asks for a restart of the machine.
        bool needsReboot = false;
        // The look that chose between the ".ps1" and the ".cmd" form failed: the path
        // names the ".ps1", and the form is chosen again before the script is looked at.
        bool formUnread = false;
    };

    // One domain account to add to a local group.
    struct O1LocalGroupJoin {
        QString domain;
        QString localGroup;
        QString domainAccountName;
    };

    // The bound of the file's read: a deployment's configuration is a few KiB.
    static constexpr qint64 kMaxConfigBytes = 1024 * 1024;

    // Reads the file into the record, keeps its credentials in the credential store (a
    // write the store refuses is tried again while the record's owner lives, and its
    // answer put in the record then) and wipes the secrets it read. false when the file does not exist or did not read; the
    // record is then as it was, but for velmoraConfigPresent, false for a missing file,
    // and configUnread, true for a file that is there and did not read.
    bool readVelmoraConfig(const QString &path);
    // A read that stored a new credential keeps the one it replaces until the settings
    // store names the new one. The write that names it lists the replaced entries for
    // their delete (listReplacedCredentials, before the write); settled as stored, the
    // listed entries are deleted; otherwise the new entry goes and the record names the
    // replaced one (and its write error) again.
    void listReplacedCredentials(O1SettingsStore &store) const;
    void settleReplacedCredentials(bool stored);
    void setVLSetupScriptPath();
    // The record's owner, for its credential writes: a write the store refuses is tried
    // again while the owner lives, and an answer that comes after the read returned is put
    // in the record, then settledLater runs (the owner saves the record again). A copy of
    // the record has no owner; without one a refused write is tried once.
    void setCredentialWriteOwner(QObject *owner, std::function<void()> settledLater);
    // Whether a credential write of the record waits for its answer: the file that holds
    // its secret is the only copy left that outlives the process.
    bool credentialWritesPending() const { return m_writeOwner.pending > 0; }
    // Chooses the form of a set-up-complete or run-once script whose earlier choice met a
    // look that failed: the ".ps1" when it is there, the ".cmd" when the system says that
    // the ".ps1" is not. false when this look fails too: the script stays as it was, and
    // nothing is known of either form.
    static bool chooseScriptForm(O1ScriptDetails &script);
    bool isVelmoraShellSetupRequired();

    // Renames the machine and joins the domain; 1 joined, 0 failed with errorCode and
    // errorText filled, O1AgentUtils::DomainJoinCredentialsUnread when the stored
    // credential did not read (nothing attempted; the join may be tried again). Without a
    // key the store is not asked: the join fails with the refused write's code when one
    // is kept, or as one with no stored account.
    int performDomainJoinOperation(const QString &newName, long &errorCode, QString &errorText);
    // Removes the computer's account from the directory; 1 removed, 0 failed with
    // errorCode and errorText filled.
    int performDomainRemoveFromAD(const QString &machineName, long &errorCode, QString &errorText) const;

    void setVelmoraConfigDomainJoin(const QString &domain, const QString &userName, const QString &ou,
                                    const QString &domainName, bool configPresent, bool doNotJoin);
    void setVelmoraConfigLocalGroupInfo(QList<O1LocalGroupJoin> &list);
    void setVelmoraConfigRunOnceInfo(bool needsReboot, bool stopOnFailure);
    void setVelmoraConfigCredentialsInfo(bool useSecure, const QString &credentialsKeyValue);
    void setVelmoraConfigKeyVaultInfo(bool useSecure, const QString &credentialsKeyValue, const QString &name);
    // Overwrites the password and forgets the domain-join values, once they are used.
    void wipeSecretString();

    void readDomainJoin(QXmlStreamReader &reader);
    void readTemplateDomainJoin(QXmlStreamReader &reader);
    void readAADDomainJoin(QXmlStreamReader &reader);
    void readShellSetup(QXmlStreamReader &reader);
    void readScriptSetup(QXmlStreamReader &reader);

    QString adminUserName;
    QString adminDomain;
    QString adminPassword;
    QString domainFQDN;
    QString domainOU;
    QList<O1LocalGroupJoin> localGroupInfo;
    bool doNotJoinDomain = false;
    // Configuration values are present (file found or values restored from the settings store).
    bool velmoraConfigPresent = true;
    // The last read met a file that is there and did not read (not a missing one): it
    // holds the deployment's configuration all the same and stays for a later read.
    bool configUnread = false;
    bool useSecureCredentials = false;
    bool doNotResizeDisk = false;
    QString gpuDriverFileName;
    QString credentialsKey;
    // The code of the credential write the store refused for good where no credential was
    // kept before ("credentialsWriteError", "keyvaultcredentialsWriteError"); 0 when none.
    // Only ever beside an empty key.
    long credentialsWriteError = 0;
    long keyVaultCredentialsWriteError = 0;
    bool customScriptRunOnResume = false;
    QString aadPackageName;
    bool doNotJoinAAD = false;
    QString templateJoinOU;
    // The template must be joined to the domain.
    bool needsTemplateJoin = false;
    bool useSecureKeyVaultCredentials = false;
    QString keyVaultAppId;
    QString keyVaultAppKey;
    QString keyVaultName;
    QString keyVaultCredentialsKey;
    O1ScriptDetails setupCompleteScript;
    O1ScriptDetails runOnceScript;
    O1ScriptDetails preSetupCompleteScript;
    O1ScriptDetails customStartupScript;

private:
    void storeCredentials();
    // A new credential's answer, now or later.
    void takeKeyVaultCredential(const QString &target, long refusal);
    void takeDomainCredential(const QString &target, long refusal);
    // Kept by the record it was set on, never by a copy: a copy's answers would go to the
    // record it was copied from.
    struct WriteOwner {
        QObject *owner = nullptr;
        std::function<void()> settledLater;
        int pending = 0;
        WriteOwner() = default;
        WriteOwner(const WriteOwner &) {}
        WriteOwner &operator=(const WriteOwner &) { return *this; }
    };
    WriteOwner m_writeOwner;
    // The target (perhaps empty) and write error that a read replaced, until settled.
    struct ReplacedCredential {
        QString key;
        long writeError = 0;
    };
    std::optional<ReplacedCredential> m_replacedCredentialsKey;
    std::optional<ReplacedCredential> m_replacedKeyVaultCredentialsKey;
    void wipeSecrets();
    // The credential target a join or a removal uses, and whether the key vault gives the
    // domain account.
    QString credentialTarget(bool &useKeyVault) const;
};
