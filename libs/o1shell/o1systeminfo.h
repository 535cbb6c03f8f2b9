#pragma once

#include <QString>

#include "vplat/usertoken.h"

#include <string>

// Facts of the machine that the agent reports or acts on. No state; any thread.
class O1SystemInfo {
public:
    O1SystemInfo() = delete;

    // Whether the machine lets a helper offer remote assistance: 1 allowed, 2 the feature
    // is not installed, 3 a group policy forbids it, 4 the feature's own setting forbids it.
    static int isRemoteAssistanceAllowed();
    // Each true when its "fAllowToGetHelp" value is set; allow is then that value.
    static bool remoteAssistanceGPolicy(bool &allow);
    static bool remoteAssistanceSystemSetting(bool &allow);

    // The computer's fully qualified DNS name; name is left as it was on failure.
    static bool getFQDN(QString &name);
    // The same name, or the empty text when the system does not give it.
    static QString getFQDN();

    // The NetBIOS name of the computer; name is left as it was on failure.
    static bool getComputerName(QString &name);

    // The DNS name of the domain of that NetBIOS (flat) name, as a domain controller
    // gives it; dnsName is left as it was on failure.
    static bool getDomainFQDN(const QString &flatName, QString &dnsName);
};

// The running Windows version as "major.minor.build", e.g. 10.0.20348.
QString getOSVersionString();

// The full path of the running executable.
QString getModuleFilePath();

// The folder of the running executable, without a trailing separator.
QString getModuleFolder();

// The user principal name of the token's user ("alice@corp.example"), read while the
// calling thread impersonates that user; false, upn unchanged, for an account without
// one (a local account).
bool getSessionUserUPN(const vplat::UserToken &token, std::wstring &upn);

// The calling thread's last platform error and the system's text for it on one line; text
// is left as it was when the system has no text for the code.
void getLastErrorText(quint32 &code, QString &text);
