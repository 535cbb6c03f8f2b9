#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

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

    // The file's content parsed as one JSON array; false when it cannot be opened or holds
    // no array (the array is then left as it was).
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
    // Start "ipconfig.exe /release", a forced immediate restart or shutdown through
    // "shutdown.exe"; true when the program started.
    static bool o1ReleaseIp();
    static bool o1RestartCommand();
    static bool o1ShutdownCommand();
    // No unclean-shutdown event (41, 6008) in the System log since that time.
    static bool osShutdownGraceful(QString dateText);
};

// Whether the sub-key of HKEY_LOCAL_MACHINE opens with all access.
bool registryKeyExists(const QString &subKey);

// "REBOOT_NOT_PENDING", "REBOOT_PENDING" or "REBOOT_PENDING_WITH_INSTALL", from the
// Windows Update and component-servicing keys.
QString getRebootPendingStatus();

// The name of a remote-assistance status code: "AllOK", "NotInstalled", "GpoDisabled",
// "FeatureDisabled", or "Invalid" for any other code.
QString remoteAssistanceStatusText(int status);
