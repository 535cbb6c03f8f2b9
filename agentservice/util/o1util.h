#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include "vplat/registry.h"

#include <functional>

class O1SettingsStore;
class QObject;

// Static helpers of the agent without state.
class O1AgentUtils {
public:
    O1AgentUtils() = delete;

    // A registration key as it may appear in a log line: its first three characters.
    static QString getKeyPrefix(const QString &key);

    // Logs a request or reply body as one debug line ("JSON data: ...") with every secret
    // masked. The caller's bytes are never changed.
    static void obfuscateNTraceSensitiveData(const QByteArray &jsonData);

    // The indented JSON text that obfuscateNTraceSensitiveData logs.
    static QByteArray obfuscatedJson(const QByteArray &jsonData);

    // The file's content parsed as one JSON array (parseJsonArray); false when it cannot be
    // opened or read or holds no array (the array is then left as it was).
    static bool readJsonFile(const QString filePath, QJsonArray &array);

    // Machine facts as WMI reports them, each read over a connection of its own (COM is
    // initialised on the calling thread and left so); empty when WMI gives nothing.
    static QString getBiosGUID();
    static QString getOSDescription();   // the operating system's caption
    static QString getWindowsVer();      // e.g. 10.0.20348
    // Milliseconds since 1970-01-01T00:00:00 UTC; 0 when WMI gives no valid time.
    static qint64 getLastBootUpTime();
    // The video controllers that have a video processor: the last one's driver version and
    // name, and their number; the texts stay as they were when there is none.
    static void getGpuDriverVersion(QString &driverVersion, QString &gpuName, int &gpuCount);

    // A server edition whose remote-desktop session host service runs.
    static bool findIfMultiuserOS();
    // The machine's domain membership; domainName is set when it is in a domain.
    static bool o1IsMachineInDomain(QString &domainName);
    // Deletes the stored domain credential of that target; false when none was deleted.
    static bool O1CredDeleteDomainCredentials(const QString &targetName);
    // The delete, answering whether no entry of the target is left: deleted, or the store
    // found none. false: the store failed otherwise (errorCode says how) and the entry may
    // still be there, so its target must stay known.
    static bool O1CredDeleteDomainCredentialsGone(const QString &targetName, long &errorCode);
    // Start "ipconfig.exe /release", a forced immediate restart or shutdown through
    // "shutdown.exe"; true when the program started.
    static bool o1ReleaseIp();
    static bool o1RestartCommand();
    static bool o1ShutdownCommand();

    // Credential-manager entries, each under a target the caller made (a new braced
    // UUID) and keeps in the settings store. A write fails, with a warning, for a user name
    // of 512 UTF-16 units or more and a secret of 2560 or more; the store itself refuses a
    // secret of 1280 units or more (its blob, the text and a zero, would pass 2560 bytes).
    // A read hands out zero-terminated arrays that the caller clears and releases with
    // releaseSecret; on failure they stay as they were and errorCode/errorText tell why.
    static bool O1CredWriteDomainCredentials(const QString &targetName, const QString &userName,
                                             const QString &password);
    static bool O1CredWriteKeyVaultCredentials(const QString &targetName, const QString &appId,
                                               const QString &appKey);
    static bool O1CredWriteBPRTCredentials(const QString &targetName, const QString &token);
    static bool O1CredReadDomainCredentials(const QString &targetName, char16_t *&userName, char16_t *&password,
                                            long &errorCode, QString &errorText);
    static bool O1CredReadKeyVaultCredentials(const QString &targetName, char16_t *&appId, char16_t *&appKey,
                                              long &errorCode, QString &errorText);
    static bool O1CredReadBPRTCredentials(const QString &targetName, char16_t *&token, long &errorCode,
                                          QString &errorText);
    // Deletes the generic entry (key vault, BPRT) of that target.
    static bool O1CredDeleteCredentials(const QString &targetName);
    static bool O1CredDeleteCredentialsGone(const QString &targetName, long &errorCode);
    // Whether a read's error code says the credential is not there. Any other failure of
    // the store tells nothing of the entry: a step that needs it waits and reads again.
    static bool credentialNotFound(long errorCode);
    // A credential write, tried at once and, while the store refuses it with a code a later
    // try may change, again at the start's pauses (1, 2, 4, 8 and 15 s, scaled: about 30 s
    // in all) from a timer on the calling thread, which serves its events meanwhile; a
    // refusal for an invalid parameter, a full store or a caller without a store is final
    // at once. done gets 0 once written, otherwise the last refusal's code (never 0), once,
    // on that thread: before the call returns when its first try decides, or while a stop
    // is under way (CredWriteStop). write holds the secret until the last try; wipe, when
    // given, runs right after it, before done, and also when the context is deleted with
    // the write still waiting (done is then not called, and a warning says so). context
    // may be null for a write that nothing owns: it then runs to its end.
    static void O1CredWriteWithRetries(QObject *context, std::function<bool()> write,
                                       std::function<void(long code)> done, std::function<void()> wipe = {});

    // A stop under way, for as long as the object lives: made on the stop's thread, it has
    // each write of that thread that waits for its next try make it at once, its last, and
    // report to its done; while it lives, a new write is tried once. Scopes may nest.
    class CredWriteStop {
    public:
        CredWriteStop();
        ~CredWriteStop();
        CredWriteStop(const CredWriteStop &) = delete;
        CredWriteStop &operator=(const CredWriteStop &) = delete;
    };
    // Writes waiting for their next try, on any thread.
    static int pendingCredentialWrites();

    // The credentials whose key the agent no longer keeps and whose delete has not
    // succeeded yet: listed, by type and target, in the settings store
    // ("credentialsToDelete"), at most kMaxCredentialsToDelete of them, and deleted again
    // at each start and at the unregistration. Past the bound the oldest entry leaves the
    // list with an error line that names it: that credential is left in the store, to be
    // deleted by hand.
    static constexpr int kMaxCredentialsToDelete = 32;
    // Adds the entry to the list of the store in memory: the caller's write, the same that
    // forgets the entry's key, keeps it.
    static void listCredentialToDelete(O1SettingsStore &store, quint32 type, const QString &targetName);
    // Deletes every listed credential; those deleted or found missing leave the list.
    // true when none is left; otherwise *errorCode (when given) holds the first delete's
    // failure, or the settings store's when the list could not be read or rewritten.
    static bool deleteListedCredentials(long *errorCode = nullptr);
    // Deletes a credential that nothing names any more; one that stays is listed (a write
    // of the settings store of its own), or named in an error line when even that fails.
    static void deleteCredentialOrList(quint32 type, const QString &targetName);
    // Clears an array handed out by a read over its whole length, releases it and sets the
    // pointer to null.
    static void releaseSecret(char16_t *&secret);

    // The domain account from a key vault: runs "VLKeyVaultCred.ps1" with the vault's name
    // and the application id and key, and reads its result file. success is set only when
    // the script gave the account (left alone otherwise); errorText only when the script
    // reported a failure. Waits through the event loop, at most 300000 ms (scaled).
    // *unreadCode (when given) is set only when the fetch did not read, which tells
    // nothing of the vault: a look at the script or its read for the signature check
    // failed, or its result file is there and did not read. It is a system code, never
    // 0 or the "not found" of a credential; the fetch may answer at a later try. A script
    // that is not there or is refused, its own failure, no result file after its run and
    // a result that is no JSON are answers.
    static void getDomainCredFromKeyVault(const QString &keyVaultName, const QString &appId, const QString &appKey,
                                          char16_t *&userName, char16_t *&password, QString &errorText,
                                          bool &success, long *unreadCode = nullptr);
    // The result file's bound: a script's answer is a few hundred bytes, and one above the
    // bound is no answer of the script.
    static constexpr qint64 kMaxKeyVaultResultBytes = 1024 * 1024;
    // The content's JSON array, or a bare object as an array that holds it; false, with
    // the reason naming the file in *errorText when it is given, for content that is no
    // JSON or holds neither (the array is then left as it was).
    static bool parseJsonArray(const QByteArray &content, const QString &filePath, QJsonArray &array,
                               QString *errorText = nullptr);
    // The key-vault credential of the target, then the domain account it opens. errorCode
    // is set only when the key-vault credential did not read (the read's code) or the
    // fetch did not read (getDomainCredFromKeyVault's unreadCode).
    static bool readDomainJoinCredFromKeyVaultHelper(const QString &targetName, long &errorCode, QString &errorText,
                                                     const QString &keyVaultName, char16_t *&userName,
                                                     char16_t *&password);

    // o1JoinDomainHelper's answer when the credential store failed to read the stored
    // credential otherwise than by not finding it, or the key-vault fetch did not read:
    // nothing was attempted.
    static constexpr int DomainJoinCredentialsUnread = -1;
    // Renames the machine to newName (at its next start) and joins the domain with the
    // stored domain account, or the one the key vault gives when useKeyVault is set; 1 on
    // success, 0 with the error code and text otherwise, DomainJoinCredentialsUnread with
    // the read's code and text.
    static int o1JoinDomainHelper(const QString &targetName, const QString &domainName, const QString &ou,
                                  const QString &newName, long &errorCode, QString &errorText,
                                  const QString &keyVaultName, const bool &useKeyVault);
    // Creates the local group when it is missing and adds the member ("DOMAIN\account").
    static bool o1LocalGroupAddMembers(const QString &group, const QString &member, QString &errorText);

    // Removes all recursively: the sub-key's children, deepest first, then the sub-key;
    // true when the sub-key itself was deleted. An absent sub-key costs five open attempts.
    static bool RegDelnodeRecurse(vplat::RegRoot root, const QString &subKey);
    // "ImageState" of the setup state is exactly "IMAGE_STATE_COMPLETE".
    static bool isSysprepComplete();
    // Starts "ipconfig.exe /registerdns"; true when it started.
    static bool o1RegisterDNS();
    // No unclean-shutdown event (41, 6008) in the System log since that time (ISO 8601);
    // false when the query fails or does not end within 30000 ms (scaled; it is killed).
    static bool osShutdownGraceful(QString dateText);
    // A new file "Cnf….tmp" in the download folder holding the text; empty on failure.
    static QString createConfigFile(const QString &configuration);
};

// Whether the sub-key of HKEY_LOCAL_MACHINE opens with all access.
bool registryKeyExists(const QString &subKey);

// "REBOOT_NOT_PENDING", "REBOOT_PENDING" or "REBOOT_PENDING_WITH_INSTALL", from the
// Windows Update and component-servicing keys.
QString getRebootPendingStatus();

// The name of a remote-assistance status code: "AllOK", "NotInstalled", "GpoDisabled",
// "FeatureDisabled", or "Invalid" for any other code.
QString remoteAssistanceStatusText(int status);
