#pragma once

#include <QString>

// The deployment configuration of the machine ("VelmoraConfig.xml") and the directory
// operations that use it.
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
    };

    // Removes the computer's account from the directory. errorCode and errorText are what
    // the agent reports to the control server (0 and empty on success).
    bool performDomainRemoveFromAD(const QString &computerName, long &errorCode, QString &errorText);

    // Fields of the configuration that decide the machine's kind of domain join.
    bool doNotJoinDomain = false;
    // Configuration values are present (file found or values restored from the settings store).
    bool velmoraConfigPresent = true;
    QString aadPackageName;
    bool doNotJoinAAD = false;
    // The template must be joined to the domain.
    bool needsTemplateJoin = false;
};
