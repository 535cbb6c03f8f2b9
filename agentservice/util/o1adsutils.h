#pragma once

#include <QString>

// The directory operations done with the domain account: open an organisational unit
// (the connection test) and delete the machine's computer object. No state; COM is
// initialised on the calling thread and left so.
class O1AgentADSUtils {
public:
    O1AgentADSUtils() = delete;

    // Whether the organisational unit opens with the stored domain account, or the one
    // the key vault gives when useKeyVault is set.
    static bool conectADsOpenObject(const QString &targetName, const QString &ou, QString &errorText,
                                    const QString &keyVaultName, bool useKeyVault);
    // Deletes the computer object "CN=<machineName>" with everything below it from the
    // organisational unit; 1 on success, 0 with the error code and text otherwise. A
    // machine name that is no computer name (letters, digits and "-", at most 15) is
    // refused before the directory is opened.
    static int o1RemoveMachineFromAD(const QString &targetName, const QString &ou, const QString &machineName,
                                     long &errorCode, QString &errorText, const QString &keyVaultName,
                                     bool useKeyVault);

    // "CN=" and the name with the relative-name specials escaped by a backslash.
    static QString commonName(const QString &name);
};
